// The runtime side of a context transition: measuring a session's conversation on the runtime
// instance it is expected to run on, and bringing up a new agent for the target endpoint and
// model in place of the session's current one.
//
//   measure_runtime_context              the agent's context facts, taken while the session's
//                                        runtime is still the expected instance
//   capture_transition_runtime_snapshot  the runtime configuration of the session as the pool's
//                                        selection names it now, resuming the agent session
//   prepare_target_runtime               source out of the pool, its execution owner verified
//                                        gone, selection moved to the target, target record
//                                        and connection, its process group recorded, ready;
//                                        the source's fresh usage figure handed to the target
//                                        connection, which loads the same history
//
// The pool lock is taken per step and released before every await, except around the two
// database sections of the replacement (the instance number with the first target record and
// the connection's creation; the reload with the second target record), where the record and
// the pool must move together. Order: pool lock, then the database thread.
//
// On Linux a runtime's execution owner is its process group: the target records its
// `unixProcessGroup` and never a job name. The source's recorded group must be verified gone
// (checked, never terminated) before the new agent starts; a recorded Windows job name cannot
// be looked at here and counts as no owner, which is accepted only when the source instance
// was removed here and its disposal reported no cleanup failure.
//
// Every failure ends with one error text, passed on unchanged; nothing is retried or undone.
// A failure after the target connection was created leaves it in the pool and the record as
// it is, for the caller's settlement and the maintenance recovery.
//
// Thread safety: each call runs on its caller's task; the borrowed preparation must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "acp/ledger/preparations.h"
#include "chat/dispatch_services/dispatch_services.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/endpoints/session_selection.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/run_records/context_transition_record.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/session_options.h"

namespace corvane::chat::context_transition {

inline constexpr std::string_view kRunInstanceChanged = "RUN_INSTANCE_CHANGED";
inline constexpr std::string_view kRuntimeUnavailable = "COMPACTION_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view kIdentityNotReady =
    "RUN_EXECUTION_IDENTITY_NOT_READY: 目标执行归属尚未核实，保留恢复记录";
inline constexpr std::string_view kOwnerCheckIncomplete = "RUN_RUNTIME_DISPOSAL_FAILED: 执行组核对任务未完成";

// How long the new runtime's process group may take to be known, and how often it is looked for.
inline constexpr const char* kIdentityWaitName = "context_transition.identity_wait";
inline constexpr std::chrono::seconds kIdentityWait{8};
inline constexpr const char* kIdentityPollName = "context_transition.identity_poll";
inline constexpr std::chrono::milliseconds kIdentityPoll{25};

// The session's native context facts on its runtime `expected_instance`: the preparation must
// hold before and after the inspection, and the session's runtime must be that instance both
// times (else kRunInstanceChanged; facts taken meanwhile are dropped). A mock runtime, or one
// not running, answers endpoints::kNeedsRealBudget; the agent's own failures pass through.
Task<Result<services::endpoints::NativeContextFacts>> measure_runtime_context(
    const dispatch::DispatchServices& services, std::string session_id, std::uint64_t expected_instance,
    const acp::PreparationGuard& preparation);

// The runtime configuration the session's next agent starts from: the session and project as
// given, `native_session_id` kept only when it is not blank after trimming, the endpoint and
// model the pool's selection names now (read under the lock, after the preparation check).
// Captured through the launcher's runtime preparation under the preparation's generation; its
// error (or the preparation check's) is returned.
Task<Result<services::endpoints::AgentRuntimeConfig>> capture_transition_runtime_snapshot(
    const dispatch::DispatchServices& services, std::string session_id, acp::ProjectPath project,
    std::optional<std::string> native_session_id, const acp::PreparationGuard& preparation);

struct TargetRuntimeRequest {
  std::string operation_id;  // the maintenance record's operationId
  std::string session_id;
  const acp::PreparationGuard* preparation = nullptr;  // borrowed; must outlive the call
  std::uint64_t source_instance = 0;                   // the runtime that owns the session now
  services::endpoints::ContextSelection target;
  std::string native_session_id;  // the agent session the new runtime loads
  acp::ProjectPath project;
};

struct PreparedTargetRuntime {
  std::uint64_t instance_id = 0;
  // {instanceId: decimal text of instance_id, windowsJobName: none, unixProcessGroup: the new
  // agent's group}
  services::compaction::ContextTransitionRuntime runtime;
};

// Replaces the session's runtime with a new one for `target` (the record's transition must be
// in "applying"). On success the session's pooled connection is the new instance, ready, the
// pool's selection names the target endpoint and model, and the record's transition names the
// instance with its process group as target runtime.
//
// Texts of its own: kRunInstanceChanged, kRuntimeUnavailable, kIdentityNotReady,
// kOwnerCheckIncomplete, and the owner check's (run_store::kOwnerStillRunning,
// kOwnerStateUnknown, kOwnerUnknownNoIdentity); passed through: the store's, the pool's owner
// and creation checks', the capture's, check_transition_target_capacity's, the instance
// allocation's and the readiness wait's.
Task<Result<PreparedTargetRuntime>> prepare_target_runtime(dispatch::DispatchServices services,
                                                           TargetRuntimeRequest request);

}  // namespace corvane::chat::context_transition
