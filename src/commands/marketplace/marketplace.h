// The marketplace tab's commands: the Pellora collection's skills and MCP packages merged with
// what is installed.
//
//   pellora_marketplace_list {kind?: "skill"|"mcp"|null} -> [MarketplaceItem]
//   pellora_marketplace_check_updates {kind} -> [MarketplaceItem], installed items with their
//       newest remote commit
//   pellora_marketplace_skill_description {repository_id, default_branch?} -> text | null
//   pellora_marketplace_install / _update / _reinstall {kind, repository_id}
//       -> {"item","changed","message"}; reinstall installs again at the same commit; the change
//       reaches running sessions through RuntimeChange
//
// The collection is the setting tfs.pelloraCollectionUrl, with the saved TFS token; failures
// answer the underlying English text ("Pellora collection URL is not configured" without a
// request when the setting is unset).
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask pellora_marketplace_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask pellora_marketplace_check_updates(AppState& state, const CommandContext& ctx,
                                                  const nlohmann::json& args);
TextCommandTask pellora_marketplace_install(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask pellora_marketplace_update(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask pellora_marketplace_reinstall(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask pellora_marketplace_skill_description(AppState& state, const CommandContext& ctx,
                                                  const nlohmann::json& args);

}  // namespace corvane::commands
