#include "services/marketplace_install/install.h"

#include <algorithm>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/package_install.h"
#include "services/marketplace/installations.h"
#include "services/marketplace_install/mcp_config.h"
#include "services/marketplace_listing/listing.h"
#include "services/marketplace_listing/local_state.h"
#include "services/packages/package_swap.h"
#include "services/packages/repository_archive.h"

namespace corvane::services::marketplace {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallLog = "marketplace";
constexpr packages::NpmFailureTexts kMarketplaceNpmTexts{kMcpNpmNotFound, kMcpNpmStartFailed, kMcpNpmFailed, false};

bool only_dots(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
}

MarketplaceInstallation base_record(MarketplaceKind kind, const MarketplaceRepository& repo) {
  MarketplaceInstallation r;
  r.id = marketplace_item_id(kind, repo.id);
  r.kind = std::string(kind_text(kind));
  r.tfs_project = std::string(kind_project(kind));
  r.repository_id = repo.id;
  r.repository_name = repo.name;
  r.default_branch = repo.default_branch;
  return r;
}

std::vector<std::string> ids_of(const std::vector<McpServerRegistration>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

struct Road {
  InstallContext& ctx;
  MarketplaceKind kind;
  const MarketplaceRepository& repo;
  const std::string& latest;

  Task<Result<std::unique_ptr<packages::TempFolder>>> download() {
    const std::string label(kind_text(kind));
    co_return co_await packages::fetch_repository_staging(
        ctx.runtime, ctx.http, ctx.access.collection_url, std::string(kind_project(kind)), repo.id,
        repository_branch_candidates(repo), ctx.access.pat,
        ctx.staging_root / ("pellora-" + label + "-" + new_uuid_v4()));
  }

  Task<Result<MarketplaceInstallation>> skill() {
    auto staging = co_await download();
    if (!staging) co_return std::move(staging).error();
    auto root = co_await ctx.runtime.blocking([dir = (*staging)->path] {
      return find_package_root_by_markers(dir, "Skill", {"skill.json", "SKILL.md"});
    });
    if (!root) co_return std::move(root).error();
    auto installed = co_await extensions::install_marketplace_skill(ctx.runtime, ctx.db, *root);
    if (!installed) co_return std::move(installed).error();
    auto store = extensions::app_claude_dir();
    if (!store) co_return std::move(store).error();
    MarketplaceInstallation record = base_record(kind, repo);
    record.local_commit = latest;
    record.manifest_version = installed->version;
    record.install_path = from_utf8_lossy((*store / "skills" / installed->id).string());
    co_return record;
  }

  // The folder put back after a failed step; the restore's own failure replaces the error.
  Task<Status> restored(const fs::path& target, Status failed) {
    Status back = co_await ctx.runtime.blocking([target] { return packages::restore_package_backup(target); });
    co_return back ? std::move(failed) : std::move(back);
  }

  Task<Result<MarketplaceInstallation>> mcp() {
    auto name = mcp_install_dir_name(repo);
    if (!name) co_return std::move(name).error();
    if (Status allowed = packages::check_install_folder_name(*name); !allowed) co_return std::move(allowed).error();
    const fs::path target = ctx.mcp_root / *name;
    auto staging = co_await download();
    if (!staging) co_return std::move(staging).error();
    auto root = co_await ctx.runtime.blocking([dir = (*staging)->path] { return find_mcp_package_root(dir); });
    if (!root) co_return std::move(root).error();

    // Held from the swap until the marker and the records are written: the TFS MCP panel and
    // packages sharing the work copy install into the same folders.
    packages::FolderLock folder = co_await ctx.installs->lock_folder(packages::folder_lock_key(target));
    Status placed =
        co_await ctx.runtime.blocking([source = *root, target] { return packages::replace_package_dir(source, target); });
    if (!placed) co_return std::move(placed).error();
    Status npm = co_await ctx.runtime.blocking([installs = ctx.installs, setup = ctx.npm, target] {
      return packages::install_npm_dependencies(*installs, setup, target, kMarketplaceNpmTexts);
    });
    if (!npm) co_return std::move(npm).error();

    auto installations = co_await load_marketplace_installations(ctx.db);
    if (!installations) co_return std::move(installations).error();
    std::vector<std::string> previous;
    if (auto found = installations->find(marketplace_item_id(kind, repo.id)); found != installations->end())
      previous = found->second.mcp_server_ids;

    auto rows = co_await ctx.runtime.blocking([target] { return read_marketplace_mcp_servers(target); });
    if (!rows) {
      Status failed = co_await restored(target, std::move(rows).error());
      co_return std::move(failed).error();
    }
    const std::vector<std::string> ids = ids_of(*rows);
    Status registered = co_await ctx.db.run([rows = std::move(*rows), stale = stale_mcp_server_ids(previous, ids)](
                                                db::Connection& c) {
      return db::register_marketplace_mcp_servers(c, rows, stale);
    });
    if (!registered) {
      Status failed = co_await restored(target, std::move(registered));
      co_return std::move(failed).error();
    }

    Status written = co_await ctx.runtime.blocking([target, commit = latest] {
      return packages::write_commit_marker(target, commit);
    });
    if (!written) co_return std::move(written).error();
    co_await ctx.runtime.blocking([target] { packages::remove_package_backup(target); });
    folder.release();
    MarketplaceInstallation record = base_record(kind, repo);
    record.mcp_server_ids = ids;
    record.local_commit = latest;
    record.install_path = from_utf8_lossy(target.string());
    co_return record;
  }
};

// The item as the window shows it after the action.
Task<Result<MarketplaceItem>> item_after(InstallContext& ctx, MarketplaceKind kind, MarketplaceRepository repo,
                                         std::string latest) {
  auto installations = co_await load_marketplace_installations(ctx.db);
  if (!installations) co_return std::move(installations).error();
  auto servers = co_await load_marketplace_mcp_server_ids(ctx.db);
  if (!servers) co_return std::move(servers).error();
  std::optional<MarketplaceInstallation> row;
  if (auto found = installations->find(marketplace_item_id(kind, repo.id)); found != installations->end())
    row = found->second;
  auto local = co_await ctx.runtime.blocking([row, ids = *servers] { return derive_item_local_state(row ? &*row : nullptr, ids); });
  co_return build_marketplace_item(kind, std::move(repo), row ? &*row : nullptr, std::move(local), true,
                                   std::optional<std::string>(std::move(latest)));
}

}  // namespace

std::string sanitize_package_dir_name(std::string_view name) {
  std::string out;
  for (char c : name) out += is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' ? c : '-';
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

Result<std::string> mcp_install_dir_name(const MarketplaceRepository& repo) {
  std::string name = sanitize_package_dir_name(repo.name);
  if (name.empty() || only_dots(name)) name = sanitize_package_dir_name(repo.id);
  if (name.empty() || only_dots(name)) return Error::plain(std::string(kInvalidRepositoryId));
  return name;
}

std::vector<std::string> stale_mcp_server_ids(const std::vector<std::string>& previous,
                                              const std::vector<std::string>& current) {
  std::vector<std::string> out;
  for (const std::string& id : previous)
    if (std::find(current.begin(), current.end(), id) == current.end()) out.push_back(id);
  return out;
}

Task<Result<MarketplaceActionResult>> install_marketplace_item(InstallContext ctx, MarketplaceKind kind,
                                                               std::string repository, bool force) {
  if (is_blank(ctx.access.pat)) co_return Error::plain(std::string(tfs::kTfsPatNotConfigured));
  auto repos = co_await fetch_marketplace_repositories(ctx.http, ctx.access, kind);
  if (!repos) co_return std::move(repos).error();
  auto match = std::find_if(repos->begin(), repos->end(),
                            [&](const MarketplaceRepository& r) { return r.id == repository || r.name == repository; });
  if (match == repos->end()) co_return Error::plain("Repository not found: " + repository);
  const MarketplaceRepository repo = *match;
  auto latest = co_await fetch_repository_latest_commit(ctx.http, ctx.access, kind, repo);
  if (!latest) co_return std::move(latest).error();

  const std::string id = marketplace_item_id(kind, repo.id);
  auto guard = ctx.items->try_begin_install(id);
  if (!guard) co_return Error::plain(std::string(kInstallInProgress) + id);

  auto installations = co_await load_marketplace_installations(ctx.db);
  if (!installations) co_return std::move(installations).error();
  std::optional<MarketplaceInstallation> earlier;
  if (auto found = installations->find(id); found != installations->end()) earlier = found->second;
  auto servers = co_await load_marketplace_mcp_server_ids(ctx.db);
  if (!servers) co_return std::move(servers).error();
  if (!force && earlier && earlier->local_commit == *latest) {
    auto state = co_await ctx.runtime.blocking([row = *earlier, ids = *servers] { return derive_item_local_state(&row, ids); });
    if (state.installed) {
      auto item = co_await item_after(ctx, kind, repo, *latest);
      if (!item) co_return std::move(item).error();
      co_return MarketplaceActionResult{std::move(*item), false, "Already up to date"};
    }
  }

  log_target(kInstallLog)->info("Installing marketplace item id={} commit={} force={}", id, *latest, force);
  Road road{ctx, kind, repo, *latest};
  Result<MarketplaceInstallation> record = Error::plain("");
  if (kind == MarketplaceKind::skill) record = co_await road.skill();
  else record = co_await road.mcp();
  if (!record) {
    const std::string text = tfs::redacted_error_text(record.error());
    log_target(kInstallLog)->warn("Marketplace install failed id={} error={}", id, text);
    MarketplaceInstallation failed = earlier ? *earlier : base_record(kind, repo);
    failed.last_error = text;
    if (Status saved = co_await save_marketplace_installation(ctx.db, std::move(failed)); !saved)
      co_return std::move(saved).error();
    co_return Error::plain(text);
  }
  if (Status saved = co_await save_marketplace_installation(ctx.db, std::move(*record)); !saved)
    co_return std::move(saved).error();
  auto item = co_await item_after(ctx, kind, repo, *latest);
  if (!item) co_return std::move(item).error();
  co_return MarketplaceActionResult{std::move(*item), true, "Installed successfully"};
}

Status remove_unused_mcp_package(packages::PackageInstalls& installs, const fs::path& mcp_root,
                                 const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(mcp_root, ec);
  if (ec) return Error::plain("MCP package folder not found: " + mcp_root.string());
  const fs::path parent = fs::canonical(folder.parent_path(), ec);
  const std::string name = folder.filename().string();
  auto tfs_dir = extensions::tfs_mcp_install_dir();
  // A stored path that points elsewhere is not ours to delete.
  if (ec || parent != root || !packages::check_install_folder_name(name) ||
      (tfs_dir && tfs_dir->filename() == name))
    return Error::plain("Not a marketplace MCP package folder: " + folder.string());
  const fs::path target = root / name;
  auto held = installs.try_lock_folder(packages::folder_lock_key(target));
  if (!held) return Error::plain("MCP package folder is being installed: " + target.string());
  // The folder is removed without following a link inside it (the package's own files can be
  // links to anywhere).
  if (auto failed = platform::remove_tree(target)) return failed->error;
  return {};
}

}  // namespace corvane::services::marketplace
