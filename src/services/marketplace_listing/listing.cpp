/*
 * Builds the marketplace listing by joining the repositories that TFS reports with what is
 * installed locally, and reads a skill's description from its repository. A listing starts the
 * local read and the repository requests side by side, then matches the two by item id. With
 * update checks on, it asks for the newest commit of each installed item, and a failure there is
 * shown on that item instead of failing the listing. The metadata functions stand apart from this
 * and fetch single files through the items API.
 */
#include "services/marketplace_listing/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "services/db/database.h"
#include "services/extensions/manifests.h"
#include "services/git/git_parsers.h"
#include "services/marketplace/installations.h"

namespace corvane::services::marketplace {
namespace {

// The project name is encoded as one path segment, so a space or slash in it cannot change the
// shape of the URL.
std::string project_base(const tfs::PelloraAccess& access, std::string_view project) {
  return tfs::normalize_server_url(access.collection_url) + "/" + tfs::encode_path_segment(project);
}

}  // namespace

// Tries the repository's branch candidates in order and returns the first commit found. Errors
// from the candidates are dropped; only the last request, which names no branch, decides the error
// the caller sees.
Task<Result<std::string>> fetch_repository_latest_commit(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                         MarketplaceKind kind, MarketplaceRepository repo) {
  const std::string project(kind_project(kind));
  for (const std::string& branch : repository_branch_candidates(repo)) {
    auto found = co_await tfs::fetch_latest_tfs_commit(http, access.collection_url, project,
                                                       tfs::encode_path_segment(repo.id), access.pat, branch);
    if (found) co_return found;
  }
  co_return co_await tfs::fetch_latest_tfs_commit(http, access.collection_url, project,
                                                  tfs::encode_path_segment(repo.id), access.pat, std::nullopt);
}

// Merges three sources: the repository, its installation row (null when there is none) and the
// local state. `remote` has three outcomes: an error, a commit, or success without a commit, which
// means that no newest commit was asked for.
MarketplaceItem build_marketplace_item(MarketplaceKind kind, MarketplaceRepository repo,
                                       const MarketplaceInstallation* installation, ItemLocalState local,
                                       bool update_checked, Result<std::optional<std::string>> remote) {
  MarketplaceItem item;
  item.id = marketplace_item_id(kind, repo.id);
  item.last_error = installation ? installation->last_error : std::nullopt;
  if (!remote) {
    // A fresh lookup error replaces the stored one for this answer only; the installation row is
    // not written. The text is redacted before it goes into the item.
    item.last_error = tfs::redacted_error_text(remote.error());
  } else if (*remote) {
    // Must run before the commit is moved out below. Installed at "a1" with remote "b2" gives
    // true; an item whose local commit is unknown gives false, as there is nothing to compare.
    item.update_available = local.installed && local.local_commit.has_value() && *local.local_commit != **remote;
    item.remote_commit = std::move(**remote);
  }
  // MCP packages show their repository's description too: the table keeps none for them.
  item.description = first_nonempty_text(repo, local.description);
  item.kind = std::string(kind_text(kind));
  // The fields of repo are moved from here on, so the item id and the description have to be built
  // above.
  item.repository_id = std::move(repo.id);
  item.repository_name = std::move(repo.name);
  item.default_branch = std::move(repo.default_branch);
  item.remote_url = std::move(repo.remote_url);
  item.installed = local.installed;
  // An item that is not installed never reads as checked, even when the caller asked for updates,
  // because no commit is fetched for it.
  item.update_checked = update_checked && local.installed;
  item.local_commit = std::move(local.local_commit);
  item.manifest_version = std::move(local.manifest_version);
  item.install_path = std::move(local.install_path);
  item.installed_at = std::move(local.installed_at);
  item.updated_at = std::move(local.updated_at);
  return item;
}

Task<Result<std::vector<MarketplaceRepository>>> fetch_marketplace_repositories(tfs::TfsHttp http,
                                                                                tfs::PelloraAccess access,
                                                                                MarketplaceKind kind) {
  const std::string_view project = kind_project(kind);
  std::string url = project_base(access, project) + "/_apis/git/repositories?api-version=4.1";
  log_target(tfs::kTfsLogTarget)->debug("Fetching repositories from TFS url={}", url);
  auto answer = co_await http.client.send(tfs::tfs_request(http, "GET", url, tfs::tfs_basic_auth_header(access.pat)));
  if (!answer) co_return std::move(answer).error();
  // 401 and 404 get their own texts since they point at the token and at the project; the other
  // failures carry just the status.
  if (answer->status == 401) co_return Error::plain(std::string(tfs::kTfsAuthFailed));
  if (answer->status == 404) co_return Error::plain("TFS project not found: " + std::string(project));
  if (!tfs::is_http_success(answer->status))
    co_return Error::plain("Failed to fetch repositories: status " + http_status_text(answer->status));
  auto parsed = parse_json_strict(answer->body);
  if (!parsed) co_return Error::plain("error decoding response body: " + parsed.error().text());
  std::vector<MarketplaceRepository> out;
  // An answer without a "value" array counts as an empty project, not as an error.
  if (parsed->is_object())
    if (auto value = parsed->find("value"); value != parsed->end() && value->is_array())
      out = parse_marketplace_repositories(*value);
  co_return out;
}

namespace {

// The installation rows and the marketplace's MCP server ids, in one database job.
struct InstalledRows {
  InstallationMap rows;
  std::set<std::string, std::less<>> server_ids;
};
// Reads both under one job, so the ids belong to the same moment as the rows. Either failure fails
// the whole read.
Result<InstalledRows> read_installed_rows(db::Connection& c) {
  auto rows = load_installations(c);
  if (!rows) return std::move(rows).error();
  auto ids = load_mcp_server_ids(c);
  if (!ids) return std::move(ids).error();
  return InstalledRows{std::move(*rows), std::move(*ids)};
}

// The rows with the local state of each, its folder looked at once, off the runtime's threads.
struct Installed {
  InstallationMap rows;
  std::map<std::string, ItemLocalState, std::less<>> states;
};
// Takes a job that is already running, so the database read proceeds while the caller sends its
// requests. Looking at the folders blocks, hence the second hop to the blocking pool.
Task<Result<Installed>> read_installed(Runtime& runtime, StartedJob<Result<InstalledRows>> reading) {
  auto read = co_await reading.take();
  if (!read) co_return std::move(read).error();
  auto derive = [read = std::move(*read)]() mutable {
    Installed out;
    for (const auto& [id, row] : read.rows) out.states.emplace(id, derive_item_local_state(&row, read.server_ids));
    // Moved only after the loop, which still reads the rows to derive each state.
    out.rows = std::move(read.rows);
    return out;
  };
  co_return co_await runtime.blocking(std::move(derive));
}

}  // namespace

Task<Result<std::vector<MarketplaceItem>>> list_marketplace_items(Runtime& runtime, Database& db, tfs::TfsHttp http,
                                                                  tfs::PelloraAccess access,
                                                                  std::optional<MarketplaceKind> kind,
                                                                  bool check_updates) {
  // Checked before anything is started, so a missing token costs neither a database read nor a
  // request.
  if (is_blank(access.pat)) co_return Error::plain(std::string(tfs::kTfsPatNotConfigured));
  // What is installed is read (the rows on the database thread, then the folders on the
  // blocking pool) while the repositories are requested: the listing needs both, and neither
  // waits for the other.
  auto local = spawn(runtime.executor(), read_installed(runtime, db.start(read_installed_rows)));
  std::vector<MarketplaceKind> kinds;
  if (kind) kinds.push_back(*kind);
  else kinds = {MarketplaceKind::skill, MarketplaceKind::mcp};
  std::vector<Result<std::vector<MarketplaceRepository>>> fetched;
  for (MarketplaceKind k : kinds) {
    fetched.push_back(co_await fetch_marketplace_repositories(http, access, k));
    // Stops at the first failed project. `fetched` may then be shorter than `kinds`, which is fine
    // because the error is returned before the loop that indexes both.
    if (!fetched.back()) break;
  }
  // A failed read of the rows is reported before a failed request, as when it came first.
  auto installed = co_await local.join();
  if (!installed) co_return std::move(installed).error();
  for (auto& repos : fetched)
    if (!repos) co_return std::move(repos).error();
  // Points into `installed`, which must stay alive until the last item is built.
  const InstallationMap* installations = &installed->rows;
  const auto& states = installed->states;
  std::vector<MarketplaceItem> items;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const MarketplaceKind k = kinds[i];
    for (MarketplaceRepository& repo : *fetched[i]) {
      // Taken before repo is moved into the item. The kind is part of the key, so the lookup uses
      // the same id form as the stored rows.
      const std::string id = marketplace_item_id(k, repo.id);
      auto found = installations->find(id);
      const MarketplaceInstallation* installation = found == installations->end() ? nullptr : &found->second;
      ItemLocalState local;
      if (auto state = states.find(id); state != states.end()) local = state->second;
      // Starts as success without a commit, the value that tells build_marketplace_item nothing
      // was looked up.
      Result<std::optional<std::string>> remote = std::optional<std::string>{};
      // Lookups run one after another, and each may take several requests when branch candidates
      // fail, so a listing with update checks slows with the number of installed items.
      if (check_updates && local.installed) {
        auto latest = co_await fetch_repository_latest_commit(http, access, k, repo);
        if (latest) remote = std::optional<std::string>(std::move(*latest));
        else remote = std::move(latest).error();
      }
      items.push_back(build_marketplace_item(k, std::move(repo), installation, std::move(local), check_updates,
                                             std::move(remote)));
    }
  }
  co_return items;
}

// Accepts both forms of answer: a JSON item with the file in "content", or the file's own text.
// {"path":"/SKILL.md","content":"# A"} gives "# A", and a raw "# A" gives the same.
std::optional<std::string> extract_item_file_content(std::string_view body) {
  const std::string_view trimmed = trim(body);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parse_json_strict(trimmed);
  if (parsed && parsed->is_object()) {
    if (auto content = parsed->find("content"); content != parsed->end() && content->is_string())
      return content->get<std::string>();
    // A "path" without text in "content" is an item description, not the file, so it must not be
    // returned as file text.
    if (parsed->contains("path")) return std::nullopt;
  }
  // Also reached by a raw JSON file: {"name":"x"} has neither member and is returned whole,
  // trimmed at both ends.
  return std::string(trimmed);
}

Task<Result<std::optional<std::string>>> fetch_skill_metadata_file(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                                   std::string project,
                                                                   MarketplaceRepository repo,
                                                                   std::string file_name) {
  const std::string branch = git::normalize_branch_name(repo.default_branch);
  std::string url = project_base(access, project) + "/_apis/git/repositories/" +
                    tfs::encode_path_segment(repo.id) + "/items?path=" + tfs::encode_query_value("/" + file_name) +
                    "&includeContent=true&" + tfs::encode_query_value("versionDescriptor[version]") + "=" +
                    tfs::encode_query_value(branch) + "&" + tfs::encode_query_value("versionDescriptor[versionType]") +
                    "=branch&%24format=json&api-version=4.1";
  HttpRequest request = tfs::tfs_request(http, "GET", std::move(url), tfs::tfs_basic_auth_header(access.pat));
  // Replaces the request's total timeout with the configured one for metadata, falling back to
  // kMetadataTimeout.
  request.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(
      http.timeouts.get(kMetadataTimeoutName, kMetadataTimeout));
  const std::string failed = "Failed to fetch Pellora Skill metadata file " + file_name;
  auto answer = co_await http.client.send(std::move(request));
  if (!answer) co_return Error::plain(failed + ": " + tfs::redacted_error_text(answer.error()));
  // A missing file is a normal result, not an error: the caller can go on to another file name.
  if (answer->status == 404) co_return std::optional<std::string>{};
  if (!tfs::is_http_success(answer->status))
    co_return Error::plain(failed + ": status " + http_status_text(answer->status));
  co_return extract_item_file_content(from_utf8_lossy(answer->body));
}

// Accepts 1 to 128 ASCII letters, digits, "_" and "-", so a GUID of 36 characters passes, while a
// slash, dot, percent sign or blank is refused.
bool is_valid_repository_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// Best effort: failed requests and missing files end in no description, never in an error. Makes
// at most two requests, the second only when skill.json gave no description.
Task<std::optional<std::string>> fetch_marketplace_skill_description(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                                     std::string repository_id,
                                                                     std::optional<std::string> default_branch) {
  // The metadata fetch reads just the id and the default branch from this record, so the id can
  // stand in for the name and the rest stays empty.
  MarketplaceRepository repo{repository_id, repository_id, std::move(default_branch), std::nullopt, std::nullopt};
  const std::string project(kind_project(MarketplaceKind::skill));
  auto manifest = co_await fetch_skill_metadata_file(http, access, project, repo, "skill.json");
  // Tests the result and then the optional inside it; a failed request and an absent file both
  // lead on to SKILL.md.
  if (manifest && *manifest)
    if (auto description = extensions::skill_description_from_json(**manifest)) co_return description;
  auto readme = co_await fetch_skill_metadata_file(http, access, project, repo, "SKILL.md");
  if (!readme || !*readme) co_return std::nullopt;
  co_return extensions::parse_skill_description(**readme);
}

}  // namespace corvane::services::marketplace
