#include "services/tfs_mcp/installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "platform/temp_files.h"
#include "platform/unique_fd.h"
#include "services/archive/archive_extract.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/package_archive.h"
#include "services/extensions/tfs_package.h"

namespace corvane::services::tfs_mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallerLog = "tfs_mcp";

// Removes a temporary folder on every way out.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Status write_marker(const fs::path& install_dir, const std::string& commit) {
  const fs::path file = install_dir / kCommitMarker;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << commit;
  out.close();
  if (!out) return Error::plain("Failed to write " + file.string());
  return {};
}

}  // namespace

TempFile::~TempFile() {
  if (path.empty()) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string repository_zip_url(std::string_view collection_url, std::string_view project, std::string_view repository) {
  return fmt::format("{}/{}/_apis/git/repositories/{}/items?scopePath=/&versionDescriptor%5Bversion%5D=master&$format=zip&api-version=4.1",
                     tfs::normalize_server_url(collection_url), project, repository);
}

std::optional<std::string> read_commit_marker(const fs::path& install_dir) {
  std::ifstream in(install_dir / kCommitMarker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

Task<Result<std::unique_ptr<TempFile>>> download_repository_zip(tfs::TfsHttp http, std::string url, std::string pat,
                                                                std::uint64_t max_bytes) {
  auto dir = platform::private_temp_dir();
  if (!dir) co_return std::move(dir).error();
  const std::string name = "repo-archive-" + new_uuid_v4() + ".zip";
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC);
  if (!fd) co_return std::move(fd).error();
  auto file = std::make_unique<TempFile>(*dir / name);

  struct Sink {
    int fd;
    std::uint64_t cap;
    int status = 0;
    std::uint64_t written = 0;
    bool too_large = false;
    bool write_failed = false;
  };
  auto sink = std::make_shared<Sink>(Sink{fd->get(), max_bytes});
  HttpRequest req = tfs::tfs_request(http, "GET", url, tfs::tfs_basic_auth_header(pat), max_bytes + 1);
  req.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(http.timeouts.get(kArchiveTimeoutName, kArchiveTimeout));
  req.timeout_idle = std::chrono::duration_cast<std::chrono::milliseconds>(http.timeouts.get(kArchiveIdleName, kArchiveIdle));
  req.on_body_start = [sink](int status, const HttpHeaders&) {
    sink->status = status;
    return tfs::is_http_success(status);
  };
  req.on_body = [sink](std::string_view chunk) {
    if (sink->written + chunk.size() > sink->cap) {
      sink->too_large = true;
      return false;
    }
    std::size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t n = ::write(sink->fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sink->write_failed = true;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    sink->written += chunk.size();
    return true;
  };
  log_target(kInstallerLog)->debug("Downloading repo zip from TFS url={}", url);
  auto answer = co_await http.client.send(std::move(req));
  const auto refused = [](int status) {
    return Error::plain("Failed to download repo zip: status " + http_status_text(status));
  };
  // A body announced larger than the cap is refused by the client before it streams (its own
  // text, which the test of the cap holds to); a longer stream is cut by on_body.
  const bool client_refused_size =
      !answer && answer.error().text().starts_with("response body exceeds the limit of ");
  if (sink->too_large || client_refused_size) co_return Error::plain(std::string(kArchiveTooLarge));
  if (sink->status != 0 && !tfs::is_http_success(sink->status)) co_return refused(sink->status);
  if (sink->write_failed) co_return Error::plain("Failed to write the repository archive");
  if (!answer) co_return std::move(answer).error();
  if (!tfs::is_http_success(answer->status)) co_return refused(answer->status);
  co_return std::move(file);
}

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
  auto marker = co_await ctx.runtime.blocking([dir] { return read_commit_marker(dir); });
  if (marker && *marker == commit) {
    log->info("Already up to date: {}", commit);
    progress("done", "已是最新版本");
    co_return TfsMcpUpdateResult{true, false, commit, "Already up to date"};
  }

  progress("downloading", "正在下载仓库...");
  log->info("Downloading repo zip");
  auto archive = co_await download_repository_zip(
      ctx.http, repository_zip_url(ctx.access.collection_url, tfs::kTfsMcpProject, tfs::kTfsMcpRepository),
      ctx.access.pat);
  if (!archive) co_return std::move(archive).error();

  progress("extracting", "正在解压...");
  log->info("Extracting zip");
  auto temp_root = platform::private_temp_dir();
  if (!temp_root) co_return std::move(temp_root).error();
  TempFolder staging{*temp_root / ("tfs-mcp-" + new_uuid_v4())};
  const fs::path archive_path = (*archive)->path;
  auto root = co_await ctx.runtime.blocking([archive_path, dest = staging.path]() -> Result<fs::path> {
    std::error_code ec;
    fs::create_directory(dest, ec);
    if (ec) return Error::plain("Failed to create " + dest.string() + ": " + ec.message());
    archive::ExtractOptions options;
    options.format = archive::ArchiveFormat::zip;
    options.links = archive::ArchiveLinks::refuse;
    options.limits = extensions::kPackageExtractLimits;
    auto extracted = archive::extract_archive_tree(archive_path, dest, options);
    if (!extracted) return std::move(extracted).error().error;
    return find_extracted_root(dest);
  });
  if (!root) co_return std::move(root).error();
  archive->reset();

  progress("installing", "正在安装文件...");
  // Held from the swap until the marker and the records are written: the marketplace installs
  // into the same folder.
  packages::FolderLock folder = co_await ctx.installs->lock_folder(dir.filename().string());
  Status placed = co_await ctx.runtime.blocking([source = *root, dir] { return atomic_install(source, dir); });
  if (!placed) co_return std::move(placed).error();

  progress("npm_install", "正在安装 npm 依赖...");
  log->info("Running npm install");
  Status npm = co_await ctx.runtime.blocking(
      [installs = ctx.installs, setup = ctx.npm, dir] { return install_npm_dependencies(*installs, setup, dir); });
  co_await ctx.runtime.blocking([dir] { discard_backup(dir); });
  if (!npm) co_return std::move(npm).error();

  progress("registering", "正在注册 MCP...");
  auto servers = co_await ctx.runtime.blocking([dir] { return extensions::read_tfs_package_servers(dir); });
  if (!servers) co_return std::move(servers).error();
  if (!*servers) co_return Error::plain(std::string(extensions::kTfsPackageNoConfig));
  Status registered = co_await ctx.db.run(
      [list = std::move(**servers)](db::Connection& c) { return db::upsert_tfs_builtin_mcp_servers(c, list); });
  if (!registered) co_return std::move(registered).error();

  Status written = co_await ctx.runtime.blocking([dir, commit] { return write_marker(dir, commit); });
  if (!written) co_return std::move(written).error();
  folder.release();
  progress("done", "更新完成");
  log->info("Update complete: {}", commit);
  co_return TfsMcpUpdateResult{true, true, commit, "Updated successfully"};
}

}  // namespace corvane::services::tfs_mcp
