// libFuzzer target for the relay's frame reader: any text gives a frame or an error, never a
// crash, and a frame it accepts reads back the same from both of its written forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/gateway/frames.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::services::gateway::GatewayMessage;
  auto frame = GatewayMessage::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  const std::string text = frame->to_text();
  auto again = GatewayMessage::parse(text);
  check(again.ok());
  check(again->to_text() == text);
  auto from_value = GatewayMessage::parse(frame->to_value().dump());
  check(from_value.ok());
  check(from_value->to_value() == frame->to_value());
  return 0;
}
