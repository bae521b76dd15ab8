// The updater's one record: the status the window is shown, the update the last check found
// and the package downloaded for it. Built at start-up in its initial state ("unavailable": no
// check has run); nothing of it is stored, so every start begins there again.
//
// The updater fills in the rest (the check, download and install commands, which move the
// record through its states, and the pending update and package). Until then the status stays
// the initial one.
//
// Thread-safe: one asynchronous lock, held only to copy or replace the status.
#pragma once

#include <nlohmann/json.hpp>

#include "core/sync.h"
#include "core/task.h"

namespace corvane::services::updater {

inline constexpr const char* kUpdateUnconfigured = "更新检查未配置或当前环境不支持";

class UpdaterState {
 public:
  UpdaterState()
      : status_{{"state", "unavailable"},
                {"available", false},
                {"unavailableReason", kUpdateUnconfigured},
                {"currentVersion", CORVANE_VERSION},
                {"update", nullptr},
                {"progress", nullptr},
                {"error", nullptr}} {}

  // A copy of the status view.
  Task<nlohmann::ordered_json> status() {
    auto guard = co_await mu_.lock();
    co_return status_;
  }

 private:
  AsyncMutex mu_;
  nlohmann::ordered_json status_;
};

}  // namespace corvane::services::updater
