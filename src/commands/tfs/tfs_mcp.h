// The TFS MCP package panel's commands: what is installed, install or update, removal.
//
//   tfs_mcp_status -> {"installed","commitSha","remoteSha","updateAvailable","lastUpdatedAt","updating"}
//   tfs_mcp_update -> {"success","changed","commitSha","message"}; progress as `tfs_mcp_progress`
//                     {"step","message"}; one update at a time ("Update already in progress")
//   tfs_mcp_delete -> null; refused while an update runs; the registrations stay
//
// The package comes from the Pellora collection (the setting tfs.pelloraCollectionUrl) with the
// saved TFS token; failures answer the underlying English text.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "services/packages/package_installs.h"

namespace corvane::commands {

inline constexpr std::string_view kTfsMcpUpdateInProgress = "Update already in progress";

// Where both package installers take npm from: the provisioned Node, the agent guard, the
// "npm.install" limit.
services::packages::NpmSetup package_npm_setup(const AppState& state);

TextCommandTask tfs_mcp_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_mcp_update(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask tfs_mcp_delete(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
