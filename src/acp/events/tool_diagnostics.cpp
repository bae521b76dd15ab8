/*
 * Builds the JSON diagnostic records for tool calls, tool results and two kinds of connection
 * event. The record builders take a ResultScanner, which decides how deeply values are examined:
 * the base scanner only charges their size against the budgets and yields no findings, while the
 * diagnostics scanner forwards to the services functions. One ResultScanState runs through the
 * scan of a whole result, so the raw output and the content texts draw on the same budgets. Both
 * scanners are stateless and shared through function-local statics.
 */
#include "acp/events/tool_diagnostics.h"

#include <cmath>

#include "acp/events/acp_event.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/diagnostics/failure_context.h"
#include "services/redaction/redactor.h"

namespace corvane::acp::events {

namespace {

using nlohmann::json;
namespace p = protocol;

using services::result_scan_coverage;

// Charges `bytes` of text against the scan budget; past it the scan is cut short.
void charge(ResultScanState& state, std::size_t bytes) {
  // A text that fits exactly is not a cut: with 10 bytes left, a 10-byte text leaves 0 and no
  // mark, and the next non-empty text sets `truncated`. An oversized text empties the budget, so a
  // smaller one after it cannot slip in.
  if (bytes > state.scan_budget) {
    state.scan_budget = 0;
    state.truncated = true;
    return;
  }
  state.scan_budget -= bytes;
}

void charge_value(ResultScanState& state, const json& value, std::size_t depth) {
  if (state.node_budget == 0) {
    state.truncated = true;
    return;
  }
  // A container costs one node besides its items, and only string values cost bytes: ["ab", 1]
  // takes three nodes and two bytes. Object keys are not charged.
  --state.node_budget;
  if (value.is_string()) {
    charge(state, value.get_ref<const std::string&>().size());
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) charge_value(state, item, depth + 1);
  }
}

// Null for content that is not a block or, through text(), for a block that carries no text;
// callers skip those items.
const std::string* content_text(const p::ToolCallContent& item) {
  if (auto* block = std::get_if<p::ToolCallContentBlock>(&item.value)) return block->content.text();
  return nullptr;
}

}  // namespace

// ---- the scanner that keeps no records

std::pair<json, json> ResultScanner::build_result_diagnostic(const json* input) const {
  // A state of its own, so the input's size never eats into the budget of the result scan.
  ResultScanState state;
  if (input) charge_value(state, *input, 0);
  return {nullptr, result_scan_coverage(state)};
}

void ResultScanner::extract_structured_fields(ResultScanState& state, const json& value,
                                              std::string_view, std::size_t depth) const {
  charge_value(state, value, depth);
}

void ResultScanner::scan_result_fields(ResultScanState& state, std::string_view text,
                                       std::string_view, std::size_t) const {
  charge(state, text.size());
}

std::optional<json> ResultScanner::tool_error_context(const json&) const { return std::nullopt; }

// Moves the cursor to the end as well as returning nothing, so a caller looping on either one
// stops.
std::optional<json> ResultScanner::first_tool_error_diagnostic(
    const std::vector<p::ToolCallContent>& content, std::size_t* cursor) const {
  *cursor = content.size();
  return std::nullopt;
}

json ResultScanner::truncate_diagnostic_context(json context) const { return context; }

const ResultScanner& default_result_scanner() {
  static const ResultScanner scanner;
  return scanner;
}

// ---- the diagnostics subsystem's scanner

namespace {

class DiagnosticsResultScanner final : public ResultScanner {
 public:
  std::pair<json, json> build_result_diagnostic(const json* input) const override {
    return services::build_result_diagnostic(input);
  }
  void extract_structured_fields(ResultScanState& state, const json& value, std::string_view label,
                                 std::size_t depth) const override {
    services::extract_structured_fields(state, value, label, depth);
  }
  void scan_result_fields(ResultScanState& state, std::string_view text, std::string_view label,
                          std::size_t depth) const override {
    services::scan_result_fields(state, text, label, depth);
  }
  std::optional<json> tool_error_context(const json& raw_output) const override {
    return services::tool_error_context(raw_output);
  }
  std::optional<json> first_tool_error_diagnostic(const std::vector<p::ToolCallContent>& content,
                                                  std::size_t* cursor) const override {
    while (*cursor < content.size()) {
      // The cursor steps past the item before it is examined, so the next call resumes after a
      // hit. With errors in items 0 and 2 of three, the first call leaves the cursor at 1, the
      // second at 3, and the caller's loop ends.
      const std::string* text = content_text(content[(*cursor)++]);
      if (!text) continue;
      if (auto context = services::text_error_context(*text)) return context;
    }
    return std::nullopt;
  }
  json truncate_diagnostic_context(json context) const override {
    return services::truncate_diagnostic_context(context);
  }
};

}  // namespace

const ResultScanner& diagnostics_result_scanner() {
  static const DiagnosticsResultScanner scanner;
  return scanner;
}

// ---- text forms

std::string_view tool_kind_name(p::ToolKind kind) { return json_enum_name(kind); }

std::string_view tool_call_status_name(p::ToolCallStatus status) { return json_enum_name(status); }

// Reads `claudeCode.toolName` and checks the type at every level, because the metadata comes from
// the agent and may have any shape. An empty name counts as none.
std::optional<std::string> claude_code_tool_name(const p::Meta& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto cc = meta->find("claudeCode");
  if (cc == meta->end() || !cc->is_object()) return std::nullopt;
  auto name = cc->find("toolName");
  if (name == cc->end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A string is cut as it stands, without JSON quotes or escapes; any other value is cut from its
// compact dump, so the excerpt of a long object is usually not valid JSON.
std::string json_value_excerpt(const json& value) {
  if (value.is_string())
    return std::string(truncate_chars(value.get_ref<const std::string&>(), kPreviewChars));
  const std::string text = dump_compact(value);
  return std::string(truncate_chars(text, kPreviewChars));
}

// ---- diagnostics

json tool_input_diagnostic(const p::ToolCall& call, std::string_view source,
                           const ResultScanner& scanner) {
  json d = json::object();
  d["source"] = source;
  d["title"] = call.title;
  d["toolKind"] = tool_kind_name(call.kind.value_or(p::ToolKind::Other));
  const auto name = claude_code_tool_name(call.meta);
  // A missing name is written as null, so the key is present either way; the next field tells the
  // two cases apart.
  d["toolName"] = name ? json(*name) : json();
  d["toolIdentitySource"] = name ? "claudeCode.toolName" : "unknown";
  auto [diagnostic, coverage] =
      scanner.build_result_diagnostic(call.raw_input ? &*call.raw_input : nullptr);
  d["inputDiagnostic"] = std::move(diagnostic);
  d["inputDiagnosticCoverage"] = std::move(coverage);
  d["inputPreview"] = call.raw_input ? json(json_value_excerpt(*call.raw_input)) : json();
  return d;
}

json tool_result_diagnostic(const p::ToolCallUpdate& update, std::string_view source,
                            const ResultScanner& scanner) {
  json d = json::object();
  d["source"] = source;
  d["status"] = update.status ? json(tool_call_status_name(*update.status)) : json();
  d["toolKind"] = update.kind ? json(tool_kind_name(*update.kind)) : json();
  d["hasOutput"] = update.raw_output.has_value();
  d["outputPreview"] = update.raw_output ? json(json_value_excerpt(*update.raw_output)) : json();
  // Measures the whole serialized value, not the excerpt above.
  d["rawOutputBytes"] = update.raw_output ? json(dump_compact(*update.raw_output).size()) : json();
  std::size_t content_bytes = 0;
  // Counts every text item, including those past the block limit that the scan below leaves out.
  if (update.content)
    for (const auto& item : *update.content)
      if (const std::string* text = content_text(item)) content_bytes += text->size();
  d["contentTextBytes"] = content_bytes;
  d["outputSizeSource"] = update.raw_output ? "acp_raw_output" : "acp_content_text";
  // Unlike in the input record, these keys are left out when the update carries no input.
  if (update.raw_input) {
    auto [diagnostic, coverage] = scanner.build_result_diagnostic(&*update.raw_input);
    d["inputDiagnostic"] = std::move(diagnostic);
    d["inputDiagnosticCoverage"] = std::move(coverage);
  }

  ResultScanState state;
  // Scanned first, so a large raw output can use up the budget before any content text is reached.
  if (update.raw_output) scanner.extract_structured_fields(state, *update.raw_output, "raw", 0);
  if (update.content) {
    std::size_t blocks = 0;
    for (const auto& item : *update.content) {
      const std::string* text = content_text(item);
      if (!text) continue;
      // Only text items count, both for the limit and for the label: a text after one text and one
      // image is "content/1". Exactly kScanTextBlockLimit texts are no cut; the mark is set only
      // when one more is met.
      if (blocks == kScanTextBlockLimit) {
        state.truncated = true;
        break;
      }
      scanner.scan_result_fields(state, *text, "content/" + std::to_string(blocks), 0);
      ++blocks;
    }
  }
  d["resultDiagnosticCoverage"] = result_scan_coverage(state);
  if (!state.records.empty()) d["resultDiagnostic"] = state.records;

  // `status` is optional, and an absent one does not equal Failed, so an update without a status
  // gets no error fields.
  if (update.status == p::ToolCallStatus::Failed) {
    std::optional<json> output_context;
    if (update.raw_output) output_context = scanner.tool_error_context(*update.raw_output);
    json content_diagnostics = json::array();
    if (update.content) {
      std::size_t cursor = 0;
      // Collects one entry per item with an error. It ends because a scanner must move the cursor
      // forward whenever it returns a hit.
      while (cursor < update.content->size()) {
        auto found = scanner.first_tool_error_diagnostic(*update.content, &cursor);
        if (!found) break;
        content_diagnostics.push_back(std::move(*found));
      }
    }
    const bool from_content = !content_diagnostics.empty();
    if (!output_context && !from_content) {
      d["errorContextUnavailable"] = true;
    } else {
      json context = json::object();
      // Moves the JSON out but leaves the optional engaged, so the tests of `output_context` for
      // `errorSource` below still hold.
      context["rawOutputDiagnostic"] = output_context ? std::move(*output_context) : json();
      context["contentDiagnostic"] = std::move(content_diagnostics);
      d["error"] = scanner.truncate_diagnostic_context(std::move(context));
      d["errorSource"] = output_context && from_content ? "tool_protocol_output_and_content"
                         : output_context               ? "tool_protocol_output"
                                                        : "tool_protocol_content";
    }
  }
  return d;
}

std::optional<json> acp_event_diagnostic(const AcpEvent& event) {
  if (auto* retry = std::get_if<AcpEvent::ApiRetry>(&event.value)) {
    json d = json::object();
    d["source"] = "acp_event";
    d["phase"] = "api_retry";
    d["attempt"] = retry->retry.attempt;
    d["maxRetries"] = retry->retry.max_retries;
    const auto& delay = retry->retry.retry_delay_ms;
    // JSON has no form for infinity or NaN, so such a delay is written as null, like a missing
    // one.
    d["retryDelayMs"] = delay && std::isfinite(*delay) ? json(*delay) : json();
    d["errorStatus"] = retry->retry.error_status ? json(*retry->retry.error_status) : json();
    return d;
  }
  if (auto* error = std::get_if<AcpEvent::Error>(&event.value)) {
    json d = json::object();
    d["source"] = "acp_event";
    d["phase"] = "error";
    d["error"] = error->error;
    return d;
  }
  // Other events have no diagnostic; the caller gets an empty optional, not an empty object.
  return std::nullopt;
}

}  // namespace corvane::acp::events
