// Skill draft commands: the results panel of a session makes a project skill draft from one of
// its Markdown artifacts and publishes the reviewed draft (services/extensions/skill_drafts).
//
//   skill_draft_create   session_id, source_artifact_id, name, description -> the draft's
//                        ArtifactRecord (announced with artifacts://changed)
//   skill_draft_publish  session_id, artifact_id, expected_revision, confirmed ->
//                        {published, projectSkills, discoveryError, requestedGeneration,
//                         runtimeReload}
//
// After a publication the project's sessions are asked to reload (by the project's canonical
// root) and the main window hears project-skills://changed {projectKey}. Errors are the
// service's one text.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask skill_draft_create(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask skill_draft_publish(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
