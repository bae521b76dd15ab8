#include "services/lumidex/sso.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/hash.h"
#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/config_store.h"

namespace corvane::lumidex {
namespace {

using nlohmann::json;

constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string registration_message(std::string_view url) {
  return fmt::format("请先到 lumidex 进行注册（{} 企微扫描注册），然后联系团队负责人添加到项目空间即可使用。", url);
}

}  // namespace

std::string employee_display_name(std::string_view name) {
  std::string_view kept = name;
  if (!kept.empty() && kept.ends_with(')')) {
    const auto open = kept.rfind('(');
    if (open != std::string_view::npos) kept = kept.substr(0, open);
  }
  return std::string(trim(kept));
}

Task<Result<SsoIdentity>> signed_in_identity(services::AuthService& auth) {
  std::optional<services::UserInfo> user;
  {
    auto locked = co_await auth.lock();
    if (locked->is_authenticated) user = locked->user_info;
  }
  if (!user) co_return Error::plain(std::string(kNotSignedIn));
  co_return SsoIdentity{user->userid.value_or(user->id), employee_display_name(user->name)};
}

Result<std::string> build_session_token(const LumidexSsoConfig& sso, const SsoIdentity& who,
                                        std::int64_t now_seconds) {
  std::int64_t expires = 0;
  if (__builtin_add_overflow(now_seconds, sso.token_ttl_secs, &expires))
    return Error::plain("Lumidex 登录令牌有效期超出范围");
  nlohmann::ordered_json claims;
  claims["employeeName"] = who.employee_name;
  claims["expTimestamp"] = expires;
  claims["systemId"] = sso.system_id;
  claims["username"] = who.user_name;
  std::string signing_input = base64url_encode_nopad(kTokenHeader);
  signing_input += '.';
  signing_input += base64url_encode_nopad(dump_compact(claims));
  // HMAC itself replaces a key longer than its block by the key's digest.
  const std::string signature = hmac_sha256(sso.jwt_secret, signing_input);
  return signing_input + "." + base64url_encode_nopad(signature);
}

Result<std::string> build_session_token(const SsoIdentity& who) {
  auto env = LumidexConfigStore::process().active_environment();
  if (!env) return std::move(env).error();
  return build_session_token(env->sso, who, services::unix_now_seconds());
}

std::string sso_login_url(const LumidexSsoConfig& sso, std::string_view token) {
  std::string_view base = sso.login_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/?ssoToken={}&module={}&mode={}", base, token, percent_encode(sso.module),
                     percent_encode(sso.mode));
}

std::string registration_page_url(const LumidexConfigStore& store) {
  auto production = store.environment(LumidexEnvironment::production);
  if (!production) return {};
  std::string_view base = production->web_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/";
}

Result<std::string> interpret_sso_failure(int status, const json& reply, std::string_view registration_url) {
  const std::string text = ascii_lowercase(dump_compact(reply));
  if (text.find("user not found") != std::string::npos) return Error::plain(registration_message(registration_url));
  if (text.find("account is suspended") != std::string::npos || text.find("accountissuspended") != std::string::npos)
    return Error::plain(std::string(kSsoSuspended));
  const bool refused_flag = reply.is_object() && reply.contains("success") && reply["success"].is_boolean() &&
                            !reply["success"].get<bool>();
  if (status < 200 || status > 299 || refused_flag)
    return Error::plain(fmt::format("SSO 登录被拒绝（HTTP {}），请检查账号状态和 SSO 服务配置。", status));
  for (const char* pointer : {"/token", "/accessToken", "/data/token", "/data/accessToken"}) {
    const json::json_pointer at(pointer);
    if (!reply.contains(at)) continue;
    const json& value = reply.at(at);
    if (value.is_string() && !is_blank(value.get_ref<const std::string&>())) return value.get<std::string>();
  }
  return Error::plain(fmt::format(
      "SSO 响应缺少会话凭据（HTTP {}），请检查 Lumidex SSO 交换地址与服务响应；仅返回 success 不代表登录完成。", status));
}

Task<Result<std::string>> exchange_session_credential(HttpClient& client, const Timeouts* timeouts,
                                                      std::string token) {
  auto env = LumidexConfigStore::process().active_environment();
  if (!env) co_return std::move(env).error();
  co_return co_await exchange_session_credential(client, timeouts, std::move(env->sso),
                                                 registration_page_url(LumidexConfigStore::process()),
                                                 std::move(token));
}

Task<Result<std::string>> exchange_session_credential(HttpClient& client, const Timeouts* timeouts,
                                                      LumidexSsoConfig sso, std::string registration_url,
                                                      std::string token) {
  nlohmann::ordered_json body;
  body["mode"] = sso.mode;
  body["module"] = sso.module;
  body["token"] = std::move(token);

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeouts ? timeouts->get(kExchangeTimeoutName, kExchangeTimeout) : Duration(kExchangeTimeout));
  HttpRequest post;
  post.method = "POST";
  post.url = sso.exchange_url;
  post.headers = {{"Content-Type", "application/json"}};
  post.body = dump_compact(body);
  post.timeout_total = std::max(limit, std::chrono::milliseconds(1));
  post.timeout_connect = std::min(post.timeout_connect, post.timeout_total);
  post.max_body_bytes = kMaxReplyBytes;
  auto answer = co_await client.send(std::move(post));
  if (!answer) co_return Error::plain(std::string(kSsoNetworkFailed) + answer.error().text());
  auto reply = parse_json_strict(answer->body);
  if (!reply) co_return Error::plain(std::string(kSsoParseFailed) + reply.error().text());
  co_return interpret_sso_failure(answer->status, *reply, registration_url);
}

Task<Result<std::string>> sign_on_credential(services::AuthService& auth, HttpClient& client,
                                             const Timeouts* timeouts) {
  auto who = co_await signed_in_identity(auth);
  if (!who) co_return std::move(who).error();
  auto token = build_session_token(*who);
  if (!token) co_return std::move(token).error();
  co_return co_await exchange_session_credential(client, timeouts, std::move(*token));
}

}  // namespace corvane::lumidex
