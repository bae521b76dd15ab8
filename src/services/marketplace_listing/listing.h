// The marketplace as the window lists it: the repositories of the Pellora collection's "Skill"
// and "MCP" projects merged with what is installed, optionally with each installed item's
// newest remote commit, and the description of a skill whose repository gives none. It sits
// beside the records (services/marketplace) because it reads skill texts with the extension
// registry's readers, and the registry itself reaches the records when a skill is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/marketplace_listing/local_state.h"
#include "services/tfs_client/repo_client.h"
#include "services/tfs_client/rest.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::marketplace {

// The limit of one metadata file request (a description is a nicety, never worth a long wait).
inline constexpr std::string_view kMetadataTimeoutName = "marketplace.metadata";
inline constexpr std::chrono::seconds kMetadataTimeout{10};

// GET <collection>/<project>/_apis/git/repositories. Failures: the client's text,
// "Authentication failed: ..." (401), "TFS project not found: <project>" (404), "Failed to
// fetch repositories: status <status>", a decoding text. No "value" array is an empty list.
Task<Result<std::vector<MarketplaceRepository>>> fetch_marketplace_repositories(tfs::TfsHttp http,
                                                                                tfs::PelloraAccess access,
                                                                                MarketplaceKind kind);

// The newest commit of a repository: its branch candidates in turn, then without a branch;
// the last failure's text when none answers.
Task<Result<std::string>> fetch_repository_latest_commit(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                         MarketplaceKind kind, MarketplaceRepository repo);

// The item of one repository: its installation (or none) and local state, whether an update
// check was asked for, and the newest commit that check found (none when not looked up; its
// failure becomes the item's lastError).
MarketplaceItem build_marketplace_item(MarketplaceKind kind, MarketplaceRepository repo,
                                       const MarketplaceInstallation* installation, ItemLocalState local,
                                       bool update_checked, Result<std::optional<std::string>> remote);

// The items of one kind, or skills then MCP packages. With `check_updates` every installed
// item asks for its newest commit (branch candidates, then no branch); a failed check is the
// item's lastError, never the listing's.
Task<Result<std::vector<MarketplaceItem>>> list_marketplace_items(Runtime& runtime, Database& db, tfs::TfsHttp http,
                                                                  tfs::PelloraAccess access,
                                                                  std::optional<MarketplaceKind> kind,
                                                                  bool check_updates);

// The file text of an items answer: its "content" text; none for an item described without
// content or a blank body; otherwise the trimmed body.
std::optional<std::string> extract_item_file_content(std::string_view body);

// One file of the repository's default branch; none when the server has no such file.
Task<Result<std::optional<std::string>>> fetch_skill_metadata_file(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                                   std::string project,
                                                                   MarketplaceRepository repo,
                                                                   std::string file_name);

// Ids the description request accepts: 1 to 128 ASCII letters, digits, "_" and "-".
bool is_valid_repository_id(std::string_view id);

// skill.json's description, else SKILL.md's, of a "Skill" repository; every fetch failure ends
// as none.
Task<std::optional<std::string>> fetch_marketplace_skill_description(tfs::TfsHttp http, tfs::PelloraAccess access,
                                                                     std::string repository_id,
                                                                     std::optional<std::string> default_branch);

}  // namespace corvane::services::marketplace
