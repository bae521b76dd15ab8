// Install, update and reinstall of one marketplace item: the repository found by id or name in
// its kind's project, its newest commit, then (unless installed at that commit and not forced)
// the repository fetched into a fresh staging folder and installed:
// - a skill into Corvane's skill store, registered with source 'marketplace' (switched on, as a
//   skill the user installs from a folder);
// - an MCP package into ~/.corvane/mcp/<cleaned name>, swapped in under the folder lock that the
//   TFS MCP installer holds too, its npm dependencies installed without scripts, its servers
//   registered in one transaction, switched off until the user has seen their command, and
//   the installed commit written to ".commit-sha".
// The outcome is written to the installation record; a failure after the up-to-date decision
// is recorded as its lastError. One action per item at a time (the marketplace map).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/marketplace/marketplace_map.h"
#include "services/marketplace/records.h"
#include "services/packages/package_installs.h"
#include "services/tfs_client/repo_client.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::marketplace {

inline constexpr std::string_view kMcpNpmNotFound =
    "npm command not found. Please make sure Node.js/npm is installed and available to Corvane before installing "
    "this MCP.";
inline constexpr std::string_view kMcpNpmStartFailed = "Failed to start npm install --production";
inline constexpr std::string_view kMcpNpmFailed = "npm install --production failed";
inline constexpr std::string_view kInvalidRepositoryId = "Invalid Pellora repository id";

struct MarketplaceActionResult {
  MarketplaceItem item;
  bool changed = false;
  std::string message;

  static constexpr auto json_fields() {
    using R = MarketplaceActionResult;
    return json_record<R>("MarketplaceActionResult", json_field("item", &R::item), json_field("changed", &R::changed),
                          json_field("message", &R::message));
  }
};

// Letters, digits, "-", "." and "_" kept, everything else "-", then "-" trimmed at both ends.
std::string sanitize_package_dir_name(std::string_view name);
// The MCP install folder name of a repository: its cleaned name, else (empty or only dots) its
// cleaned id; kInvalidRepositoryId when that is empty or only dots too.
Result<std::string> mcp_install_dir_name(const MarketplaceRepository& repo);

// The previous ids no new id equals, in order.
std::vector<std::string> stale_mcp_server_ids(const std::vector<std::string>& previous,
                                              const std::vector<std::string>& current);

struct InstallContext {
  Runtime& runtime;
  Database& db;
  tfs::TfsHttp http;
  tfs::PelloraAccess access;
  std::shared_ptr<MarketplaceMap> items;
  std::shared_ptr<packages::PackageInstalls> installs;
  packages::NpmSetup npm;
  // Where MCP packages go (<home>/.corvane/mcp) and where downloads are staged.
  std::filesystem::path mcp_root;
  std::filesystem::path staging_root;
};

Task<Result<MarketplaceActionResult>> install_marketplace_item(InstallContext ctx, MarketplaceKind kind,
                                                               std::string repository, bool force);

// Removes the install folder of an MCP package that no server uses any more (its last one was
// removed): only a folder directly inside `mcp_root` under an install folder name, never the
// TFS MCP package's, and never while an install holds it (then it stays, with the error).
// Blocking: call it from the blocking pool.
Status remove_unused_mcp_package(packages::PackageInstalls& installs, const std::filesystem::path& mcp_root,
                                 const std::filesystem::path& folder);

}  // namespace corvane::services::marketplace
