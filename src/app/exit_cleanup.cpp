#include "app/exit_cleanup.h"

#include "app/app_state.h"
#include "app/logging.h"
#include "app/main_window.h"
#include "core/runtime.h"
#include "platform/shell/window_server.h"

namespace corvane::app {

bool handle_window_event(AppState& state, LaunchTasks& tasks, std::string_view label,
                         WindowEvent event) {
  if (event != WindowEvent::destroyed || label != kMainWindowLabel) return false;

  // 1. Agent connections and their processes (bounded, then their groups killed), the gateway
  //    connection and the project file watchers stop here, in that order.

  // 2-4.
  if (state.window_server) state.window_server->stop();
  if (state.runtime) {
    stop_launch_tasks(state, tasks);
    state.runtime->shutdown();
  }
  log_target(kShellTarget)->debug("Exit clean-up finished");
  return true;
}

}  // namespace corvane::app
