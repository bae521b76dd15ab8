/*
 * Defaults for a sink that knows no windows: emit_to drops the label and calls emit_text, which
 * parses the text strictly and hands emit the value.
 */
#include "core/event_sink.h"

#include <nlohmann/json.hpp>

#include "core/json_strict.h"

namespace corvane {

Status EventSink::emit_text(std::string_view event, std::string payload_json) {
  auto value = parse_json_strict(payload_json);
  if (!value) return Status(std::move(value).error());
  emit(event, *value);
  return Status();
}

Status EventSink::emit_to(std::string_view, std::string_view event, std::string payload_json) {
  return emit_text(event, std::move(payload_json));
}

}  // namespace corvane
