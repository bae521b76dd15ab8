/*
 * Fits a trace summary into the byte limit by trying ever harsher reductions and returning the
 * first text that is small enough. build_trace_summary drives this: summaries with diagnostics end
 * in compact_tool_summary, while other objects go through the budget loop, then short previews,
 * then a bare listing. Each stage starts again from the untouched summary, so cuts of one stage do
 * not add to those of the next. Sizes are taken from compact JSON text, the same form that is
 * returned.
 */
#include "services/trace_store/trace_summary.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// Counts bytes of JSON text, so quotes and escapes are included: the string ok measures 4, not 2.
std::size_t json_size(const json& v) { return dump_compact(v).size(); }

// Assigns both marks last, so fields of the same names in the summary are overwritten.
json with_truncation_marks(json r, std::size_t n) {
  r["summaryTruncated"] = true;
  r["summaryOriginalBytes"] = n;
  return r;
}

// These fields keep a short preview in the stage after the budget loop; a field outside this list
// survives there by name only.
constexpr std::array<std::string_view, 12> kRetainedKeys = {
    "usage",     "model",      "title",        "status",        "source",
    "preview",   "modelName",  "requestId",    "descriptor",    "inputPreview",
    "outputPreview", "endpointProtocol"};

}  // namespace

json preview_json_value(const json& value, std::size_t budget) {
  const std::string text = dump_compact(value);
  const std::string_view cut = cut_at_byte_limit(text, std::min(budget, text.size()));
  return {{"preview", std::string(cut)}, {"truncated", true}, {"originalBytes", text.size()}};
}

std::string build_trace_summary(const json& summary) {
  const std::string text = dump_compact(summary);
  const std::size_t n = text.size();
  if (n <= kTraceSummaryLimit) return text;

  // Diagnostics are evidence worth more than previews, so the four bulky text fields go first. All
  // four are named in summaryTruncatedFields, even one the summary did not have. If that is still
  // too long, the compaction works from the full summary, not from the copy.
  if (summary.is_object() && (summary.contains("resultDiagnostic") || summary.contains("inputDiagnostic"))) {
    json copy = summary;
    for (const char* k : {"inputPreview", "outputPreview", "preview", "title"}) copy.erase(k);
    copy = with_truncation_marks(std::move(copy), n);
    copy["summaryTruncatedFields"] = {"inputPreview", "outputPreview", "preview", "title"};
    std::string reduced = dump_compact(copy);
    if (reduced.size() <= kTraceSummaryLimit) return reduced;
    return compact_tool_summary(summary, n);
  }

  // An array or plain value has no fields to cut by, so its whole text becomes the preview and "$"
  // stands for it in the field list.
  if (!summary.is_object()) {
    json r = with_truncation_marks({{"preview", std::string(cut_at_byte_limit(text, 3936))}}, n);
    r["summaryTruncatedFields"] = {"$"};
    return dump_compact(r);
  }

  // A value of 300 bytes stays whole at budget 512; at 256 it becomes a preview of at most 256
  // bytes with originalBytes 300.
  for (std::size_t budget : {512, 256, 128, 64, 32}) {
    json r = json::object();
    json cut = json::array();
    for (auto it = summary.begin(); it != summary.end(); ++it) {
      // The error field has its own truncation, so it is neither held to the budget nor listed
      // among the cut fields.
      if (it.key() == "error") {
        r["error"] = truncate_diagnostic_context(it.value());
        continue;
      }
      if (json_size(it.value()) > budget) {
        cut.push_back(it.key());
        r[it.key()] = preview_json_value(it.value(), budget);
      } else {
        r[it.key()] = it.value();
      }
    }
    r = with_truncation_marks(std::move(r), n);
    r["summaryTruncatedFields"] = std::move(cut);
    std::string out = dump_compact(r);
    if (out.size() <= kTraceSummaryLimit) return out;
  }

  json r = json::object();
  json all = json::array();
  json omitted = json::array();
  for (auto it = summary.begin(); it != summary.end(); ++it) {
    all.push_back(it.key());
    // Retained fields are wrapped whatever their size: a status of "ok" becomes a preview with
    // originalBytes 4. The error field is not in the list, so it is omitted here.
    if (std::find(kRetainedKeys.begin(), kRetainedKeys.end(), it.key()) != kRetainedKeys.end())
      r[it.key()] = preview_json_value(it.value(), 96);
    else
      omitted.push_back(it.key());
  }
  r = with_truncation_marks(std::move(r), n);
  r["summaryTruncatedFields"] = all;
  r["summaryOmittedFields"] = std::move(omitted);
  std::string last = dump_compact(r);
  if (last.size() <= kTraceSummaryLimit) return last;

  // With 30 fields, 24 names are listed in key order and the omitted count is 6, the names left
  // out. No field value remains.
  const std::size_t k = summary.size();
  json first = json::array();
  for (std::size_t i = 0; i < std::min<std::size_t>(24, k); ++i) first.push_back(all[i]);
  json f = with_truncation_marks(json::object(), n);
  f["summaryTruncatedFieldCount"] = k;
  f["summaryTruncatedFields"] = std::move(first);
  f["summaryOmittedFieldCount"] = k > 24 ? k - 24 : 0;
  return dump_compact(f);
}

int rank_diagnostic_entry(const json& entry) {
  return entry.is_object() && (entry.contains("errorCode") || entry.contains("reason")) ? 0 : 1;
}

// Callers start at depth 0 and each level of nesting adds one, which also bounds the recursion.
// Numbers, booleans and null come back unchanged.
json compact_json_value(const json& v, std::size_t depth) {
  if (depth >= 6) return {{"truncated", true}};
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= 128) return v;
    return {{"truncated", true}, {"originalBytes", s.size()}};
  }
  if (v.is_array()) {
    json out = json::array();
    // Elements after the fourth are dropped without a mark in the result.
    for (std::size_t i = 0; i < std::min<std::size_t>(4, v.size()); ++i)
      out.push_back(compact_json_value(v[i], depth + 1));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    std::size_t count = 0;
    for (auto it = v.begin(); it != v.end() && count < 16; ++it, ++count) {
      if (it.key() == "stderr" || it.key() == "message") {
        const std::size_t size = json_size(it.value());
        // Measured as JSON text, so 255 plain characters plus quotes reach 257. A shorter message
        // still meets the string rule: one of 200 characters is replaced there, with originalBytes
        // 200.
        if (size >= 257) {
          out[it.key()] = {{"truncated", true}, {"originalBytes", size}};
          continue;
        }
      }
      out[it.key()] = compact_json_value(it.value(), depth + 1);
    }
    return out;
  }
  return v;
}

namespace {

constexpr std::array<std::string_view, 11> kIdentityFields = {
    "source",         "status",           "toolKind",         "toolName",
    "toolIdentitySource", "hasOutput",    "rawOutputBytes",   "contentTextBytes",
    "outputSizeSource", "refinement",     "errorSource"};
constexpr std::array<std::string_view, 16> kEntryIdentityKeys = {
    "path",  "evidenceKind", "errorCode", "error_code", "reason",    "status",
    "state", "taskKey",      "agentRunId", "runId",     "requestId", "traceId",
    "projectId", "id",       "partial",   "association"};

// Adds keys in list order while the text stays within 600 bytes. A key that would overflow is
// skipped and later, smaller ones are still tried. An entry that is not an object yields an empty
// object.
json reduce_entry(const json& entry) {
  json reduced = json::object();
  if (!entry.is_object()) return reduced;
  for (std::string_view key : kEntryIdentityKeys) {
    auto it = entry.find(std::string(key));
    if (it == entry.end()) continue;
    json trial = reduced;
    trial[std::string(key)] = *it;
    if (json_size(trial) <= 600) reduced = std::move(trial);
  }
  return reduced;
}

}  // namespace

std::string compact_tool_summary(const json& s, std::size_t original_bytes) {
  json r = with_truncation_marks(json::object(), original_bytes);
  r["summaryTruncatedFields"] = {"inputPreview", "outputPreview", "title",
                                 "error",        "inputDiagnostic", "resultDiagnostic"};
  if (!s.is_object()) return dump_compact(r);
  for (std::string_view key : kIdentityFields) {
    auto it = s.find(std::string(key));
    if (it == s.end()) continue;
    const std::size_t size = json_size(*it);
    // A field that is too long leaves its size behind under a longer name, such as
    // toolNameOriginalBytes.
    if (size <= 512) r[std::string(key)] = *it;
    else r[std::string(key) + "OriginalBytes"] = size;
  }
  for (const char* list_key : {"inputDiagnostic", "resultDiagnostic"}) {
    auto it = s.find(list_key);
    if (it == s.end() || !it->is_array()) continue;
    std::vector<const json*> order;
    for (const auto& e : *it) order.push_back(&e);
    // Entries with an error code or reason come first and so get the space first; the stable sort
    // keeps the given order within each rank.
    std::stable_sort(order.begin(), order.end(), [](const json* a, const json* b) {
      return rank_diagnostic_entry(*a) < rank_diagnostic_entry(*b);
    });
    json retained = json::array();
    std::size_t retained_size = 2;  // "[]"
    for (const json* e : order) {
      json candidate = json_size(*e) <= 600 ? *e : reduce_entry(*e);
      const std::size_t c = json_size(candidate);
      // Adds one byte for the comma between entries. Three entries of 400 bytes give 402, then
      // 803, and the third would reach 1204 and is skipped; a later one of 50 still fits at 854.
      const std::size_t next = retained_size + c + (retained.empty() ? 0 : 1);
      if (next > 900) continue;
      retained.push_back(std::move(candidate));
      retained_size = next;
    }
    const std::string coverage_key = std::string(list_key) + "Coverage";
    auto cov_it = s.find(coverage_key);
    json coverage = cov_it != s.end() && cov_it->is_object() ? *cov_it : json::object();
    if (json_size(coverage) > 450) {
      coverage.erase("text_ranges");
      coverage.erase("policy");
      coverage["range_details_omitted"] = true;
    }
    coverage["persistence_truncated"] = true;
    coverage["original_evidence_bytes"] = json_size(*it);
    coverage["retained_evidence_bytes"] = retained_size;
    // Entries shortened by reduce_entry count as retained, so this number covers only those left
    // out entirely.
    coverage["persistence_omitted_records"] = it->size() - retained.size();
    r[list_key] = std::move(retained);
    r[coverage_key] = std::move(coverage);
  }
  if (auto e = s.find("error"); e != s.end()) {
    json bounded = compact_json_value(*e, 0);
    if (json_size(bounded) <= 600) r["error"] = std::move(bounded);
    else r["errorContextOmittedBytes"] = json_size(*e);
  }
  // The error and tool name are given up last, and toolIdentitySource then records the reason
  // instead of its former value.
  if (json_size(r) > kTraceSummaryLimit) {
    r.erase("error");
    r.erase("toolName");
    r["toolIdentitySource"] = "summary_budget_exceeded";
  }
  return dump_compact(r);
}

}  // namespace corvane::services
