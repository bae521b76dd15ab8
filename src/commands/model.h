// Model commands: the built-in model list and the user's default model.
//
//   model_list    (none)     -> [{id, name, description}] (three built-in models)
//   model_select  model_id   -> null; stores the text as the setting defaultModel, as given
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask model_list(AppState& state, const CommandContext& ctx,
                            const nlohmann::json& args);
CommandTask model_select(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);

}  // namespace corvane::commands
