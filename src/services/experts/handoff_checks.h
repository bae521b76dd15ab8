// The rules a hand-off reference keeps wherever it enters the store or is read back: a message
// saved with a hand-off block, a new expert session created for a hand-off, and the lookup of
// an expert session's own hand-off by the hand-off commands.
//
// Every blocking check runs on the connection its caller holds (one database step), so a check
// and the write that follows it see one state. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
struct NewSessionRecord;
}

namespace corvane::services::experts {

inline constexpr std::size_t kHandoffSummaryMaxChars = 400;
inline constexpr std::size_t kHandoffTitleMaxChars = 200;
inline constexpr std::size_t kHandoffExpertNameMaxChars = 128;
inline constexpr std::size_t kHandoffExcerptMaxChars = 500;

inline constexpr std::string_view kSourceSessionLabel = "来源会话";
inline constexpr std::string_view kTargetSessionLabel = "目标 Expert 会话";
inline constexpr std::string_view kExpertSessionLabel = "Expert 会话";

// Version, id form, texts and their limits, a source named; touches no store.
Status validate_handoff_reference(const ExpertHandoffReference& ref);

// The session row; label + "不存在" without one, label + "已归档" when archived.
Result<Session> load_session_checked(db::Connection& conn, std::string_view id,
                                     std::string_view label);

// Both sessions have a project, and the same one once normalised.
Status check_handoff_same_project(const Session& source, const Session& target);

// The named message is the source session's and not a system message; the named artifact is
// registered in the source's project under the path the fallback shows.
Status validate_handoff_sources(db::Connection& conn, const ExpertHandoffReference& ref,
                                std::string_view source_project_path);

// A message about to be saved: no hand-off block, or one whose reference may open this empty
// expert session.
Status validate_handoff_block_for_save(db::Connection& conn, const Message& m);

// The reference of a new expert session of `project_path` for the expert `expert_id`.
Status validate_handoff_for_new_session(db::Connection& conn, const ExpertHandoffReference& ref,
                                        std::string_view project_path, std::string_view expert_id);

struct ExpertSessionHandoff {
  ExpertHandoffReference reference;
  Session session;
};

// The hand-off an expert session started from (the first user message that carries one),
// proven to be `handoff_id` (compared byte for byte) and for the session's own expert.
Result<ExpertSessionHandoff> load_expert_session_handoff(db::Connection& conn,
                                                         std::string_view session_id,
                                                         std::string_view handoff_id);

// The plain message save in one database step: the store's own guard (a repeat of a stored
// message ends it, with false), the hand-off check, then the insert (true).
Task<Result<bool>> save_message(Database& db, Message m);

// Session creation's one database step: a hand-off is checked (it needs a project and an
// expert), then the session is written with its expert and endpoint.
Status store_new_session(db::Connection& conn, const NewSessionRecord& record);

}  // namespace corvane::services::experts
