// The background tasks started at the end of set-up, just before the main window.
//
// They run concurrently with the window and the first commands; none waits for another, and
// set-up waits for none of them. Each finds what it needs in AppState, which outlives them, and
// does nothing when its member is not set. In the order they are started:
//   launch_resource_setup    moves the extension folders of older releases, then runs the first
//                            resource discovery; a failure of either is logged as a warning
//                            ("Legacy extension directory migration failed", "Initial resource
//                            discovery failed", field error, target extensions)
//   launch_device_report     one device report with the trigger "startup"; its outcome is the
//                            service's own
//   token_usage_upload_loop  every 30 seconds ("token_usage.upload_period"), the first pass at
//                            once: when usage rows wait for upload, takes the sign-in snapshot
//                            and has the reporter send them; a failed count skips the pass.
//                            Passes never overlap; ticks due during a pass follow right after.
//   launch_gateway           starts the gateway client, then the bridge of agent events to it
//   launch_runtime_packages  makes sure the agent runtime packages are installed; a failure
//                            writes "[Sidecar] ensure_ready failed: TEXT" on standard error
//                            and is recorded as the provisioning status the window is shown.
// At exit the tasks are aborted and joined (stop_launch_tasks), so none outlives the runtime.
#pragma once

#include <chrono>
#include <vector>

#include "core/task.h"

namespace corvane::commands {
struct AppState;
}  // namespace corvane::commands

namespace corvane::app {

using commands::AppState;

inline constexpr std::chrono::milliseconds kLaunchTaskStopWait{3'000};
inline constexpr std::chrono::seconds kTokenUsageUploadPeriod{30};

struct LaunchTasks {
  std::vector<JoinHandle<void>> handles;  // in the order above
};

LaunchTasks start_launch_tasks(AppState& state);

// Aborts every task and waits for each to end, at most `wait` in all. Call from a thread
// outside the runtime.
void stop_launch_tasks(AppState& state, LaunchTasks& tasks,
                       std::chrono::milliseconds wait = kLaunchTaskStopWait);

}  // namespace corvane::app
