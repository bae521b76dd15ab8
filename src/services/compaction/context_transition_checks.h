// The checks of a stored context transition (context_transition_record.h) against what it was
// built from: the endpoint rows, the session's stored selection and its agent session.
//
// Checks of a stored transition (first failing decides; nothing is written):
//   1 a `parent`                                   "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED"
//   2 empty `nativeSessionId`                      "CONTEXT_TRANSITION_INVALID"
//   3 target capacity outside 64000..1000000, or
//     not below the source's                       "CONTEXT_TRANSITION_INVALID"
//   4 the endpoint rows (read error as it is)
//   5 source, then target: no row with its id      "CONTEXT_TRANSITION_ENDPOINT_UNAVAILABLE"
//     the row no longer builds the same selection  "CONTEXT_TRANSITION_CONFIG_CHANGED"
//   6 the session's stored endpoint and model are
//     not the source's (binding read error as is)  "CONTEXT_TRANSITION_SOURCE_CHANGED"
//   7 the session's agent session id is not
//     `nativeSessionId` ("SESSION_NOT_FOUND: 会话不存在" without a row)
//                                                  "CONTEXT_TRANSITION_HISTORY_CHANGED"
//
// Each reads on the caller's connection (the database thread, inside the caller's transaction
// when it has one).
#pragma once

#include <string_view>

#include "core/error.h"
#include "services/run_records/context_transition_record.h"

namespace corvane::services::db {
class Connection;
}  // namespace corvane::services::db

namespace corvane::services::compaction {

Status verify_context_transition(db::Connection& conn, std::string_view session_id,
                                 const ContextTransition& transition);
// "CONTEXT_TRANSITION_LEGACY_RECOVERY_REQUIRED" when a target runtime is recorded, else the
// check above: for a transition that stays on the source runtime.
Status verify_unbound_context_transition(db::Connection& conn, std::string_view session_id,
                                         const ContextTransition& transition);

}  // namespace corvane::services::compaction
