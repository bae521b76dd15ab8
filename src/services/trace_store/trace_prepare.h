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

// The trace's own layer over the shared redactor: texts lose bearer tokens, key=value
// credentials and URI user info; sensitive member names lose their values; error members go
// through redact_json_value as errors. Member names are never changed.
void redact_trace_value(nlohmann::json& value);

PreparedTraceRow prepare_trace_row(TraceRecord record);

}  // namespace corvane::services
