/*
 * Turns marked standard-error lines into records built from allow-listed fields, and condenses
 * such records from a timeline into one observation per query. On the way in, a payload passes the
 * envelope checks, the field copy and a second check on the copy; a failure gives a fixed invalid
 * record. For the summary, records are walked from the end of the array, matched to an observation
 * by process, context and query id, and counted there by sequence number. The two halves share the
 * kind list and the integer check, but no mutable state.
 */
#include "services/diagnostics/sdk_diagnostics.h"

#include <array>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/uuid.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/redaction/redactor.h"
#include "services/redaction/sdk_logs.h"

namespace corvane::services {
// Named, not anonymous: the folder's files are compiled as one unit.
namespace sdk_detail {

using nlohmann::json;

constexpr std::array<std::string_view, 2> kKinds = {"sdk_stderr", "sdk_logging_policy"};
constexpr std::array<std::string_view, 5> kIdentifiers = {"queryId", "code", "requestId", "traceId",
                                                          "correlationId"};
struct Choice {
  std::string_view name;
  std::array<std::string_view, 5> allowed;  // empty entries unused
};
constexpr std::array<Choice, 4> kChoices = {{
    {"source", {"sdk_stderr_callback"}},
    {"status", {"callback_enabled", "chunk_observed", "line_observed", "line_omitted", "capture_limit"}},
    {"detailedFile", {"disabled_by_policy"}},
    {"reason", {"credential_exposure"}},
}};
constexpr std::array<std::string_view, 8> kCounters = {"sequence",       "sourceBytes", "scanBytes", "recordLimit",
                                                       "lineByteLimit",  "httpStatus",  "attempt",   "retryAfter"};
constexpr std::array<std::string_view, 3> kFlags = {"completeLine", "sizeLowerBound", "truncated"};

bool is_kind(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto k : kKinds)
    if (s == k) return true;
  return false;
}

// The length is in bytes and the character test is plain ASCII, independent of the locale. An
// empty text passes; valid_record rules that out for queryId by parsing it as a UUID.
bool identifier_bytes(std::string_view s) {
  if (s.size() > kSdkIdentifierLimit) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A JSON integer that is not negative (1.0, 1e3 and -0 are floats for the strict reader).
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Gives a pointer into the object, valid only while that object lives unchanged. Null means a
// missing key or a non-object; a key that holds JSON null still gives a pointer.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Unknown keys and values that fail their check are left out without failing the payload:
// {"attempt": -1, "httpStatus": 429} keeps only httpStatus. Callers must look in the result, not
// the input, to learn what passed.
json copied_fields(const json& fields) {
  json out = json::object();
  for (auto key : kIdentifiers) {
    const json* v = member(fields, key);
    if (v && v->is_string() && identifier_bytes(v->get_ref<const std::string&>()))
      out[std::string(key)] = redact_diagnostic_text(v->get_ref<const std::string&>());
  }
  for (const auto& choice : kChoices) {
    const json* v = member(fields, choice.name);
    if (!v || !v->is_string()) continue;
    // Without the empty test, a payload value of "" would match the unused slots; "source" has one
    // real choice and four empty ones.
    for (auto allowed : choice.allowed)
      if (!allowed.empty() && v->get_ref<const std::string&>() == allowed) out[std::string(choice.name)] = *v;
  }
  for (auto key : kCounters) {
    const json* v = member(fields, key);
    if (v && non_negative_integer(*v)) out[std::string(key)] = *v;
  }
  for (auto key : kFlags) {
    const json* v = member(fields, key);
    if (v && v->is_boolean()) out[std::string(key)] = *v;
  }
  return out;
}

// The record of a valid payload; nothing when the envelope or the copied fields fail.
std::optional<json> valid_record(std::string_view payload) {
  if (payload.size() > kSdkDiagnosticPayloadLimit) return std::nullopt;
  auto parsed = parse_json_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json* kind = member(*parsed, "kind");
  const json* schema = member(*parsed, "schema");
  const json* fields = member(*parsed, "fields");
  // Comparing the optional with 1u also rejects a schema that is no integer, since an empty
  // optional differs from 1: "1", 1.0 and 2 all fail.
  if (!kind || !is_kind(*kind) || !schema || non_negative_integer(*schema) != 1u) return std::nullopt;
  const json* query = fields ? member(*fields, "queryId") : nullptr;
  if (!query || !query->is_string() || !Uuid::parse(query->get_ref<const std::string&>()).ok()) return std::nullopt;
  json copied = copied_fields(*fields);
  const json* sequence = member(copied, "sequence");
  // Both are looked up in the copy, so a status outside the allowed list fails the payload just as
  // a missing one does. The dereference relies on copied_fields keeping sequence only as a
  // non-negative integer; 0 to 128 pass, 129 fails.
  if (!member(copied, "status") || !sequence || *non_negative_integer(*sequence) > kSdkDiagnosticSequenceLimit)
    return std::nullopt;
  return json{{"event", "connection_diagnostic"}, {"kind", *kind}, {"fields", std::move(copied)}};
}

// ---- summary ----

constexpr std::array<std::string_view, 4> kGaps = {
    "stderr 回调不保证覆盖所有 Provider 请求/重试；不能替代服务端请求、调度或步骤证据。",
    "按进程 run_id + connection context + query_id 关联；未提供会话/回合身份，不按时间关联业务调用。",
    "不完整行只记首次分块观察；进程退出时未换行的尾部机器字段可能缺失。超长行省略，原大小可能仅为下界。",
    "轮转、刷新失败、记录队列丢失和旧版本均可能缺少策略或 stderr；旧详细文件采集仍独立保留。",
};
constexpr std::string_view kMeaning =
    "disabled_by_policy 仅由有效策略记录证明；no_output_observed 仅表示保留窗口没有 stderr "
    "观察。每 query 最多128条及一个限额标记，计数为保留记录下界。";

struct Observation {
  json value;
  std::set<std::uint64_t> sequences;
};

// Zero is a valid instance or generation. A context that names only a batch leaves the connection
// unknown.
bool known_connection(const json* run_id, const json* context) {
  if (!run_id || !run_id->is_string() || !context) return false;
  const json* instance = member(*context, "instance");
  const json* generation = member(*context, "generation");
  return instance && generation && non_negative_integer(*instance) && non_negative_integer(*generation);
}

// detailed_file, stderr and capture_limited start at their weakest value, and count_record moves
// them one way only, so no record can withdraw what another has shown.
json new_observation(const std::string& query_id, const json* run_id, const json* context) {
  return json{{"query_id", query_id},
              {"process_run_id", run_id ? *run_id : json(nullptr)},
              {"context", context ? *context : json(nullptr)},
              {"connection_identity", known_connection(run_id, context) ? "known" : "unknown"},
              {"session_turn_association", "unknown"},
              {"detailed_file", "unknown"},
              {"stderr", "no_output_observed"},
              {"capture_limited", false},
              {"truncated_lines", 0},
              {"observed_records", 0},
              {"duplicate_records", 0},
              {"evidence", json::array()}};
}

// Counts one record of a held observation (steps after the identity was found).
void count_record(Observation& o, const json& record, std::string_view kind, std::size_t index) {
  // The caller has checked that "fields" exists; indexing a const json with a missing key is
  // undefined behaviour.
  const json& fields = record["fields"];
  const json* seq_value = member(fields, "sequence");
  // The largest value stands for a missing or unusable sequence, so such records share one slot.
  // Sequences 3, 3, none, none give 2 observed and 2 duplicates.
  std::uint64_t sequence = std::numeric_limits<std::uint64_t>::max();
  if (seq_value)
    if (auto n = non_negative_integer(*seq_value)) sequence = *n;
  // A repeat returns before the status and evidence steps, so one sequence number cannot raise
  // truncated_lines twice. With the backward walk, the record nearest the end of the array is the
  // one that counts.
  if (!o.sequences.insert(sequence).second) {
    o.value["duplicate_records"] = o.value["duplicate_records"].get<std::uint64_t>() + 1;
    return;
  }
  json& v = o.value;
  v["observed_records"] = o.sequences.size();
  const json* detailed = member(fields, "detailedFile");
  if (kind == "sdk_logging_policy" && detailed && *detailed == "disabled_by_policy")
    v["detailed_file"] = "disabled_by_policy";
  if (kind == "sdk_stderr") v["stderr"] = "observed";
  const json* status = member(fields, "status");
  if (status && *status == "capture_limit") v["capture_limited"] = true;
  if (status && *status == "line_omitted") v["truncated_lines"] = v["truncated_lines"].get<std::uint64_t>() + 1;
  json& evidence = v["evidence"];
  // Policy records pass the limit, so the detailed_file claim keeps its evidence. After 8 entries
  // a further stderr record is still counted but gets no pointer, while a policy record becomes
  // the ninth.
  if (evidence.size() < kSdkEvidenceLimit || kind == "sdk_logging_policy")
    evidence.push_back({{"file", "timeline.json"}, {"pointer", "/records/" + std::to_string(index)}});
}

}  // namespace sdk_detail

std::optional<nlohmann::json> sdk_diagnostic_record(std::string_view line) {
  using namespace sdk_detail;
  if (!line.starts_with(kSdkDiagnosticMarker)) return std::nullopt;
  const std::string_view payload = line.substr(kSdkDiagnosticMarker.size());
  if (auto record = valid_record(payload)) return record;
  return json{{"event", "connection_diagnostic"},
              {"kind", "sdk_diagnostic_invalid"},
              {"fields", {{"reason", "invalid_envelope"}, {"sourceBytes", payload.size()}}}};
}

bool ingest_sdk_diagnostic_line(std::string_view file_name, const DiagnosticContext& context, std::string_view line) {
  auto record = sdk_diagnostic_record(line);
  if (!record) return false;
  emit_diagnostic_record(file_name, context, std::move(*record));
  return true;
}

bool filter_agent_stderr_line(const DiagnosticContext& context, std::string_view line) {
  // A marked line is consumed even when its payload is invalid, so it never reaches the debug log
  // check below.
  if (ingest_sdk_diagnostic_line(kAgentDiagnosticLog, context, line)) return true;
  if (auto name = sdk_debug_log_name(line))
    record_connection_diagnostic_unredacted(context, "sdk_debug_log", {{"filename", *name}});
  return false;
}

nlohmann::json summarize_sdk_diagnostics(const nlohmann::json& timeline) {
  using namespace sdk_detail;
  std::vector<Observation> held;
  // Holds indexes into held, not pointers, because held may reallocate as it grows.
  std::unordered_map<std::string, std::size_t> by_identity;
  std::uint64_t omitted = 0;
  const json* records = member(timeline, "records");
  if (records && records->is_array()) {
    // The test runs before the decrement, so the unsigned index goes from size - 1 down to 0 and
    // an empty array is skipped. It also ends up in the evidence pointers, which hold only for
    // this array in its present order.
    for (std::size_t i = records->size(); i-- > 0;) {
      const json& record = (*records)[i];
      const json* kind = member(record, "kind");
      const json* query = member(record, "fields") ? member(record["fields"], "queryId") : nullptr;
      if (!kind || !is_kind(*kind) || !query || !query->is_string()) continue;
      const json* run_id = member(record, "run_id");
      const json* context = member(record, "context");
      const std::string& query_id = query->get_ref<const std::string&>();
      // An absent run_id or context gives the same text as a JSON null, so both fall into one
      // observation.
      std::string identity = (run_id ? dump_compact(*run_id) : "null") + "|" +
                             (context ? dump_compact(*context) : "null") + "|" + query_id;
      auto found = by_identity.find(identity);
      if (found == by_identity.end()) {
        // Once 128 queries are held, new identities are turned away while held ones go on
        // counting. The counter is in records, not queries: three records of one late query add 3.
        if (held.size() >= kSdkQueryLimit) {
          ++omitted;
          continue;
        }
        found = by_identity.emplace(std::move(identity), held.size()).first;
        held.push_back({new_observation(query_id, run_id, context), {}});
      }
      count_record(held[found->second], record, kind->get_ref<const std::string&>(), i);
    }
  }
  json queries = json::array();
  for (auto& o : held) queries.push_back(std::move(o.value));
  const json* coverage = member(timeline, "coverage");
  json gaps = json::array();
  for (auto g : kGaps) gaps.push_back(g);
  // A braced list is evaluated left to right, so "policy" must stay ahead of "queries": after the
  // move, queries would look empty and the policy would read "unknown".
  return json{{"gaps", std::move(gaps)},
              {"meaning", kMeaning},
              {"omitted_query_records", omitted},
              {"policy", queries.empty() ? "unknown" : "per_query_observations"},
              {"queries", std::move(queries)},
              {"query_limit", kSdkQueryLimit},
              {"timeline_coverage", coverage ? *coverage : json(nullptr)}};
}

}  // namespace corvane::services
