// The automatic retry of a failed Auto run, as the window answers the retry offer: with a
// fallback model the run's saved user message goes out again on that model (a new leg on a new
// instance); without one, or with a model that is no longer an acceptable candidate, the offer
// is declined and the run ends as failed.
//
//   retry_failed_run           the checks, the recorded decision (the run store's, so a repeat
//                              answers the stored run and dispatches nothing), the previous
//                              instance removed and its process group verified gone, then the
//                              dispatch
//   load_retry_input           the stored message, the project and the candidate rule
//   record_auto_retry_settled  asks the trace recorder to close what the failed instance left
//
// Sound forms kept here: the previous instance is removed and disposed before its end is
// awaited and its process group probed (an instance still in the pool never ends on its own);
// a fallback whose dispatch failed is closed as not sent and answers "RUN_NOT_SENT: " + the
// failure, never success.
//
// Errors are texts (Error::plain): the constants below and those of the run store, the pool,
// the owner probe and the dispatch. Thread safety: as chat_request.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/dispatch/chat_request.h"
#include "services/db/session_records.h"

namespace corvane::chat::dispatch {

inline constexpr std::string_view kRunSessionMismatch = "RUN_SESSION_MISMATCH";
inline constexpr std::string_view kRetryDecisionConflict = "RUN_RETRY_DECISION_CONFLICT: 回退决定已处理";
inline constexpr std::string_view kRetryNotPending = "RUN_RETRY_NOT_PENDING: 回退提议已结束或执行身份已更换";
inline constexpr std::string_view kRetryUserNotSaved = "RUN_USER_NOT_SAVED";
inline constexpr std::string_view kRetrySessionUnavailable = "RUN_SESSION_UNAVAILABLE";
inline constexpr std::string_view kRetryProjectRequired = "RUN_PROJECT_REQUIRED";
inline constexpr std::string_view kRetryStaleInstance = "RUN_STALE_INSTANCE: 原执行实例已更换";
inline constexpr std::string_view kRetryPreviousNotEnded = "RUN_RECOVERY_REQUIRED: 原实例尚未确认结束，不能开始回退";
inline constexpr std::string_view kRetryUnreadableAfterFailure = "RUN_RECOVERY_REQUIRED: 无法核对回退状态";
inline constexpr std::string_view kRetryCloseFailed = "RUN_RECOVERY_REQUIRED: 回退交付结果需要核对，不会重发";
inline constexpr std::string_view kRetryUnreadableAfterDispatch = "RUN_RECOVERY_REQUIRED: 请核对回退状态";
inline constexpr std::string_view kRetrySettledReason = "auto_retry_settled";
// How long the retry waits for the previous instance's scope to close once it was disposed.
inline constexpr const char* kRetryScopeCloseName = "chat.retry_scope_close";

struct RetryInput {
  services::Message message;
  std::string project_path;
  bool acceptable = false;
};

Task<Result<RetryInput>> load_retry_input(std::shared_ptr<services::Database> db, std::string session_id,
                                          std::string user_message_id, std::string endpoint_id,
                                          std::string model_id, std::optional<services::run_store::RunAutoPolicy> policy);

// The run after the command, or the error.
Task<Result<services::run_store::RunCheckpoint>> retry_failed_run(DispatchServices services, std::string session_id,
                                                        services::run_store::RunLease lease,
                                                        std::optional<std::string> model_id);

void record_auto_retry_settled(const DispatchServices& services, const services::run_store::RunCheckpoint& run,
                               const services::run_store::RunLease& lease);

}  // namespace corvane::chat::dispatch
