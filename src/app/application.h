// Process entry: parses the command line, starts the runtime and the window server, shows the
// window (or prints the URL when headless) and runs the exit clean-up on close, SIGINT or
// SIGTERM.
#pragma once

namespace corvane::app {

int run_application(int argc, char** argv);

}  // namespace corvane::app
