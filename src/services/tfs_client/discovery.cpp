/*
 * Lists a server's collections, and the projects of one collection, by asking the server on every
 * call. Both fetches begin with open_session, which settles the token before the first request
 * goes out and returns the header value and base URL that the later requests reuse. Collections
 * come from a chain of sources: the REST list, then names cut out of the administration page, then
 * one fixed name. Names from the last two are probed one after another through check_access. No
 * state is kept between calls.
 */
#include "services/tfs_client/discovery.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/diagnostics/http_diagnostics.h"
#include "services/diagnostics/operation_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services::tfs {
namespace {

// The path of a collection's project list. The name is checked like every inserted segment
// and percent-encoded, since the client sends the URL text as it stands.
Result<std::string> projects_url(const std::string& base, std::string_view collection) {
  // An empty name would leave an empty path segment, and a slash or double dot could lead the
  // request, token included, to another path on the server. The dot test looks at the whole name,
  // so "A..B" is refused as well as "..".
  if (collection.empty() || collection.find("..") != std::string_view::npos ||
      collection.find('/') != std::string_view::npos)
    return Error::plain("Invalid TFS path segment");
  // The base carries no query of its own here; a collection named "Main Team" is inserted as
  // "Main%20Team".
  return base + "/" + encode_path_segment(collection) + "/_apis/projects?api-version=4.1";
}

// The base comes from a server URL stripped of its trailing slashes, so callers append paths that
// begin with "/".
struct Session {
  std::string auth;
  std::string base;
};

// The reference parameters are used after suspension points, so the caller's objects must live
// until the task ends. Both callers await it in the same expression that creates it.
Task<Result<Session>> open_session(Database& db, const TfsHttp& http, const std::string& server_url,
                                   std::string pat_token) {
  // This comes first because resolving the base URL already sends the token. A stored token
  // requested for a foreign origin fails here, before any request.
  auto pat = co_await resolve_tfs_pat(db, server_url, std::move(pat_token));
  if (!pat) co_return std::move(pat).error();
  Session s;
  s.auth = tfs_basic_auth_header(*pat);
  s.base = co_await resolve_tfs_base_url(http, normalize_server_url(server_url), s.auth);
  co_return s;
}

// Turns every failure into false plus an operation record, so one unreadable collection does not
// stop the caller's loop. Only the status decides; the body of a 2xx answer is not parsed.
Task<bool> check_access(const TfsHttp& http, const Session& s, const std::string& name) {
  const auto start = SteadyClock::now();
  auto url = projects_url(s.base, name);
  if (!url) {
    record_operation_error({}, "tfs", "verify_collection", url.error().text(),
                           {{"collection", name}, {"elapsedMs", 0}});
    co_return false;
  }
  auto answer = co_await http.client.send(tfs_request(http, "GET", *url, s.auth));
  const std::uint64_t elapsed = whole_ms(SteadyClock::now() - start);
  if (!answer) {
    record_operation_error({}, "tfs", "verify_collection", answer.error().text(),
                           {{"url", *url}, {"collection", name}, {"elapsedMs", elapsed}});
    co_return false;
  }
  if (!is_http_success(answer->status)) {
    auto details = http_error_diagnostics(*answer, *url, elapsed);
    details["collection"] = name;
    record_operation_error({}, "tfs", "verify_collection", fmt::format("HTTP {}", answer->status),
                           std::move(details));
    co_return false;
  }
  co_return true;
}

}  // namespace

// The page around the object is not JSON, so the object is first cut out by counting braces and
// only then parsed. For `"collections":{"B":{"x":1},"A":{}}` the depth runs 1, 2, 1, 2, 1, 0, the
// cut ends at the last brace, and the result is A, B. The nested key x is not collected.
std::vector<std::string> extract_admin_collections(std::string_view page) {
  constexpr std::string_view kMarker = "\"collections\":{";
  auto at = page.find(kMarker);
  if (at == std::string_view::npos) return {};
  // The marker is 15 characters long and ends with the opening brace, so this index, at + 14, is
  // that brace. Starting the walk there makes the depth reach 1 before any closing brace is
  // counted.
  const std::size_t open = at + kMarker.size() - 1;
  int depth = 0;
  bool in_string = false;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open; i < page.size(); ++i) {
    const char c = page[i];
    if (in_string) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string;
      // otherwise a brace later in the same key or value would be counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return {};
  // Bytes are walked, but only ASCII braces and quotes end anything, so the cut never falls
  // inside a UTF-8 character.
  auto object = parse_json_strict(page.substr(open, close - open + 1));
  std::vector<std::string> names;
  if (!object || !object->is_object()) {
    // A key given twice makes the strict reader refuse; the lenient one keeps one of each.
    auto lenient = nlohmann::json::parse(page.substr(open, close - open + 1), nullptr, false);
    if (lenient.is_discarded() || !lenient.is_object()) return {};
    object = std::move(lenient);
  }
  for (const auto& [key, value] : object->items()) names.push_back(key);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Task<Result<std::vector<TfsCollection>>> fetch_collections(Database& db, TfsHttp http,
                                                           std::string server_url,
                                                           std::string pat_token) {
  auto session = co_await open_session(db, http, server_url, std::move(pat_token));
  if (!session) co_return std::move(session).error();
  auto listed = co_await http.client.send(
      tfs_request(http, "GET", session->base + "/_apis/projectCollections?api-version=1.0", session->auth));
  if (!listed) co_return Error::plain(redacted_error_text(listed.error()));
  // Another status skips this block, and a list without a usable name falls out of it. Both cases
  // continue with the administration page and the same session.
  if (is_http_success(listed->status)) {
    auto body = parse_json_strict(listed->body);
    if (!body) co_return Error::plain(redacted_error_text(body.error()));
    std::vector<TfsCollection> found;
    if (body->is_object()) {
      auto value = body->find("value");
      if (value != body->end() && value->is_array())
        for (const auto& item : *value)
          if (item.is_object()) {
            auto name = item.find("name");
            if (name != item.end() && name->is_string()) found.push_back({name->get<std::string>(), true});
          }
    }
    if (!found.empty()) co_return found;
  }
  std::vector<std::string> names;
  auto admin = co_await http.client.send(
      tfs_request(http, "GET", session->base + "/_admin", session->auth, kTfsAdminPageCap));
  // A failed page request only leaves the list empty, and the fixed name below takes over. The
  // names are copies, so the converted page text may be dropped at once.
  if (admin) names = extract_admin_collections(from_utf8_lossy(admin->body));
  if (names.empty()) names.emplace_back(kFallbackCollection);
  std::vector<TfsCollection> out;
  for (const auto& name : names) {
    // A name that fails its check stays in the answer, marked as not accessible.
    bool accessible = co_await check_access(http, *session, name);
    out.push_back({name, accessible});
  }
  co_return out;
}

// A 2xx answer that is JSON but has no "value" array yields an empty list, not an error. Failures
// after the session is open go to the caller without an operation record from this function.
Task<Result<std::vector<TfsProject>>> fetch_projects(Database& db, TfsHttp http,
                                                     std::string server_url, std::string pat_token,
                                                     std::string collection) {
  auto session = co_await open_session(db, http, server_url, std::move(pat_token));
  if (!session) co_return std::move(session).error();
  auto url = projects_url(session->base, collection);
  if (!url) co_return std::move(url).error();
  auto answer = co_await http.client.send(tfs_request(http, "GET", *url, session->auth));
  if (!answer) co_return Error::plain(redacted_error_text(answer.error()));
  if (!is_http_success(answer->status))
    co_return Error::plain(redact_diagnostic_text(
        "Failed to fetch projects: status " + http_status_text(answer->status)));
  auto body = parse_json_strict(answer->body);
  if (!body) co_return Error::plain(redacted_error_text(body.error()));
  std::vector<TfsProject> out;
  if (body->is_object()) {
    auto value = body->find("value");
    if (value != body->end() && value->is_array())
      for (const auto& item : *value) {
        if (!item.is_object()) continue;
        auto id = item.find("id");
        auto name = item.find("name");
        // The type tests must come before the reads, since nlohmann's get<std::string> throws on a
        // number or null. An entry failing them is left out and the others are kept.
        if (id != item.end() && id->is_string() && name != item.end() && name->is_string())
          out.push_back({id->get<std::string>(), name->get<std::string>()});
      }
  }
  co_return out;
}

}  // namespace corvane::services::tfs
