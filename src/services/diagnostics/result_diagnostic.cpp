/*
 * Scans a result value for identifiers, codes and statuses and returns short records with an
 * account of how much was read. extract_structured_fields walks objects and arrays and gives
 * strings to scan_result_fields, which cuts them to the remaining byte budget and passes each
 * window on; JSON found inside a window goes back to extract_structured_fields one level deeper.
 * All steps share one ResultScanState, whose budgets only shrink and whose records are added
 * through push_diagnostic_record. finish_result_scan consumes the state, so it comes last.
 */
#include "services/diagnostics/result_diagnostic.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/redaction/regex_util.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// Depths 0 to 7 are read. Array elements and JSON embedded in text each use a level: in
// {"data":{"rows":[{}]}} the innermost object is at depth 3.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kArrayElements = 32;
constexpr std::size_t kObjectEntries = 64;
constexpr std::size_t kFieldValueBytes = 128;
constexpr std::size_t kReasonReadBytes = 512;
constexpr std::size_t kTextRanges = 8;
constexpr std::size_t kEmbeddedAttempts = 8;
constexpr std::size_t kFragmentMatches = 64;
// Counts every piece between separators, including the empty ones between two adjacent separators.
constexpr std::size_t kWordPieces = 32768;

// Compared after normalisation (ASCII letters and digits, lower case).
constexpr std::array<std::string_view, 43> kDiagnosticKeys = {
    "id", "code", "runid", "jobid", "state", "phase", "stage", "taskid", "stepid", "spanid",
    "status", "reason", "taskkey", "traceid", "attempt", "iserror", "success", "parentid",
    "attempts", "queuedat", "projectid", "requestid", "errorcode", "errorkind", "errortype",
    "stepcount", "createdat", "startedat", "agentrunid", "retrycount", "httpstatus", "statuscode",
    "finishedat", "operationid", "executionid", "completedat", "attemptcount", "correlationid",
    "agentrunstepid", "serverrequestid", "actualstepcount", "evidencecomplete",
    "expectedstepcount"};

// Expects a name already passed through normalized_key_name; a raw "runId" would not match
// "runid".
bool is_diagnostic_key(std::string_view normalized) {
  return std::find(kDiagnosticKeys.begin(), kDiagnosticKeys.end(), normalized) !=
         kDiagnosticKeys.end();
}

// Exact, case-sensitive.
constexpr std::array<std::string_view, 23> kContainerKeys = {
    "run",      "text",       "data",          "rows",           "task",     "error",
    "cause",    "items",      "steps",         "causes",         "errors",   "result",
    "content",  "records",    "details",       "agentRun",       "evidence", "execution",
    "agent_run", "errorChain", "agentRunSteps", "agent_run_step", "structuredContent"};

bool is_container_key(std::string_view key) {
  return std::find(kContainerKeys.begin(), kContainerKeys.end(), key) != kContainerKeys.end();
}

constexpr std::array<std::string_view, 18> kStatusWords = {
    "error",   "failed",   "queued",   "running",   "pending",   "success",
    "created", "started",  "timeout",  "missing",   "unknown",   "degraded",
    "canceled", "completed", "cancelled", "succeeded", "timed_out", "in_progress"};

// Case matters and the whole word must match: "failed" counts, "Failed" and "failed (2)" do not.
bool is_status_word(std::string_view w) {
  return std::find(kStatusWords.begin(), kStatusWords.end(), w) != kStatusWords.end();
}

bool is_machine_code_word(std::string_view w) {
  // The shortest prefixes have four bytes, so the lower bound rejects nothing they would accept,
  // and a bare "RUN_" passes. The upper bound keeps a long run of word characters out of the
  // records.
  if (w.size() < 4 || w.size() > kFieldValueBytes) return false;
  if (w == "missing_step_evidence") return true;
  for (std::string_view prefix : {"INGRESS_", "TASK_", "RUN_", "AGENT_", "MCP_"})
    if (w.starts_with(prefix)) return true;
  return false;
}

// White space, quotes and "=" are not in the set, so a sentence or an assignment cannot pass as a
// field value.
bool is_safe_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

const Regex& json_scalar_pattern() {
  // Built on first use and never destroyed, so it stays valid until the process ends. Group 1 is
  // the key without quotes; group 2 keeps the quotes of a string so that it can be parsed as JSON.
  static const Regex* rx =
      new Regex(R"re("([A-Za-z_]+)"\s*:\s*("(?:\\.|[^"\\])*"|true|false|null|-?[0-9]+))re");
  return *rx;
}

std::string child_path(std::string_view path, std::string_view sep, std::string_view part) {
  std::string p;
  p.reserve(path.size() + sep.size() + part.size());
  p.append(path).append(sep).append(part);
  return p;
}
std::string child_path(std::string_view path, std::string_view sep, std::size_t n) {
  return child_path(path, sep, std::to_string(n));
}

// Where the first Unicode white-space character of `t` starts, or npos.
std::size_t first_space(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const Utf8Scalar s = decode_utf8(t, i);
    if (is_unicode_space(s.cp)) return i;
    i += s.length;
  }
  return std::string_view::npos;
}

// Splits on everything except ASCII letters, digits and "_". "step RUN_42: MCP_X" gives "step",
// "RUN_42", an empty piece between the colon and the space, and "MCP_X", of which the second and
// last are recorded.
void machine_code_words(ResultScanState& state, std::string_view t, std::string_view path) {
  std::size_t pieces = 0;
  std::size_t start = 0;
  auto piece_ends = [&](std::size_t end) {
    ++pieces;
    const std::string_view piece = t.substr(start, end - start);
    if (is_machine_code_word(piece))
      push_diagnostic_record(state, {{"path", path}, {"errorCode", piece}, {"evidenceKind", "text_token"}});
  };
  for (std::size_t i = 0; i < t.size() && pieces < kWordPieces;) {
    const char c = t[i];
    if (is_ascii_alnum(c) || c == '_') {
      ++i;
      continue;
    }
    piece_ends(i);
    // Steps over a multi-byte character as a whole, so it acts as one separator and costs one
    // piece.
    i += static_cast<unsigned char>(c) < 0x80 ? 1 : decode_utf8(t, i).length;
    start = i;
  }
  // The last word has no separator after it and would be lost without this call.
  if (pieces < kWordPieces) piece_ends(t.size());
}

void table_cells(ResultScanState& state, std::string_view t, std::string_view path) {
  for (std::string_view line : split_lines(t)) {
    // Without this test a line consisting only of "failed" would come back from split as a single
    // cell and be recorded as table data.
    if (line.find('|') == std::string_view::npos) continue;
    for (std::string_view cell : split(line, "|")) {
      cell = trim(cell);
      if (is_status_word(cell))
        push_diagnostic_record(state, {{"path", path}, {"status", cell}, {"evidenceKind", "table_cell"}});
    }
  }
}

// Key and scalar pairs in JSON notation in the redacted remainder of a text that is not JSON.
void partial_fragments(ResultScanState& state, std::string_view r, std::size_t offset,
                       std::string_view path) {
  const Regex& rx = json_scalar_pattern();
  // The number after "@" is an offset in the unredacted window, while the one added at the end
  // counts within the redacted remainder.
  const std::string prefix = child_path(path, "@", offset) + "/redacted_fragment/";
  std::array<std::string_view, 3> g{};
  std::size_t pos = 0;
  // Rejected matches count as well, which bounds the work on text full of irrelevant pairs.
  for (std::size_t matches = 0; matches < kFragmentMatches && pos < r.size(); ++matches) {
    if (!rx.find(r, 0, pos, g.data(), 3)) break;
    // The match is a view into r, so the pointer difference is its offset.
    const std::size_t at = static_cast<std::size_t>(g[0].data() - r.data());
    pos = at + std::max<std::size_t>(g[0].size(), 1);
    auto scalar = parse_json_strict(g[2]);
    // The pattern is looser than JSON: it accepts "\q" and 007, which the strict reader refuses.
    if (!scalar) continue;
    auto kept = diagnostic_field_value(g[1], *scalar);
    if (!kept) continue;
    json record = {{"path", prefix + std::to_string(at)},
                   {"partial", true},
                   {"association", "unknown_fragment_scope"},
                   {"evidenceKind", "partial_fragment"}};
    // Cannot overwrite the members set above, since none of their names is a diagnostic key.
    record[std::string(g[1])] = std::move(*kept);
    push_diagnostic_record(state, std::move(record));
  }
  // Set even when no pair was found, because the remainder could not be read as JSON.
  state.truncated = true;
}

// The redacted text, made once: the partial-fragment scan of a remainder that is the whole
// text and the plain-text steps read the same redaction.
class RedactedText {
 public:
  explicit RedactedText(std::string_view text) : text_(text) {}
  const std::string& whole() {
    if (!whole_) whole_ = redact_result_text(text_);
    return *whole_;
  }
  std::string from(std::size_t offset) {
    // A suffix is redacted afresh instead of being cut from whole(), since redaction can change
    // lengths and raw offsets no longer apply.
    return offset == 0 ? whole() : redact_result_text(text_.substr(offset));
  }

 private:
  // Only a view: the text must outlive this object, and the reference from whole() is valid only
  // as long as the object is.
  std::string_view text_;
  std::optional<std::string> whole_;
};

void embedded_json(ResultScanState& state, std::string_view text, std::string_view path,
                   std::size_t depth, RedactedText& redacted) {
  std::size_t from = 0;
  // In 'done {"code":"E1"} tail [1]' the first read starts at 5 and ends at 18, and the next one
  // starts at 24. An opening bracket that does not begin readable JSON ends the search, and
  // everything from there goes to partial_fragments.
  for (std::size_t attempt = 0; attempt < kEmbeddedAttempts; ++attempt) {
    std::size_t at = text.find_first_of("[{", from);
    if (at == std::string_view::npos) {
      // A bare key and value ("errorCode": "E42") is worth one read of the whole text.
      if (from > 0 || text.find("\":") == std::string_view::npos) return;
      at = 0;
    }
    auto read = parse_json_prefix(text.substr(at));
    if (!read) {
      partial_fragments(state, redacted.from(at), at, path);
      return;
    }
    extract_structured_fields(state, read->value, child_path(path, "@", at), depth + 1);
    // The minimum of one byte guarantees progress even if a read reports no length.
    from = at + std::max<std::size_t>(read->end, 1);
    if (from >= text.size()) return;
  }
}

void scan_window(ResultScanState& state, std::string_view text, std::string_view path,
                 std::size_t depth) {
  RedactedText redacted(text);
  // Works on the raw text, since redaction could break the JSON; the values it keeps are redacted
  // in diagnostic_field_value. The word and cell steps have no such filter and therefore read the
  // redacted text.
  embedded_json(state, text, path, depth, redacted);
  std::string_view t = redacted.whole();
  // A tail window may start inside a word.
  if (path.find("/tail@") != std::string_view::npos) {
    const std::size_t space = first_space(t);
    // A tail that begins inside "XRUN_7" could otherwise report "RUN_7". With no white space at
    // all, nothing is known to be a whole word and the tail is dropped for these two steps.
    t = space == std::string_view::npos ? std::string_view() : t.substr(space);
  }
  machine_code_words(state, t, path);
  table_cells(state, t, path);
}

}  // namespace

// Decides for every scan step whether a key and value may be recorded; nullopt means no. Under
// "status", "E42" passes while "not found" fails because of the space. Only "reason" may hold free
// text.
std::optional<json> diagnostic_field_value(std::string_view key, const json& value) {
  const std::string n = normalized_key_name(key);
  if (!is_diagnostic_key(n)) return std::nullopt;
  if (n == "reason" && value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // Cut twice: the first limit bounds what redaction has to read, the second bounds its output.
    // A reason of 600 bytes is read up to 512 and kept up to 128.
    const std::string r = redact_result_text(cut_at_byte_limit(s, kReasonReadBytes));
    return json(std::string(cut_at_byte_limit(r, kFieldValueBytes)));
  }
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!s.empty() && s.size() <= kFieldValueBytes && std::all_of(s.begin(), s.end(), is_safe_char))
      return json(redact_diagnostic_text(s));
  }
  return std::nullopt;
}

void push_diagnostic_record(ResultScanState& state, json record) {
  // Comes before the limits so that a repeat neither uses space nor counts as omitted. Two table
  // rows with the same status under one path leave one record.
  if (std::find(state.records.begin(), state.records.end(), record) != state.records.end()) return;
  const std::size_t bytes = dump_compact(record).size() + 1;
  if (state.records.size() < kScanRecordLimit &&
      state.evidence_bytes + bytes <= kScanEvidenceLimitBytes) {
    state.evidence_bytes += bytes;
    state.records.push_back(std::move(record));
    return;
  }
  state.truncated = true;
  // A record that is too large does not close the list; a smaller one may still be added later.
  ++state.omitted;
}

void extract_structured_fields(ResultScanState& state, const json& value, std::string_view path,
                               std::size_t depth) {
  // The node budget is shared by the whole scan, so a wide value and a deep one are both bounded.
  if (state.node_budget == 0 || depth >= kMaxDepth) {
    state.truncated = true;
    return;
  }
  --state.node_budget;
  if (value.is_string()) {
    // The depth is passed on unchanged; it rises when JSON is found inside the string.
    scan_result_fields(state, value.get_ref<const std::string&>(), path, depth);
    return;
  }
  if (value.is_array()) {
    if (value.size() > kArrayElements) state.truncated = true;
    const std::size_t n = std::min(value.size(), kArrayElements);
    for (std::size_t i = 0; i < n; ++i)
      extract_structured_fields(state, value[i], child_path(path, "/", i), depth + 1);
    return;
  }
  if (!value.is_object()) return;

  // Members are held in ascending byte order of their keys: the first 64 are the smallest.
  json fields = json::object();
  std::size_t seen = 0;
  // Fields are collected before any container is entered, so the record of an object comes before
  // those of its children.
  for (auto it = value.begin(); it != value.end() && seen < kObjectEntries; ++it, ++seen) {
    const json& v = it.value();
    auto kept = diagnostic_field_value(it.key(), v);
    const bool long_text = v.is_string() && v.get_ref<const std::string&>().size() > kFieldValueBytes;
    if (!kept) {
      // The short word "bounded" always passes the value test, so this asks about the key alone: a
      // long string is reported as omitted only when its key would have been kept.
      if (long_text && diagnostic_field_value(it.key(), json("bounded"))) {
        ++state.omitted;
        state.truncated = true;
      }
      continue;
    }
    fields[it.key()] = std::move(*kept);
    if (long_text && normalized_key_name(it.key()) == "reason") {
      // The size is that of the original string, before the cut and the redaction.
      fields["reasonOriginalBytes"] = v.get_ref<const std::string&>().size();
      fields["reasonTruncated"] = true;
      state.truncated = true;
    }
  }
  if (!fields.empty()) {
    fields["path"] = path;
    // Container keys hold no "@", so the sign appears in a path only after a text window was cut
    // or read as JSON.
    fields["evidenceKind"] =
        path.find('@') != std::string_view::npos ? "embedded_json" : "structured_fields";
    push_diagnostic_record(state, std::move(fields));
  }
  if (value.size() > kObjectEntries) state.truncated = true;
  seen = 0;
  for (auto it = value.begin(); it != value.end() && seen < kObjectEntries; ++it, ++seen) {
    if (!is_container_key(it.key())) continue;
    const std::string c = child_path(path, "/", it.key());
    // Records that the list was present and empty, which would otherwise look the same as a
    // missing one: {"steps":[]} gives path "raw/steps" with observedCount 0.
    if (it.value().is_array() && it.value().empty())
      push_diagnostic_record(state, {{"path", c}, {"observedCount", 0}});
    else
      extract_structured_fields(state, it.value(), c, depth + 1);
  }
}

void scan_result_fields(ResultScanState& state, std::string_view text, std::string_view path,
                        std::size_t depth) {
  const std::size_t n = text.size();
  if (state.scan_budget == 0) {
    if (n > 0) state.truncated = true;
    return;
  }
  const std::size_t budget = state.scan_budget;
  if (n > budget) {
    const std::size_t head = floor_char_boundary(text, budget / 2);
    // With a budget of 1000 and 5000 bytes the head is 0 to 500 and the tail 4500 to 5000. If the
    // head gives up a byte to stay on a character boundary, the tail starts one byte earlier.
    const std::size_t tail = std::min(n, ceil_char_boundary(text, n - budget + head));
    state.truncated = true;
    // Offsets count from the start of the text given to this call, and the end is exclusive. Later
    // cuts beyond the limit still set truncated but leave no range.
    if (state.text_ranges.size() < kTextRanges)
      state.text_ranges.push_back({{"path", path},
                                   {"original_bytes", n},
                                   {"retained_ranges", {{0, head}, {tail, n}}}});
    scan_result_fields(state, text.substr(0, head), child_path(path, "/head", ""), depth);
    // Strings inside JSON in the head draw on the same budget, so less may remain than planned and
    // the tail can be cut again.
    scan_result_fields(state, text.substr(tail), child_path(path, "/tail@", tail), depth);
    return;
  }
  // Charged before the scan, so that strings nested in this window see the reduced budget.
  state.scan_budget -= n;
  scan_window(state, text, path, depth);
}

json result_scan_coverage(const ResultScanState& state) {
  json c = json::object();
  c["evidence_limit_bytes"] = kScanEvidenceLimitBytes;
  c["omitted_records_or_fields"] = state.omitted;
  c["policy"] = kScanPolicy;
  c["record_count"] = state.records.size();
  c["record_limit"] = kScanRecordLimit;
  c["scan_limit_bytes"] = kScanLimitBytes;
  c["scan_truncated"] = state.truncated;
  // Correct only for a state whose budget began at kScanLimitBytes. A string inside embedded JSON
  // is charged with its window and again by itself, so this measures work done rather than
  // distinct bytes.
  c["scanned_text_bytes"] = kScanLimitBytes - state.scan_budget;
  c["text_ranges"] = state.text_ranges;
  return c;
}

std::pair<json, json> finish_result_scan(ResultScanState state) {
  // Must precede the move of the records below, or record_count would be taken from an emptied
  // list.
  json coverage = result_scan_coverage(state);
  // No records is null, not an empty array.
  json records = state.records.empty() ? json() : json(std::move(state.records));
  return {std::move(records), std::move(coverage)};
}

std::pair<json, json> build_result_diagnostic(const json* value) {
  ResultScanState state;
  // A null pointer skips the walk and still returns a coverage object. Every path in the records
  // starts with "raw".
  if (value) extract_structured_fields(state, *value, "raw", 0);
  return finish_result_scan(std::move(state));
}

}  // namespace corvane::services
