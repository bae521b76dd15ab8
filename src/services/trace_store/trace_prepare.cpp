#include "services/trace_store/trace_prepare.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/redaction/regex_util.h"
#include "services/trace_store/trace_summary.h"

namespace corvane::services {
namespace {

using nlohmann::json;

struct TracePatterns {
  Regex bearer{R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{8,})"};
  Regex key_value{
      R"((?i)\b(authorization|api[_-]?key|access[_-]?token|refresh[_-]?token|token|password|passwd|pwd|secret|credential(?:s)?|user\s*id|uid|account[_-]?key|shared[_-]?access[_-]?signature)\b(\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;&]+))"};
  Regex uri_userinfo{R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)"};
};

const TracePatterns& trace_patterns() {
  static const TracePatterns* p = new TracePatterns();
  return *p;
}

// Every match replaced by its groups 1..`groups` followed by `marker`.
std::string replace_all_matches(const Regex& rx, const std::string& text, int groups,
                                std::string_view marker) {
  std::string_view g[3];
  std::size_t pos = 0;
  std::string out;
  bool any = false;
  while (pos < text.size() && rx.find(text, 0, pos, g, groups + 1)) {
    if (!any) out.reserve(text.size());
    any = true;
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text, pos, start - pos);
    for (int i = 1; i <= groups; ++i) out.append(g[i]);
    out.append(marker);
    pos = start + g[0].size();
  }
  if (!any) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

std::string redact_trace_text(const std::string& text) {
  const TracePatterns& p = trace_patterns();
  std::string valid = is_valid_utf8(text) ? text : from_utf8_lossy(text);
  std::string a = replace_all_matches(p.bearer, valid, 1, kRedacted);
  std::string b = replace_all_matches(p.key_value, a, 2, kRedacted);
  return replace_all_matches(p.uri_userinfo, b, 1, "[REDACTED]@");
}

bool is_trace_sensitive(std::string_view normalized) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "token",      "cookie",     "secret",      "apikey",      "password",     "privatekey",
      "credential", "credentials", "accesstoken", "refreshtoken", "authorization"};
  return std::find(kNames.begin(), kNames.end(), normalized) != kNames.end();
}

}  // namespace

static void redact_trace_value_at(json& value, int depth);

void redact_trace_value(json& value) {
  redact_trace_value_at(value, 0);
}

static void redact_trace_value_at(json& value, int depth) {
  // Deeper than any real summary or payload: replaced rather than descended into.
  if (depth > 512) {
    value = std::string(kPrivateOmitted);
    return;
  }
  if (value.is_string()) {
    value = redact_trace_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& e : value) redact_trace_value_at(e, depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string n = normalized_key_name(it.key());
      if (is_trace_sensitive(n)) {
        it.value() = std::string(kRedacted);
      } else if ((n.size() >= 5 && n.rfind("error", 0) == 0) || it.key() == "cause") {
        json wrapped = redact_json_value(json{{"error", std::move(it.value())}}, false);
        it.value() = std::move(wrapped["error"]);
      } else {
        redact_trace_value_at(it.value(), depth + 1);
      }
    }
  }
}

namespace {

std::string truncated_payload(const std::string& text) {
  const std::size_t n = text.size();
  std::size_t head_budget = 196608;
  std::size_t tail_budget = 65536;
  std::string form;
  while (true) {
    const std::size_t head_len = floor_char_boundary(text, std::min(n, head_budget));
    const std::size_t tail_start = ceil_char_boundary(text, n - std::min(n, tail_budget));
    const json wrapper = {{"format", "truncated_json"},
                          {"head", text.substr(0, head_len)},
                          {"originalBytes", n},
                          {"tail", text.substr(tail_start)}};
    form = dump_compact(wrapper);
    const std::size_t m = form.size();
    if (m <= kTracePayloadLimit || (head_budget == 0 && tail_budget == 0)) return form;
    const std::size_t excess = m - (kTracePayloadLimit - 8);
    if (head_budget > 0) head_budget -= std::min(head_budget, excess);
    else tail_budget -= std::min(tail_budget, excess);
  }
}

}  // namespace

PreparedTraceRow prepare_trace_row(TraceRecord r) {
  redact_trace_value(r.summary);
  if (r.payload) redact_trace_value(*r.payload);
  PreparedTraceRow p;
  p.session_id = std::move(r.session_id);
  p.source_key = std::move(r.source_key);
  p.runtime_instance_id = std::move(r.runtime_instance_id);
  p.source_seq = r.source_seq;
  p.event_type = std::move(r.event_type);
  p.occurred_at_ms = r.occurred_at_ms;
  p.time_source = std::move(r.time_source);
  p.turn_id = std::move(r.turn_id);
  p.turn_no = r.turn_no;
  p.step_no = r.step_no;
  p.call_id = std::move(r.call_id);
  p.parent_call_id = std::move(r.parent_call_id);
  p.status = std::move(r.status);
  std::string summary_text = dump_compact(r.summary);
  if (summary_text.size() <= kTraceSummaryLimit) {
    p.summary_json = std::move(summary_text);
    p.summary_value = std::move(r.summary);
  } else {
    p.summary_json = build_trace_summary(r.summary);
  }
  if (r.payload) {
    std::string text = dump_compact(*r.payload);
    p.payload_bytes = static_cast<std::int64_t>(text.size());
    if (text.size() <= kTracePayloadLimit) {
      p.payload_json = std::move(text);
    } else {
      p.payload_json = truncated_payload(text);
      p.truncated = true;
    }
  }
  return p;
}

}  // namespace corvane::services
