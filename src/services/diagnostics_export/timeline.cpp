#include "services/diagnostics_export/timeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "services/redaction/compact_json.h"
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
constexpr std::string_view kMarkerEvent = "diagnostic_log_source";

// The sort key: an unsigned integer timestamp, else 0.
std::uint64_t timestamp_key(const json& record) {
  auto it = record.find("timestamp_ms");
  if (it == record.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

bool present(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// Calls `line(text)` for each line of `text` ('\n' ends a line, a '\r' before it is dropped, a
// final '\n' starts no empty line).
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    std::string_view l(text.data() + pos, end - pos);
    pos = hit ? end + 1 : text.size();
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
}

// The parsed record of a line whose value is an object with a string "event"; others are not
// parsed at all when they cannot be an object.
std::optional<json> parse_record(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] != '{') return std::nullopt;
  auto parsed = parse_json_strict(line, LoneSurrogate::replace);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto event = parsed->find("event");
  if (event == parsed->end() || !event->is_string()) return std::nullopt;
  return std::move(*parsed);
}

bool is_marker(const json& record) { return record["event"] == kMarkerEvent; }

// The segment a marker starts: its file name as written, else "unknown".
std::string marker_file(const json& record) {
  const json& raw_fields = record.value("fields", json(nullptr));
  if (raw_fields.is_object() && raw_fields.contains("filename") && raw_fields["filename"].is_string())
    return raw_fields["filename"].get<std::string>();
  return "unknown";
}

// A large log is cut into chunks at line ends and each chunk redacted on its own thread: the
// redaction of a line depends on nothing but the line and the segment it stands in. The
// segments are found first (a quick pass: only a line naming the marker event, literally or
// through an escape, can be a marker), so each chunk knows its segment and line numbers at
// its start.
struct Chunk {
  std::string_view text;
  // The first pass.
  std::uint64_t line_count = 0;
  bool has_marker = false;
  std::uint64_t last_marker_line = 0;  // 1-based within the chunk
  std::string last_marker_file;
  // Where the chunk starts.
  std::string start_file;
  std::uint64_t start_source_line = 0;  // the number of the line before the chunk's first
  std::uint64_t start_collection_line = 0;
  // The second pass. Kept records and lines are spans of `log`, the texts that went into the
  // redacted log; records are read back only for the tail the timeline keeps.
  struct Span {
    std::size_t offset, size;
  };
  struct Line {
    Span text;
    std::uint64_t source_line, collection_line;
    std::size_t file;  // index into files
  };
  std::string log;
  std::deque<Span> records;
  std::uint64_t records_seen = 0;
  std::deque<Line> lines;
  std::uint64_t lines_seen = 0;
  std::vector<std::string> files;
  std::vector<json> sources;
  std::uint64_t omitted_lines = 0;
  bool flush_failure = false;
};

void find_segments(Chunk& c) {
  for_each_line(c.text, [&](std::string_view line) {
    ++c.line_count;
    // A marker's event is written literally or with an escape somewhere in the line.
    if (line.find(kMarkerEvent) == std::string_view::npos && line.find('\\') == std::string_view::npos)
      return;
    auto record = parse_record(line);
    if (!record || !is_marker(*record)) return;
    c.has_marker = true;
    c.last_marker_line = c.line_count;
    c.last_marker_file = marker_file(*record);
  });
}

// A record already in the written form that the redaction leaves as it is (the usual one: the
// application wrote it, redacted) is copied with its two segment members put in their places
// instead of being parsed, redacted and written again: the text is the same either way. A
// marker, an event name with an escape (it may spell a marker's) and a record that carries a
// segment member of its own take the long road.
bool append_kept_record(std::string& out, std::string_view line, std::vector<CompactMember>& members,
                        std::string_view quoted_file, std::uint64_t source_line) {
  if (!read_compact_object(line, members)) return false;
  bool event = false;
  for (const CompactMember& m : members) {
    if (m.key == "event") {
      if (!compact_is_string(m.value) || m.value.find('\\') != std::string_view::npos ||
          m.value.substr(1, m.value.size() - 2) == kMarkerEvent)
        return false;
      event = true;
    } else if (m.key == "source_file" || m.key == "source_line") {
      return false;
    }
  }
  if (!event || !structured_json_kept(members, true)) return false;
  constexpr std::string_view kFile = "source_file", kLine = "source_line";
  bool file_written = false, line_written = false, first = true;
  auto member = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  // The members stay in byte order with the two segment members among them.
  auto segment_members_before = [&](std::optional<std::string_view> key) {
    if (!file_written && (!key || kFile < *key)) {
      member(kFile, quoted_file);
      file_written = true;
    }
    if (!line_written && (!key || kLine < *key)) {
      member(kLine, std::to_string(source_line));
      line_written = true;
    }
  };
  out += '{';
  for (const CompactMember& m : members) {
    segment_members_before(m.key);
    member(m.key, m.value);
  }
  segment_members_before(std::nullopt);
  out += '}';
  return true;
}

void redact_chunk(Chunk& c, bool copy_kept_records) {
  c.log.reserve(c.text.size() + c.text.size() / 8);
  c.files.push_back(c.start_file);
  std::string quoted_file = json_quote(c.files.back());
  std::vector<CompactMember> members;
  std::uint64_t source_line = c.start_source_line, collection_line = c.start_collection_line;
  auto kept_record = [&](std::size_t at) {
    c.records.push_back({at, c.log.size() - at});
    c.log += '\n';
    ++c.records_seen;
    if (c.records.size() > kTimelineRecordLimit) c.records.pop_front();
  };
  for_each_line(c.text, [&](std::string_view line) {
    ++collection_line;
    ++source_line;
    if (line == kQueueFlushFailedMarker) {
      c.flush_failure = true;
      return;
    }
    if (const std::size_t at = c.log.size();
        copy_kept_records && append_kept_record(c.log, line, members, quoted_file, source_line)) {
      kept_record(at);
      return;
    }
    if (auto record = parse_record(line)) {
      json redacted = redact_structured_json(*record, true);
      const bool marker = is_marker(*record);
      if (marker) {
        auto fields = redacted.find("fields");
        c.sources.push_back(fields == redacted.end() ? json(nullptr) : *fields);
        c.files.push_back(marker_file(*record));
        quoted_file = json_quote(c.files.back());
        source_line = 0;
      }
      redacted["source_file"] = c.files.back();
      redacted["source_line"] = source_line;
      const std::size_t at = c.log.size();
      c.log += dump_compact(redacted);
      if (marker) c.log += '\n';
      else kept_record(at);
      return;
    }
    auto kept = redact_diagnostic_line(line);
    if (!kept) {
      ++c.omitted_lines;
      return;
    }
    const std::size_t at = c.log.size();
    c.log += *kept;
    c.log += '\n';
    c.lines.push_back({{at, kept->size()}, source_line, collection_line, c.files.size() - 1});
    ++c.lines_seen;
    if (c.lines.size() > kTimelineLineLimit) c.lines.pop_front();
  });
}

// Up to threads - 1 threads (never more than n - 1) that run `drain`, beside the caller's. A
// thread that cannot be started leaves its share to the others.
template <class D>
std::vector<std::thread> start_helpers(std::size_t n, unsigned threads, const D& drain) {
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min<std::size_t>(threads, n);
  for (std::size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  return helpers;
}

// Runs `work(i)` for every i < n on up to `threads` threads, the caller's among them.
template <class F>
void run_on_threads(std::size_t n, unsigned threads, F&& work) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
  };
  std::vector<std::thread> helpers = start_helpers(n, threads, drain);
  drain();
  for (std::thread& t : helpers) t.join();
}

// The same, handing each result over in order as soon as it and those before it are done:
// `take(i)` runs on the caller's thread, which works on chunks itself while it waits. Only the
// chunks in flight are held besides what `take` keeps.
template <class F, class G>
void run_in_order(std::size_t n, unsigned threads, F&& work, G&& take) {
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  std::vector<char> done(n, 0);
  auto work_and_mark = [&](std::size_t i) {
    work(i);
    {
      std::lock_guard<std::mutex> lock(m);
      done[i] = 1;
    }
    cv.notify_all();
  };
  auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) work_and_mark(i);
  };
  std::vector<std::thread> helpers = start_helpers(n, threads, drain);
  for (std::size_t j = 0; j < n; ++j) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        if (done[j]) break;
        if (next.load() >= n) {
          cv.wait(lock, [&] { return done[j] != 0; });
          break;
        }
      }
      if (const std::size_t i = next.fetch_add(1); i < n) work_and_mark(i);
    }
    take(j);
  }
  for (std::thread& t : helpers) t.join();
}

std::vector<Chunk> cut_into_chunks(std::string_view text, std::size_t chunk_bytes) {
  std::vector<Chunk> chunks;
  const std::size_t step = std::max<std::size_t>(chunk_bytes, 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.size();
    if (text.size() - pos > step) {
      const std::size_t lf = text.find('\n', pos + step - 1);
      end = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    chunks.emplace_back().text = text.substr(pos, end - pos);
    pos = end;
  }
  return chunks;
}

}  // namespace

DiagnosticsTimeline build_diagnostics_timeline(std::string_view log_bytes,
                                               LogCollectionStatus status) {
  return build_diagnostics_timeline(log_bytes, status, TimelineOptions{});
}

DiagnosticsTimeline build_diagnostics_timeline(std::string_view log_bytes,
                                               LogCollectionStatus status,
                                               const TimelineOptions& options) {
  DiagnosticsTimeline out;
  // A valid log (the usual case) is read in place; only one with invalid bytes is copied.
  std::string repaired;
  if (!is_valid_utf8(log_bytes)) repaired = from_utf8_lossy(log_bytes);
  const std::string_view text = repaired.empty() ? log_bytes : std::string_view(repaired);

  std::vector<Chunk> chunks = cut_into_chunks(text, options.chunk_bytes);
  const unsigned threads = options.threads
                               ? options.threads
                               : std::min(usable_cores(), 8u);
  if (chunks.size() > 1) run_on_threads(chunks.size(), threads, [&](std::size_t i) { find_segments(chunks[i]); });
  std::string file = "unsegmented";
  std::uint64_t source_line = 0, collection_line = 0;
  for (Chunk& c : chunks) {
    c.start_file = file;
    c.start_source_line = source_line;
    c.start_collection_line = collection_line;
    collection_line += c.line_count;
    if (c.has_marker) {
      file = c.last_marker_file;
      source_line = c.line_count - c.last_marker_line;
    } else {
      source_line += c.line_count;
    }
  }
  // Each chunk's text joins the log (or is passed on) as soon as those before it are in. The
  // tails are read back from the texts: from the log at the chunk's base, or, when the pieces
  // are passed on, from the chunks' own texts, each held only until the chunks after it hold
  // both tails whole.
  std::vector<std::size_t> base(chunks.size());
  std::vector<std::shared_ptr<const std::string>> texts(chunks.size());
  std::size_t oldest_held = 0;
  std::size_t held_records = 0, held_lines = 0;
  // Room for the usual growth (the segment fields each record gains); pages never written to
  // cost nothing.
  if (!options.log_sink) out.redacted_log.reserve(text.size() + text.size() / 4);
  run_in_order(
      chunks.size(), threads, [&](std::size_t i) { redact_chunk(chunks[i], options.copy_kept_records); },
      [&](std::size_t i) {
        if (!options.log_sink) {
          base[i] = out.redacted_log.size();
          out.redacted_log += chunks[i].log;
          std::string().swap(chunks[i].log);
          return;
        }
        auto piece = std::make_shared<const std::string>(std::move(chunks[i].log));
        texts[i] = piece;
        held_records += chunks[i].records.size();
        held_lines += chunks[i].lines.size();
        while (oldest_held < i &&
               held_records - chunks[oldest_held].records.size() >= kTimelineRecordLimit &&
               held_lines - chunks[oldest_held].lines.size() >= kTimelineLineLimit) {
          held_records -= chunks[oldest_held].records.size();
          held_lines -= chunks[oldest_held].lines.size();
          texts[oldest_held++].reset();
        }
        options.log_sink(std::move(piece));
      });

  // The tails across chunks: the last chunks' kept items first, taken from their ends.
  std::uint64_t records_seen = 0, lines_seen = 0, omitted_lines = 0;
  bool flush_failure = false;
  json sources = json::array();
  for (Chunk& c : chunks) {
    records_seen += c.records_seen;
    lines_seen += c.lines_seen;
    omitted_lines += c.omitted_lines;
    flush_failure = flush_failure || c.flush_failure;
    for (json& s : c.sources) sources.push_back(std::move(s));
  }
  std::vector<json> sorted;
  std::deque<json> lines;
  for (std::size_t i = chunks.size(); i-- > 0;) {
    // Both tails are whole before any chunk whose text was let go is reached.
    if (sorted.size() >= kTimelineRecordLimit && lines.size() >= kTimelineLineLimit) break;
    const Chunk& c = chunks[i];
    const std::string_view log =
        options.log_sink ? std::string_view(*texts[i]) : std::string_view(out.redacted_log).substr(base[i]);
    for (auto r = c.records.rbegin(); r != c.records.rend() && sorted.size() < kTimelineRecordLimit; ++r) {
      // What was written is what was redacted: reading it back gives the same value.
      auto value = parse_json_strict(log.substr(r->offset, r->size));
      sorted.push_back(value ? std::move(*value) : json::object());
    }
    for (auto l = c.lines.rbegin(); l != c.lines.rend() && lines.size() < kTimelineLineLimit; ++l)
      lines.push_front(json{{"source_line", l->source_line},
                            {"source_file", c.files[l->file]},
                            {"collection_line", l->collection_line},
                            {"line", std::string(log.substr(l->text.offset, l->text.size))}});
  }
  std::reverse(sorted.begin(), sorted.end());
  const std::uint64_t records_omitted = records_seen - sorted.size();
  const std::uint64_t lines_omitted = lines_seen - lines.size();

  // Each record's key is read once; ties keep text order through the index.
  {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) order[i] = {timestamp_key(sorted[i]), i};
    std::sort(order.begin(), order.end());
    std::vector<json> by_time;
    by_time.reserve(sorted.size());
    for (const auto& o : order) by_time.push_back(std::move(sorted[o.second]));
    sorted = std::move(by_time);
  }
  auto edge_timestamp = [&](const json* record) -> json {
    if (!record) return nullptr;
    auto it = record->find("timestamp_ms");
    if (it == record->end() || !it->is_number_unsigned()) return nullptr;
    return *it;
  };
  std::uint64_t without_run_id = 0, without_connection = 0;
  for (const json& r : sorted) {
    if (!present(r, "run_id")) ++without_run_id;
    const auto context = r.find("context");
    const bool tagged = context != r.end() && (present(*context, "instance") || present(*context, "batch"));
    if (!tagged && !present(r, "instance"))
      ++without_connection;
  }
  const std::uint64_t record_count = sorted.size();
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
