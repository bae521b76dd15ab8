/*
 * Builds the coverage report by scanning call records and timeline records for traces of each
 * stage, then collecting tool-return observations and store receipts. StageMatcher turns a record
 * into a bit set, and the scan copies a reference to that record into the evidence list of each
 * stage whose bit is set. Evidence points back by file name and JSON pointer, so the indexes must
 * be those of the record arrays as exported. Lookups go through coverage_at and coverage_array,
 * which lets absent or wrongly typed members pass through as null or empty.
 */
#include "services/diagnostics_export/report_coverage.h"

#include <chrono>
#include <deque>
#include <unordered_map>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/time_util.h"
#include "services/diagnostics/sdk_diagnostics.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// Returns a reference into v, or to one shared null, so lookups can be chained without copies or
// existence checks: a missing outer member gives null, and looking inside null gives null again.
// The result must not outlive v.
const json& coverage_at(const json& v, std::string_view key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// A member of another type counts as an empty array, so callers can loop over it without a check.
const json& coverage_array(const json& v, std::string_view key) {
  static const json empty = json::array();
  const json& a = coverage_at(v, key);
  return a.is_array() ? a : empty;
}

struct Stage {
  std::string_view name;
  std::vector<std::string_view> keywords;
};

// The position in this list is the stage's bit number and its place in the report, and the bits
// are held in 32, so the list cannot grow past 32 stages. Keywords are matched against lower-cased
// text and must be lower case themselves. StageMatcher's shortcut also depends on their holding no
// blank, quote or JSON punctuation.
const std::vector<Stage>& stages() {
  static const std::vector<Stage> s = {
      {"client_preparation", {"preparing", "resources", "resource", "snapshot", "ready_wait"}},
      {"client_dispatch", {"request_sent"}},
      {"sidecar_start", {"spawn", "process_start"}},
      {"acp_handshake", {"initialize", "authenticate", "session_new", "session_load"}},
      {"mcp_readiness", {"mcp", "readiness"}},
      {"provider_request_retry", {"api_retry", "api_error", "request_rejected"}},
      {"permission_wait", {"permission"}},
      {"tool_dispatch", {"tool/call"}},
      {"tool_result", {"tool/result", "tool/progress"}},
      {"context_compaction", {"compaction"}},
      {"cancel_timeout", {"stop_command", "cancel", "timeout", "timed_out"}},
      {"terminal_persistence", {"turn/end", "persist", "checkpoint"}},
      {"projection_delivery", {"projection", "frontend_error"}},
      {"restart_recovery", {"repair", "recovery", "resume"}},
  };
  return s;
}

// Writes eight values as JSON with blanks between them; absent ones appear as null. A record with
// only the event "API_RETRY" gives "api_retry" in quotes followed by seven nulls.
// StageMatcher::bits reads the same eight values, so a value added here must be added there too,
// or the two ways would disagree.
std::string match_text(const json& r) {
  const json& summary = coverage_at(r, "summary");
  const json& fields = coverage_at(r, "fields");
  std::string t = dump_compact(coverage_at(r, "event")) + " " + dump_compact(coverage_at(r, "kind")) + " " +
                  dump_compact(coverage_at(r, "status")) + " " + dump_compact(coverage_at(summary, "source")) + " " +
                  dump_compact(coverage_at(summary, "reason")) + " " + dump_compact(coverage_at(fields, "phase")) +
                  " " + dump_compact(coverage_at(r, "phase")) + " " + dump_compact(coverage_at(fields, "source"));
  return to_lower(t);
}

// Bit s is set when a keyword of stage s occurs in the lower-cased `text`.
std::uint32_t stage_bits(std::string_view text) {
  // One text can belong to several stages: "session_load_timeout" holds session_load (stage 3, bit
  // value 8) and timeout (stage 10, bit value 1024), which gives 1032.
  std::uint32_t bits = 0;
  const auto& all = stages();
  for (std::size_t s = 0; s < all.size(); ++s)
    for (std::string_view k : all[s].keywords)
      if (text.find(k) != std::string_view::npos) {
        bits |= 1u << s;
        // One keyword is enough for a stage; the outer loop goes on with the next one.
        break;
      }
  return bits;
}

// Printable ASCII that JSON writes as it is: its written form is the text in quotes, and its
// lower case is ASCII's.
bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

// The stages a record's match text names, mostly without writing that text. The keywords hold
// no blank, quote or JSON punctuation and none is part of "null", "true", "false" or a number:
// they can only occur inside one of the text's strings. When every string is plain ASCII, the
// text's strings are the values' own, lower-cased byte by byte, so each value is checked on its
// own and the few distinct values a log repeats are checked once. Anything else (an escape, a
// character whose lower case is more than a byte's, an object) is checked on the text itself.
class StageMatcher {
 public:
  // Joins the bits of the record's eight values, which gives the same answer as searching the
  // whole match text, because no keyword can stretch across the blank or quotes between two
  // values.
  std::uint32_t bits(const json& r) {
    const json& summary = coverage_at(r, "summary");
    const json& fields = coverage_at(r, "fields");
    const json* values[] = {&coverage_at(r, "event"),       &coverage_at(r, "kind"),
                            &coverage_at(r, "status"),      &coverage_at(summary, "source"),
                            &coverage_at(summary, "reason"), &coverage_at(fields, "phase"),
                            &coverage_at(r, "phase"),       &coverage_at(fields, "source")};
    std::uint32_t out = 0;
    for (const json* v : values) {
      // These are written as null, true, false or digits, where no keyword can occur.
      if (v->is_null() || v->is_boolean() || v->is_number()) continue;
      // One value outside the plain form sends the whole record to the full text. The bits
      // gathered so far can be dropped, since that text covers the eight values again.
      if (!v->is_string() || !plain_ascii(v->get_ref<const std::string&>())) return stage_bits(match_text(r));
      out |= string_bits(v->get_ref<const std::string&>());
    }
    return out;
  }

 private:
  // Bounds the memory spent on distinct strings; once it is reached, new strings are searched each
  // time and those already stored are still found.
  static constexpr std::size_t kRemembered = 4096;

  // The cache key is the string in its original case, so "Timeout" and "timeout" take two entries
  // with the same bits. Both members change during a lookup, so one matcher must not be used by
  // two threads at once.
  std::uint32_t string_bits(const std::string& s) {
    if (auto it = seen_.find(s); it != seen_.end()) return it->second;
    lowered_.assign(s);
    for (char& c : lowered_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::uint32_t b = stage_bits(lowered_);
    if (seen_.size() < kRemembered) seen_.emplace(s, b);
    return b;
  }

  std::unordered_map<std::string, std::uint32_t> seen_;
  // Kept between calls so that its storage is reused for the next string.
  std::string lowered_;
};

// Tells whether a tool-return element concerns a server-side run or step: either its path mentions
// agent_run or steps, or it has one of the listed identifiers. Presence of the key is enough, even
// when its value is null.
bool observed_element(const json& e) {
  const json& path = coverage_at(e, "path");
  const std::string p = path.is_string() ? path.get<std::string>() : std::string();
  if (p.find("agent_run") != std::string::npos || p.find("steps") != std::string::npos) return true;
  if (!e.is_object()) return false;
  for (const char* k : {"runId", "taskId", "run_id", "stepId", "taskKey", "step_id", "agentRunId",
                        "agent_run_id"})
    if (e.contains(k)) return true;
  return false;
}

}  // namespace

// A reference to one record rather than a copy of it. Index 3 gives the pointer "/records/3";
// identifiers the record does not have are written as null, so the shape stays the same.
json record_evidence(std::string_view file, std::size_t index, const json& record) {
  return json{{"call_id", coverage_at(record, "call_id")},
              {"file", file},
              {"pointer", "/records/" + std::to_string(index)},
              {"seq", coverage_at(record, "seq")},
              {"session_id", coverage_at(record, "session_id")},
              {"source_key", coverage_at(record, "source_key")},
              {"turn_id", coverage_at(record, "turn_id")}};
}

json component_versions(std::string_view version, std::string_view manifest_text) {
  json manifest = nullptr;
  // On a parse failure the manifest stays null, and the lookups below then give null for each
  // declared version.
  if (auto p = parse_json_strict(manifest_text)) manifest = std::move(*p);
  return json{
      {"claude_agent_acp",
       {{"declared_version", coverage_at(coverage_at(manifest, "dependencies"), "@agentclientprotocol/claude-agent-acp")},
        {"running_version", "unknown"}}},
      {"claude_agent_sdk",
       {{"declared_version", coverage_at(coverage_at(manifest, "overrides"), "@anthropic-ai/claude-agent-sdk")},
        {"running_version", "unknown"}}},
      {"corvane", {{"source", "compiled_package"}, {"version", version}}}};
}

json build_diagnostics_coverage(std::string_view version, const json& calls, const json& facts,
                                const json& database_sources, const json& timeline,
                                const std::vector<ManifestFile>& entries) {
  const json& call_records = coverage_array(calls, "records");
  const json& timeline_records = coverage_array(timeline, "records");

  // Stages: each record is checked once for all 14 stages, in the order the evidence lists it
  // (calls, then timeline), until every stage holds its limit.
  const std::size_t stage_count = stages().size();
  std::vector<json> evidence(stage_count, json::array());
  // Number of stages that have reached the limit. When it equals stage_count, no further record
  // can add evidence and the scan stops early.
  std::size_t full = 0;
  StageMatcher matcher;
  auto scan = [&](std::string_view file, const json& records) {
    for (std::size_t i = 0; i < records.size() && full < stage_count; ++i) {
      const std::uint32_t bits = matcher.bits(records[i]);
      for (std::size_t s = 0; s < stage_count; ++s) {
        // A full stage takes nothing more, so its size equals the limit right after a push only
        // once and full is raised once per stage.
        if (!(bits & (1u << s)) || evidence[s].size() >= kStageEvidenceLimit) continue;
        evidence[s].push_back(record_evidence(file, i, records[i]));
        if (evidence[s].size() == kStageEvidenceLimit) ++full;
      }
    }
  };
  // The order decides what is kept: a stage that finds 24 matches in the calls lists no timeline
  // record.
  scan("calls.json", call_records);
  scan("timeline.json", timeline_records);
  json stage_list = json::array();
  for (std::size_t s = 0; s < stage_count; ++s) {
    // Has to be read before the next statement moves the evidence list away.
    const bool seen = !evidence[s].empty();
    stage_list.push_back(json{{"evidence", std::move(evidence[s])},
                              {"meaning", "客户端观测点覆盖；不代表该阶段成功或完整。最多列举24条引用。"},
                              {"stage", stages()[s].name},
                              {"status", seen ? "observed" : "unknown"}});
  }

  // Keeps the last 200 matches in record order: with 205, the first five are dropped from the
  // front and omitted ends at 5.
  std::deque<json> observations;
  std::uint64_t omitted = 0;
  for (std::size_t i = 0; i < call_records.size(); ++i) {
    const json& r = call_records[i];
    const json& elements = coverage_array(coverage_at(r, "summary"), "resultDiagnostic");
    for (std::size_t j = 0; j < elements.size(); ++j) {
      if (!observed_element(elements[j])) continue;
      if (observations.size() == kObservationLimit) {
        observations.pop_front();
        ++omitted;
      }
      // The pointer names the element inside its record, so element 1 of record 3 is
      // "/records/3/summary/resultDiagnostic/1".
      observations.push_back(json{
          {"association", "within_this_return_path; no implicit join to other calls"},
          {"client_call_id", coverage_at(r, "call_id")},
          {"client_turn_id", coverage_at(r, "turn_id")},
          {"evidence", {{"file", "calls.json"},
                        {"pointer", "/records/" + std::to_string(i) + "/summary/resultDiagnostic/" + std::to_string(j)},
                        {"seq", coverage_at(r, "seq")}}},
          {"observed_return", elements[j]},
          {"stage_ownership", "server_tool_return_only"}});
    }
  }
  json observation_list = json::array();
  for (json& o : observations) observation_list.push_back(std::move(o));

  json receipts = json::array();
  for (std::size_t i = 0; i < timeline_records.size(); ++i) {
    const json& r = timeline_records[i];
    const json& kind = coverage_at(r, "kind");
    // Only an exact string kind passes; the type check comes first because get_ref throws on a
    // value that is not a string.
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "frontend_projection") continue;
    const json& f = coverage_at(r, "fields");
    receipts.push_back(json{{"applied_event_seq", coverage_at(f, "appliedEventSeq")},
                            {"event_count", coverage_at(f, "eventCount")},
                            {"evidence", {{"file", "timeline.json"}, {"pointer", "/records/" + std::to_string(i)}}},
                            {"last_seq", coverage_at(f, "lastSeq")},
                            {"observed_at_ms", coverage_at(r, "timestamp_ms")},
                            {"process_run_id", coverage_at(r, "run_id")},
                            {"session_id", coverage_at(f, "sessionId")}});
  }

  json sources = json::array();
  for (const ManifestFile& e : entries)
    sources.push_back(json{{"exported_bytes", e.size}, {"file", e.name}, {"status", e.status}});

  // In these braced lists a list made only of pairs that start with a string becomes an object,
  // and a list of plain strings becomes an array. Keep that in mind when adding entries: turning
  // the elements of an array into such pairs would change its type in the report.
  return json{
      {"call_coverage", coverage_at(calls, "coverage")},
      {"client_observations",
       {{"meaning", "只确认 loadLatest/终态事件已应用到前端 store；独立采样，不能据缺少回执断言不同步，也不证明视图已经渲染。"},
        {"store_receipts", std::move(receipts)}}},
      {"collected_at", format_rfc3339(std::chrono::system_clock::now())},
      {"components", component_versions(version, acp_adapter_manifest_text())},
      {"database_sources", database_sources},
      {"gaps",
       {"无记录不等于未调用；采集上限、轮转、旧版本和刷新失败均可能导致缺失。",
        "Provider HTTP 每次发送/重试和服务端接收并非全部可观测；request_sent 是本地 ACP 提交意图，不证明已写入传输。",
        "UI store 仅在加载/终态记录 seq 回执，没有视图渲染 ACK；emit 成功只能证明提交事件。界面同步及恢复后的远端状态需核查。",
        "runtime、calls 与日志独立采样，跨进程仅凭明确身份关联，时间相邻不是因果证据。",
        "业务正文省略；机器字段/错误上下文有界。原始 payload 不导出，旧版未采字段无法补回。"}},
      {"log_sources", coverage_at(timeline, "log_sources")},
      {"runtime_coverage", coverage_at(facts, "coverage")},
      {"schema_version", 1},
      {"sdk_diagnostics", summarize_sdk_diagnostics(timeline)},
      {"server_execution",
       {{"note", "返回路径及 observedCount=0 仅证明返回中该字段为空，不能证明步骤未执行或记录从未存在。"},
        {"observation", "tool_return_only"},
        {"observations", std::move(observation_list)},
        {"omitted_observations", omitted},
        {"query_keys", {"taskKey", "projectId", "taskId", "agentRunId", "runId", "stepId", "requestId", "traceId", "correlationId"}},
        {"required_evidence", {"服务端请求/重试日志和 Ingress 资源冲突记录", "调度入队/启动事件和任务运行状态迁移", "agent_run_step 原始记录/事件、事务提交与读取时间"}},
        {"stages", {"create", "enqueue", "start", "step_execution", "business_result", "evidence_integrity"}},
        {"status", "unknown"}}},
      {"sources", std::move(sources)},
      {"stages", std::move(stage_list)},
      {"timeline_coverage", coverage_at(timeline, "coverage")}};
}

}  // namespace corvane::services
