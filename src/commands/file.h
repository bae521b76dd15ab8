// Chat file links and the plain file commands.
//
// file_prepare_open resolves a chat link of a session (chat_paths.h) and admits a file outside
// the project for preview. file_save_as and file_reveal act on a link's absolute path after
// the same resolution. project_info and open_project_in_explorer serve the project list.
//
// file_list, file_read and file_write take a whole path from the page. They reach only paths
// inside a project folder of the project list or the global rules folder (the rule editor's
// files), or (reading and listing) inside the expert team snapshot store; any other path is
// refused with kPathNotAllowed, so a page that renders
// agent output can never read or write arbitrary files of the user.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/context/dispatcher.h"

namespace corvane::commands {


inline constexpr std::string_view kPathNotAllowed =
    "PATH_NOT_ALLOWED: 只能访问已打开项目或专家团队资料中的文件";

CommandTask file_prepare_open(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);
CommandTask file_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask file_read(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask file_write(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask file_save_as(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask file_reveal(AppState& state, const CommandContext& ctx,
                             const nlohmann::json& args);
CommandTask project_info(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
// lumidex_read_dropped_files {drop_id}: the files of the pending native drop (native_drops.h)
// as [{name, mimeType, lastModified, base64}], read on the blocking pool; a drop is read once.
CommandTask lumidex_read_dropped_files(AppState& state, const CommandContext& ctx,
                                           const nlohmann::json& args);
CommandTask open_project_in_explorer(AppState& state, const CommandContext& ctx,
                                          const nlohmann::json& args);

}  // namespace corvane::commands
