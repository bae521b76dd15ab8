// Lumidex commands: thin handlers over the Lumidex services.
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

}  // namespace corvane::commands
