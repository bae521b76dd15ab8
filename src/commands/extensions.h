// The extension center's runtime command.
//
//   extension_runtime_reload  -> null
//
// Applies the current extension set to the running agent sessions. First the stored specs of
// installed marketplace MCP packages are brought in line with their folders (a changed one is
// marked for reload). Then sessions whose reload
// failed get another attempt (and a failed or degraded round is re-armed); when there is none,
// every registry row that waits for a reload is bound to a new generation and the reload
// worker runs. The window reads the progress afterwards from the reload status.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask extension_runtime_reload(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
