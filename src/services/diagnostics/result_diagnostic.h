// Error evidence of a tool's raw input, raw output and text content: a short list of records,
// each naming where it was found (its path: "raw", "content/3", "raw/error/cause@12", ...) and
// how (its evidenceKind), plus a coverage object saying how much was looked at and what was
// dropped.
//
// Everything is bounded before any work is done: at most 32768 bytes of text are scanned per
// diagnostic (a longer text is scanned as a head and a tail), at most 256 JSON values visited,
// 8 levels deep, 32 array elements and 64 object entries per container; at most 12 records of
// 1800 bytes together are kept. A 1 MiB text therefore costs one 32 KiB scan. Texts that are
// kept pass through redact_result_text (bearer and basic credentials lose their value too);
// field values are kept only when they are short runs of safe characters. JSON embedded in
// texts is read with the strict reader (nesting of 128 levels or more is not JSON).
//
// Pure functions of their input and of the scan state, which belongs to one caller; the
// patterns are compiled once per process. Nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::services {

inline constexpr std::size_t kScanLimitBytes = 32768;
inline constexpr std::size_t kScanNodeBudget = 256;
inline constexpr std::size_t kScanRecordLimit = 12;
inline constexpr std::size_t kScanEvidenceLimitBytes = 1800;
inline constexpr std::string_view kScanPolicy =
    "machine_fields_and_bounded_redacted_reason; paths refer to protocol output, not server stages";

// The state of one diagnostic: callers that scan several values into one diagnostic create
// one, feed it with extract_structured_fields / scan_result_fields and finish it.
struct ResultScanState {
  std::vector<nlohmann::json> records;
  std::vector<nlohmann::json> text_ranges;
  std::size_t scan_budget = kScanLimitBytes;
  std::size_t node_budget = kScanNodeBudget;
  std::size_t evidence_bytes = 2;  // the compact array "[]" of no records
  std::uint64_t omitted = 0;
  bool truncated = false;
};

// Walks a JSON value found at `path` (`depth` 0 for the value a caller hands in).
void extract_structured_fields(ResultScanState& state, const nlohmann::json& value,
                               std::string_view path, std::size_t depth);
// Scans a text found at `path`.
void scan_result_fields(ResultScanState& state, std::string_view text, std::string_view path,
                        std::size_t depth);

// The coverage object of the state as it stands.
nlohmann::json result_scan_coverage(const ResultScanState& state);
// {records as an array, or null when there are none; coverage}.
std::pair<nlohmann::json, nlohmann::json> finish_result_scan(ResultScanState state);
// One value (nullptr: none) scanned at "raw" into a fresh state, finished.
std::pair<nlohmann::json, nlohmann::json> build_result_diagnostic(const nlohmann::json* value);

// The value a record keeps for the field `key`, or nothing (not a diagnostic key, or a value
// that is not a short run of safe characters; a "reason" is redacted and cut to 128 bytes).
std::optional<nlohmann::json> diagnostic_field_value(std::string_view key,
                                                     const nlohmann::json& value);
// Offers a record: an equal one already held is dropped uncounted; one past the record or
// evidence limit is dropped and counted.
void push_diagnostic_record(ResultScanState& state, nlohmann::json record);

}  // namespace corvane::services
