/*
 * Holds the building blocks of the enterprise sign-in: the login URL, the table of outstanding
 * login keys, the relay request, the access token and the script that styles the login page. In
 * the table a key is added by issue, gets its user from record_user and leaves through consume,
 * which finds it by that user. The table's methods may be called from several threads because each
 * public one takes mu_. ask_sign_in_relay does not touch the table; recording the user it returns
 * is up to the caller.
 */
#include "services/account/signin.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/text.h"

namespace corvane::services {

std::string enterprise_auth_style_script() {
  // Dumped as a JSON string, which gives a quoted JavaScript literal in which the quotes and line
  // breaks of the CSS are escaped.
  const nlohmann::json css = std::string(kEnterpriseAuthCss);
  // Falls back to the root element when the page has no head, and the try block keeps a failure
  // from reaching the page's own scripts.
  return "(function(){try{var s=document.createElement('style');s.textContent=" + css.dump() +
         ";(document.head||document.documentElement).appendChild(s);}catch(e){}})();";
}

std::string style_enterprise_auth_page(std::string_view label, bool finished) {
  if (!finished || label != kEnterpriseAuthLabel) return {};
  return enterprise_auth_style_script();
}

std::string build_login_url(const SignInPage& page, std::string_view login_key) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"appid", page.corp_id},   {"agentid", page.agent_id}, {"redirect_uri", page.redirect_uri},
      {"response_type", "code"}, {"state", login_key},       {"usertype", "all"},
  };
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query.push_back('&');
    query += k;
    query.push_back('=');
    // Encoded so that the ":", "/" or "&" of a redirect address cannot end its parameter early.
    query += percent_encode(v);
  }
  // A plain "?" is enough, since check_url_form refuses a configured address that already has a
  // query.
  return page.qr_connect_url + "?" + query;
}

std::string enterprise_access_token(const UserInfo& user) {
  return "enterprise-wechat-" + (user.userid ? *user.userid : user.id);
}

// Takes no lock itself, so the caller must hold mu_. An entry that expires at 100 is kept at 99
// and dropped at 100.
void PendingSignIns::prune(std::int64_t now) {
  std::erase_if(entries_, [now](const Entry& e) { return e.expires_at <= now; });
}

void PendingSignIns::issue(std::string key, std::int64_t expires_at) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(key), expires_at, std::nullopt});
  // New entries go to the back, so this drops the oldest beyond kKept. A sign-in whose key was
  // pushed out can no longer be consumed.
  if (entries_.size() > kKept) entries_.erase(entries_.begin(), entries_.end() - kKept);
}

bool PendingSignIns::pending(std::string_view key, std::int64_t now) {
  std::lock_guard lock(mu_);
  prune(now);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
}

void PendingSignIns::record_user(std::string_view key, UserInfo user, std::int64_t now) {
  std::lock_guard lock(mu_);
  prune(now);
  // An unknown or expired key matches nothing, and the user is then dropped without a report.
  for (auto& e : entries_)
    if (e.key == key) e.user = std::move(user);
}

bool PendingSignIns::consume(const UserInfo& user, std::int64_t now) {
  std::lock_guard lock(mu_);
  prune(now);
  // Compares the whole user and not just an id; an entry that has no user recorded yet never
  // matches.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.user && *e.user == user; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

boost::asio::awaitable<Result<std::optional<UserInfo>>> ask_sign_in_relay(
    HttpClient& http, std::string relay_url, std::string key, std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = "GET";
  // The key is encoded so that it stays a single path segment.
  req.url = trim_base_url(relay_url) + "/login/" + percent_encode(key);
  req.timeout_total = limit;
  req.timeout_connect = limit;
  req.max_body_bytes = 64 * 1024;
  auto answer = co_await http.send(std::move(req));
  if (!answer) co_return Error::plain(std::string(kAuthRelayFailed));
  // Success with an empty optional: the relay has no user for this key, which a caller can tell
  // apart from a failed request.
  if (answer->status == 204 || answer->status == 404) co_return std::optional<UserInfo>{};
  if (answer->status != 200) co_return Error::plain(std::string(kAuthRelayFailed));
  auto user = read_json_text<UserInfo>(answer->body);
  // An unreadable reply gives the same fixed text as a failed request, so nothing of the body gets
  // into the error.
  if (!user) co_return Error::plain(std::string(kAuthRelayFailed));
  co_return std::optional<UserInfo>(std::move(*user));
}

}  // namespace corvane::services
