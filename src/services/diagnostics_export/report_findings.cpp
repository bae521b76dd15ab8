/*
 * Turns the collected records into a list of findings, a coverage report and a short text summary.
 * build_diagnostics_findings starts the coverage beside its own work, applies fixed rules to
 * calls, timeline, persisted facts, entries and loss markers, and pushes each hit into
 * FindingBuckets. The buckets group findings by kind, so the order of the output follows the group
 * and not the order in which the rules ran. The summary is composed last, because it reads the
 * finished coverage and the ordered findings. No rule names a root cause; each finding carries its
 * evidence instead.
 */
#include "services/diagnostics_export/report_findings.h"

#include "core/json_write.h"
#include "core/side_thread.h"
#include "core/text.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// Returns a reference into v or to one shared null, so a rule can look through several levels
// without checks: a missing member fails the later type tests and the rule does not fire. The
// result must not outlive v.
const json& finding_at(const json& v, std::string_view key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

// Absent or wrongly typed lists read as empty, so the loops over them do nothing.
const json& finding_array(const json& v, std::string_view key) {
  static const json empty = json::array();
  const json& a = finding_at(v, key);
  return a.is_array() ? a : empty;
}

// The number is the priority: ordered() lists group 0 first, so a lower group is kept in
// preference when the overall limit cuts the list. Kinds without a line here, such as
// bounded_capture, go to group 5. A new kind needs a line here unless last place is wanted.
std::size_t group_of(std::string_view kind) {
  if (kind == "business_result") return 0;
  if (kind == "client_or_protocol_terminal" || kind == "provider_retry" || kind == "runtime_anomaly") return 1;
  if (kind == "flush_incomplete" || kind == "log_source_gap" || kind == "records_dropped" ||
      kind == "source_coverage_gap" || kind == "persistent_state_inconsistent")
    return 2;
  if (kind == "recovery_observation" || kind == "observation_unknown") return 3;
  if (kind == "diagnostic_clue" || kind == "dispatch_not_durably_confirmed") return 4;
  return 5;
}

// Only a JSON boolean counts; the text "true" or the number 1 does not.
bool is_true(const json& v) { return v.is_boolean() && v.get<bool>(); }
// `v == "text"` would build a JSON string to compare with, once per record and rule.
bool is_text(const json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}
// Not the opposite of is_true: an absent member is neither, so missing data does not raise a
// finding.
bool is_false(const json& v) { return v.is_boolean() && !v.get<bool>(); }

// Rule 2: one of the element's own members says the tool's business result is abnormal.
bool abnormal_element(const json& e) {
  if (!e.is_object()) return false;
  // The checks go from plain status words to error codes, and the first one that applies settles
  // the element.
  if (is_abnormal_status(finding_at(e, "state")) || is_abnormal_status(finding_at(e, "status"))) return true;
  if (is_true(finding_at(e, "isError")) || is_true(finding_at(e, "is_error"))) return true;
  if (is_false(finding_at(e, "success")) || is_false(finding_at(e, "evidenceComplete"))) return true;
  for (const char* k : {"code", "errorCode", "error_code", "reason"}) {
    const json& v = finding_at(e, k);
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    // Case matters here: "RESOURCE_CONFLICT" matches through its substring, while
    // missing_step_evidence has to be the whole value.
    if (s == "missing_step_evidence" || s.find("CONFLICT") != std::string::npos) return true;
  }
  // For the error-code members alone, a string that does not mean success is abnormal: "E42" is,
  // "OK" is not after lower-casing. The plain code and reason members are left out, and numeric
  // codes are passed over.
  for (const char* k : {"errorCode", "error_code"}) {
    const json& v = finding_at(e, k);
    if (!v.is_string()) continue;
    const std::string s = ascii_lowercase(v.get_ref<const std::string&>());
    if (s != "0" && s != "ok" && s != "none" && s != "success") return true;
  }
  return false;
}

// Timeline records are identified by process run and context, unlike call records, which use
// record_evidence.
json timeline_evidence(std::size_t i, const json& r) {
  return json{{"context", finding_at(r, "context")},
              {"file", "timeline.json"},
              {"pointer", "/records/" + std::to_string(i)},
              {"process_run_id", finding_at(r, "run_id")}};
}

// Runtime facts sit one level deeper than other records, so the pointer starts with the source:
// record 2 of inputs is "/inputs/records/2".
json fact_evidence(std::string_view source, std::size_t i, const json& r) {
  return json{{"file", "runtime.json"},
              {"input_id", finding_at(r, "input_id")},
              {"pointer", "/" + std::string(source) + "/records/" + std::to_string(i)},
              {"revision", finding_at(r, "revision")},
              {"run_id", finding_at(r, "run_id")},
              {"session_id", finding_at(r, "session_id")}};
}

std::string text_or(const json& v, std::string_view fallback) {
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

}  // namespace

// Compares whole words in lower case: "failed" counts, "failed_once" and "Failed" do not. Values
// that are not strings are never abnormal.
bool is_abnormal_status(const json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  for (std::string_view w : {"error", "failed", "timeout", "missing", "degraded", "canceled", "cancelled", "timed_out"})
    if (s == w) return true;
  return false;
}

// Evidence goes into a one-element array, since readers such as the summary take evidence[0].
// root_cause is written as null rather than left out, so each finding states that none was
// determined.
json make_finding(std::string_view kind, std::string statement, json evidence, bool inference) {
  return json{{"basis", inference ? "inference" : "fact"},
              {"evidence", json::array({std::move(evidence)})},
              {"kind", kind},
              {"root_cause", nullptr},
              {"statement", std::move(statement)}};
}

void FindingBuckets::push(json finding) {
  // The group is chosen while the finding is still whole; the move into the group comes
  // afterwards. A kind that is not a string lands in the last group.
  auto& group = groups_[group_of(finding_at(finding, "kind").is_string() ? finding["kind"].get_ref<const std::string&>() : "")];
  // A full group gives up its oldest finding for the new one, so a flood of one kind cannot push
  // out findings of other groups. total_ still counts the evicted one.
  if (group.size() == kFindingGroupLimit) group.pop_front();
  group.push_back(std::move(finding));
  ++total_;
}

// Walks the groups by priority and each group from old to new, and stops at the overall limit, so
// what is cut comes from the end of the last groups.
json FindingBuckets::ordered() const {
  json out = json::array();
  for (const auto& group : groups_)
    for (const json& f : group) {
      if (out.size() == kFindingLimit) return out;
      out.push_back(f);
    }
  return out;
}

std::string compose_diagnostics_summary(std::string_view version, const json& coverage, const json& findings) {
  std::string s = "# Corvane 故障诊断摘要\n\n";
  s += "版本：" + std::string(version) + "。采集：" + dump_compact(finding_at(coverage, "collected_at")) + "。\n\n";
  s += "根因：未知。以下异常来自包内记录，不以最后错误代替根因。\n\n";
  s += "SDK：详细文件策略和 stderr 状态见 coverage.json#/sdk_diagnostics；disabled_by_policy 表示主动禁用含敏感参数的详细文件，缺少记录为 unknown。no_output_observed 只表示保留窗口未观测输出。\n\n";
  const json& queries = finding_array(finding_at(coverage, "sdk_diagnostics"), "queries");
  // Lists at most eight queries, which keeps the summary short; the full data stays in the
  // coverage report.
  for (std::size_t i = 0; i < queries.size() && i < 8; ++i) {
    const json& q = queries[i];
    const json& evidence = finding_array(q, "evidence");
    // Stays empty when a query has no evidence, and the line then names timeline.json without a
    // pointer.
    const std::string pointer = evidence.empty() ? "" : text_or(finding_at(evidence[0], "pointer"), "");
    s += "- SDK query " + dump_compact(finding_at(q, "query_id")) + "：详细文件=" + dump_compact(finding_at(q, "detailed_file")) +
         "，stderr=" + dump_compact(finding_at(q, "stderr")) + "，限额=" + dump_compact(finding_at(q, "capture_limited")) +
         "；证据 timeline.json" + pointer + "。\n";
  }
  const json& list = finding_array(findings, "findings");
  // The first 30 in the list's order, which for a list from FindingBuckets means the groups with
  // the highest priority.
  for (std::size_t i = 0; i < list.size() && i < 30; ++i) {
    const json& f = list[i];
    const json& evidence = finding_array(f, "evidence");
    // The conditional gives a temporary json whose life is extended by the reference, so first
    // stays usable in both cases; without evidence it is null and the texts below come out empty.
    const json& first = evidence.empty() ? json() : evidence[0];
    s += "- [" + text_or(finding_at(f, "basis"), "unknown") + "] " + text_or(finding_at(f, "kind"), "unknown") + " " +
         text_or(finding_at(f, "statement"), "") + " \u2014 " + text_or(finding_at(first, "file"), "") +
         text_or(finding_at(first, "pointer"), "") + "\n";
    // Only findings that were given an observed member get this extra line, among them business
    // results and stderr clues.
    if (f.is_object() && f.contains("observed")) s += "  观测：`" + dump_compact(f["observed"]) + "`\n";
  }
  s += "\n全部异常与引用见 findings.json；来源、时间范围、截断/丢失、版本及各阶段缺口见 coverage.json。\n\n";
  s += "异步任务：客户端仅观察工具返回，完整执行与证据缺失原因需服务端调度、步骤、事务及查询时间核查。调用/任务/运行身份见 calls.json。\n";
  return s;
}

DiagnosticsReport build_diagnostics_findings(std::string_view version, const json& calls, const json& facts,
                                             const json& database_sources, const json& timeline,
                                             const std::vector<ManifestFile>& entries) {
  // The coverage reads the same inputs and nothing the findings make: it is built meanwhile.
  auto coverage = run_beside([&] {
    return build_diagnostics_coverage(version, calls, facts, database_sources, timeline, entries);
  });
  FindingBuckets buckets;

  // A: call records.
  const json& call_records = finding_array(calls, "records");
  for (std::size_t i = 0; i < call_records.size(); ++i) {
    const json& r = call_records[i];
    const json& status = finding_at(r, "status");
    const json& summary = finding_at(r, "summary");
    // The checks in this loop are independent, so one call record can give several findings, for
    // example an abnormal status together with a truncated capture.
    if (is_abnormal_status(status))
      buckets.push(make_finding("client_or_protocol_terminal",
                                dump_compact(finding_at(r, "event")) + " 观测状态 " + dump_compact(status) +
                                    "；不能据此确定底层根因。",
                                record_evidence("calls.json", i, r), false));
    const json& elements = finding_array(summary, "resultDiagnostic");
    for (std::size_t j = 0; j < elements.size(); ++j) {
      const json& e = elements[j];
      if (!abnormal_element(e)) continue;
      const json& ek = finding_at(e, "evidenceKind");
      // Fragments, tokens and table cells are scraps of text and not a structured result, so they
      // are reported as clues. That moves the finding from group 0 to group 4.
      const bool clue = is_text(ek, "partial_fragment") || is_text(ek, "text_token") || is_text(ek, "table_cell");
      json evidence = record_evidence("calls.json", i, r);
      // Narrows the pointer from the record to the element that triggered the rule.
      evidence["pointer"] = "/records/" + std::to_string(i) + "/summary/resultDiagnostic/" + std::to_string(j);
      json f = make_finding(clue ? "diagnostic_clue" : "business_result",
                            clue ? "工具返回包含诊断标记或不完整字段，仅为排查线索，不能据字样或残片断言业务失败或关联不同实体。"
                                 : "工具结构化返回包含异常/降级字段；协议状态独立，服务端实际原因需用关联 ID 核查。",
                            std::move(evidence), false);
      // The protocol status is stored beside the finding because a call can finish normally while
      // its returned result reports a failure.
      f["protocol_status"] = status;
      f["tool_name"] = finding_at(r, "tool_name");
      f["observed"] = e;
      buckets.push(std::move(f));
    }
    // Truncation can be noted in three places: on the record, in its summary, or in the scan of
    // the result. One of them is enough, and the record gets a single finding.
    if (is_true(finding_at(r, "source_truncated")) || is_true(finding_at(summary, "summaryTruncated")) ||
        is_true(finding_at(finding_at(summary, "resultDiagnosticCoverage"), "scan_truncated")))
      buckets.push(make_finding("bounded_capture", "本记录存在截断；未保留字段不能作为不存在的证据。",
                                record_evidence("calls.json", i, r), false));
    // Matches either a status that leaves the outcome open or a summary written by the runtime
    // repair.
    if (is_text(status, "interrupted") || is_text(status, "outcome_unknown") || is_text(finding_at(summary, "source"), "corvane_runtime_repair"))
      buckets.push(make_finding("recovery_observation",
                                "客户端修复/恢复观测；远端工具是否完成仍未知，不能将修复终态当成业务取消。",
                                record_evidence("calls.json", i, r), false));
  }

  // B: timeline records.
  const json& timeline_records = finding_array(timeline, "records");
  for (std::size_t i = 0; i < timeline_records.size(); ++i) {
    const json& r = timeline_records[i];
    const json& kind = finding_at(r, "kind");
    const json& fields = finding_at(r, "fields");
    const json& http = finding_at(fields, "httpStatus");
    // Accepts whole, non-negative numbers only, so 399 is no error, 400 is one, and the text "500"
    // is ignored. The type tests stand before the comparison because get throws on a value that is
    // not a number.
    const bool http_error = (http.is_number_unsigned() || (http.is_number_integer() && http.get<std::int64_t>() >= 0)) &&
                            http.get<std::int64_t>() > 399;
    // A string code is enough without an HTTP error. The record still goes on to the next rule and
    // can also give a runtime anomaly.
    if (is_text(kind, "sdk_stderr") && (http_error || finding_at(fields, "code").is_string())) {
      json f = make_finding("diagnostic_clue",
                            "SDK stderr 含机器状态/错误码；仅证明 SDK 回调观察到该字段，不能据此断定请求失败或根因。",
                            timeline_evidence(i, r), false);
      f["observed"] = fields;
      buckets.push(std::move(f));
    }
    // An error member with a value other than null counts, whatever its type. The kind then only
    // decides the label: api_retry becomes provider_retry, and the other hits become
    // runtime_anomaly.
    if (is_abnormal_status(finding_at(fields, "status")) || is_abnormal_status(finding_at(r, "status")) ||
        is_text(finding_at(r, "status"), "unfinished") || !finding_at(fields, "error").is_null() || is_text(kind, "api_retry") ||
        is_text(kind, "frontend_error") || is_text(kind, "trace_write_failed") || is_text(kind, "trace_projection_failed"))
      buckets.push(make_finding(is_text(kind, "api_retry") ? "provider_retry" : "runtime_anomaly",
                                "运行时记录了异常/重试；按原 phase、error 与进程身份核查，不能仅凭相邻时间归因。",
                                timeline_evidence(i, r), false));
  }

  // C: persisted facts.
  for (std::string_view source : {"inputs", "runs", "sessions"}) {
    // The same rules run over three sources, and the source name becomes part of the evidence
    // pointer.
    const json& records = finding_array(finding_at(facts, source), "records");
    for (std::size_t i = 0; i < records.size(); ++i) {
      const json& r = records[i];
      if (is_false(finding_at(r, "identity_consistent")) || is_true(finding_at(r, "invalid_json")))
        buckets.push(make_finding("persistent_state_inconsistent",
                                  "持久事实存在身份矛盾或坏 JSON；不可直接以界面或最后事件替代此事实。",
                                  fact_evidence(source, i, r), false));
      // A pending recovery in the checkpoint counts like an unknown delivery: in both cases the
      // remote result is open.
      if (is_text(finding_at(r, "status"), "delivery_unknown") || is_true(finding_at(finding_at(r, "checkpoint"), "recoveryPending")))
        buckets.push(make_finding("observation_unknown", "客户端派发/恢复尚未确认；远端执行结果未知。",
                                  fact_evidence(source, i, r), false));
      const json& dispatched = finding_at(r, "dispatched");
      // Applies to inputs only, and only to an integer 0; a missing flag is no evidence. This is
      // the one rule marked as inference, since the flag shows what was stored and not what was
      // sent.
      if (source == "inputs" && dispatched.is_number_integer() && dispatched.get<std::int64_t>() == 0)
        buckets.push(make_finding("dispatch_not_durably_confirmed",
                                  "持久 dispatched 标记为 0；只证明未持久确认，不能单独断言网络调用未发出。",
                                  fact_evidence(source, i, r), true));
    }
  }

  // D: entries written.
  for (const ManifestFile& e : entries)
    if (e.status != "ok")
      buckets.push(make_finding("source_coverage_gap", e.name + " 的源状态为 " + e.status + "，覆盖不完整。",
                                json{{"entry_name", e.name}, {"file", "manifest.json"}}, false));

  // E: flushes.
  for (auto [value, file] : {std::pair<const json*, const char*>{&calls, "calls.json"}, {&timeline, "timeline.json"}}) {
    const json& coverage = finding_at(*value, "coverage");
    // Either sign is enough: an explicit false from the flush, or a failure reported in the
    // records. When both members are absent, nothing is raised.
    if (is_false(finding_at(coverage, "recorder_flushed")) || is_true(finding_at(coverage, "queue_flush_failure_reported")))
      buckets.push(make_finding("flush_incomplete", "导出前刷新未完成，尾部覆盖未知。",
                                json{{"file", file}, {"pointer", "/coverage"}}, false));
  }

  // F: log sources.
  const json& log_sources = finding_array(timeline, "log_sources");
  // A status that is missing or not a string also counts as a gap, because is_text then gives
  // false.
  for (std::size_t i = 0; i < log_sources.size(); ++i)
    if (!is_text(finding_at(log_sources[i], "status"), "ok"))
      buckets.push(make_finding("log_source_gap", "日志源缺失、读取失败或被截断；以原始字节范围核查覆盖。",
                                json{{"file", "timeline.json"}, {"pointer", "/log_sources/" + std::to_string(i)}}, false));

  // G: records lost.
  const json& dropped = finding_at(timeline, "current_process_dropped_records");
  // An absent or non-integer counter reads as no loss reported.
  if (dropped.is_number_integer() && dropped.get<std::int64_t>() > 0)
    buckets.push(make_finding("records_dropped", "当前进程日志队列或写盘有丢失。",
                              json{{"file", "timeline.json"}, {"pointer", "/current_process_dropped_records"}}, false));

  DiagnosticsReport report;
  // Waits for the coverage to finish. It has to come before the summary, which reads it.
  report.coverage = coverage.get();
  const std::uint64_t total = buckets.total();
  // The comparison keeps the unsigned subtraction from wrapping: a total at or under the limit
  // gives 0, and one that is five over gives 5.
  report.findings = json{{"coverage", {{"finding_limit", kFindingLimit},
                                       {"omitted_findings", total > kFindingLimit ? total - kFindingLimit : 0}}},
                         {"findings", buckets.ordered()},
                         {"interpretation", "fact 是原始记录中观察到的事实；inference 是规则推断。异常可能是结果或次生故障，不自动认定根因。"},
                         {"root_cause", "unknown"},
                         {"schema_version", 1}};
  report.summary = compose_diagnostics_summary(version, report.coverage, report.findings);
  return report;
}

}  // namespace corvane::services
