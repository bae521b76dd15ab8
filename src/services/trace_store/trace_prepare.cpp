/*
 * Redacts a trace record, writes its summary and payload as JSON text and cuts both to their size
 * limits. Redaction comes first, so sizes are those of the redacted text and no cut can split a
 * value before the redactor has seen it.
 */
#include "services/trace_store/trace_prepare.h"

#include <algorithm>
#include <string_view>

#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/trace_store/trace_summary.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// The budgets count raw bytes, but escaping makes the written form longer, so it is measured and
// shrunk again. A form of 300000 bytes is 37864 over the target of 262136, which takes the head
// from 196608 to 158744. The tail shrinks only once the head is gone.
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
  // Moves only the shared base part; source_key, summary and payload of `r` are still intact
  // below.
  static_cast<TraceFacts&>(p) = std::move(static_cast<TraceFacts&>(r));
  p.source_key = std::move(r.source_key);
  std::string summary_text = dump_compact(r.summary);
  if (summary_text.size() <= kTraceSummaryLimit) {
    p.summary_json = std::move(summary_text);
    p.summary_value = std::move(r.summary);
  } else {
    p.summary_json = build_trace_summary(r.summary);
  }
  if (r.payload) {
    std::string text = dump_compact(*r.payload);
    // The full size before any truncation.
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
