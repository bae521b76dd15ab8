// setup_app: builds every service into AppState, in a fixed order, before the window server
// takes its first command; then starts the launch tasks and prepares the main window.
//
// Steps, in order ("fatal": start-up stops with "TEXT: <error>" on standard error and a failure
// exit status; nothing after that step runs):
//    1. the application data folder ($XDG_DATA_HOME or ~/.local/share, + com.corvane.app)
//                                               fatal "Failed to resolve app data dir"
//    2. create it with its parents              fatal "Failed to create app data dir"
//    3. the provisioning service from sidecar-manifest.json in the resource root
//                                               fatal "Failed to initialize SidecarService"
//    4. the Lumidex environments file (logged with its path and the active environment)
//                                               fatal "Failed to initialize Lumidex environment
//                                               configuration"
//    5. open and migrate corvane.db             fatal "Failed to initialize database"
//    6. the run store and the connection pool, admissions blocked
//    7. pause the queues of interrupted runs and reserve every open run and maintenance
//       operation in the pool (a failure is logged and leaves admissions blocked; the
//       execution list retries it)
//    8. the trace store (its recorder starts at step 16)
//   10. load the sign-in state                  fatal "Failed to load auth state"
//   18. start the launch tasks
//   19. the main window's settings
// The numbers are those of the full sequence; the services of the steps in between join here,
// each in its place, as they are built. Runs on the main thread; its database work runs on the
// runtime (block_on), so the runtime must be running and this must not be one of its threads.
#pragma once

#include <string_view>
#include <vector>

#include "app/launch_tasks.h"
#include "core/error.h"
#include "platform/window/window.h"

namespace corvane::app {

struct AppState;

inline constexpr std::string_view kFatalResolveAppData = "Failed to resolve app data dir";
inline constexpr std::string_view kFatalCreateAppData = "Failed to create app data dir";
inline constexpr std::string_view kFatalSidecar = "Failed to initialize SidecarService";
inline constexpr std::string_view kFatalLumidex =
    "Failed to initialize Lumidex environment configuration";
inline constexpr std::string_view kFatalDatabase = "Failed to initialize database";
inline constexpr std::string_view kFatalAuth = "Failed to load auth state";

struct SetupOutcome {
  LaunchTasks tasks;
  platform::WindowOptions main_window;
};

// `state` must hold the shell's parts (runtime, window server, events, launch time). On error
// the message is the whole fatal text.
Result<SetupOutcome> setup_app(AppState& state, std::vector<platform::SubmenuSpec> menu);

}  // namespace corvane::app
