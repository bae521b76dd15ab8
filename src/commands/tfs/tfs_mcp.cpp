/*
 * Reports, installs and removes the TFS MCP package folder. An atomic flag in the application
 * state ties the commands together: an update sets it, the status reports it, and a removal gives
 * way to it. An update is enclosed in a RuntimeChange that begins before the flag is tried and is
 * finished with the outcome, even a failed one. A removal takes the folder's lock without waiting
 * and binds the pending runtime flags once the folder is gone. Disk reads and the deletion run as
 * blocking jobs on the runtime.
 */
#include "commands/tfs/tfs_mcp.h"

#include <system_error>

#include "commands/context/app_state.h"
#include "commands/runtime_mutation.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "platform/process_group.h"
#include "services/db/database.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/tfs_package.h"
#include "services/packages/package_installs.h"
#include "services/packages/package_swap.h"
#include "services/sidecar/sidecar_service.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/repo_client.h"
#include "services/tfs_mcp/installer.h"

namespace corvane::commands {
namespace fs = std::filesystem;
namespace tfs = services::tfs;
namespace tfs_mcp = services::tfs_mcp;
namespace {

constexpr const char* kTfsMcpLog = "tfs_mcp";

// The defaults describe a package that is not there. What the handler cannot learn keeps its
// default: without a remote answer, update_available stays false and remoteSha goes out as null.
struct TfsMcpStatus {
  bool installed = false;
  std::optional<std::string> commit_sha;
  std::optional<std::string> remote_sha;
  bool update_available = false;
  std::optional<std::string> last_updated_at;
  bool updating = false;

  static constexpr auto json_fields() {
    using R = TfsMcpStatus;
    return json_record<R>("TfsMcpStatus", json_field("installed", &R::installed),
                          json_field("commitSha", &R::commit_sha, json_null_when_absent),
                          json_field("remoteSha", &R::remote_sha, json_null_when_absent),
                          json_field("updateAvailable", &R::update_available),
                          json_field("lastUpdatedAt", &R::last_updated_at, json_null_when_absent),
                          json_field("updating", &R::updating));
  }
};

template <class T>
JsonText tfs_mcp_answer(const T& value) {
  JsonText out;
  append_json_value(out.text, value);
  return out;
}

// Released on every way out of an update.
struct UpdateFlag {
  // Refers to the flag in the application state. Only the caller that turned it from false to true
  // may create this guard; otherwise its destructor would clear the mark of somebody else's
  // update.
  std::atomic<bool>& flag;
  ~UpdateFlag() { flag.store(false); }
};

}  // namespace

services::packages::NpmSetup package_npm_setup(const AppState& state) {
  // Without a sidecar, or when it has no path for "node", node_program keeps the default of
  // NpmSetup.
  services::packages::NpmSetup setup;
  if (state.sidecar)
    if (auto node = state.sidecar->binary_path("node")) setup.node_program = *node;
  setup.guard = platform::agent_guard_program();
  // The cast cuts the limit to whole milliseconds, the unit NpmSetup holds.
  setup.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      state.timeouts->get(services::packages::kNpmInstallTimeoutName, services::packages::kNpmInstallTimeout));
  return setup;
}

namespace {

// Progress is best effort: without an event sink nothing happens, and a failed send is logged
// while the install goes on.
void emit_progress(AppState& state, std::string_view step, std::string_view message) {
  if (!state.events) return;
  // The ordered type keeps "step" ahead of "message" in the text.
  nlohmann::ordered_json payload;
  payload["step"] = step;
  payload["message"] = message;
  if (Status sent = state.events->emit_text(tfs_mcp::kProgressEvent, payload.dump()); !sent)
    log_target(kTfsMcpLog)->warn("Failed to emit tfs_mcp_progress: {}", sent.error().text());
}

}  // namespace

TextCommandTask tfs_mcp_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // Only the success of this read counts. A database that cannot be read fails the command here,
  // whereas a failed access lookup further down is passed over.
  auto read = co_await (*db)->run([](services::db::Connection& c) { return tfs::read_tfs_config_row(c); });
  if (!read) co_return std::move(read).error();
  auto dir = services::extensions::tfs_mcp_install_dir();
  if (!dir) co_return std::move(dir).error();
  TfsMcpStatus status;
  // Both answers come from the disk, so one blocking job fetches them together, with its own copy
  // of the path.
  auto local = co_await state.runtime->blocking([d = *dir] {
    return std::pair{services::extensions::tfs_package_config_file(d).has_value(), services::packages::read_commit_marker(d)};
  });
  // The two are independent: a folder with the package's config file but no commit marker is
  // reported as installed with a null commitSha.
  status.installed = local.first;
  status.commit_sha = std::move(local.second);
  // A snapshot from before the remote request; an update may start or end while that request is
  // pending.
  status.updating = state.tfs_mcp_updating.load();
  // Without a collection or a token there is nothing to ask; that is not a failure of the status.
  auto access = co_await tfs::resolve_pellora_access(**db);
  if (access) {
    auto remote = co_await tfs::fetch_tfs_mcp_latest_commit(tfs::TfsHttp{state.http(), *state.timeouts},
                                                            access->collection_url, access->pat);
    if (remote) {
      // Tests for difference, not for age: local "a1" against remote "a1" gives false, against
      // "b2" true, and a missing local commit also gives true. It has to come before the next
      // statement, which moves the remote value away.
      status.update_available = !status.commit_sha || *status.commit_sha != *remote;
      status.remote_sha = std::move(*remote);
    } else {
      log_target(kTfsMcpLog)->warn("Failed to fetch remote commit: {}", remote.error().text());
    }
  }
  co_return tfs_mcp_answer(status);
}

TextCommandTask tfs_mcp_update(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto read = co_await (*db)->run([](services::db::Connection& c) { return tfs::read_tfs_config_row(c); });
  if (!read) co_return std::move(read).error();
  // The returns above happen before the change begins. From here on the code runs through to
  // finish, so a begun change is closed on refusal and failure too.
  auto change = co_await RuntimeChange::begin(state);
  // Starts as the refusal; only the caller that wins the flag below replaces it.
  Result<tfs_mcp::TfsMcpUpdateResult> outcome = Error::plain(std::string(kTfsMcpUpdateInProgress));
  // exchange sets the flag and returns its former value in one step. Of two simultaneous calls one
  // sees false and enters, the other sees true and keeps the refusal.
  if (!state.tfs_mcp_updating.exchange(true)) {
    // Lives until the end of this block, so the flag is already clear when change.finish runs.
    UpdateFlag release{state.tfs_mcp_updating};
    auto access = co_await tfs::resolve_pellora_access(**db);
    auto dir = services::extensions::tfs_mcp_install_dir();
    // When both lookups failed, the access error is the one answered.
    if (!access) {
      outcome = std::move(access).error();
    } else if (!dir) {
      outcome = std::move(dir).error();
    } else {
      // The progress callback holds the application state by reference, so the state must outlive
      // the install.
      tfs_mcp::InstallContext ctx{*state.runtime,
                                  **db,
                                  tfs::TfsHttp{state.http(), *state.timeouts},
                                  std::move(*access),
                                  *dir,
                                  state.package_installs,
                                  package_npm_setup(state),
                                  [&state](std::string_view step, std::string_view message) {
                                    emit_progress(state, step, message);
                                  }};
      outcome = co_await tfs_mcp::install_tfs_mcp_package(std::move(ctx));
    }
  }
  // False for a refusal, a failure and a successful run that found nothing to change.
  const bool changed = outcome && outcome->changed;
  co_await change.finish(RuntimeMutationKind::resources_installed, "", changed);
  if (!outcome) co_return std::move(outcome).error();
  co_return tfs_mcp_answer(*outcome);
}

CommandTask tfs_mcp_delete(AppState& state, const CommandContext&, const nlohmann::json&) {
  // Removing the folder under a running install (this panel's or the marketplace's, which
  // holds the folder's lock) would leave a mixed or half-removed tree.
  if (state.tfs_mcp_updating.load()) co_return Error::plain(std::string(kTfsMcpUpdateInProgress));
  auto dir = services::extensions::tfs_mcp_install_dir();
  if (!dir) co_return std::move(dir).error();
  // Does not wait: a folder locked elsewhere gives the same text as a running update. `folder`
  // stays in scope to the end of the command, past the deletion and the binding of the flags.
  auto folder = state.package_installs->try_lock_folder(services::packages::folder_lock_key(*dir));
  if (!folder) co_return Error::plain(std::string(kTfsMcpUpdateInProgress));
  Status removed = co_await state.runtime->blocking([d = *dir]() -> Status {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed. A missing folder is a success, which makes a repeated delete
    // harmless.
    if (!fs::exists(fs::symlink_status(d, ec))) return {};
    fs::remove_all(d, ec);
    if (ec) return Error::plain(ec.message());
    log_target(kTfsMcpLog)->info("Deleted TFS MCP installation: {}", d.string());
    return {};
  });
  if (!removed) co_return std::move(removed).error();
  // Reached only when the folder was deleted or was not there; a failed deletion has returned
  // already.
  co_await bind_pending_runtime_flags(state, std::nullopt);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
