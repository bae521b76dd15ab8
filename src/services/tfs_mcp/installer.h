// Brings the TFS MCP package to the newest commit of its repository in the Pellora collection:
// the newest commit against the installed marker, then (when they differ) the repository
// fetched into a fresh staging folder (services/packages), swapped into place under the
// package's folder lock, its npm dependencies installed, its servers registered by the one
// package reader and the marker written. Every step is announced first (`tfs_mcp_progress`); a failure ends the run with its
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
#include "services/packages/package_installs.h"
#include "services/tfs_mcp/package_folder.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::tfs_mcp {

inline constexpr std::string_view kProgressEvent = "tfs_mcp_progress";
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
  packages::NpmSetup npm;
  ProgressFn progress;
};

Task<Result<TfsMcpUpdateResult>> install_tfs_mcp_package(InstallContext ctx);

}  // namespace corvane::services::tfs_mcp
