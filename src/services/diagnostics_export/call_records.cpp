/*
 * Reads the newest rows of session_trace_events and turns them into one JSON document of redacted
 * call records with their coverage. call_record_from_row converts a single row;
 * collect_call_records runs the query, puts the rows in ascending seq order and then makes two
 * passes over them, one for durations and one for tool identities. Both passes rely on that order,
 * because a start or a call must be met before the event that refers back to it. The coverage is
 * computed last and tells readers whether older rows were left out.
 */
#include "services/diagnostics_export/call_records.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_strict.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/failure_context.h"
#include "services/redaction/redactor.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// The descending order makes the limit keep the newest rows. call_record_from_row reads the
// columns by position, so a change to this list must be matched there.
constexpr std::string_view kCallsQuery =
    "SELECT seq,session_id,runtime_instance_id,source_seq,event_type,occurred_at_ms,time_source,"
    "turn_id,turn_no,step_no,call_id,parent_call_id,status,summary_json,truncated,source_key,"
    "payload_bytes FROM session_trace_events ORDER BY seq DESC LIMIT ?1";

constexpr std::string_view kCallsAssociation =
    "Non-authentication diagnostic IDs retain their original values for correlation with source "
    "logs and server records. turn_id identifies execution; request_id identifies permission "
    "requests, not Provider HTTP requests. ACP timeline run_id identifies a process; numeric "
    "runtime IDs may repeat after restart and must not be used alone to join files.";
// Describes the rule that the pairing loop in collect_call_records applies and goes out with the
// records, so the two must change together.
constexpr std::string_view kCallsTiming =
    "duration_ms is observed start/end time for an exact session/turn/runtime and "
    "step/call/request with the same time source. Missing start, clock reversal or unknown "
    "identity yields null. Nested durations overlap; never sum them as Provider latency.";
constexpr std::string_view kCallsNote =
    "Only persisted metadata is collected. Pending recorder writes are not collected. "
    "Credentials and unrelated payloads are redacted or omitted; recorded diagnostic values and "
    "error context are preserved.";

// The trace store's values of time_source for times observed by this process and by the
// agent side (services/trace_store/trace_record.h); nothing else counts as observed.
bool observed_time_source(const json& source) {
  // A JSON null or a non-string value compares unequal to both names and so counts as not
  // observed.
  return source == "native_observed" || source == "sidecar_observed";
}

// An identifier column: unchanged, unless the value is shaped like a credential.
// The times a duration may be paired from. Besides the observed ones, the receipt time at the
// native protocol boundary: the installed agent sends no time of its own, so every one of its
// tool events carries that source, and a start and an end stamped by the same clock as they
// crossed the same boundary still measure the call (plus the agent's write delay). Mixed
// sources never pair.
bool pairable_time_source(const std::string& source) {
  return observed_time_source(source) || source == "standard_acp_at_native_boundary";
}

// The value is wrapped in a one-member object because the redactor works on structured JSON. If
// the redactor drops the member, the fixed marker stands in, so a redacted identifier stays
// distinguishable from a NULL column, which gives null.
json id_column(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  json probe = {{"id", *value}};
  json redacted = redact_structured_json(probe, false);
  auto it = redacted.find("id");
  return it == redacted.end() ? json(std::string(kRedacted)) : *it;
}

json opt_int(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// A non-object, a missing member and a member holding null all give null, so callers need no type
// check of their own first.
json call_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

enum class Role { none, start, end };

// How one record takes part in duration pairing. A key without a value means the identity is
// unknown and the record is skipped, while an empty string is a valid key.
struct Pairing {
  Role role = Role::none;
  std::string kind;
  std::optional<std::string> key;
};

// The record must already hold event, status, call_id, step_no and request_id, since operator[] on
// a const object does not insert missing members; call_record_from_row sets them all, with null
// where there is no value.
Pairing pairing_of(const json& record) {
  const json& event = record["event"];
  const json& status = record["status"];
  auto text_key = [](const json& v) -> std::optional<std::string> {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
  };
  if (event == "tool/call") return {Role::start, "tool", text_key(record["call_id"])};
  if (event == "tool/result") return {Role::end, "tool", text_key(record["call_id"])};
  // A turn needs no key of its own: session, turn and runtime instance, which the caller adds,
  // already identify it.
  if (event == "turn/start") return {Role::start, "turn", std::string()};
  if (event == "turn/end") return {Role::end, "turn", std::string()};
  if (event == "step/start" || event == "step/end") {
    const json& step = record["step_no"];
    std::optional<std::string> key;
    if (step.is_number_integer()) key = std::to_string(step.get<std::int64_t>());
    return {event == "step/start" ? Role::start : Role::end, "step", key};
  }
  // Both ends of a permission arrive under the same event name, so the status decides the role. A
  // status in neither list falls through to Role::none and leaves a pending start untouched.
  if (event == "permission") {
    const json& request = record["request_id"];
    std::optional<std::string> key = text_key(request);
    if (status == "requested" || status == "pending") return {Role::start, "permission", key};
    if (status == "delivery_unknown" || status == "cancelled" || status == "timed_out" ||
        status == "resolved")
      return {Role::end, "permission", key};
  }
  return {};
}

}  // namespace

// Fails only when a column can't be read. A summary that does not parse is counted in
// invalid_summaries and the record is kept with what the columns hold. duration_ms and attempt are
// left null here, as collect_call_records fills them in later.
Result<json> call_record_from_row(const db::Row& row, std::uint64_t& invalid_summaries) {
  db::RowReader c(row);
  const std::int64_t seq = c.i64(0);
  const auto session_id = c.opt_text(1);
  const auto instance = c.opt_text(2);
  const auto source_seq = c.opt_i64(3);
  const std::string event = c.text(4);
  const std::int64_t occurred = c.i64(5);
  const std::string time_source = c.text(6);
  const auto turn_id = c.opt_text(7);
  const auto turn_no = c.opt_i64(8);
  const auto step_no = c.opt_i64(9);
  const auto call_id = c.opt_text(10);
  const auto parent = c.opt_text(11);
  const auto status = c.opt_text(12);
  const std::string summary_text = c.text(13);
  const bool truncated = c.flag(14);
  const std::string source_key = c.text(15);
  const std::int64_t payload_bytes = c.i64(16);
  // One check covers all the reads above, so none of the values may be used before it.
  if (!c.ok()) return c.finish(json(nullptr));

  // A null here stands for a failed parse or for the literal JSON null; only the failed parse
  // raises the count.
  json parsed = nullptr;
  if (auto p = parse_json_strict(summary_text, LoneSurrogate::replace)) parsed = std::move(*p);
  else ++invalid_summaries;
  json summary = parsed.is_null() ? json(nullptr) : redact_structured_json(parsed, true);
  // The trace store writes objects only; another JSON type is shown as null.
  if (!parsed.is_null() && !parsed.is_object()) summary = nullptr;

  // A failed tool result should explain itself. When its summary has no error, or a null one, the
  // context is derived from the stored output preview, and the result is marked either as derived
  // or as unavailable, never both.
  if (event == "tool/result" && status.value_or("") == "failed" &&
      (!summary.is_object() || call_member(summary, "error").is_null())) {
    if (!summary.is_object()) summary = json::object();
    std::optional<json> context;
    if (parsed.is_object() && parsed.contains("outputPreview"))
      context = tool_error_context(parsed["outputPreview"]);
    if (context) {
      summary["error"] = std::move(*context);
      summary["errorSource"] = "legacy_output_preview";
      summary["errorMayBeTruncated"] = true;
      summary.erase("errorContextUnavailable");
    } else {
      summary["errorContextUnavailable"] = true;
    }
  }

  // The elements of a braced list are evaluated in order, so reason, request_id and stop_reason
  // are read before summary is moved away. A member that reads summary must stay above that move.
  return json{{"attempt", nullptr},
              {"call_id", id_column(call_id)},
              {"duration_ms", nullptr},
              {"event", redact_diagnostic_text(event)},
              {"parent_call_id", id_column(parent)},
              {"protocol_status", status ? json(*status) : json(nullptr)},
              {"reason", call_member(summary, "reason")},
              {"request_id", call_member(summary, "requestId")},
              {"runtime_instance_id", id_column(instance)},
              {"seq", seq},
              {"session_id", id_column(session_id)},
              {"source_key", id_column(source_key)},
              {"source_payload_bytes", payload_bytes},
              {"source_seq", opt_int(source_seq)},
              {"source_truncated", truncated},
              {"status", status ? json(redact_diagnostic_text(*status)) : json(nullptr)},
              {"step_no", opt_int(step_no)},
              {"stop_reason", call_member(summary, "stopReason")},
              {"summary", std::move(summary)},
              {"time_source", redact_diagnostic_text(time_source)},
              {"timestamp_ms", occurred},
              {"turn_id", id_column(turn_id)},
              {"turn_no", opt_int(turn_no)}};
}

Result<json> collect_call_records(db::Connection& connection) {
  auto stmt = connection.prepare(kCallsQuery);
  if (!stmt) return std::move(stmt).error();
  // One row more than the limit is requested to learn whether older rows exist. With a limit of 3
  // and 5 stored rows, 4 are read, the oldest of them is dropped and the source counts as
  // truncated.
  if (Status s = stmt->bind(1, db::SqlArg(static_cast<std::int64_t>(kCallRecordLimit + 1))); !s)
    return std::move(s).error();
  std::vector<json> records;
  std::uint64_t invalid = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    auto record = call_record_from_row(stmt->row(), invalid);
    // A single unreadable row ends the whole collection with its error; no partial list is
    // returned.
    if (!record) return std::move(record).error();
    records.push_back(std::move(*record));
  }
  const std::size_t read = records.size();
  // The cut must come before the reversal: while the rows are still newest first, the surplus one
  // at the back is the oldest.
  if (records.size() > kCallRecordLimit) records.resize(kCallRecordLimit);
  std::reverse(records.begin(), records.end());

  // Durations: the first observed start of each identity, consumed by the next end.
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // Maps an identity to the time and source of its open start. Starts at 100 and 140 followed by
  // an end at 250 give 150, as try_emplace keeps the first; another end at 300 finds nothing
  // pending and keeps its null.
  std::map<Key, std::pair<std::int64_t, std::string>> pending;
  for (json& r : records) {
    const Pairing p = pairing_of(r);
    if (p.role == Role::none || !p.key) continue;
    if (!r["session_id"].is_string() || !r["turn_id"].is_string() ||
        !r["runtime_instance_id"].is_string() || !r["timestamp_ms"].is_number_integer())
      continue;
    const std::int64_t at = r["timestamp_ms"].get<std::int64_t>();
    const std::string source = r["time_source"].is_string() ? r["time_source"].get<std::string>() : "unknown";
    Key key{r["session_id"].get<std::string>(), r["turn_id"].get<std::string>(),
            r["runtime_instance_id"].get<std::string>(), p.kind, *p.key};
    if (p.role == Role::start) {
      if (pairable_time_source(source) && at >= 0) pending.try_emplace(key, at, source);
      continue;
    }
    auto it = pending.find(key);
    if (it == pending.end()) continue;
    // Copied by value, because the erase below destroys the map node. The start is consumed even
    // if the check after it rejects the pair, so a later end can't be measured from it.
    const auto [start_at, start_source] = it->second;
    pending.erase(it);
    if (pairable_time_source(source) && source == start_source && at >= start_at)
      r["duration_ms"] = at - start_at;
  }

  // Tool identity: a result carries the name and source of the latest call of its identity.
  using IdKey = std::tuple<std::string, std::string, std::string, std::string>;
  // Holds seq, tool name and tool source of the latest named call. If call 5 names a tool and
  // result 9 shares its four identifiers, record 9 takes that name and gets tool_identity_seq 5.
  // Without a match a record keeps what its own summary says and has no tool_identity_seq.
  std::map<IdKey, std::tuple<json, json, json>> identities;
  for (json& r : records) {
    // This reference stays valid while members are added to the record below, since the library's
    // default object type is a std::map.
    const json& summary = r["summary"];
    r["tool_name"] = call_member(summary, "toolName");
    r["tool_source"] = call_member(summary, "source");
    auto text = [&](const char* k) {
      return r[k].is_string() && !r[k].get_ref<const std::string&>().empty();
    };
    if (text("session_id") && text("turn_id") && text("runtime_instance_id") && text("call_id")) {
      IdKey key{r["session_id"].get<std::string>(), r["turn_id"].get<std::string>(),
                r["runtime_instance_id"].get<std::string>(), r["call_id"].get<std::string>()};
      if (r["event"] == "tool/call" && r["tool_name"].is_string())
        identities[key] = {r["seq"], r["tool_name"], r["tool_source"]};
      if (auto it = identities.find(key); it != identities.end()) {
        r["tool_name"] = std::get<1>(it->second);
        r["tool_source"] = std::get<2>(it->second);
        r["tool_identity_seq"] = std::get<0>(it->second);
      }
    }
    r["tool_identity_status"] = r["tool_name"].is_string() ? "observed" : "unknown";
    r["protocol_status"] = r["status"];
    r["attempt"] = call_member(summary, "attempt");
  }

  // Records are ordered by seq, not by time, so the bounds are searched for: times 200, 150 and
  // 300 give 150 and 300. Without records both stay null.
  json first = nullptr, last = nullptr;
  for (const json& r : records) {
    if (!r["timestamp_ms"].is_number_integer()) continue;
    const auto t = r["timestamp_ms"].get<std::int64_t>();
    if (first.is_null() || t < first.get<std::int64_t>()) first = t;
    if (last.is_null() || t > last.get<std::int64_t>()) last = t;
  }
  // write_diagnostics_zip reads source_status from here for the status of calls.json and for its
  // warning about omitted older records.
  json coverage = {{"first_timestamp_ms", first},
                   {"invalid_summaries", invalid},
                   {"last_timestamp_ms", last},
                   {"older_records_omitted", read > kCallRecordLimit},
                   {"record_count", records.size()},
                   {"record_limit", kCallRecordLimit},
                   {"source_status", read > kCallRecordLimit ? "truncated" : "ok"}};
  json array = json::array();
  for (json& r : records) array.push_back(std::move(r));
  return json{{"association", kCallsAssociation},
              {"coverage", std::move(coverage)},
              {"note", kCallsNote},
              {"records", std::move(array)},
              {"timing", kCallsTiming}};
}

}  // namespace corvane::services
