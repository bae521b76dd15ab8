/*
 * Leads an update through check, download and install, with the shared updater object holding the
 * status view, the pending update and the downloaded package. A check fills in the pending update,
 * a download needs it and adds the package, and an install needs both plus an install root.
 * Failures along the way are answered as status views, so the window gets a view to show instead
 * of a command error. A successful install asks for a restart and then waits.
 */
#include "commands/updates/updater.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/event_sink.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/updater/update_engine.h"
#include "services/updater/updater_state.h"

namespace corvane::commands {
namespace {

namespace upd = services::updater;

inline constexpr std::string_view kProgressEvent = "update://progress";

// Confirmation is off by default, and update_install goes no further without it.
struct UpdateInstallRequest {
  bool confirm_restart = false;
  static constexpr auto json_fields() {
    return json_record<UpdateInstallRequest>("UpdateInstallRequest",
                                             json_field("confirmRestart", &UpdateInstallRequest::confirm_restart))
        .object_or_array();
  }
};

JsonText view_text(const upd::UpdaterStatusView& v) { return JsonText{json_record_text(v)}; }

// The result of the send is dropped on purpose: a lost progress event must not disturb the
// download.
void emit_progress(AppState& state, const upd::UpdateProgress& p) {
  if (state.events) (void)state.events->emit_text(kProgressEvent, json_record_text(p));
}

}  // namespace

TextCommandTask update_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  co_return view_text(co_await state.updater->status());
}

TextCommandTask update_check(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto& u = *state.updater;
  const auto& config = u.config();
  // Without a service and a key there is nothing to check: the view stays as it is.
  if (!config.configured()) co_return view_text(co_await u.status());
  // Both empty values matter: a new check discards the update found earlier and its package, so a
  // download has to follow again before an install.
  co_await u.replace(upd::plain_status("checking"), std::nullopt, std::nullopt);
  upd::UpdaterStatusView view;
  std::optional<upd::PendingUpdate> pending;
  // Without an install root the check ends here and no request is sent.
  if (!config.install_root) {
    view = upd::error_status("update_check_failed", upd::kUnsupportedInstall);
  } else {
    auto found = co_await upd::check_for_update(state.http(), config, *state.timeouts);
    if (!found)
      view = upd::error_status("update_check_failed", found.error().text());
    else if (!*found)
      view = upd::plain_status("upToDate");
    else {
      // The view is built first, because the next statement moves the found update away.
      view = upd::status_with_update("available", **found);
      pending = std::move(**found);
    }
  }
  co_await u.replace(view, std::move(pending), std::nullopt);
  co_return view_text(view);
}

TextCommandTask update_download(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto& u = *state.updater;
  auto held = co_await u.snapshot();
  if (!held.pending) {
    auto view = upd::error_status("update_not_available", "没有可下载的更新");
    co_await u.replace(view, std::nullopt, std::nullopt);
    co_return view_text(view);
  }
  // A copy, so the download keeps working on the same update whatever happens to the shared state
  // meanwhile.
  const upd::PendingUpdate update = *held.pending;
  const upd::UpdateProgress first{0, std::nullopt, std::nullopt};
  // Drops any earlier package while the update stays pending, so an install started during the
  // download finds nothing to install.
  co_await u.replace(upd::status_with_update("downloading", update, first), update, std::nullopt);
  emit_progress(state, first);
  upd::DownloadHooks hooks;
  hooks.on_progress = [&state](const upd::UpdateProgress& p) { emit_progress(state, p); };
  auto file = co_await upd::download_update(state.http(), u.config(), update, *state.timeouts, std::move(hooks));
  upd::UpdaterStatusView view;
  if (!file) {
    // The update stays pending after a failure, so the download can be tried again without a new
    // check.
    view = upd::error_status_with_update("update_download_failed", file.error().text(), update);
    co_await u.replace(view, update, std::nullopt);
    co_return view_text(view);
  }
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(file->path, ec);
  // The size on disk fills both leading numbers: a file of 1000 bytes gives 1000 and 1000.
  view = upd::status_with_update("downloaded", update, upd::UpdateProgress{length, length, std::nullopt});
  co_await u.replace(view, update, std::move(*file));
  co_return view_text(view);
}

TextCommandTask update_install(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto request = CommandArgs("update_install", json).required<UpdateInstallRequest>("request");
  if (!request) co_return std::move(request).error();
  auto& u = *state.updater;
  if (!request->confirm_restart) {
    auto view = upd::error_status("update_install_not_confirmed", "需要确认后才能安装更新");
    // Only the view is set, without passing a new pending update or package, so a later confirmed
    // call can still use what was downloaded.
    co_await u.set_status(view);
    co_return view_text(view);
  }
  auto held = co_await u.snapshot();
  if (!held.pending || !held.package || !u.config().install_root) {
    auto view = upd::error_status("update_not_downloaded", "更新尚未下载完成");
    co_await u.set_status(view);
    co_return view_text(view);
  }
  const upd::PendingUpdate update = *held.pending;
  co_await u.set_status(upd::status_with_update("installing", update));
  // The job owns copies of the root, version and package, because it runs outside this coroutine.
  auto install = [root = *u.config().install_root, version = update.version, package = *held.package] {
    return upd::install_update(root, version, package);
  };
  auto installed = co_await state.runtime->blocking(std::move(install));
  if (!installed) {
    auto view = upd::error_status_with_update("update_install_failed", installed.error().text(), update);
    // The package is dropped but the update stays pending: another attempt starts with a download,
    // not with a check.
    co_await u.replace(view, update, std::nullopt);
    co_return view_text(view);
  }
  co_await u.replace(upd::status_with_update("installed", update), update, std::nullopt);
  // The process ends in order and starts again as the new version; this call is never answered.
  u.config().restart(*installed);
  // Holds the call open while the restart takes effect. Should the process still be running when
  // the wait ends, the status of that moment is answered.
  co_await corvane::sleep(state.timeouts->get("update.restart_wait", std::chrono::hours(1)));
  co_return view_text(co_await u.status());
}

}  // namespace corvane::commands
