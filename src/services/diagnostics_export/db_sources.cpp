/*
 * Turns rows of several SQLite tables into JSON, one source after another, so that a failing
 * source becomes an error entry while the rest are still read. Endpoint, session, input and run
 * rows pass through query_diagnostic_rows, which makes one JSON object per row keyed by column
 * name. Check functions then edit those objects in place: they drop raw JSON text, compare
 * identities and raise counters owned by sample_persisted_source, which turns the counters into a
 * coverage status. Session, input and run rows are redacted last, after the checks have seen the
 * stored values; endpoint rows and settings are handed on unredacted.
 */
#include "services/diagnostics_export/db_sources.h"

#include <sqlite3.h>

#include <chrono>

#include "core/json_strict.h"
#include "core/record_codec.h"
#include "core/text.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"
#include "services/diagnostics_export/call_records.h"
#include "services/redaction/redactor.h"

namespace corvane::services {

namespace {

using nlohmann::json;

constexpr std::string_view kFactsNote =
    "已持久化当前事实采样，优先阻塞/未结束项。不是跨进程原子快照；原字段及身份矛盾均保留，不由最后一条轨迹推断当前状态。消息/输入正文未读取。";
constexpr std::string_view kFactsUnavailableNote = "数据库不可用；当前运行事实无法读取。";
constexpr std::string_view kModelsNotArray = "模型配置不是有效的 JSON 数组；原始配置内容未导出。";

// COALESCE makes a NULL key count as length 0, so credentialConfigured is 0 for both a NULL and an
// empty key and 1 otherwise. The key itself is not selected.
constexpr std::string_view kEndpointsQuery =
    "SELECT id,url,protocol,status,latency,default_model AS defaultModel,default_subagent_model AS defaultSubagentModel,\n"
    "  (COALESCE(length(encrypted_api_key),0)>0) AS credentialConfigured,models AS models_json FROM api_endpoints ORDER BY id LIMIT ?1";
constexpr std::string_view kSessionsQuery =
    "SELECT id AS session_id,acp_session_id,endpoint_id,model,queue_paused,queue_pause_reason,"
    "queue_revision,updated_at FROM sessions ORDER BY queue_paused DESC,updated_at DESC LIMIT ?1";
// In SQLite a comparison yields 0 or 1, so (phase='closed') sorts unclosed runs first. When the
// limit cuts the list, closed runs are lost before open ones.
constexpr std::string_view kRunsQuery =
    "SELECT run_id,session_id,input_id,user_message_id,phase,revision,checkpoint_json,created_at,"
    "updated_at FROM session_run_checkpoints ORDER BY (phase='closed'),updated_at DESC LIMIT ?1";

// Both members are spliced unescaped into SQL, the path inside single quotes and the name as a
// column alias. A new entry must therefore hold no quote and a name that is a plain identifier.
struct DraftField {
  std::string_view name;
  std::string_view path;
};
// Names must differ from the other columns of inputs_query, because a row object keeps one value
// per name. That is why the draft's own ids carry a draft_ prefix beside input_id and session_id,
// and check_plain looks them up under exactly these names.
constexpr DraftField kDraftFields[] = {
    {"draft_input_id", "$.inputId"},       {"draft_session_id", "$.sessionId"},
    {"endpoint_id", "$.config.endpointId"}, {"model_id", "$.config.modelId"},
    {"auto", "$.config.auto"},             {"fingerprint", "$.config.fingerprint"},
};

// Yields two columns per field. For "$.config.auto" they are `auto`, the value, and `auto_type`,
// its JSON type. An object or array gives a NULL value but keeps its type, so nested content stays
// in the database and check_plain can still report it. The outer json_valid guard matters because
// json_type and json_extract raise an error on malformed JSON, and one bad draft would then fail
// the whole query.
std::string draft_field_columns() {
  std::string out;
  for (const DraftField& f : kDraftFields) {
    if (!out.empty()) out += ',';
    const std::string p(f.path), n(f.name);
    out += "CASE WHEN json_valid(draft_json) THEN CASE WHEN json_type(draft_json,'" + p +
           "') IN ('object','array') THEN NULL ELSE json_extract(draft_json,'" + p +
           "') END END AS " + n + ",CASE WHEN json_valid(draft_json) THEN json_type(draft_json,'" +
           p + "') END AS " + n + "_type";
  }
  return out;
}

// Built on first use and kept for the life of the process, so views of the returned text stay
// valid. Unfinished inputs get rank 0 and come first, then higher sequence numbers before lower
// ones.
const std::string& inputs_query() {
  static const std::string q =
      "SELECT sequence,input_id,session_id,revision,status,run_id,dispatched,reviewed,purpose,"
      "created_at,updated_at,json_valid(draft_json) AS draft_valid,\n"
      "CASE WHEN json_valid(draft_json) THEN json_type(draft_json) END AS draft_type,\n" +
      draft_field_columns() +
      "\nFROM session_inputs ORDER BY CASE WHEN status IN ('pending','dispatching','delivery_unknown') "
      "THEN 0 ELSE 1 END,sequence DESC LIMIT ?1";
  return q;
}

json column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      // JSON has no infinity or NaN, so such a value becomes null.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, the order SQLite advises, since fetching may
      // convert the encoding and change the length. Using the count also keeps text after an
      // embedded NUL.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return from_utf8_lossy(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col))));
    }
    case SQLITE_BLOB: return "[BINARY_OMITTED]";
    default: return nullptr;
  }
}

json make_coverage(std::string_view status, std::size_t count, bool older) {
  return json{{"source_status", status},
              {"record_count", count},
              {"record_limit", kSourceRecordLimit},
              {"older_records_omitted", older}};
}

// Returns a reference into `object`, or to a shared null when the key is missing or `object` is
// not an object. Unlike operator[], it never inserts a member, and the result must not outlive
// `object`.
const json& source_member(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Checks of a run row: its checkpoint parsed, compared with the columns, projected.
void check_run(json& row, std::uint64_t& invalid_json, std::uint64_t& mismatch,
               std::uint64_t& invalid_meta) {
  json checkpoint;
  bool have = false;
  if (auto it = row.find("checkpoint_json"); it != row.end()) {
    if (it->is_string()) {
      if (auto p = parse_json_strict(it->get_ref<const std::string&>(), LoneSurrogate::replace);
          p && p->is_object()) {
        checkpoint = std::move(*p);
        have = true;
      }
    }
    // The raw text leaves the row whether or not it parsed; only the projection built below may
    // stand for it. The erase comes after parsing because the parser reads the string through
    // `it`.
    row.erase(it);
  }
  // An unusable checkpoint ends the checks here: the row gets neither identity_consistent nor
  // checkpoint, and counts as invalid JSON but not as a mismatch.
  if (!have) {
    row["invalid_json"] = true;
    ++invalid_json;
    return;
  }
  bool consistent = true;
  // A member missing on either side reads as null, so a value present on one side only is a
  // mismatch, while null on both sides agrees. One difference settles the row, so mismatch rises
  // by at most one per run.
  for (auto [column, key] : {std::pair{"run_id", "runId"}, {"session_id", "sessionId"},
                             {"input_id", "inputId"}, {"phase", "phase"}, {"revision", "revision"}}) {
    if (!strict_json_equal(source_member(row, column), source_member(checkpoint, key))) {
      consistent = false;
      break;
    }
  }
  row["identity_consistent"] = consistent;
  if (!consistent) ++mismatch;

  json projection = select_diagnostic_fields(
      checkpoint, {"runId", "sessionId", "inputId", "userMessageId", "origin", "endpointId",
                   "admissionModelId", "modelId", "auto", "phase", "revision", "resultMessageIds",
                   "blockers", "hasOutput", "hasToolEffects", "retryUsed", "retryOffer",
                   "lastStepNo", "recoveryPending", "incompleteReason", "legacyCallOrder"});
  const std::pair<const char*, std::vector<std::string_view>> nested[] = {
      {"terminal", {"eventId", "reason"}},
      {"hostFailure", {"stage", "expectedRevision"}},
      {"autoPolicy", {"candidateIds", "routingRole", "requiresImages"}},
      {"legacyFollowup", {"callId", "revision", "state", "answerRunId"}},
      {"legacyParent", {"runId", "callId", "questionRevision"}},
  };
  // Nested objects get their own allow-lists, and a key absent from the checkpoint stays absent
  // from the projection instead of appearing as null.
  for (const auto& [key, allowed] : nested)
    if (checkpoint.contains(key)) projection[key] = select_diagnostic_fields(checkpoint[key], allowed);
  if (auto legs = checkpoint.find("legs"); legs != checkpoint.end() && legs->is_array()) {
    json out = json::array();
    for (const json& leg : *legs)
      out.push_back(select_diagnostic_fields(
          leg, {"legId", "inputId", "instanceId", "modelId", "ended", "dispatched",
                "windowsJobName", "unixProcessGroup", "stepOffset"}));
    projection["legs"] = std::move(out);
  }
  if (auto rd = checkpoint.find("retryDecision"); rd != checkpoint.end()) {
    json projected = select_diagnostic_fields(*rd, {"modelId"});
    // A null decision gets no `from`; without the test, the assignment would add a member to a
    // decision that holds nothing.
    if (!rd->is_null())
      projected["from"] = select_diagnostic_fields(source_member(*rd, "from"), {"runId", "legId", "instanceId"});
    projection["retryDecision"] = std::move(projected);
  }
  // The search covers the projection, not the checkpoint, so a marker in a field that is not
  // exported does not count.
  const bool marked = contains_invalid_type_marker(projection);
  row["checkpoint"] = std::move(projection);
  if (marked) {
    row["invalid_metadata_type"] = true;
    ++invalid_meta;
  }
}

// Serves both sessions and inputs. Session rows have no draft_valid column and return at once,
// unchanged.
void check_plain(json& row, std::uint64_t& invalid_json, std::uint64_t& mismatch,
                 std::uint64_t& invalid_meta) {
  if (!row.contains("draft_valid")) return;
  const json& valid = row["draft_valid"];
  // A NULL draft is caught by the second test: json_valid(NULL) is NULL, not 0, but draft_type is
  // then null and differs from "object". Valid JSON that is an array or a scalar fails there too.
  if ((valid.is_number_integer() && valid.get<std::int64_t>() == 0) || row["draft_type"] != "object") {
    row["invalid_json"] = true;
    ++invalid_json;
    return;
  }
  const bool consistent =
      strict_json_equal(source_member(row, "input_id"), source_member(row, "draft_input_id")) &&
      strict_json_equal(source_member(row, "session_id"), source_member(row, "draft_session_id"));
  row["identity_consistent"] = consistent;
  if (!consistent) ++mismatch;
  bool replaced = false;
  // Puts back a trace of what the query blanked. If $.inputId holds an object, draft_input_id
  // arrives as null with type "object"; the comparison above counts a mismatch with a non-null
  // input_id, and the value then becomes {"invalidType":"object"}.
  for (const DraftField& f : kDraftFields) {
    const std::string type_column = std::string(f.name) + "_type";
    const json& type = source_member(row, type_column);
    if (type == "object" || type == "array") {
      row[std::string(f.name)] = json{{"invalidType", type}};
      replaced = true;
    }
  }
  if (replaced) {
    row["invalid_metadata_type"] = true;
    ++invalid_meta;
  }
}

// `runs` selects the check applied to each row. A failed query still gives the same shape, an
// error coverage with an empty record list.
json sample_persisted_source(Result<std::vector<json>> rows, bool runs) {
  if (!rows) return json{{"coverage", source_error_coverage(rows.error().text())}, {"records", json::array()}};
  const std::size_t n = rows->size();
  std::uint64_t invalid_json = 0, mismatch = 0, invalid_meta = 0;
  json records = json::array();
  // The extra row that the query asked for is neither checked nor exported. With 1001 rows, 1000
  // become records and n alone shows that more exist.
  for (std::size_t i = 0; i < n && i < kSourceRecordLimit; ++i) {
    json& row = (*rows)[i];
    if (runs) check_run(row, invalid_json, mismatch, invalid_meta);
    else check_plain(row, invalid_json, mismatch, invalid_meta);
    records.push_back(redact_json_value(row, false));
  }
  const bool counted = invalid_json || mismatch || invalid_meta;
  // Partial outranks truncated, so a source with both bad rows and too many rows reads "partial";
  // older_records_omitted still tells of the cut.
  json coverage = make_coverage(counted ? "partial" : (n > kSourceRecordLimit ? "truncated" : "ok"),
                                records.size(), n > kSourceRecordLimit);
  coverage["invalid_json_count"] = invalid_json;
  coverage["identity_mismatch_count"] = mismatch;
  coverage["invalid_metadata_count"] = invalid_meta;
  return json{{"coverage", std::move(coverage)}, {"records", std::move(records)}};
}

// Replaces the models_json text with a parsed `models` array and a modelsStatus. Text that is not
// a JSON array is dropped, leaving only the status and a fixed message, so no stored content shows
// up in the error.
void check_endpoint(json& row) {
  json models_json = row.contains("models_json") ? row["models_json"] : json(nullptr);
  row.erase("models_json");
  std::optional<json> parsed;
  if (models_json.is_string())
    if (auto p = parse_json_strict(models_json.get_ref<const std::string&>(), LoneSurrogate::replace);
        p && p->is_array())
      parsed = std::move(*p);
  if (!parsed) {
    row["modelsStatus"] = "invalid_json";
    row["modelsError"] = kModelsNotArray;
    return;
  }
  std::string indices;
  // Collects the positions of elements that do not read as an ApiModel: if elements 1 and 3 of
  // four fail, the message lists "1, 3". The array is exported as stored either way, and an empty
  // one is "ok".
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    if (read_json_record<ApiModel>((*parsed)[i])) continue;
    if (!indices.empty()) indices += ", ";
    indices += std::to_string(i);
  }
  if (indices.empty()) {
    row["modelsStatus"] = "ok";
  } else {
    row["modelsStatus"] = "invalid_schema";
    row["modelsError"] = "模型配置不符合 ApiModel 结构；错误元素下标：[" + indices +
                         "]。保留安全原字段，不填入推断默认值。";
  }
  row["models"] = std::move(*parsed);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

bool strict_json_equal(const json& a, const json& b) {
  // Integers keep their kind by sign, whichever of nlohmann's two integer types holds them.
  auto kind = [](const json& v) {
    // The unsigned test must come first, since is_number_integer is also true for unsigned values
    // and a large one read as int64 could look negative. So 5 matches 5 in either integer type,
    // while 5 and 5.0 have kinds 0 and 2 and differ, although nlohmann's == calls them equal.
    if (v.is_number_unsigned()) return 0;
    if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 1 : 0;
    if (v.is_number_float()) return 2;
    return 3 + static_cast<int>(v.type());
  };
  if (kind(a) != kind(b)) return false;
  return a == b;
}

json source_error_coverage(std::string_view text) {
  return json{{"source_status", "error"}, {"record_count", 0}, {"error", redact_diagnostic_text(text)}};
}

json unavailable_call_records() {
  return json{{"coverage", {{"source_status", "error"}, {"record_count", 0}}},
              {"note", "会话调用轨迹读取失败；其他诊断内容继续导出。"},
              {"records", json::array()}};
}

bool contains_invalid_type_marker(const json& value) {
  if (value.is_object()) {
    if (value.contains("invalidType")) return true;
    for (const auto& [k, v] : value.items())
      if (contains_invalid_type_marker(v)) return true;
  } else if (value.is_array()) {
    for (const json& v : value)
      if (contains_invalid_type_marker(v)) return true;
  }
  return false;
}

// The first error from prepare, bind or step discards the rows read so far, so a caller sees a
// full sample or none. Two result columns with the same name would collapse into one member, the
// later winning.
Result<std::vector<json>> query_diagnostic_rows(db::Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::move(stmt).error();
  sqlite3_stmt* raw = stmt->raw();
  // Checked before binding, so a query without its LIMIT parameter is refused instead of running
  // unbounded.
  if (sqlite3_bind_parameter_count(raw) != 1)
    return Error::plain("invalid parameter count: " +
                        std::to_string(sqlite3_bind_parameter_count(raw)) + ", expected 1");
  if (Status s = stmt->bind(1, db::SqlArg(static_cast<std::int64_t>(kSourceRecordLimit + 1))); !s)
    return std::move(s).error();
  std::vector<json> rows;
  const int columns = sqlite3_column_count(raw);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    json row = json::object();
    for (int c = 0; c < columns; ++c) row[sqlite3_column_name(raw, c)] = column_value(raw, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

DiagnosticsSources collect_diagnostics_sources(db::Connection& connection) {
  DiagnosticsSources out;
  out.database_sources = json::object();

  // Settings, whole; a value that is not text fails the source.
  {
    std::map<std::string, std::string> map;
    Status status = connection.for_each("SELECT key,value FROM settings", {}, [&](const db::Row& row) -> Status {
      auto key = row.text(0);
      if (!key) return std::move(key).error();
      auto value = row.text(1);
      if (!value) return std::move(value).error();
      map[*key] = *value;
      return {};
    });
    if (status) {
      // The size is read before the map is moved out. On an error the half-filled map is dropped
      // and out.settings stays empty.
      out.database_sources["settings"] = json{{"source_status", "ok"}, {"record_count", map.size()}};
      out.settings = std::move(map);
    } else {
      out.database_sources["settings"] = source_error_coverage(status.error().text());
    }
  }

  // Endpoints.
  if (auto rows = query_diagnostic_rows(connection, kEndpointsQuery)) {
    // The count is kept before the resize and the move below; both the status and
    // older_records_omitted depend on it.
    const std::size_t n = rows->size();
    bool bad_models = false;
    for (json& row : *rows) {
      check_endpoint(row);
      if (row["modelsStatus"] != "ok") bad_models = true;
    }
    if (rows->size() > kSourceRecordLimit) rows->resize(kSourceRecordLimit);
    out.endpoints = std::move(*rows);
    out.database_sources["endpoints"] =
        make_coverage(bad_models ? "partial" : (n > kSourceRecordLimit ? "truncated" : "ok"),
                      std::min(n, kSourceRecordLimit), n > kSourceRecordLimit);
  } else {
    out.database_sources["endpoints"] = source_error_coverage(rows.error().text());
  }

  // Call records.
  if (auto calls = collect_call_records(connection)) {
    out.calls = std::move(*calls);
    out.database_sources["calls"] = out.calls.contains("coverage") ? out.calls["coverage"] : json(nullptr);
  } else {
    out.calls = unavailable_call_records();
    out.database_sources["calls"] = source_error_coverage(calls.error().text());
  }
  // Keeps the calls document and the source list in agreement: after a failed read, the
  // placeholder's bare coverage is replaced by the one that carries the redacted error text.
  if (source_member(out.database_sources["calls"], "source_status") == "error")
    out.calls["coverage"] = out.database_sources["calls"];

  json sessions = sample_persisted_source(query_diagnostic_rows(connection, kSessionsQuery), false);
  json inputs = sample_persisted_source(query_diagnostic_rows(connection, inputs_query()), false);
  json runs = sample_persisted_source(query_diagnostic_rows(connection, kRunsQuery), true);
  // Read before the three objects are moved into `facts`. A merely truncated source also makes the
  // whole "partial"; settings, endpoints and calls have no part in it.
  const bool all_ok = sessions["coverage"]["source_status"] == "ok" &&
                      inputs["coverage"]["source_status"] == "ok" &&
                      runs["coverage"]["source_status"] == "ok";
  out.facts = json{{"coverage", {{"source_status", all_ok ? "ok" : "partial"}, {"sampled_at_ms", now_ms()}}},
                   {"note", kFactsNote},
                   {"sessions", std::move(sessions)},
                   {"inputs", std::move(inputs)},
                   {"runs", std::move(runs)}};
  return out;
}

// Stands in when no sample could be taken. Endpoints and settings stay empty, and `facts` has no
// sessions, inputs or runs members, so readers must not expect them.
DiagnosticsSources unavailable_diagnostics_sources(std::string_view reason) {
  DiagnosticsSources out;
  out.calls = unavailable_call_records();
  out.facts = json{{"coverage", source_error_coverage(reason)}, {"note", kFactsUnavailableNote}};
  out.database_sources = json{{"settings", source_error_coverage(reason)},
                              {"endpoints", source_error_coverage(reason)},
                              {"calls", source_error_coverage(reason)}};
  return out;
}

}  // namespace corvane::services
