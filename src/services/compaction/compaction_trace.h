// The trace row of a stored compaction operation ("compaction/update"): one row per revision,
// keyed "compaction:<instance>:<operation>:<revision>", so a repeated report of the same
// revision writes nothing and a change always adds a row. The summary is the operation's JSON
// form, so the trace shows every change of it the same way whoever stored it.
#pragma once

#include <cstdint>
#include <string>

#include "services/run_records/compaction_records.h"
#include "services/trace_store/trace_record.h"

namespace corvane::services::compaction {

inline constexpr const char* kCompactionUpdateTrace = "compaction/update";

TraceRecord compaction_update_trace(std::string session_id, const CompactionOperation& operation,
                                    std::int64_t occurred_at_ms);

}  // namespace corvane::services::compaction
