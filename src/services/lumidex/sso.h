// Single sign-on with the Lumidex platform: the short-lived HS256 token Corvane signs for its
// signed-in user, the sign-on address of the platform's web application that carries it, and
// the exchange of the token for a session credential of the platform's REST API.
//
// Secrets: the signing secret, the token and the credential never reach a log line or an error
// text; the sign-on address carries the token, so it is never logged either. Nothing is cached:
// every use signs a fresh token.
//
// The pure functions are thread-safe; the exchange runs as a task on the caller's HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/task.h"
#include "services/lumidex/environment_config.h"

namespace corvane {
class HttpClient;
class Timeouts;
namespace services {
class AuthService;
}
}  // namespace corvane

namespace corvane::lumidex {

class LumidexConfigStore;

inline constexpr std::string_view kNotSignedIn = "未登录";
inline constexpr std::string_view kSsoNetworkFailed = "SSO 网络请求失败: ";
inline constexpr std::string_view kSsoParseFailed = "SSO 响应解析失败: ";
inline constexpr std::string_view kSsoSuspended = "当前 Lumidex 账号已被停用，请联系管理员恢复后再试。";

// The whole exchange, from connecting until the reply is read (Timeouts name, production value).
inline constexpr const char* kExchangeTimeoutName = "lumidex.exchange";
inline constexpr std::chrono::seconds kExchangeTimeout{15};
// The platform's answers are small; a larger body is refused rather than held in memory.
inline constexpr std::uint64_t kMaxReplyBytes = 8ull << 20;

// Who the platform is told is signing on.
struct SsoIdentity {
  std::string user_name;      // the user's userid, else its id
  std::string employee_name;  // employee_display_name of the user's name
};

// The name shown to the platform: a trailing "(...)" (ASCII parentheses, cut at the last "(")
// removed, then Unicode white space trimmed. "张三(研发部)" -> "张三"; "(外包)" -> "".
std::string employee_display_name(std::string_view name);

// The signed-in user's identity, or kNotSignedIn. The sign-in lock is held only for the copy;
// the stored expiry is not looked at.
Task<Result<SsoIdentity>> signed_in_identity(services::AuthService& auth);

// The compact JWS of {"alg":"HS256","typ":"JWT"} and the claims employeeName, expTimestamp
// (now_seconds + tokenTtlSecs), systemId, username, in this order, signed with jwtSecret.
// An expiry beyond the 64-bit range is refused.
Result<std::string> build_session_token(const LumidexSsoConfig& sso, const SsoIdentity& who,
                                        std::int64_t now_seconds);
// The same for the active environment at the current time; the store's error when it has none.
Result<std::string> build_session_token(const SsoIdentity& who);

// loginBaseUrl without its trailing "/" characters + "/?ssoToken=" + token + "&module=" +
// enc(module) + "&mode=" + enc(mode); enc keeps A-Z a-z 0-9 - . _ ~ and writes every other
// byte as %XX (upper case).
std::string sso_login_url(const LumidexSsoConfig& sso, std::string_view token);

// The registration page named when the platform does not know the user: the production
// environment's webBaseUrl with exactly one trailing "/". Empty before the store is loaded.
std::string registration_page_url(const LumidexConfigStore& store);

// What an exchange reply means: the credential (untrimmed) or the message for the user, tested
// on the reply's compact JSON lower-cased: "user not found" (registration message naming
// `registration_url`), "account is suspended"/"accountissuspended", a status outside 2xx or
// "success": false (refused), the first non-blank text at /token, /accessToken, /data/token,
// /data/accessToken, else the missing-credential message.
Result<std::string> interpret_sso_failure(int status, const nlohmann::json& reply,
                                          std::string_view registration_url);

// POSTs {"mode","module","token"} to the active environment's exchangeUrl and reads the reply
// with interpret_sso_failure. The whole exchange is bounded by "lumidex.exchange" (15 s): a
// hang ends as kSsoNetworkFailed + the client's time-out text. Redirects are not followed.
// `client` and `timeouts` (may be null) must outlive the task.
Task<Result<std::string>> exchange_session_credential(HttpClient& client, const Timeouts* timeouts,
                                                      std::string token);
// The same against the given settings, naming `registration_url` in the registration message.
Task<Result<std::string>> exchange_session_credential(HttpClient& client, const Timeouts* timeouts,
                                                      LumidexSsoConfig sso, std::string registration_url,
                                                      std::string token);

// Signed-in identity, token and exchange in one: the credential of the REST commands.
Task<Result<std::string>> sign_on_credential(services::AuthService& auth, HttpClient& client,
                                             const Timeouts* timeouts);

}  // namespace corvane::lumidex
