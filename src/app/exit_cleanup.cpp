#include "app/exit_cleanup.h"

#include "app/app_state.h"
#include "core/logging.h"
#include "app/main_window.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/trace_store/trace_store.h"
#include "platform/shell/window_server.h"

namespace corvane::app {
namespace {

constexpr auto kTraceFlushWait = std::chrono::seconds(3);

}  // namespace

bool handle_window_event(AppState& state, LaunchTasks& tasks, std::string_view label,
                         WindowEvent event) {
  if (event != WindowEvent::destroyed || label != kMainWindowLabel) return false;

  // 1. Agent connections and their processes (bounded, then their groups killed), the gateway
  //    connection and the project file watchers stop here, in that order.

  // 2-4.
  if (state.window_server) state.window_server->stop();
  if (state.runtime) {
    stop_launch_tasks(state, tasks);
    // Write what the recorder still holds (bounded) so a closing window does not lose the end
    // of a trace. The store itself stays: commands still finishing may hand in records.
    if (auto store = state.trace_store) {
      auto flushed = state.runtime->block_on(timeout(kTraceFlushWait, store->flush()));
      if (!flushed || !*flushed)
        log_target(kShellTarget)->warn("The trace recorder could not write its last records");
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
