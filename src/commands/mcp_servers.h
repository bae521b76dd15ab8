// The window's MCP server commands: list, add or edit, rename, switch on or off, remove.
//
//   mcp_server_list              -> [McpServerConfig] by id
//   mcp_server_save              config                -> the saved McpServerConfig
//   mcp_server_set_enabled       server_id, enabled     -> McpServerConfig after the change
//   mcp_server_set_display_name  server_id, display_name -> McpServerConfig after the change
//   mcp_server_remove            server_id             -> null
//   mcp_server_confirm_plain_http server_id, origin    -> McpServerConfig after the change
//
// A server on another machine reached over plain http is answered with "plainHttpToConfirm",
// the origin its headers would go to in clear; neither the test nor a session start uses it
// until the user confirms that origin, and the confirmation is kept with the server. A server
// that names "${TFS_KEY}" where the binding does not fill it is answered with "tfsKeyUnfilled"
// true (mcp_binding.h), so the window can say why it gets no token.
// Every answer masks env and header values. Save, switch and remove hand their change to the
// runtime mutation (runtime_mutation.h), also after a failure of their own; a rename changes
// nothing an agent sees and records nothing. A save whose change was recorded answers
// runtime.state "reloadRequired" and runtime.reloadRequired true.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"

namespace corvane::commands {

inline constexpr std::string_view kDisplayNameInvalid = "显示名称最多 128 个字符，且不能包含控制字符";
inline constexpr std::size_t kDisplayNameMaxChars = 128;
inline constexpr std::string_view kPlainHttpNothingToConfirm = "这个 MCP 服务器的地址已改变或无需确认，请刷新后重试";

// Trimmed at both ends; an empty result is no name. More than 128 characters, or a control
// character (below 32, or 127 to 159) in what remains, is kDisplayNameInvalid.
Result<std::optional<std::string>> normalize_mcp_display_name(std::string_view name);

CommandTask mcp_server_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask mcp_server_save(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask mcp_server_set_enabled(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask mcp_server_set_display_name(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask mcp_server_remove(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask mcp_server_confirm_plain_http(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
