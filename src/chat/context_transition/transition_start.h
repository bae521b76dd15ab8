// The start of a context transition: whether a change of a session's endpoint and model needs
// one, and its preparation up to the hand-over to the drive (transition_drive.h).
//
// A change needs a transition when the session's stored endpoint and model resolve to a window
// and the target's window lies within 100000..999999 tokens below it. Its callers (the model
// switch and the input dispatch) ask begin_context_transition first; when it answers true they
// run context_transition_boxed under the preparation they hold and read its answer:
//   false  no transition was needed after all (no native history, or the conversation fits the
//          target on the same runtime) and nothing was written: the caller switches the model
//          the ordinary way;
//   true   the transition completed: the session already uses the target, nothing is left to
//          write;
//   error  the session keeps its selection and the business input stays undispatched.
//
// The preparation checks that the session, its native history and its selection are what the
// caller read, brings the source runtime up, ready and idle (one that takes native compaction
// and still holds the same agent session), measures its conversation, opens the session's
// maintenance record with a transition in phase "preparing" under the transition hold, and
// drives it. A drive that fails is settled so that the session is never left blocked: a record
// nothing was sent for is closed "failed" (queue paused "compaction_not_dispatched") and its
// hold released; one bound to a runtime is marked uncertain for the recovery.
//
// Errors are texts: the constants below and those of the store, the pool, the measurement and
// the drive, unchanged. Thread safety: begin runs on the caller's task; the transition on a task
// of its own (see context_transition_boxed).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/ledger/preparations.h"
#include "chat/dispatch_services/dispatch_services.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/session_selection.h"

namespace corvane::chat::context_transition {

inline constexpr std::string_view kSelectionChanged = "MODEL_SELECTION_CHANGED: 原会话选择已变化，本次输入未派发";
inline constexpr std::string_view kProjectRequired = "CONTEXT_TRANSITION_PROJECT_REQUIRED";
inline constexpr std::string_view kSourceSelectionChanged = "CONTEXT_TRANSITION_SOURCE_CHANGED: 原运行时选择无法核实";
inline constexpr std::string_view kSourceNotIdle = "CONTEXT_WINDOW_UNCONFIRMED: 原会话尚未空闲或不支持可靠整理";
inline constexpr std::string_view kHistoryUnconfirmed = "CONTEXT_TRANSITION_HISTORY_CHANGED: 原生历史身份未确认";
inline constexpr std::string_view kSourceBudgetUnconfirmed =
    "CONTEXT_WINDOW_UNCONFIRMED: 原模型预算或身份不足以安全整理，当前选择和业务输入保持未派发";
inline constexpr std::string_view kCompactionDisabled = "COMPACTION_DISABLED: 上下文维护入口已关闭，当前输入未派发";

std::string_view compaction_runtime_unavailable();

// Whether moving the session from its stored selection to the target needs a transition; no at
// once when the binding has no endpoint or no model. Reads only the endpoints.
Task<Result<bool>> begin_context_transition(const dispatch::DispatchServices& services,
                                            const services::endpoints::StoredSessionBinding& binding,
                                            std::string target_endpoint_id, std::string target_model_id);

// The transition of the session to the target, run to its end under `preparation` (see above),
// as a task of its own that owns every input: abandoning the returned task stops only the wait,
// never the transition, which keeps the preparation until it has settled.
Task<Result<bool>> context_transition_boxed(dispatch::DispatchServices services, std::string session_id,
                                            services::endpoints::StoredSessionBinding binding,
                                            std::string target_endpoint_id, std::string target_model_id,
                                            std::shared_ptr<const acp::PreparationGuard> preparation);

}  // namespace corvane::chat::context_transition
