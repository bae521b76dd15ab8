// The agent SDK's own diagnostic lines on standard error, and their summary per query.
//
// A line that starts with kSdkDiagnosticMarker carries one JSON envelope {kind, schema,
// fields}. ingest_sdk_diagnostic_line turns such a line into one diagnostic record in place
// of the raw line: a valid envelope gives {"event":"connection_diagnostic","kind":kind,
// "fields":...} with only the allow-listed fields, each checked (identifier texts also pass the
// redactor); anything else with the marker gives the single "sdk_diagnostic_invalid" record
// whose fields hold only the payload's length, never its bytes. The payload is read with the
// strict JSON reader and only up to kSdkDiagnosticPayloadLimit bytes, so a hostile line costs a
// bounded parse and the raw line is never written anywhere.
//
// summarize_sdk_diagnostics walks the records of an export's timeline newest first and groups
// them per query identity (process run id, connection context, query id), at most
// kSdkQueryLimit queries with at most kSdkEvidenceLimit evidence pointers each beside the
// policy records. Pure; never fails.
//
// Thread safety: both are safe from any thread; ingestion keeps no state beyond the record
// queue of diagnostic_records.h and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services {

inline constexpr std::string_view kSdkDiagnosticMarker = "CORVANE_SDK_DIAGNOSTIC ";
inline constexpr std::size_t kSdkDiagnosticPayloadLimit = 4096;
inline constexpr std::uint64_t kSdkDiagnosticSequenceLimit = 128;
inline constexpr std::size_t kSdkIdentifierLimit = 128;
inline constexpr std::size_t kSdkQueryLimit = 128;
inline constexpr std::size_t kSdkEvidenceLimit = 8;

// The record a marked line becomes, without the envelope of emit_diagnostic_record; nothing
// when the line does not start with the marker.
std::optional<nlohmann::json> sdk_diagnostic_record(std::string_view line);

// True when the line starts with the marker, after its record went to `file_name` (a plain
// name in the private folder) with `context`; false, doing nothing, for every other line. The
// caller logs and keeps only lines for which it answers false.
bool ingest_sdk_diagnostic_line(std::string_view file_name, const DiagnosticContext& context,
                                std::string_view line);

// What an agent connection does with each raw standard-error line before anything else: the
// ingestion above into the agent diagnostic log, and for a line that names an SDK debug log
// ("SDK debug logs: .../sdk-<uuid>.txt") a "sdk_debug_log" record of that file name. True
// when the line was consumed (a marked line); a mention stays an ordinary line.
bool filter_agent_stderr_line(const DiagnosticContext& context, std::string_view line);

// The SDK summary of a timeline object (its "records" array and "coverage" member).
nlohmann::json summarize_sdk_diagnostics(const nlohmann::json& timeline);

}  // namespace corvane::services
