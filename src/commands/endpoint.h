// Endpoint commands: the window's model API endpoints and their model catalogues.
//
//   endpoint_list             (none)                          -> [ApiEndpoint], oldest first
//   endpoint_save             endpoint, set_as_default?       -> ApiEndpoint as saved
//   endpoint_delete           id                              -> null
//   endpoint_add_model        id, model                       -> ApiEndpoint
//   endpoint_remove_model     id, model_id                    -> ApiEndpoint
//   endpoint_test             id                              -> {latency, success} | {error, success}
//   endpoint_discover_models  id | url, api_key, protocol?    -> [ApiModel]
//   chat_current_endpoint     session_id                      -> endpoint id
//
// No answer carries an API key, masked or plain. Keys go out only as services/endpoints
// api_client.h allows. Edits that matter to running agents ask AppState::endpoints for a
// runtime reload of the endpoint's sessions.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask endpoint_list(AppState& state, const CommandContext& ctx,
                               const nlohmann::json& args);
CommandTask endpoint_save(AppState& state, const CommandContext& ctx,
                               const nlohmann::json& args);
CommandTask endpoint_delete(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);
CommandTask endpoint_add_model(AppState& state, const CommandContext& ctx,
                                    const nlohmann::json& args);
CommandTask endpoint_remove_model(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);
CommandTask endpoint_test(AppState& state, const CommandContext& ctx,
                               const nlohmann::json& args);
CommandTask endpoint_discover_models(AppState& state, const CommandContext& ctx,
                                          const nlohmann::json& args);
CommandTask chat_current_endpoint(AppState& state, const CommandContext& ctx,
                                       const nlohmann::json& args);

}  // namespace corvane::commands
