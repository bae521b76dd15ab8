// The context-transition checks of the pool: whether a compaction's context transition still
// owns the session it prepared (the reservation under its operation id, the gate, no turn, no
// runtime where the target is to be created), and the confirmation of a transition's recovery.
//
// Each check reads the admissions and the runtime table and is made by the pool record (pool.h)
// after the preparation check, all under the one pool lock: a transition's claim on the session
// is only sound when nothing else changes between its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/ledger/admission_book.h"
#include "acp/ledger/runtime_table.h"
#include "core/error.h"

namespace corvane::acp {

inline constexpr std::string_view kTransitionOwnerChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 原准备归属已变化";
inline constexpr std::string_view kTransitionHoldChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 维护占用已变化";
inline constexpr std::string_view kTransitionReleaseChanged =
    "CONTEXT_TRANSITION_OWNER_CHANGED: 原维护归属已变化";
inline constexpr std::string_view kTransitionTargetChanged =
    "CONTEXT_TRANSITION_TARGET_CHANGED: 目标归属尚未登记或已变化";
inline constexpr std::string_view kTransitionRecoveryUnconfirmed =
    "CONTEXT_TRANSITION_RECOVERY_UNCONFIRMED";
inline constexpr std::string_view kRunInstanceChanged = "RUN_INSTANCE_CHANGED";
// A compaction maintenance record as the context-transition checks read it.
struct TransitionMaintenance {
  std::string operation_id;
  std::string session_id;
  std::optional<std::string> instance_id;
  bool closed = false;
  bool recovery_pending = false;
  struct Target {
    std::string instance_id;
    bool job_bound = false;    // windowsJobName present
    bool group_bound = false;  // unixProcessGroup present
  };
  struct Transition {
    std::string phase;  // preparing ... failed
    std::string source_endpoint_id;
    std::string source_model_id;
    std::optional<std::string> native_session_id;
    std::optional<Target> target_runtime;
  };
  std::optional<Transition> transition;

  // From the stored checkpoint JSON ({operationId, sessionId, instanceId, closed,
  // recoveryPending, contextTransition{phase, source{endpointId, modelId}, nativeSessionId,
  // targetRuntime{instanceId, windowsJobName, unixProcessGroup}}}).
  static TransitionMaintenance from_json(const nlohmann::json& record);
};

class TransitionChecks {
 public:
  TransitionChecks(AdmissionBook& admissions, RuntimeTable& runtimes) : admissions_(admissions), runtimes_(runtimes) {}
  TransitionChecks(const TransitionChecks&) = delete;
  TransitionChecks& operator=(const TransitionChecks&) = delete;

  // The session, admitted, unreserved, not start-up reserved and not in a turn, becomes the
  // transition's: kTransitionOwnerChanged otherwise.
  Status claim_owner(const std::string& session, const std::string& operation_id);
  // The session is still admitted and reserved for the transition: kTransitionHoldChanged.
  Status check_hold(const std::string& session, const std::string& operation_id) const;
  // The record is this session's transition applying to `target_instance` with nothing bound
  // yet, and the session has no runtime: kTransitionTargetChanged.
  Status check_target(const std::string& session, const std::string& native_session_id,
                      std::uint64_t target_instance, const TransitionMaintenance& record) const;
  // Gives the transition's reservation back when it still holds the session outside a turn:
  // kTransitionReleaseChanged.
  Status release_owner(const std::string& session, const std::string& operation_id);
  // AcpConnectionManager::confirm_transition_recovery.
  Status confirm_recovery(const TransitionMaintenance& record);

 private:
  AdmissionBook& admissions_;
  RuntimeTable& runtimes_;
};

}  // namespace corvane::acp
