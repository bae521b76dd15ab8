// The background tasks started at the end of set-up, just before the main window.
//
// They run concurrently with the window and the first commands; none waits for another, and
// set-up waits for none of them. Each finds what it needs in AppState, which outlives them.
//   launch_runtime_packages  makes sure the agent runtime packages are installed; a failure
//                            writes "[Sidecar] ensure_ready failed: TEXT" on standard error
//                            and is recorded as the provisioning status the window is shown.
// At exit the tasks are aborted and joined (stop_launch_tasks), so none outlives the runtime.
#pragma once

#include <chrono>
#include <vector>

#include "core/task.h"

namespace corvane::app {

struct AppState;

inline constexpr std::chrono::milliseconds kLaunchTaskStopWait{3'000};

struct LaunchTasks {
  std::vector<JoinHandle<void>> handles;
};

LaunchTasks start_launch_tasks(AppState& state);

// Aborts every task and waits for each to end, at most `wait` in all. Call from a thread
// outside the runtime.
void stop_launch_tasks(AppState& state, LaunchTasks& tasks,
                       std::chrono::milliseconds wait = kLaunchTaskStopWait);

}  // namespace corvane::app
