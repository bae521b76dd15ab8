// The timeline of a diagnostics export, built in one pass over the collected agent log
// (log_collection.h): the redacted copy of the log for the archive's "acp-stderr.log" and the
// "timeline.json" object with the diagnostic records (the last kTimelineRecordLimit in text
// order, then sorted by timestamp_ms), the kept plain lines (the last kTimelineLineLimit), the
// log sources and a coverage block.
//
// Record lines are read with the strict reader (depth 128, so a hostile line is a plain line,
// not a stack overflow) and reduced by redact_structured_json with scalars kept; plain lines
// survive only when the diagnostic line filter keeps them, redacted. The queue's flush marker
// line (kQueueFlushFailedMarker) only sets coverage.queue_flush_failure_reported.
//
// Pure; never fails. Memory is bounded by the two lists and the redacted text.
// Thread-safe: large logs are redacted on several threads of its own (see TimelineOptions).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "services/diagnostics_export/log_collection.h"

namespace corvane::services {

inline constexpr std::string_view kQueueFlushFailedMarker = "__DIAGNOSTIC_QUEUE_FLUSH_FAILED__";
inline constexpr std::size_t kTimelineRecordLimit = 10000;
inline constexpr std::size_t kTimelineLineLimit = 10000;

struct DiagnosticsTimeline {
  std::string redacted_log;
  nlohmann::json timeline;
};

DiagnosticsTimeline build_diagnostics_timeline(std::string_view log_bytes,
                                               LogCollectionStatus status);

// How the work is shared: a log longer than `chunk_bytes` is cut at line ends and the pieces
// redacted on up to `threads` threads (0: one per core this process may use, at most 8). The result is the same
// whatever the values.
//
// With `log_sink` set, the redacted log is handed over as it is produced instead of being
// gathered in `redacted_log` (which stays empty): one piece per chunk, in text order, on the
// calling thread, while later chunks are still being redacted; the pieces joined are the text
// `redacted_log` would hold. An empty log gives no piece.
//
// `copy_kept_records`: a record line already in the written form that the redaction would
// leave unchanged is copied with its segment members put in (false: every record is parsed,
// redacted and written again). The result is the same either way.
struct TimelineOptions {
  std::size_t chunk_bytes = std::size_t{1} << 20;
  unsigned threads = 0;
  std::function<void(std::shared_ptr<const std::string> piece)> log_sink;
  bool copy_kept_records = true;
};
DiagnosticsTimeline build_diagnostics_timeline(std::string_view log_bytes,
                                               LogCollectionStatus status,
                                               const TimelineOptions& options);

}  // namespace corvane::services
