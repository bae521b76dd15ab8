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
//   11. read the primary monitor (unreadable: the device service gets no resolution or scale)
//   12. the device-report service, from the launch time, the identity and the monitor
//   13. the token usage reporter
//   14. in this order: the project-skills state, the legacy roots, the project file watch and
//       project file states, the updater state, the marketplace map, the host-action broker,
//       the gateway service (with its shutdown signal) and the connection shared list, each
//       empty
//   16. AppState is complete: the trace recorder may start
//   17. the terminal manager, beside AppState
//   18. start the launch tasks
//   19. the main window's settings
// The numbers are those of the full sequence; the legacy Lumidex MCP settings migration
// (step 9) joins in its place when it is built. Runs on the main thread; its database work
// runs on the runtime (block_on), so the runtime must be running and this must not be one of
// its threads.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_tasks.h"
#include "app/startup_trace.h"
#include "core/error.h"
#include "platform/window/window.h"

namespace corvane::acp::events {
struct NotificationSeams;
}
namespace corvane::acp::worker {
struct ConnectionRequests;
struct ConnectionRequestSetup;
struct WorkerNeighbours;
}

namespace corvane::commands {
struct AppState;
}  // namespace corvane::commands

namespace corvane::app {

using commands::AppState;

inline constexpr std::string_view kFatalResolveAppData = "Failed to resolve app data dir";
inline constexpr std::string_view kFatalCreateAppData = "Failed to create app data dir";
inline constexpr std::string_view kFatalSidecar = "Failed to initialize SidecarService";
inline constexpr std::string_view kFatalLumidex =
    "Failed to initialize Lumidex environment configuration";
inline constexpr std::string_view kFatalDatabase = "Failed to initialize database";
inline constexpr std::string_view kFatalAuth = "Failed to load auth state";

// One step of building AppState (steps 1 to 17 above), in the order setup_app runs them. A
// failing step's error is the whole fatal text.
struct SetupStep {
  std::string_view name;
  Status (*run)(AppState& state);
};
std::span<const SetupStep> setup_steps();

// What each agent connection's worker does with the agent's background results (and, as they
// are built, its input acknowledgements and compaction notices): the launcher's seams over
// the state's stores.
acp::events::NotificationSeams worker_notification_seams(AppState& state);
// The worker's steering neighbours over the state's stores: the claim of an input before it is
// sent, its prompt, and the input an agent gave back to the queue.
void fill_steering_neighbours(AppState& state, acp::worker::WorkerNeighbours& neighbours);
// The pool side of native compaction turns: a closed record ends its compaction run.
void fill_compaction_neighbours(AppState& state, acp::worker::WorkerNeighbours& neighbours);
// The queue dispatcher over the state's database, pool, trace store, events and the dispatch
// road's services (the connection launcher among them, so after it); its task starts at the
// first wake-up.
void install_queue_dispatcher(AppState& state);

// Each agent connection's permissions, questions and host actions over the state's services
// (the agent's register_artifact stores through the artifacts service).
std::function<acp::worker::ConnectionRequests(const acp::worker::ConnectionRequestSetup&)>
request_handling(AppState& state);

// What the device-report service is told of the primary monitor: "WIDTHxHEIGHT" in physical
// pixels unless a side is 0, and the scale factor only when finite and above 0. Nothing of
// either without a monitor.
struct ScreenFacts {
  std::optional<std::string> resolution;
  std::optional<double> scale_factor;
};
ScreenFacts screen_facts(const std::optional<platform::MonitorInfo>& monitor);

struct SetupOutcome {
  LaunchTasks tasks;
  platform::WindowOptions main_window;
};

// `state` must hold the shell's parts (runtime, window server, events, launch time). On error
// the message is the whole fatal text.
// Each step's time goes to `trace` when one is given.
Result<SetupOutcome> setup_app(AppState& state, std::vector<platform::SubmenuSpec> menu,
                               StartupTrace* trace = nullptr);

}  // namespace corvane::app
