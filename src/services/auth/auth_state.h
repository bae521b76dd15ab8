// The sign-in state of the application: who is signed in, with which token, until when.
//
// AuthState is the plain record (it is mirrored by the single row of `auth_session`, see
// Database::load_auth_session / save_auth_session). AuthService is the one instance held by
// AppState: the record behind an asynchronous FIFO mutex. Readers lock, take snapshot() at the
// current Unix second and release; writers compute the new record first and replace it whole
// under the lock, so every reader sees a whole record. The lock may be held across waits; when
// it is held together with the connection manager's, it is taken first.
//
// The access token never leaves this record through AuthStatus, an event or a log.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/sync.h"
#include "core/task.h"

namespace corvane::services {

// Seven days: how long a sign-in counts.
inline constexpr std::int64_t kSignInLifetimeSeconds = 604800;

struct UserInfo {
  std::string id;
  std::string name;
  std::optional<std::string> avatar;
  std::optional<std::string> userid;
  std::optional<std::string> department;

  // An object (keys in any order) or an array of exactly five values in the order above;
  // written in that order, absent members as null.
  static constexpr auto json_fields() {
    return json_record<UserInfo>("UserInfo", json_field("id", &UserInfo::id),
                                 json_field("name", &UserInfo::name),
                                 json_field("avatar", &UserInfo::avatar, json_null_when_absent),
                                 json_field("userid", &UserInfo::userid, json_null_when_absent),
                                 json_field("department", &UserInfo::department,
                                            json_null_when_absent))
        .object_or_array();
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
  std::string to_json_text() const;
  bool operator==(const UserInfo&) const = default;
};

// What the window sees of the sign-in state.
struct AuthStatus {
  bool is_authenticated = false;
  std::optional<UserInfo> user_info;
  std::optional<std::int64_t> expires_at;

  static constexpr auto json_fields() {
    return json_record<AuthStatus>(
        "AuthStatus", json_field("isAuthenticated", &AuthStatus::is_authenticated),
        json_field("userInfo", &AuthStatus::user_info, json_null_when_absent),
        json_field("expiresAt", &AuthStatus::expires_at, json_null_when_absent));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
  bool operator==(const AuthStatus&) const = default;
};

struct AuthState {
  bool is_authenticated = false;
  std::optional<std::string> access_token;
  std::optional<UserInfo> user_info;
  std::optional<std::int64_t> expires_at;  // Unix seconds

  // Signed in now, ending kSignInLifetimeSeconds after `now_seconds`.
  static AuthState signed_in(std::string access_token, UserInfo user, std::int64_t now_seconds);
  static AuthState signed_in(std::string access_token, UserInfo user);  // at the current time

  // Authenticated only with a token, a user and an expiry strictly after `now_seconds`.
  AuthStatus snapshot(std::int64_t now_seconds) const;
  bool operator==(const AuthState&) const = default;
};

std::int64_t unix_now_seconds();

class AuthService {
 public:
  // Exclusive access to the record for as long as it lives.
  class Locked {
   public:
    AuthState& state() { return *state_; }
    AuthState* operator->() { return state_; }
    // Replaces the whole record.
    void replace(AuthState next) { *state_ = std::move(next); }

   private:
    friend class AuthService;
    Locked(AsyncMutex::Guard guard, AuthState* state) : guard_(std::move(guard)), state_(state) {}
    AsyncMutex::Guard guard_;
    AuthState* state_;
  };

  explicit AuthService(AuthState initial = {}) : state_(std::move(initial)) {}
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  Task<Locked> lock();
  // Locks, takes the snapshot at `now_seconds`, releases.
  Task<AuthStatus> snapshot(std::int64_t now_seconds);

  // The sign-in sequence: held across a whole sign-in, sign-out or expiry check (with their
  // database writes, provisioning and revocation), so that one of them never runs into the
  // middle of another. Taken before lock() and before the connection pool's lock.
  Task<AsyncMutex::Guard> lock_sequence() { return sequence_.lock(); }

 private:
  AsyncMutex sequence_;
  AsyncMutex mu_;
  AuthState state_;
};

}  // namespace corvane::services
