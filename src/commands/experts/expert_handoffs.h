// The window's hand-off commands: work handed from a task session to an expert, and an
// expert's result carried back. Thin handlers over services/experts (handoff_prepare,
// handoff_return); nothing is stored by any of them.
//
//   expert_handoff_prepare  {source_session_id, source_message_id?, source_artifact_id?,
//                            target_expert_id, summary}      -> {"reference", "prompt"}
//   expert_handoff_inspect  {expert_session_id, handoff_id}
//       -> {"reference", "sourceAvailable", "sourceMessageAvailable": bool|null,
//           "sourceArtifactAvailable": bool|null, "unavailableReason": text|null}
//   expert_handoff_resolve_return {expert_session_id, handoff_id, result_message_id?,
//                                  result_artifact_id?}
//       -> {"reference", "sourceSession": Session, "draftText"}
// The reference is {"version", "handoffId", "sourceSessionId", "sourceMessageId",
// "sourceArtifactId", "targetExpertId", "summary", "fallback": {"sourceSessionTitle",
// "sourceMessageExcerpt", "artifactRelativePath", "targetExpertName"}, "createdAt"}.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask expert_handoff_prepare(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask expert_handoff_inspect(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask expert_handoff_resolve_return(AppState& state, const CommandContext& ctx,
                                              const nlohmann::json& args);

}  // namespace corvane::commands
