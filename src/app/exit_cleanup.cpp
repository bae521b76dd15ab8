#include "app/exit_cleanup.h"

#include "app/features/updates_setup.h"
#include "acp/connection/connection_task.h"
#include "commands/context/app_state.h"
#include "services/packages/package_installs.h"
#include "services/cloud_announcements/announcement_watch.h"
#include "services/lumidex/inbox.h"
#include "core/logging.h"
#include "app/main_window.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/gateway/gateway_service.h"
#include "services/project_files/project_file_state.h"
#include "services/run_store/execution_pool.h"
#include "services/trace_store/trace_store.h"
#include "platform/shell/window_server.h"

namespace corvane::app {
namespace {

constexpr auto kTraceRecorderEndWait = std::chrono::seconds(3);

// 1a. Every agent connection: the pool's registries emptied, the lifecycle root disposed
// (each agent's whole process tree ended and verified gone), bounded so that a stuck agent
// cannot hold the exit; what did not end is logged.
Task<void> dispose_connection_pool(AppState& state) {
  if (auto launcher = state.acp_launcher) {
    const Duration bound =
        state.timeouts ? state.timeouts->get(acp::kExitDisposeName, acp::kExitDispose) : Duration(acp::kExitDispose);
    auto st = co_await launcher->dispose_all(bound);
    if (!st) log_target(kShellTarget)->warn("Agent connections at exit: {}", st.error().text());
  } else if (auto pool = state.execution_pool) {
    auto lock = co_await pool->lock();
  }
}

}  // namespace

bool handle_window_event(AppState& state, LaunchTasks& tasks, std::string_view label,
                         WindowEvent event) {
  if (event != WindowEvent::destroyed || label != kMainWindowLabel) return false;

  // 1.
  if (state.runtime && !state.runtime->is_shut_down()) {
    state.runtime->block_on(dispose_connection_pool(state));
    if (auto gateway = state.gateway) {
      // The client says "offline" to the relay before the other launch tasks are aborted; it
      // does not wait for the relay's answer to its close.
      if (gateway->signal_shutdown()) state.runtime->block_on(gateway->join_client(std::chrono::seconds(2)));
    }
    if (auto watch = state.project_file_watch) state.runtime->block_on(watch->stop_all());
    if (auto announcements = state.announcements) announcements->abort();
    if (auto inbox = state.lumidex_inbox)
      state.runtime->block_on(inbox->shutdown(
          state.timeouts ? state.timeouts->get(lumidex::kInboxExitName, lumidex::kInboxExit) : Duration(lumidex::kInboxExit)));
    if (auto installs = state.package_installs) installs->end_running_groups();
    features::stop_updates(state);
  }

  // 2-5.
  if (state.window_server) state.window_server->stop();
  if (state.runtime) {
    stop_launch_tasks(state, tasks);
    // The recorder writes what it still holds (bounded) and ends while the runtime, the sink and
    // the database still serve it: a closing window keeps the end of a trace, and no batch
    // completes into a stopped runtime or emits into a released sink. The store object stays
    // (other services still hold it); what they hand in from now on is dropped.
    if (auto store = state.trace_store) {
      store->close();
      auto ended = state.runtime->block_on(timeout(kTraceRecorderEndWait, store->recorder().join()));
      if (!ended) log_target(kShellTarget)->warn("The trace recorder did not end in time; its last records may be lost");
    }
    // In-flight requests end with operation_aborted while the runtime still runs their
    // completions; the worker is joined here, on this thread, not on an io thread.
    state.shutdown_http();
    state.runtime->shutdown();
  }
  log_target(kShellTarget)->debug("Exit clean-up finished");
  return true;
}

}  // namespace corvane::app
