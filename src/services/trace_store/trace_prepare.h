// Row preparation: a TraceRecord becomes a PreparedTraceRow with its summary and payload
// redacted, the summary bounded (trace_summary.h) and an oversized payload replaced by a
// head-and-tail form that is still valid JSON:
//   {"format":"truncated_json","head":..,"originalBytes":N,"tail":..}  (at most 256 KiB).
// Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "services/trace_store/trace_record.h"

namespace corvane::services {

inline constexpr std::size_t kTracePayloadLimit = 262144;

PreparedTraceRow prepare_trace_row(TraceRecord record);

}  // namespace corvane::services
