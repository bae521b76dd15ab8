// The marketplace's shared records: its two kinds and their projects, a repository as the
// Pellora collection lists it, the item the window shows, and the installation rows with the
// statements that read and write them.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::marketplace {

enum class MarketplaceKind { skill, mcp };

std::string_view kind_text(MarketplaceKind kind);
std::string_view kind_project(MarketplaceKind kind);
// Exactly "skill" or "mcp"; else "Unsupported Pellora marketplace kind: " + the text.
Result<MarketplaceKind> parse_marketplace_kind(std::string_view text);
// "pellora:" + kind + ":" + repository id: the item's id and its installation's id.
std::string marketplace_item_id(MarketplaceKind kind, std::string_view repository_id);

struct MarketplaceRepository {
  std::string id;
  std::string name;
  std::optional<std::string> default_branch;
  std::optional<std::string> remote_url;
  std::optional<std::string> description;
};

// The elements of a repositories answer's "value", in order; an element without a text id
// and name is skipped.
std::vector<MarketplaceRepository> parse_marketplace_repositories(const nlohmann::json& array);
// The normalised default branch, then "master" and "main", without repeats.
std::vector<std::string> repository_branch_candidates(const MarketplaceRepository& repo);
// The repository's description, else the fallback, both trimmed; none when both are blank.
std::optional<std::string> first_nonempty_text(const MarketplaceRepository& repo,
                                               const std::optional<std::string>& fallback);

struct MarketplaceInstallation {
  std::string id;
  std::string kind;
  std::string tfs_project;
  std::string repository_id;
  std::string repository_name;
  std::vector<std::string> mcp_server_ids;
  std::optional<std::string> default_branch;
  std::optional<std::string> local_commit;
  std::optional<std::string> manifest_version;
  std::optional<std::string> description;  // no column: none when read from the table
  std::optional<std::string> install_path;
  std::optional<std::string> last_error;
  std::optional<std::string> installed_at;
  std::optional<std::string> updated_at;
};

using InstallationMap = std::map<std::string, MarketplaceInstallation, std::less<>>;

struct MarketplaceItem {
  std::string id;
  std::string kind;
  std::string provider = "pellora";
  std::string source_name = "Pellora";
  std::string repository_id;
  std::string repository_name;
  std::optional<std::string> default_branch;
  std::optional<std::string> remote_url;
  bool installed = false;
  bool update_checked = false;
  bool update_available = false;
  std::optional<std::string> local_commit;
  std::optional<std::string> remote_commit;
  std::optional<std::string> manifest_version;
  std::optional<std::string> description;
  std::optional<std::string> install_path;
  std::optional<std::string> last_error;
  std::optional<std::string> installed_at;
  std::optional<std::string> updated_at;

  static constexpr auto json_fields() {
    using R = MarketplaceItem;
    return json_record<R>(
        "MarketplaceItem", json_field("id", &R::id), json_field("kind", &R::kind),
        json_field("provider", &R::provider), json_field("sourceName", &R::source_name),
        json_field("repositoryId", &R::repository_id), json_field("repositoryName", &R::repository_name),
        json_field("defaultBranch", &R::default_branch, json_null_when_absent),
        json_field("remoteUrl", &R::remote_url, json_null_when_absent), json_field("installed", &R::installed),
        json_field("updateChecked", &R::update_checked), json_field("updateAvailable", &R::update_available),
        json_field("localCommit", &R::local_commit, json_null_when_absent),
        json_field("remoteCommit", &R::remote_commit, json_null_when_absent),
        json_field("manifestVersion", &R::manifest_version, json_null_when_absent),
        json_field("description", &R::description, json_null_when_absent),
        json_field("installPath", &R::install_path, json_null_when_absent),
        json_field("lastError", &R::last_error, json_null_when_absent),
        json_field("installedAt", &R::installed_at, json_null_when_absent),
        json_field("updatedAt", &R::updated_at, json_null_when_absent));
  }
};

// ---- what the records read of the MCP server table (the caller holds the connection) ----

// Ids of the MCP servers registered with source 'marketplace'.
Result<std::set<std::string, std::less<>>> load_mcp_server_ids(db::Connection& conn);

Task<Result<std::set<std::string, std::less<>>>> load_marketplace_mcp_server_ids(Database& db);

}  // namespace corvane::services::marketplace
