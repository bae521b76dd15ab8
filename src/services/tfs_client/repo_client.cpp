/*
 * Asks a TFS server for the newest commit id of one repository, and decides which collection and
 * token a Pellora request may use. Both public fetches build their URL with tfs_commits_url and
 * hand it to fetch_commit, which sorts out the status and gives a 2xx body to first_commit_id.
 * resolve_pellora_access is a separate step that returns the collection and token together only
 * when its checks pass. The fetches do not compare origins themselves, so a Pellora caller has to
 * go through that step first.
 */
#include "services/tfs_client/repo_client.h"

#include <fmt/format.h>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/git/git_parsers.h"
#include "services/redaction/redactor.h"
#include "services/tfs_client/config_row.h"

namespace corvane::services::tfs {
namespace {

// The commit id of a 2xx answer's body.
Result<std::string> first_commit_id(std::string_view body) {
  // The URL asks for a single entry, so the first array element is the answer:
  // {"value":[{"commitId":"ab12"}]} gives ab12. An empty array means a repository or branch
  // without commits and gets its own text, while a missing or non-array "value" counts as a
  // decoding error.
  auto parsed = parse_json_strict(body);
  if (!parsed) return Error::plain("error decoding response body: " + parsed.error().text());
  if (!parsed->is_object()) return Error::plain("error decoding response body: expected an object");
  auto value = parsed->find("value");
  if (value == parsed->end() || !value->is_array())
    return Error::plain("error decoding response body: missing field `value`");
  if (value->empty()) return Error::plain(std::string(kNoCommitsFound));
  const nlohmann::json& first = value->front();
  auto id = first.is_object() ? first.find("commitId") : first.end();
  // The entry may be any JSON value. The tests run left to right, so `id` is dereferenced only
  // when the entry is an object that has the key.
  if (!first.is_object() || id == first.end() || !id->is_string())
    return Error::plain("error decoding response body: missing field `commitId`");
  return id->get<std::string>();
}

// The views are read after the request has suspended, so the texts behind them must outlive the
// task. Both callers keep theirs in their own coroutine frame, or as constants, while they await.
Task<Result<std::string>> fetch_commit(TfsHttp http, std::string url, std::string_view project,
                                       std::string_view repository, std::string_view pat, bool quote_body) {
  auto answer = co_await http.client.send(tfs_request(http, "GET", url, tfs_basic_auth_header(pat)));
  if (!answer) co_return std::move(answer).error();
  // 401 and 404 have to be tested before the general status check, which would otherwise catch
  // them too.
  if (answer->status == 401) co_return Error::plain(std::string(kTfsAuthFailed));
  if (answer->status == 404)
    co_return Error::plain(fmt::format("Repository not found: {}/{}", project, repository));
  if (!is_http_success(answer->status)) {
    std::string text = "Failed to fetch commits: status " + http_status_text(answer->status);
    if (const std::string excerpt = quote_body ? outside_text_excerpt(from_utf8_lossy(answer->body)) : "";
        !excerpt.empty())
      text += ": " + excerpt;
    co_return Error::plain(std::move(text));
  }
  co_return first_commit_id(answer->body);
}

}  // namespace

std::optional<std::string> normalize_pellora_collection_url(std::string_view text) {
  std::string url(trim(text));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Runs on the text already trimmed and freed of trailing slashes, so the checks see exactly what
  // is returned.
  if (!url_origin(url)) return std::nullopt;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  // For "host:8080/tfs" this is "host:8080"; without a slash it is the whole rest. Looking for "@"
  // only here refuses user details but still allows an "@" in the path.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (url.find_first_of("?#") != std::string::npos) return std::nullopt;
  if (url.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return url;
}

std::string tfs_commits_url(std::string_view collection_url, std::string_view project,
                            std::string_view repository, const std::optional<std::string>& branch) {
  std::string url = normalize_server_url(collection_url);
  url += fmt::format("/{}/_apis/git/repositories/{}/commits?", encode_path_segment(project), repository);
  if (branch) {
    // The server's own default branch text goes into the query: "&" or "#" in it must not
    // start another parameter.
    url += "searchCriteria.itemVersion.version=" + encode_query_value(git::normalize_branch_name(branch)) +
           "&searchCriteria.itemVersion.versionType=branch&";
  }
  // The branch part ends with "&", so this piece can be appended unchanged with or without a
  // branch.
  url += "searchCriteria.$top=1&api-version=4.1";
  return url;
}

Task<Result<std::string>> fetch_latest_tfs_commit(TfsHttp http, std::string collection_url, std::string project,
                                                  std::string repository, std::string pat,
                                                  std::optional<std::string> branch) {
  std::string url = tfs_commits_url(collection_url, project, repository, branch);
  // Logged before the next statement moves the text away. The token is no part of the URL.
  log_target(kTfsLogTarget)->debug("Fetching latest commit from TFS repository url={}", url);
  co_return co_await fetch_commit(http, std::move(url), project, repository, pat, true);
}

Task<Result<std::string>> fetch_tfs_mcp_latest_commit(TfsHttp http, std::string collection_url, std::string pat) {
  std::string url = tfs_commits_url(collection_url, kTfsMcpProject, kTfsMcpRepository, std::nullopt);
  log_target(kTfsLogTarget)->debug("Fetching latest commit from TFS url={}", url);
  co_return co_await fetch_commit(http, std::move(url), kTfsMcpProject, kTfsMcpRepository, pat, false);
}

// An error means the read failed. An empty value covers both an unset setting and a text that the
// normalizer refuses, so a malformed setting is later reported as not configured.
Task<Result<std::optional<std::string>>> read_pellora_collection(Database& db) {
  auto stored = co_await db.get_setting(std::string(kPelloraCollectionSetting));
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return std::optional<std::string>{};
  co_return normalize_pellora_collection_url(**stored);
}

Task<Result<PelloraAccess>> resolve_pellora_access(Database& db) {
  auto collection = co_await read_pellora_collection(db);
  if (!collection) co_return std::move(collection).error();
  if (!*collection) co_return Error::plain(std::string(kPelloraNotConfigured));
  auto read = co_await db.run([](db::Connection& c) { return read_tfs_config_row(c); });
  if (!read) co_return std::move(read).error();
  auto pat = db.credentials().decode(read->row.encrypted_pat);
  // A token that decodes to blank text is treated like a missing one, so no request is made with
  // an empty credential.
  if (!pat || is_blank(*pat)) co_return Error::plain(std::string(kTfsPatNotConfigured));
  // The token belongs to the saved server; another host in the setting must not receive it.
  if (!same_origin(**collection, read->row.server_url)) co_return Error::plain(std::string(kPelloraOtherOrigin));
  co_return PelloraAccess{std::move(**collection), std::move(*pat)};
}

}  // namespace corvane::services::tfs
