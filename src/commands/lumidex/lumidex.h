// Lumidex commands: thin handlers over the Lumidex services. Every command that speaks for the
// user answers "未登录" while nobody is signed in; the capability server's two commands do not
// need a sign-in (their settings are the desktop's own).
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "core/error.h"

namespace corvane::commands {

// lumidex_get_web_base_url (synchronous, no arguments): the active environment's webBaseUrl
// as a JSON string, exactly as configured; fails with the configuration store's text
// ("Lumidex 配置尚未初始化") before start-up has loaded the environments file.
Result<nlohmann::json> lumidex_get_web_base_url(AppState& state,
                                                const CommandContext& context,
                                                const nlohmann::json& args);

// lumidex_generate_sso_url {project_code?, conversation_id?}: the sign-on address with a fresh
// token; the two arguments are accepted and do not enter the address.
CommandTask lumidex_generate_sso_url(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_get_projects {}: [LumidexProject], through a fresh sign-on.
TextCommandTask lumidex_get_projects(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_get_conversations {project_id}: [LumidexConversation] (the first 50).
TextCommandTask lumidex_get_conversations(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_mcp_config_get {}: LumidexMcpStatus of the active environment.
TextCommandTask lumidex_mcp_config_get(AppState& state, const CommandContext& context, const nlohmann::json& args);
// lumidex_mcp_project_set {project_id}: stores it trimmed, answers the status, then asks every
// agent session to reload so that the next start binds the server with the new id.
TextCommandTask lumidex_mcp_project_set(AppState& state, const CommandContext& context, const nlohmann::json& args);

}  // namespace corvane::commands
