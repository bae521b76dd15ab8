// The exit clean-up: what the end of the main window (or SIGINT/SIGTERM) shuts down, in order.
//
// Only the window labelled "main" ends the application: any other window (the sign-in window)
// going away stops nothing. For the main window, in order:
//   1. the services that hold agents, remote connections or watchers stop:
//      a. the connection pool: its lock is taken (waiting for any command that holds it) and,
//         under it, its connections are ended and its root scope disposed;
//      b. the gateway's shutdown signal is set, when the gateway listens to it;
//      c. every project file watcher stops;
//   2. the window server closes: no request is taken any more and the pages are disconnected;
//   3. the launch tasks are aborted and joined (bounded);
//   4. the trace store is closed and its recorder joined (bounded): its last batch is written
//      and announced while the runtime, the event sink and the database still serve it;
//   5. the shared HTTP pool aborts its transfers and joins its worker; the runtime shuts down:
//      closures already on the blocking pool finish, every thread is joined.
// Members of AppState that are not set are skipped. Nothing here fails. Call from the main
// thread, never from a runtime thread. After it the services in AppState may be released (the
// database thread ends with the last handle).
#pragma once

#include <string_view>

#include "app/launch_tasks.h"

namespace corvane::commands {
struct AppState;
}  // namespace corvane::commands

namespace corvane::app {

using commands::AppState;

enum class WindowEvent { destroyed };

// True when the event ended the application (the clean-up ran).
bool handle_window_event(AppState& state, LaunchTasks& tasks, std::string_view label,
                         WindowEvent event);

}  // namespace corvane::app
