// A manual compaction on its way to the agent: the command text made of the user's
// instructions, and the dispatch of a request whose maintenance record is open.
//
// dispatch_manual_compaction starts (or reuses) the session's connection and waits for it to be
// ready, requires the same runtime instance throughout and native compaction support, binds the
// record to the live runtime's process group (the owner a recovery can check here), and hands the
// command to the session worker, which carries it out as a turn of its own. A failure leaves
// the record where a recovery can act on it before the error is returned: closed as not
// dispatched (the queue paused "compaction_not_dispatched", the compaction's run bookkeeping
// ended) while the worker had not marked it dispatched, else marked uncertain for its instance.
//
// Errors: "COMPACTION_SESSION_LOOKUP_FAILED", "COMPACTION_RUNTIME_UNAVAILABLE",
// "COMPACTION_INSTANCE_CHANGED", "COMPACTION_UNSUPPORTED: 当前运行时不支持可靠的手动压缩",
// "RUN_JOB_NOT_READY" (no process group yet), the owner binding's, "COMPACTION_QUERY_FAILED"
// (the state cannot be read after the hand-over), "COMPACTION_RECOVERY_REQUIRED" (the record
// cannot be read again after a failure), "COMPACTION_RECOVERY_SAVE_FAILED" (closing it failed);
// every other step's error with its own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chat/compaction/native_handover.h"
#include "core/error.h"
#include "core/task.h"
#include "services/run_records/compaction_records.h"

namespace corvane::commands {

struct AppState;

inline constexpr const char* kCompactionSessionLookupFailed = "COMPACTION_SESSION_LOOKUP_FAILED";
inline constexpr const char* kCompactionRuntimeUnavailable = chat::compaction::kRuntimeUnavailable;
inline constexpr const char* kCompactionJobNotReady = chat::compaction::kJobNotReady;
inline constexpr const char* kCompactionRecoveryRequired = "COMPACTION_RECOVERY_REQUIRED";
inline constexpr const char* kCompactionDispatchSaveFailed = "COMPACTION_RECOVERY_SAVE_FAILED";

// "/compact" alone for instructions that are empty after trimming (Unicode white space), else
// "/compact " and the trimmed instructions.
std::string manual_compaction_command(std::string_view instructions);

Task<Result<services::compaction::CompactionMaintenanceState>> dispatch_manual_compaction(
    AppState& state, std::string command_text, std::string session_id, std::string project_path,
    std::string operation_id, std::uint64_t revision);

}  // namespace corvane::commands
