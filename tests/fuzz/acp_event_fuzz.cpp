// libFuzzer target for the agent event reader the gateway runs on every event payload: any
// input must read to an envelope or fail, never crash; an envelope that reads must write back
// to a text that reads to the same envelope, and its two writers must agree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acp/events/acp_event.h"
#include "core/json_strict.h"
#include "core/json_write.h"

namespace {

using namespace corvane::acp::events;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// A retry delay too large for a double reads as infinity and is written as null, which reads
// back as no delay at all: the one form that does not come back as it was.
bool writes_unreadable(const AcpEvent& event) {
  auto* retry = std::get_if<AcpEvent::ApiRetry>(&event.value);
  return retry && retry->retry.retry_delay_ms && !std::isfinite(*retry->retry.retry_delay_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = read_acp_event_envelope(text);
  if (envelope) {
    const std::string written = envelope->to_json();
    auto again = read_acp_event_envelope(written);
    if (!again) {
      check(writes_unreadable(envelope->event));
    } else {
      check(*again == *envelope);
      check(again->to_json() == written);
    }
    std::string fields = "{";
    envelope->event.write_fields(fields);
    fields += '}';
    check(fields == corvane::dump_compact(envelope->event.to_value()));
  }
  if (auto value = corvane::parse_json_strict(text)) {
    if (auto readiness = read_mcp_readiness(*value)) {
      check(readiness->servers.size() <= kMaxReadinessServers);
      std::string out;
      readiness->write(out);
      check(out == corvane::dump_compact(readiness->to_value()));
    }
  }
  return 0;
}
