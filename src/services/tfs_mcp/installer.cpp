#include "services/tfs_mcp/installer.h"

#include <atomic>
#include <system_error>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "platform/temp_files.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/packages/package_swap.h"
#include "services/packages/repository_archive.h"
#include "services/extensions/tfs_package.h"

namespace corvane::services::tfs_mcp {

namespace fs = std::filesystem;

namespace {
constexpr const char* kInstallerLog = "tfs_mcp";
}  // namespace

Task<Result<TfsMcpUpdateResult>> install_tfs_mcp_package(InstallContext ctx) {
  const auto progress = [&](std::string_view step, std::string_view message) {
    if (ctx.progress) ctx.progress(step, message);
  };
  auto log = log_target(kInstallerLog);
  progress("fetching", "正在获取最新版本...");
  log->info("Fetching latest commit from TFS");
  auto remote = co_await tfs::fetch_tfs_mcp_latest_commit(ctx.http, ctx.access.collection_url, ctx.access.pat);
  if (!remote) co_return std::move(remote).error();
  const std::string commit = *remote;
  const fs::path dir = ctx.install_dir;
  auto marker = co_await ctx.runtime.blocking([dir] { return packages::read_commit_marker(dir); });
  if (marker && *marker == commit) {
    log->info("Already up to date: {}", commit);
    progress("done", "已是最新版本");
    co_return TfsMcpUpdateResult{true, false, commit, "Already up to date"};
  }

  progress("downloading", "正在下载仓库...");
  log->info("Downloading repo zip");
  auto temp_root = platform::private_temp_dir();
  if (!temp_root) co_return std::move(temp_root).error();
  auto staging = co_await packages::fetch_repository_staging(
      ctx.runtime, ctx.http, ctx.access.collection_url, std::string(tfs::kTfsMcpProject),
      std::string(tfs::kTfsMcpRepository), {"master"}, ctx.access.pat, *temp_root / ("tfs-mcp-" + new_uuid_v4()),
      [&] {
        progress("extracting", "正在解压...");
        log->info("Extracting zip");
      });
  if (!staging) co_return std::move(staging).error();
  auto root = co_await ctx.runtime.blocking([dest = (*staging)->path] { return find_extracted_root(dest); });
  if (!root) co_return std::move(root).error();

  progress("installing", "正在安装文件...");
  // Held from the swap until the marker and the records are written: the marketplace installs
  // into the same folder.
  packages::FolderLock folder = co_await ctx.installs->lock_folder(packages::folder_lock_key(dir));
  Status placed = co_await ctx.runtime.blocking([source = *root, dir] { return packages::replace_package_dir(source, dir); });
  if (!placed) co_return std::move(placed).error();

  progress("npm_install", "正在安装 npm 依赖...");
  log->info("Running npm install");
  Status npm = co_await ctx.runtime.blocking([installs = ctx.installs, setup = ctx.npm, dir] {
    return packages::install_npm_dependencies(*installs, setup, dir, kTfsNpmTexts);
  });
  if (!npm) co_return std::move(npm).error();

  progress("registering", "正在注册 MCP...");
  auto servers = co_await ctx.runtime.blocking([dir] { return extensions::read_tfs_package_servers(dir); });
  Status registered;
  if (!servers) registered = std::move(servers).error();
  else if (!*servers) registered = Error::plain(std::string(extensions::kTfsPackageNoConfig));
  else
    registered = co_await ctx.db.run(
        [list = std::move(**servers)](db::Connection& c) { return db::upsert_tfs_builtin_mcp_servers(c, list); });
  if (!registered) {
    Status back = co_await ctx.runtime.blocking([dir] { return packages::restore_package_backup(dir); });
    co_return back ? std::move(registered).error() : std::move(back).error();
  }

  Status written = co_await ctx.runtime.blocking([dir, commit] { return packages::write_commit_marker(dir, commit); });
  co_await ctx.runtime.blocking([dir] { packages::remove_package_backup(dir); });
  if (!written) co_return std::move(written).error();
  folder.release();
  progress("done", "更新完成");
  log->info("Update complete: {}", commit);
  co_return TfsMcpUpdateResult{true, true, commit, "Updated successfully"};
}

}  // namespace corvane::services::tfs_mcp
