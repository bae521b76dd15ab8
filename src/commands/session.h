// Session commands: create, list, page, search, get, rename, move, pin, archive, restore,
// delete and export the window's chat sessions. Thin handlers over Database (AppState::db) and
// services/db/session_lifecycle.h (creation, moving, export to a file).
//
// Each handler reads its snake_case arguments (a missing or ill-typed one is answered with the
// shell's "invalid args `KEY` for command `NAME`: ..." text and nothing runs), calls the store
// and answers one JSON value or one error text.
//
// Moving or deleting a session whose run is still open is refused (SESSION_RUN_ACTIVE), so an
// agent is never disposed of underneath a running turn; the session's live agent connection is
// disposed only after the row has changed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/context/dispatcher.h"
#include "core/task.h"

namespace corvane::commands {

CommandTask session_create(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask session_list(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask session_list_paginated(AppState& state, const CommandContext& ctx,
                                        const nlohmann::json& args);
CommandTask session_list_archived(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);
CommandTask session_search(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask session_get(AppState& state, const CommandContext& ctx,
                             const nlohmann::json& args);
CommandTask session_update_title(AppState& state, const CommandContext& ctx,
                                      const nlohmann::json& args);
CommandTask session_update_project_path(AppState& state, const CommandContext& ctx,
                                             const nlohmann::json& args);
CommandTask session_toggle_pin(AppState& state, const CommandContext& ctx,
                                    const nlohmann::json& args);
CommandTask session_archive(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);
CommandTask session_restore(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);
CommandTask session_delete(AppState& state, const CommandContext& ctx,
                                const nlohmann::json& args);
CommandTask session_export_markdown(AppState& state, const CommandContext& ctx,
                                         const nlohmann::json& args);
CommandTask session_export_to_file(AppState& state, const CommandContext& ctx,
                                        const nlohmann::json& args);

// ---- seams of later areas ------------------------------------------------------------------

// Takes the session's agent connection out of the connection pool and disposes of it. The
// pool fills this in; until it exists no session has a live connection and nothing happens.
Task<void> remove_session_and_dispose(AppState& state, std::string session_id);

// True when the window's save dialog answered exactly this path. The dialog plugin fills this
// in; until it exists no path is granted this way.
bool is_save_dialog_grant(AppState& state, const std::filesystem::path& path);

}  // namespace corvane::commands
