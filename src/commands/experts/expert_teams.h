// The window's expert-team commands: previewing a team folder, importing it into the snapshot
// store, and reading an imported snapshot. Thin handlers over services/expert_teams; file work
// runs on the blocking pool. A failure is one text: the message, then each cause after ": ".
//
//   expert_team_inspect          {source_path: text}                    -> TeamPreview
//   expert_team_import           {source_path: text, expected_digest: text} -> TeamImportResult
//   expert_team_snapshot_catalog {snapshot: {id, version, digest}}      -> TeamSnapshotCatalog
//   expert_team_snapshot_skills  {snapshot: {id, version, digest}}      -> [TeamAsset]
//
// A folder inside the bundled built-in resources is refused for the first two.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

// The source path as given, or the text that refuses it. `builtin` is the built-in folder.
Result<std::string> resolve_team_source_path(const std::optional<std::filesystem::path>& builtin,
                                             const std::string& source_path);

CommandTask expert_team_inspect(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_team_import(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_team_snapshot_catalog(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_team_snapshot_skills(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
