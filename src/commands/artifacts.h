// Artifact commands: the results panel of a session lists, registers and opens the Markdown
// files of the session's project (services/artifacts).
//
//   artifact_register     session_id, relative_path, title -> the stored ArtifactRecord
//   artifact_list         session_id                       -> [ArtifactRecord], newest first
//   artifact_open         session_id, artifact_id          -> the ArtifactRecord (not marked)
//   artifact_mark_opened  session_id, relative_path        -> true when an artifact was marked
//
// A registration and a recorded opening are announced with artifacts://changed to the main
// window. Records keep their key order, so the answers are written as text. Errors are the
// service's one text.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask artifact_register(AppState& state, const CommandContext& ctx,
                                  const nlohmann::json& args);
TextCommandTask artifact_list(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
TextCommandTask artifact_open(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask artifact_mark_opened(AppState& state, const CommandContext& ctx,
                                 const nlohmann::json& args);

}  // namespace corvane::commands
