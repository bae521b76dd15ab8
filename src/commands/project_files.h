// Project file commands: the file tree listing, reading, saving (plain and checked), creating,
// renaming and deleting entries, searching, watching, opening with the system, chat file
// previews, references and composer drops, and the project's skills.
//
// Most take one argument `request` (services/project_files/file_requests.h: its records and the
// steps that answer them); a missing or ill-typed key is answered with the shell's argument
// error and nothing runs. File-system work runs on the runtime's blocking pool so a slow disk
// never stalls the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask project_file_list(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);
TextCommandTask project_file_read(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);
TextCommandTask project_file_read_base64(AppState& state, const CommandContext& ctx,
                                          const nlohmann::json& args);
TextCommandTask project_file_save(AppState& state, const CommandContext& ctx,
                                   const nlohmann::json& args);
TextCommandTask project_file_save_checked(AppState& state, const CommandContext& ctx,
                                           const nlohmann::json& args);
TextCommandTask project_file_create(AppState& state, const CommandContext& ctx,
                                     const nlohmann::json& args);
TextCommandTask project_file_rename(AppState& state, const CommandContext& ctx,
                                     const nlohmann::json& args);
CommandTask project_file_delete(AppState& state, const CommandContext& ctx,
                                     const nlohmann::json& args);
// A newer search of the same project and kind (names only, or names and contents) cancels the
// one running, which then answers SEARCH_SUPERSEDED.
TextCommandTask project_file_search(AppState& state, const CommandContext& ctx,
                                     const nlohmann::json& args);
CommandTask project_file_watch_start(AppState& state, const CommandContext& ctx,
                                          const nlohmann::json& args);
CommandTask project_file_watch_stop(AppState& state, const CommandContext& ctx,
                                         const nlohmann::json& args);

CommandTask project_file_open_in_file_manager(AppState& state, const CommandContext& ctx,
                                                   const nlohmann::json& args);
CommandTask project_file_open_with_default_app(AppState& state, const CommandContext& ctx,
                                                    const nlohmann::json& args);
CommandTask project_file_build_chat_reference(AppState& state, const CommandContext& ctx,
                                                   const nlohmann::json& args);
CommandTask composer_drop_resolve(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);
CommandTask composer_tree_drop_resolve(AppState& state, const CommandContext& ctx,
                                            const nlohmann::json& args);
TextCommandTask project_skill_list(AppState& state, const CommandContext& ctx,
                                        const nlohmann::json& args);

}  // namespace corvane::commands
