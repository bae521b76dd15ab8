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
    // The recorder writes what it still holds once the last reference to the store is gone;
    // wait for that (bounded) so a closing window does not lose the end of a trace.
    if (state.trace_store) {
      auto recorder = state.trace_store->recorder();
      state.trace_store.reset();
      auto joined = state.runtime->block_on(timeout(kTraceFlushWait, recorder.join()));
      if (!joined) log_target(kShellTarget)->warn("The trace recorder did not finish in time");
    }
    state.runtime->shutdown();
  }
  log_target(kShellTarget)->debug("Exit clean-up finished");
  return true;
}

}  // namespace corvane::app
