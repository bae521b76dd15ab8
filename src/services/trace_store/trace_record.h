// The records of the trace: what a producer hands in (TraceRecord), what is inserted
// (PreparedTraceRow) and what the window sees of a written row (TraceEvent), each the row's
// facts (TraceFacts) and what only that form has.
//
// One fact of a turn is one row of session_trace_events, de-duplicated by (session_id,
// source_key): a second record with the same key writes nothing and emits nothing. Records
// are plain values; handing one to the TraceStore moves it into the recorder.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane::services {

// Values of time_source.
inline constexpr const char* kTimeNativeObserved = "native_observed";
inline constexpr const char* kTimeSidecarObserved = "sidecar_observed";
inline constexpr const char* kTimeStandardAcp = "standard_acp_at_native_boundary";
inline constexpr const char* kTimeRepairLastObserved = "repair_last_observed";

// The facts of one row that every form of it carries, declared once: the forms below add what
// only they have, and hand these on from one form to the next as a whole.
struct TraceFacts {
  std::string session_id;
  std::optional<std::string> runtime_instance_id;
  std::optional<std::int64_t> source_seq;
  std::string event_type;
  std::int64_t occurred_at_ms = 0;
  std::string time_source;
  std::optional<std::string> turn_id;
  std::optional<std::int64_t> turn_no;
  std::optional<std::int64_t> step_no;
  std::optional<std::string> call_id;
  std::optional<std::string> parent_call_id;
  std::optional<std::string> status;
};

struct TraceRecord : TraceFacts {
  // A producer's record is native_observed unless it says otherwise.
  TraceRecord() { time_source = kTimeNativeObserved; }

  std::string source_key;
  nlohmann::json summary = nlohmann::json::object();
  std::optional<nlohmann::json> payload;

  // The four values every record has; time source "native_observed", summary {}, the rest
  // absent. Producers then set what they know.
  static TraceRecord native_observed(std::string session_id, std::string source_key,
                                     std::string event_type, std::int64_t occurred_at_ms);
};

// A record redacted and bounded, ready for insertion.
struct PreparedTraceRow : TraceFacts {
  std::string source_key;
  std::string summary_json = "{}";
  // The value summary_json reads back as, when preparation kept it (the summary was stored
  // unchanged): saves reading the text again for the row's event.
  std::optional<nlohmann::json> summary_value;
  std::optional<std::string> payload_json;
  std::int64_t payload_bytes = 0;
  bool truncated = false;
};

// A stored row as the window sees it (no source key, no payload).
struct TraceEvent : TraceFacts {
  std::int64_t seq = 0;
  nlohmann::json summary = nlohmann::json::object();  // {} when the stored text is not JSON
  std::int64_t payload_bytes = 0;
  bool truncated = false;

  // The sixteen members "seq" ... "truncated" in their declared order, null for absent ones.
  nlohmann::ordered_json to_json() const;
  // The same members with keys in byte order: the event payload (no conversion copy). The
  // summary, event type, time source, parent call and status move into it (the event is
  // announced once and then dropped); the identifying members stay, for a report of a failed
  // emission.
  nlohmann::json to_event_json() &&;
};

// The stored summary text read back: {} when it is not JSON.
nlohmann::json parse_stored_summary(const std::string& summary_json);

}  // namespace corvane::services
