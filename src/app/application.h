// Process entry: run() is the whole life of the process.
//
// In order: the logger (CORVANE_LOG, NO_COLOR); the generated context, built
// on a thread of its own with an 8 MiB stack; the runtime and the window server; the framework
// operations, the application menu and the command dispatcher; the set-up (setup.h), after
// which /ipc takes commands; then the event loop: the GTK main window when a display exists
// (and --headless is not given), else one line `CORVANE_URL=http://127.0.0.1:PORT/?token=T` on
// standard output and a wait for SIGINT or SIGTERM. SIGINT and SIGTERM close the window when
// one runs. Either way the same exit clean-up follows (exit_cleanup.h) and run() returns 0.
//
// Failures before the loop end the process with a message on standard error: a fatal set-up
// step (status 1, its own text), the context thread (status 1), the context build (status 101),
// the window server or the main window (status 1, "error while running application: ...").
#pragma once

namespace corvane::app {

int run(int argc, char** argv);

}  // namespace corvane::app
