/*
 * Builds the status views and makes the record's changes that can delete a downloaded package. The
 * error views pass their message through redact_url_secrets before it is stored. The state owns
 * the package file: replace removes one that gives way to another path or to none, and
 * drop_package removes it at exit.
 */
#include "services/updater/updater_state.h"

#include <array>
#include <system_error>

#include "core/text.h"

namespace corvane::services::updater {

UpdaterStatusView initial_status() {
  UpdaterStatusView v = plain_status("unavailable");
  v.unavailable_reason = kUpdateUnconfigured;
  return v;
}

UpdaterStatusView plain_status(std::string state) {
  UpdaterStatusView v;
  v.state = std::move(state);
  v.current_version = CORVANE_VERSION;
  return v;
}

UpdaterStatusView status_with_update(std::string state, const PendingUpdate& update, std::optional<UpdateProgress> progress,
                                     std::optional<UpdateError> error) {
  UpdaterStatusView v;
  // Must precede the move below, which empties `state`.
  v.available = state != "error";
  v.state = std::move(state);
  v.current_version = update.current_version;
  UpdateInfo info{update.version, update.notes, std::nullopt, update.release_date};
  // The size is known only from a download's progress; without one it stays absent.
  if (progress) info.size_bytes = progress->total_bytes;
  v.update = std::move(info);
  v.progress = std::move(progress);
  v.error = std::move(error);
  return v;
}

UpdaterStatusView error_status(std::string code, std::string_view message) {
  UpdaterStatusView v = plain_status("error");
  v.error = UpdateError{std::move(code), redact_url_secrets(message)};
  return v;
}

UpdaterStatusView error_status_with_update(std::string code, std::string_view message, const PendingUpdate& update) {
  return status_with_update("error", update, std::nullopt, UpdateError{std::move(code), redact_url_secrets(message)});
}

std::string redact_url_secrets(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  static constexpr std::array<std::string_view, 5> kMarkers = {"token=", "signature=", "sig=", "key=", "password="};
  for (auto marker : kMarkers) {
    // Lowercased afresh for each marker because `out` may have been cut: "?sig=ab&token=cd"
    // becomes "?sig=ab&token=***", then "?sig=***".
    const std::string lower = ascii_lowercase(out);
    if (auto at = lower.find(marker); at != std::string::npos) {
      out.resize(at + marker.size());
      out += "***";
    }
  }
  return out;
}

Task<void> UpdaterState::replace(UpdaterStatusView view, std::optional<PendingUpdate> pending,
                                 std::optional<StagedPackage> package) {
  // Lives outside the guarded block, so the file is removed after the mutex is released.
  std::optional<StagedPackage> dropped;
  {
    auto guard = co_await mu_.lock();
    // The same path means the same file, which must survive; only the record of it is replaced.
    if (package_ && (!package || package_->path != package->path)) dropped = std::move(package_);
    status_ = std::move(view);
    pending_ = std::move(pending);
    package_ = std::move(package);
  }
  // Removed while still locked: a sweep never sees it unlocked before it goes.
  if (dropped) {
    std::error_code ec;
    std::filesystem::remove(dropped->path, ec);
  }
}

void UpdaterState::drop_package() {
  auto guard = mu_.try_lock();
  // When another holder has the mutex this returns at once and leaves the package in place.
  if (!guard || !package_) return;
  std::error_code ec;
  // Removed before the reset closes the descriptor, so the file's lock outlasts its name.
  std::filesystem::remove(package_->path, ec);
  package_.reset();
}

}  // namespace corvane::services::updater
