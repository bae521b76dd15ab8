// The window's expert commands: the saved experts, what an expert may be given, and the
// expert a session is bound to. Thin handlers over services/experts and chat/experts.
//
// Arguments are one JSON object with snake_case keys; an answer is one JSON value, a failure
// one text shown unchanged. `ExpertProfile` below is the object
//   {"id", "projectPath", "name", "group"?, "role", "skillIds": [..], "mcpIds": [..],
//    "builtinTools": [..], "rules", "endpointId": text|null, "modelId": text|null,
//    "team"?: {...}, "resourceSnapshot"?: {"id", "version", "digest"}}
// ("group" only when not empty; "team" and "resourceSnapshot" only when present).
//
//   expert_list             {project_path: text}            -> [ExpertProfile]
//       "" lists only the global experts; a folder lists its experts and the global ones, in
//       the order they were first saved.
//   expert_save             {profile: ExpertProfile}        -> ExpertProfile as stored
//       "id" "" makes a new one; "projectPath" "" is a global expert, else normalised;
//       "group" trimmed.
//   expert_delete           {id: text}                      -> null
//   expert_catalog          {project_path: text}            -> {"skills": [Item], "mcps": [Item]}
//       Item = {"id", "name", "description"}; project skills have ids "project:<path>" and
//       descriptions "项目 Skill · <description>"; an MCP name is "displayName（id）" when the
//       two differ.
//   session_expert_context  {session_id: text}              -> Binding
//   session_set_expert      {session_id: text, expert_id?: text|null} -> Binding after the change
//       null or absent removes the expert. Refused with the pool's admission texts
//       ("RUN_INPUT_PENDING: …") while the session works.
//   Binding = {"expert": ExpertProfile|null, "endpointId": text|null, "modelId": text}
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

CommandTask expert_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_save(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_delete(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask expert_catalog(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask session_expert_context(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask session_set_expert(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
