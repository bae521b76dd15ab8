// Model commands: the built-in model list and the user's default model.
//
//   model_list    (none)     -> [{id, name, description}] (three built-in models)
//   model_select  model_id   -> null; stores the text as the setting defaultModel, as given
#pragma once

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace corvane::commands {

app::CommandTask model_list(app::AppState& state, const app::CommandContext& ctx,
                            const nlohmann::json& args);
app::CommandTask model_select(app::AppState& state, const app::CommandContext& ctx,
                              const nlohmann::json& args);

}  // namespace corvane::commands
