/*
 * Splits collected log text into lines, redacts them and fills two results side by side: a
 * redacted log, and a timeline that holds only the last records and plain lines. A line is a queue
 * failure marker, a JSON object with a string event, or plain text that the redactor may drop.
 * Source marker records switch the current file name and restart its line count, and both are
 * attached to the lines that follow. After the loop the kept records are sorted by timestamp and
 * summed up as coverage.
 */
#include "services/diagnostics/timeline.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/redaction/sdk_logs.h"

namespace corvane::services {

namespace {

using nlohmann::json;

constexpr std::string_view kTimelineAssociation =
    "Use process run_id + context.instance/generation or context.batch. When recorded, "
    "fields.runId/instanceId can match calls.turn_id/runtime_instance_id by their original "
    "values. Runtime IDs can repeat after restart; untagged stderr is not assigned to a "
    "connection by proximity.";
constexpr std::string_view kTimelineTiming =
    "Nested durations overlap; do not sum resource stages with parent snapshot or ready_wait.";

// The sort key: an unsigned integer timestamp, else 0.
std::uint64_t timestamp_key(const json& record) {
  auto it = record.find("timestamp_ms");
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// A null member counts as absent, so "run_id": null adds to the records without a run id.
bool present(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

DiagnosticsTimeline build_diagnostics_timeline(std::string_view log_bytes,
                                               LogCollectionStatus status) {
  DiagnosticsTimeline out;
  // A valid log (the usual case) is read in place; only one with invalid bytes is copied.
  std::string repaired;
  if (!is_valid_utf8(log_bytes)) repaired = from_utf8_lossy(log_bytes);
  // repaired stays empty only for valid input. The lines below are views into this text, so
  // repaired must not change during the loop.
  const std::string_view text = repaired.empty() ? log_bytes : std::string_view(repaired);
  std::deque<json> records;
  std::deque<json> lines;
  json sources = json::array();
  std::uint64_t collection_line = 0, source_line = 0, omitted_lines = 0, records_omitted = 0,
                lines_omitted = 0;
  bool flush_failure = false;
  std::string source_file = "unsegmented";

  std::size_t pos = 0;
  // "a\n\nb" gives three lines, the middle one empty; "a\n" gives one, as a final line feed opens
  // no further line.
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line(text.data() + pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Counted before any test, so that markers and dropped lines take a number too and
    // collection_line matches the place in the input.
    ++collection_line;
    ++source_line;
    if (line == kQueueFlushFailedMarker) {
      flush_failure = true;
      continue;
    }
    // Only a line whose value is an object can be a record; others skip the parse.
    const auto first = line.find_first_not_of(" \t");
    auto parsed = first != std::string_view::npos && line[first] == '{'
                      ? parse_json_strict(line, LoneSurrogate::replace)
                      : Result<nlohmann::json>(Error::plain("not an object"));
    // An object without a string event is not lost: it goes on to the plain text path below.
    if (parsed && parsed->is_object()) {
      auto event = parsed->find("event");
      if (event != parsed->end() && event->is_string()) {
        json redacted = redact_structured_json(*parsed, true);
        const bool marker = *event == "diagnostic_log_source";
        if (marker) {
          auto fields = redacted.find("fields");
          sources.push_back(fields == redacted.end() ? json(nullptr) : *fields);
          const json& raw_fields = parsed->value("fields", json(nullptr));
          if (raw_fields.is_object() && raw_fields.contains("filename") &&
              raw_fields["filename"].is_string())
            source_file = raw_fields["filename"].get<std::string>();
          else
            source_file = "unknown";
          // The marker itself is written with source_line 0, so the line after it is 1. Lines
          // ahead of the first marker count from 1 under "unsegmented".
          source_line = 0;
        }
        // Set after redaction; these replace fields of the same names that the record brought
        // along.
        redacted["source_file"] = source_file;
        redacted["source_line"] = source_line;
        out.redacted_log += dump_compact(redacted);
        out.redacted_log += '\n';
        if (!marker) {
          records.push_back(std::move(redacted));
          // The cap trims only the timeline, as the record is already in redacted_log. The
          // earliest in log order goes first, whatever its timestamp.
          if (records.size() > kTimelineRecordLimit) {
            records.pop_front();
            ++records_omitted;
          }
        }
        continue;
      }
    }
    auto kept = redact_diagnostic_line(line);
    if (!kept) {
      ++omitted_lines;
      continue;
    }
    out.redacted_log += *kept;
    out.redacted_log += '\n';
    lines.push_back(json{{"source_line", source_line},
                         {"source_file", source_file},
                         {"collection_line", collection_line},
                         {"line", std::move(*kept)}});
    if (lines.size() > kTimelineLineLimit) {
      lines.pop_front();
      ++lines_omitted;
    }
  }

  std::vector<json> sorted(std::make_move_iterator(records.begin()),
                           std::make_move_iterator(records.end()));
  // Stable, so equal timestamps keep their log order. A record without an unsigned timestamp sorts
  // as 0: 30, none, 10 becomes none, 10, 30, which makes first_timestamp_ms null and
  // last_timestamp_ms 30.
  std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
    return timestamp_key(a) < timestamp_key(b);
  });
  auto edge_timestamp = [&](const json* record) -> json {
    if (!record) return nullptr;
    auto it = record->find("timestamp_ms");
    if (it == record->end() || !it->is_number_unsigned()) return nullptr;
    return *it;
  };
  std::uint64_t without_run_id = 0, without_connection = 0;
  for (const json& r : sorted) {
    if (!present(r, "run_id")) ++without_run_id;
    const json context = r.value("context", json(nullptr));
    // One of three marks is enough: context.instance, context.batch or a top-level instance.
    // Trimmed records are not looked at here.
    if (!present(context, "instance") && !present(context, "batch") && !present(r, "instance"))
      ++without_connection;
  }
  const std::uint64_t record_count = sorted.size();
  // Must be built before the records are moved out below, because the edge timestamps are read
  // from sorted. total_observed_records adds the trimmed records back; source markers are in
  // neither total.
  json coverage = {
      {"source_status", log_collection_status_name(status)},
      {"first_timestamp_ms", edge_timestamp(sorted.empty() ? nullptr : &sorted.front())},
      {"last_timestamp_ms", edge_timestamp(sorted.empty() ? nullptr : &sorted.back())},
      {"queue_flush_failure_reported", flush_failure},
      {"omitted_unstructured_lines", omitted_lines},
      {"legacy_records_without_run_id", without_run_id},
      {"records_without_connection_or_batch", without_connection},
      {"timeline_records_omitted", records_omitted},
      {"diagnostic_lines_omitted", lines_omitted},
      {"record_count", record_count},
      {"total_observed_records", record_count + records_omitted},
      {"trim_policy", "source_order_tail_then_timestamp_sort"},
  };
  json record_array = json::array();
  for (json& r : sorted) record_array.push_back(std::move(r));
  json line_array = json::array();
  for (json& l : lines) line_array.push_back(std::move(l));
  out.timeline = json{{"coverage", std::move(coverage)},
                      {"association", kTimelineAssociation},
                      {"timing", kTimelineTiming},
                      {"log_sources", std::move(sources)},
                      {"records", std::move(record_array)},
                      {"diagnostic_lines", std::move(line_array)}};
  return out;
}

}  // namespace corvane::services
