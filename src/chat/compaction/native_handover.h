// The hand-over of a native compaction to the session worker, shared by the user's manual
// compaction and by a context transition that compacts before it moves the session.
//
//   bind_native_owner        the record bound to the live runtime's process group (the owner a
//                            recovery can check on this platform) under the given instance id
//   hand_native_compaction   the record's compaction hold on the instance taken, then (when a
//                            command text is given) the command handed to the worker, which runs
//                            it as a turn of its own
//
// Each pool section begins with the caller's guard, which decides what "still ours" means (the
// manual road compares the instance, a transition also its preparation and hold) and answers
// its own text. The lock is released before the database and the worker are awaited.
//
// Errors: the guard's, "COMPACTION_RUNTIME_UNAVAILABLE" (no entry or no worker), "RUN_JOB_NOT_READY"
// (a live runtime whose process group is not known yet), the owner binding's, the compaction
// hold's, the worker's ("Already streaming", "COMPACTION_UNSUPPORTED: ...", a closed channel).
// Thread safety: any task; the pool lock only for short sections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"

namespace corvane::services {
class Database;
}
namespace corvane::acp {
class AcpPool;
class AcpConnectionManager;
}  // namespace corvane::acp

namespace corvane::chat::compaction {

inline constexpr const char* kRuntimeUnavailable = "COMPACTION_RUNTIME_UNAVAILABLE";
inline constexpr const char* kJobNotReady = "RUN_JOB_NOT_READY";

// Called with the pool lock held at the start of every section.
using HandoverGuard = std::function<Status(acp::AcpConnectionManager&)>;

Task<Result<services::compaction::CompactionMaintenanceState>> bind_native_owner(
    acp::AcpPool& pool, std::shared_ptr<services::Database> db, std::string session_id,
    std::string operation_id, std::uint64_t instance, std::uint64_t revision, HandoverGuard guard);

// `command_text` none: only the hold is taken.
Task<Status> hand_native_compaction(acp::AcpPool& pool, std::string session_id, std::string operation_id,
                                    std::optional<std::string> command_text, HandoverGuard guard);

}  // namespace corvane::chat::compaction
