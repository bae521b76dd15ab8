// The text the window server writes every frame's JSON in: nlohmann's own writer, compact, keys
// in the value's order, strings escaped as json_write.h says, invalid UTF-8 replaced by U+FFFD,
// floats in that writer's digits ("1e+16", not json_write's "1e16"). Whatever writes a payload
// or an answer for the window as text ahead of time matches it, so the page reads the same
// bytes either way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

std::string json_frame_text(const nlohmann::json& value);

}  // namespace corvane
