// The updates feature's set-up unit: it builds the updater from the shared services at start-up
// and ends what the updater leaves at exit. setup.cpp and exit_cleanup.cpp only call it, so the
// feature's start and stop change here alone.
#pragma once

#include "core/error.h"

namespace corvane::commands {
struct AppState;
}

namespace corvane::app::features {

// The updater in its initial state, with the service, the key and the installation it found.
// What an install of a killed run left is removed on the blocking pool: start-up does not wait.
Status start_updates(commands::AppState& state);

// The downloaded package dropped and the staging folder removed: nothing half-fetched outlives
// the process. Nothing to do when start_updates never ran.
void stop_updates(commands::AppState& state);

}  // namespace corvane::app::features
