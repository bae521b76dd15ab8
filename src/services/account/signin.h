// The enterprise QR sign-in: the page address with its one-time key, the keys a started sign-in
// keeps, and the relay that says who scanned.
//
// A sign-in is not taken on the window's word: auth_login remembers the key it hands out (the
// newest few, each for 300 seconds), the relay's answer for a remembered key is recorded with
// it, and the sign-in completes only for a user the relay named for a key still pending. The
// key is consumed then, so one scan signs in once.
//
// The relay: GET <relay>/login/<loginKey>, answered 204 or 404 while nobody scanned, 200 with
// the user record once somebody did. Its body is never logged.
//
// PendingSignIns is thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/auth/auth_state.h"
#include "services/account/service_addresses.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services {

inline constexpr std::string_view kAuthNotConfigured = "AUTH_NOT_CONFIGURED: 企业登录未配置";
inline constexpr std::string_view kAuthLoginNotStarted = "AUTH_LOGIN_NOT_STARTED: 请重新扫码登录";
inline constexpr std::string_view kAuthRelayFailed = "AUTH_RELAY_FAILED: 登录服务不可用";
inline constexpr std::string_view kLoginCodeRequired = "Login code is required";
inline constexpr std::string_view kEnterpriseAuthLabel = "enterprise-auth";
inline constexpr std::int64_t kLoginKeyLifetimeSeconds = 300;

// Hides the sign-in page's header and navigation so that only the QR code shows.
inline constexpr std::string_view kEnterpriseAuthCss =
    ".login__header,.ww_navs,.login_hd,.mod_nav{display:none!important;height:0!important;"
    "min-height:0!important;padding:0!important;margin:0!important}.login,body,.mod_bd,"
    ".login__type__container{padding-top:0!important;margin-top:0!important}"
    ".login__type__container{padding-top:50px!important}";

// The script run after every finished load of the sign-in window: appends a style element with
// kEnterpriseAuthCss to the head (or the document element when there is none).
std::string enterprise_auth_style_script();

// The page-load hook of every window: the style script for a finished load of the sign-in
// window, nothing for a load that starts or for any other window.
std::string style_enterprise_auth_page(std::string_view label, bool finished);

struct LoginStart {
  std::string login_url;
  std::string login_key;
  std::int64_t expires_at = 0;  // Unix seconds

  static constexpr auto json_fields() {
    return json_record<LoginStart>("LoginStart", json_field("loginUrl", &LoginStart::login_url),
                                   json_field("loginKey", &LoginStart::login_key),
                                   json_field("expiresAt", &LoginStart::expires_at));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
};

// The page URL: appid, agentid, redirect_uri, response_type=code, state=<key>, usertype=all.
std::string build_login_url(const SignInPage& page, std::string_view login_key);

// "enterprise-wechat-" + userid when the user has one (even empty), else + id.
std::string enterprise_access_token(const UserInfo& user);

class PendingSignIns {
 public:
  static constexpr std::size_t kKept = 8;

  void issue(std::string key, std::int64_t expires_at);
  // Whether `key` was issued and has not expired at `now` nor been consumed.
  bool pending(std::string_view key, std::int64_t now);
  // Records the user the relay named for a pending key.
  void record_user(std::string_view key, UserInfo user, std::int64_t now);
  // Consumes the pending key whose relay user is `user`; false when there is none.
  bool consume(const UserInfo& user, std::int64_t now);

 private:
  struct Entry {
    std::string key;
    std::int64_t expires_at = 0;
    std::optional<UserInfo> user;
  };
  void prune(std::int64_t now);
  std::mutex mu_;
  std::vector<Entry> entries_;  // oldest first
};

// The relay's answer for `key`: none while nobody scanned, the user once somebody did, or
// kAuthRelayFailed (any other status, a transport failure, a body that is no user record).
boost::asio::awaitable<Result<std::optional<UserInfo>>> ask_sign_in_relay(
    HttpClient& http, std::string relay_url, std::string key, std::chrono::milliseconds limit);

}  // namespace corvane::services

namespace corvane::services {

// What the account commands keep for the life of the process: the addresses read at start and
// the sign-ins started since.
struct AccountState {
  ServiceAddresses addresses;
  PendingSignIns pending;
};

}  // namespace corvane::services
