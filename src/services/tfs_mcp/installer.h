// Brings the TFS MCP package to the newest commit of its repository in the Pellora collection:
// the newest commit against the installed marker, then (when they differ) the repository's zip
// streamed to a private temporary file, unpacked into a fresh staging folder by the shared
// extractor (links refused), swapped into place under the package's folder lock, its npm
// dependencies installed, its servers registered by the one package reader and the marker
// written. Every step is announced first (`tfs_mcp_progress`); a failure ends the run with its
// text and sends no "done". The temporary file and folder are removed on every way out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/task.h"
#include "services/tfs_client/repo_client.h"
#include "services/tfs_mcp/package_folder.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::tfs_mcp {

inline constexpr std::string_view kProgressEvent = "tfs_mcp_progress";
inline constexpr std::string_view kArchiveTooLarge = "Repository archive too large";
inline constexpr std::string_view kArchiveTimeoutName = "tfs.archive";
inline constexpr std::chrono::seconds kArchiveTimeout{300};
inline constexpr std::string_view kArchiveIdleName = "tfs.archive.idle";
inline constexpr std::chrono::seconds kArchiveIdle{60};
inline constexpr std::uint64_t kArchiveCap = 256ull << 20;

struct TfsMcpUpdateResult {
  bool success = true;
  bool changed = false;
  std::optional<std::string> commit_sha;
  std::string message;

  static constexpr auto json_fields() {
    using R = TfsMcpUpdateResult;
    return json_record<R>("TfsMcpUpdateResult", json_field("success", &R::success), json_field("changed", &R::changed),
                          json_field("commitSha", &R::commit_sha, json_null_when_absent),
                          json_field("message", &R::message));
  }
};

using ProgressFn = std::function<void(std::string_view step, std::string_view message)>;

struct InstallContext {
  Runtime& runtime;
  Database& db;
  tfs::TfsHttp http;
  tfs::PelloraAccess access;
  std::filesystem::path install_dir;
  std::shared_ptr<packages::PackageInstalls> installs;
  NpmSetup npm;
  ProgressFn progress;
};

// The zip of a repository's `master` tree ("[" and "]" of the query percent-encoded: the URL
// parser refuses them bare).
std::string repository_zip_url(std::string_view collection_url, std::string_view project, std::string_view repository);

// Streams a GET of `url` into a new private temporary file (removed when the returned guard
// goes); "Failed to download repo zip: status <status>" for a refusal, kArchiveTooLarge over
// kArchiveCap.
struct TempFile {
  std::filesystem::path path;
  TempFile() = default;
  explicit TempFile(std::filesystem::path p) : path(std::move(p)) {}
  TempFile(TempFile&& o) noexcept : path(std::exchange(o.path, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
};
Task<Result<std::unique_ptr<TempFile>>> download_repository_zip(tfs::TfsHttp http, std::string url, std::string pat,
                                                                std::uint64_t max_bytes = kArchiveCap);

// Reads the marker: the whole file, or none.
std::optional<std::string> read_commit_marker(const std::filesystem::path& install_dir);

Task<Result<TfsMcpUpdateResult>> install_tfs_mcp_package(InstallContext ctx);

}  // namespace corvane::services::tfs_mcp
