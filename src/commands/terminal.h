// Terminal commands: the window drives its terminals through the terminal manager.
//
//   terminal_spawn   id, cwd?, shell?   -> null
//   terminal_write   id, data           -> null
//   terminal_resize  id, rows, cols     -> null (each 0 to 65535)
//   terminal_kill    id                 -> null, once the shell has ended
//   terminal_list    (none)             -> [{"id", "cwd", "shell"}]
//   terminal_replay  id                 -> the kept output as one string
//   terminal_ack     id, units          -> null: the page drew `units` (UTF-16 code units) of
//                                          the output events (flow control, terminal_manager.h)
//
// Output and the end of a shell arrive as events ("terminal://output/<id>",
// "terminal://exit/<id>"), never through these replies. Errors are the manager's display texts.
// Spawning and killing start and wait for processes, so they run on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace corvane::commands {

app::CommandTask terminal_spawn(app::AppState& state, const app::CommandContext& ctx,
                                const nlohmann::json& args);
app::CommandTask terminal_write(app::AppState& state, const app::CommandContext& ctx,
                                const nlohmann::json& args);
app::CommandTask terminal_resize(app::AppState& state, const app::CommandContext& ctx,
                                 const nlohmann::json& args);
app::CommandTask terminal_kill(app::AppState& state, const app::CommandContext& ctx,
                               const nlohmann::json& args);
app::TextCommandTask terminal_list(app::AppState& state, const app::CommandContext& ctx,
                                   const nlohmann::json& args);
app::CommandTask terminal_ack(app::AppState& state, const app::CommandContext& ctx,
                              const nlohmann::json& args);
app::CommandTask terminal_replay(app::AppState& state, const app::CommandContext& ctx,
                                 const nlohmann::json& args);

}  // namespace corvane::commands
