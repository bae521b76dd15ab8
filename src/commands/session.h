// Session commands: create, list, page, search, get, rename, move, pin, archive, restore,
// delete and export the window's chat sessions. Thin handlers over Database (AppState::db).
//
// Each handler reads its snake_case arguments (a missing or ill-typed one is answered with the
// shell's "invalid args `KEY` for command `NAME`: ..." text and nothing runs), calls the store
// and answers one JSON value or one error text. Blocking file-system work (project folders,
// export files) runs on the runtime's blocking pool.
//
// Moving or deleting a session whose run is still open is refused (SESSION_RUN_ACTIVE), so an
// agent is never disposed of underneath a running turn; the session's live agent connection is
// disposed only after the row has changed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/context/dispatcher.h"
#include "core/error.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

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

// Where session_export_to_file may write: a path the save dialog granted, or a file directly
// or indirectly inside `downloads` (an existing folder). Blocking (resolves the parent folder).
Status check_export_target(const std::filesystem::path& target,
                           const std::filesystem::path& downloads, bool granted);

// The endpoint exists and offers the model as active; else kEndpointModelUnavailable (or the
// read's error). Checked before a session is given a new endpoint and model.
inline constexpr std::string_view kEndpointModelUnavailable = "所选端点或模型已不可用，请重新选择";
Task<Status> ensure_expert_endpoint_model(services::Database& db, const std::string& endpoint_id,
                                          const std::string& model_id);

inline constexpr std::string_view kExportPathNotAllowed =
    "EXPORT_PATH_NOT_ALLOWED: 只能导出到保存对话框选择的位置或下载文件夹";

}  // namespace corvane::commands
