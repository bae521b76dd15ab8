// The managed road of a chat input: an input whose user message the window saved first, so
// that the saved message is what the agent receives and the message id is the input's
// identity.
//
//   load_dispatch_state         the input's run, if it has one, registered for this selection
//   dispatch_chat_input         repeated input -> its run; else the prompt from the saved
//                               message, the run admitted, then dispatch_with_retry_policy. An
//                               input saved with its selection is prepared under a dispatch
//                               preparation bound to it (a stop of the input finds and cancels
//                               it) and admitted under the pool's lock once that preparation is
//                               confirmed; the preparation ends before the dispatch claims its own
//   dispatch_with_retry_policy  seals an Auto run's policy, takes the session's run
//                               reservation, dispatches; a failed dispatch closes the run as not
//                               sent ("RUN_NOT_SENT: " + the failure) and releases it
//   probe_run_execution_owner   every dispatched leg's agent process group verified gone (or
//                               ended on request), one "execution_owner_probe" record each
//
// No run is ever left open by a refusal: a run admitted here whose reservation cannot be taken
// is closed as not sent like any other failed dispatch.
//
// Errors are texts (Error::plain) passed on unchanged, besides the constants below.
// Thread safety: as chat_request.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/dispatch/chat_request.h"

namespace corvane::chat::dispatch {

inline constexpr std::string_view kInputLookupFailed = "RUN_INPUT_LOOKUP_FAILED: 无法核对输入身份，请重试";
inline constexpr std::string_view kInputBoundElsewhere = "RUN_INPUT_CONFLICT: 输入身份已绑定其他配置，请核对原执行";
inline constexpr std::string_view kUserNotSaved = "RUN_USER_NOT_SAVED: 用户消息尚未保存";
inline constexpr std::string_view kCheckpointUnreadable = "RUN_RECOVERY_REQUIRED: 无法读取执行检查点";
inline constexpr std::string_view kSettlementFailed = "RUN_RECOVERY_REQUIRED: 执行状态需要核对，请保留当前会话";
inline constexpr std::string_view kOwnerProbeKind = "execution_owner_probe";
inline constexpr std::string_view kLegacyAnswerConflict = "LEGACY_ANSWER_CONFLICT: 输入归属与原问题不一致";

Task<Result<std::optional<services::run_store::RunCheckpoint>>> load_dispatch_state(std::shared_ptr<services::Database> db,
                                                                          std::string session_id,
                                                                          std::string input_id, std::string model_id,
                                                                          std::string endpoint_id, bool auto_model);

// The input's run (a repeat: as stored, nothing dispatched again; a new input: as it stands
// once dispatched), or the error. The request's `input_id` is the saved user message's id and
// must be given; its content and blocks are not used (the prompt is the saved message).
// `question`: the legacy question this input answers: the run is admitted by claiming it (a
// repeat whose run answers anything else is kLegacyAnswerConflict, and so is an answer's input
// sent as an ordinary prompt). The answer keeps the session's selection: no Auto, no
// preparation.
Task<Result<std::optional<services::run_store::RunCheckpoint>>> dispatch_chat_input(
    DispatchServices services, services::chat_dispatch::PromptRequest request,
    std::optional<services::run_store::LegacyQuestionRef> question = std::nullopt);

// Nothing once dispatched; the run itself when it was no longer preparing; or the error. The
// prompt goes out on the run's session, endpoint and model; `request` gives its project,
// content, blocks and whether it is Auto.
Task<Result<std::optional<services::run_store::RunCheckpoint>>> dispatch_with_retry_policy(
    DispatchServices services, services::chat_dispatch::PromptRequest request, services::run_store::RunCheckpoint run);

// Success when every dispatched leg's owner is verified gone; else the first failing check's
// text (the legs after it are not probed). Runs the checks on the blocking pool.
Task<Status> probe_run_execution_owner(Runtime& runtime, services::run_store::RunCheckpoint run, bool terminate,
                                       bool accept_missing);

}  // namespace corvane::chat::dispatch
