/*
 * Builds sign-in records and answers snapshots of them, directly or through AuthService, whose
 * lock guards the one shared record. The service's snapshot holds that lock only until the status
 * is copied out.
 */
#include "services/auth/auth_state.h"

#include <chrono>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::services {

std::string UserInfo::to_json_text() const { return dump_compact(to_ordered_json()); }

AuthState AuthState::signed_in(std::string access_token, UserInfo user, std::int64_t now_seconds) {
  AuthState s;
  s.is_authenticated = true;
  s.access_token = std::move(access_token);
  s.user_info = std::move(user);
  s.expires_at = now_seconds + kSignInLifetimeSeconds;
  return s;
}

AuthState AuthState::signed_in(std::string access_token, UserInfo user) {
  return signed_in(std::move(access_token), std::move(user), unix_now_seconds());
}

AuthStatus AuthState::snapshot(std::int64_t now_seconds) const {
  AuthStatus status;
  // A missing part or a reached expiry leaves the default status, so no stale user or expiry goes
  // out. Signed in at 1000, the record ends at 605800: 605799 still counts, 605800 does not.
  if (is_authenticated && access_token && user_info && expires_at && *expires_at > now_seconds) {
    status.is_authenticated = true;
    status.user_info = user_info;
    status.expires_at = expires_at;
  }
  return status;
}

std::int64_t unix_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Task<AuthService::Locked> AuthService::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked(std::move(guard), &state_);
}

Task<AuthStatus> AuthService::snapshot(std::int64_t now_seconds) {
  auto locked = co_await lock();
  co_return locked.state().snapshot(now_seconds);
}

}  // namespace corvane::services
