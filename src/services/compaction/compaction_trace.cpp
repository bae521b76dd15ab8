/*
 * Builds the trace row purely from the operation's own fields and the caller's session and time,
 * so storing the same revision twice yields the same key, with the whole operation as its summary.
 */
#include "services/compaction/compaction_trace.h"

#include <utility>

namespace corvane::services::compaction {

TraceRecord compaction_update_trace(std::string session_id, const CompactionOperation& operation,
                                    std::int64_t occurred_at_ms) {
  TraceRecord record = TraceRecord::native_observed(
      std::move(session_id),
      "compaction:" + operation.instance_id + ":" + operation.operation_id + ":" + std::to_string(operation.revision),
      kCompactionUpdateTrace, occurred_at_ms);
  record.runtime_instance_id = operation.instance_id;
  record.summary = nlohmann::json(operation.to_value());
  return record;
}

}  // namespace corvane::services::compaction
