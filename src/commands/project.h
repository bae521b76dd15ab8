// Project list commands: list, open, pin, delete and relocate the project folders the window
// shows. Thin handlers over Database (AppState::db).
//
// A `projects` row is keyed by the path text exactly as the window sent it; the sessions and
// artifacts of a project are found by its project key (project_identity.h), so two spellings of
// one folder are two rows that share their sessions. Folder checks run on the blocking pool.
//
// project_delete and project_relocate_path take every session of the project out of the agent
// connection pool (remove_session_and_dispose, one after the other) so that no agent keeps
// working on a folder the project no longer names.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {


CommandTask project_list(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask project_open(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask project_toggle_pin(AppState& state, const CommandContext& ctx,
                                    const nlohmann::json& args);
CommandTask project_delete(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask project_relocate_path(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);

}  // namespace corvane::commands
