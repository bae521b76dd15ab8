// The bounded text of a trace row's summary (column summary_json).
//
// A summary whose compact JSON text is at most kTraceSummaryLimit bytes is stored unchanged;
// a larger one is reduced in fixed stages (tool-call summaries lose their previews first and
// are then compacted; other objects get per-field budgets of 512..32 bytes; last a listing
// of what was cut) to a form that says what was cut and how large the full summary was.
// Pure functions; they never fail and do not redact (the row preparation does that first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace corvane::services {

inline constexpr std::size_t kTraceSummaryLimit = 4096;

std::string build_trace_summary(const nlohmann::json& summary);

// {"originalBytes":n,"preview":<JSON text cut to budget at a char boundary>,"truncated":true}
nlohmann::json preview_json_value(const nlohmann::json& value, std::size_t budget);

// The compact form of an oversized tool-call summary with diagnostic evidence, as JSON text.
std::string compact_tool_summary(const nlohmann::json& summary, std::size_t original_bytes);

// Bounds a nested value: depth 6 and deeper, texts over 128 bytes, arrays over 4 elements,
// objects over 16 entries, and long "stderr"/"message" values are replaced or cut.
nlohmann::json compact_json_value(const nlohmann::json& value, std::size_t depth);

// 0 for an object with "errorCode" or "reason", else 1.
int rank_diagnostic_entry(const nlohmann::json& entry);

}  // namespace corvane::services
