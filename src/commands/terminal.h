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

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask terminal_spawn(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask terminal_write(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask terminal_resize(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);
CommandTask terminal_kill(AppState& state, const CommandContext& ctx,
                               const nlohmann::json& args);
TextCommandTask terminal_list(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);
CommandTask terminal_ack(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask terminal_replay(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);

}  // namespace corvane::commands
