// The updater's one record: the status the window is shown, the update the last check found
// and the package downloaded for it (a verified file in the staging folder). Built at start-up
// in its initial state ("unavailable": no check has run); nothing of it is stored, so every
// start begins there again.
//
// The check, download and install (update_engine.h, commands/updates/updater.h) move the record through
// its states. The status view is replaced only at the start and the end of an operation; the
// live progress of a download reaches the window as events alone.
//
// Thread-safe: one asynchronous lock, held only to copy or replace fields.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/record_codec.h"
#include "core/sync.h"
#include "core/task.h"
#include "platform/unique_fd.h"
#include "services/updater/updater_config.h"

namespace corvane::services::updater {

inline constexpr const char* kUpdateUnconfigured = "更新检查未配置或当前环境不支持";

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> release_date;
  static constexpr auto json_fields() {
    return json_record<UpdateInfo>("UpdateInfo", json_field("version", &UpdateInfo::version),
                                   json_field("notes", &UpdateInfo::notes, json_null_when_absent),
                                   json_field("sizeBytes", &UpdateInfo::size_bytes, json_null_when_absent),
                                   json_field("releaseDate", &UpdateInfo::release_date, json_null_when_absent));
  }
};

struct UpdateProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  static constexpr auto json_fields() {
    return json_record<UpdateProgress>(
        "UpdateProgress", json_field("downloadedBytes", &UpdateProgress::downloaded_bytes),
        json_field("totalBytes", &UpdateProgress::total_bytes, json_null_when_absent),
        json_field("bytesPerSecond", &UpdateProgress::bytes_per_second, json_null_when_absent));
  }
};

struct UpdateError {
  std::string code;
  std::string message;
  static constexpr auto json_fields() {
    return json_record<UpdateError>("UpdateError", json_field("code", &UpdateError::code),
                                    json_field("message", &UpdateError::message));
  }
};

struct UpdaterStatusView {
  std::string state;
  bool available = false;
  std::optional<std::string> unavailable_reason;
  std::string current_version;
  std::optional<UpdateInfo> update;
  std::optional<UpdateProgress> progress;
  std::optional<UpdateError> error;
  static constexpr auto json_fields() {
    using V = UpdaterStatusView;
    return json_record<V>("UpdaterStatusView", json_field("state", &V::state), json_field("available", &V::available),
                          json_field("unavailableReason", &V::unavailable_reason, json_null_when_absent),
                          json_field("currentVersion", &V::current_version),
                          json_field("update", &V::update, json_null_when_absent),
                          json_field("progress", &V::progress, json_null_when_absent),
                          json_field("error", &V::error, json_null_when_absent));
  }
};

// What a successful check found: everything the download and the install need.
struct PendingUpdate {
  std::string version;
  std::string current_version;  // the running version the check was made for
  std::optional<std::string> notes;
  std::optional<std::string> release_date;  // already in the view's text form
  std::string url;
  std::string signature;  // the minisign signature text
};

// A downloaded package in the staging folder and the descriptor that keeps it locked while this
// process may still install it (closing it lets the lock go).
struct StagedPackage {
  std::filesystem::path path;
  platform::UniqueFd held;
};

// The views of each state.
UpdaterStatusView initial_status();
UpdaterStatusView plain_status(std::string state);  // checking, upToDate
UpdaterStatusView status_with_update(std::string state, const PendingUpdate& update,
                                     std::optional<UpdateProgress> progress = std::nullopt,
                                     std::optional<UpdateError> error = std::nullopt);
UpdaterStatusView error_status(std::string code, std::string_view message);
UpdaterStatusView error_status_with_update(std::string code, std::string_view message, const PendingUpdate& update);
// The text without line breaks and with anything after a secret's marker cut ("***").
std::string redact_url_secrets(std::string_view text);

class UpdaterState {
 public:
  explicit UpdaterState(UpdaterConfig config = {}) : config_(std::move(config)), status_(initial_status()) {}

  const UpdaterConfig& config() const { return config_; }

  struct Snapshot {
    UpdaterStatusView status;
    std::optional<PendingUpdate> pending;
    std::optional<std::filesystem::path> package;
  };

  Task<UpdaterStatusView> status() {
    auto guard = co_await mu_.lock();
    co_return status_;
  }
  Task<Snapshot> snapshot() {
    auto guard = co_await mu_.lock();
    co_return Snapshot{status_, pending_, package_ ? std::optional(package_->path) : std::nullopt};
  }
  Task<void> set_status(UpdaterStatusView view) {
    auto guard = co_await mu_.lock();
    status_ = std::move(view);
  }
  // A package that is replaced (or dropped) is removed from the staging folder.
  Task<void> replace(UpdaterStatusView view, std::optional<PendingUpdate> pending,
                     std::optional<StagedPackage> package);
  // The exit: the held package is removed and its lock let go (no lock waits, no await).
  void drop_package();

 private:
  UpdaterConfig config_;
  AsyncMutex mu_;
  UpdaterStatusView status_;
  std::optional<PendingUpdate> pending_;
  std::optional<StagedPackage> package_;
};

}  // namespace corvane::services::updater
