// The phases of a prepared context transition: from the opened maintenance record (phase
// "preparing") to the session on its target endpoint and model (phase "completed"), or to the
// first check that fails.
//
//   drive_context_transition   1 the record is still an active transition; 2-4 the source
//                              runtime bound to the record as its execution owner (its process
//                              group) and the compaction hold taken on it; 5-6 when compaction is
//                              needed, "/compact" handed to the session worker and the store
//                              read on each compaction record the source connection writes
//                              until the compaction is confirmed and installed; 8 the
//                              source measured again and checked against the target's budget
//                              (9: refused, the record closed "failed", the queue paused); 10
//                              phase "applying"; 11 the model switched on the same runtime, or
//                              the runtime replaced for the target (target_runtime.h); 12 the
//                              target measured (capacity and actual model); 14 the target applied
//                              to the session row, the hold released and the pool's selection
//                              moved; 15 the queue published.
//
// Nothing is retried and, apart from the budget rejection, nothing is written on a failure: the
// record keeps its last phase and the caller settles it (transition_start.h).
//
// Locks: the pool lock is taken per step and released before every wait on the agent, a timer
// or the database, except around the budget rejection and the apply, where the record and the
// pool's state must move together (pool lock first, then the database thread). Every step that
// resumes after a wait checks the preparation and the transition hold again, and the instance
// where the step is bound to one.
//
// Errors are texts: the constants below and those of the store, the pool, the worker, the
// measurement and the runtime replacement, unchanged.
// Thread safety: runs on its caller's task; the borrowed preparation must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "acp/ledger/preparations.h"
#include "chat/dispatch_services/dispatch_services.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/run_records/compaction_records.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/session_selection.h"

namespace corvane::chat::context_transition {

inline constexpr std::string_view kNativeCompactionCommand = "/compact";
inline constexpr std::string_view kDiagnosticKind = "context_transition";
inline constexpr std::string_view kCompactionFailed =
    "COMPACTION_RECOVERY_REQUIRED: 整理失败或未安装，保留原选择与恢复记录";
inline constexpr std::string_view kCompactionUnconfirmed =
    "COMPACTION_RECOVERY_REQUIRED: 整理结束尚未确认，保留原占用";
inline constexpr std::string_view kBudgetRejected =
    "CONTEXT_WINDOW_TOO_LARGE: 原生整理已完成并保存，但上下文未有效缩减至目标安全范围，保留原选择";
inline constexpr std::string_view kTargetUnconfirmed = "CONTEXT_WINDOW_UNCONFIRMED: 目标容量或实际模型未确认";

// The wait for the native compaction's confirmation. The store is read again whenever the
// source connection writes a compaction record, and at the latest after the re-read interval
// (for a record another writer moved).
inline constexpr const char* kCompactionWaitName = "context_transition.compaction_wait";
inline constexpr std::chrono::seconds kCompactionWait{180};
inline constexpr const char* kCompactionRereadName = "context_transition.compaction_reread";
inline constexpr std::chrono::milliseconds kCompactionReread{1000};

struct TransitionDrive {
  dispatch::DispatchServices services;
  std::string operation_id;
  std::string session_id;
  const acp::PreparationGuard* preparation = nullptr;  // borrowed; must outlive the drive
  std::uint64_t source_instance = 0;
  std::uint64_t expected_revision = 0;  // the record's revision when it was opened
  bool compaction_needed = false;
  std::uint64_t history_before = 0;  // totalTokens of the preparation's measurement
  services::endpoints::ContextSelection target;
  bool needs_new_runtime = false;
  std::string native_session_id;
  std::string project;
  services::endpoints::StoredSessionBinding binding;  // as read when the transition was prepared
};

// True once the session uses the target; else the first failure's text.
Task<Result<bool>> drive_context_transition(const TransitionDrive& drive);

// Shared by the start and the drive. The time limits a transition waits with (the services'
// own, else the pool's); the record as the window follows it; the session's queue as it stands
// now, published after every write that may have paused or released it.
const Timeouts& transition_timeouts(const dispatch::DispatchServices& services);
void emit_transition_state(EventSink* events, const services::compaction::CompactionMaintenanceState& state);
Task<void> publish_transition_queue(const dispatch::DispatchServices& services, std::string session_id);

}  // namespace corvane::chat::context_transition
