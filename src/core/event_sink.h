// Where services push named events for the window, without depending on the window server.
//
// The application hands each service an EventSink that forwards to the window server's emit;
// tests hand one that records. emit must be thread-safe and must never block or fail the
// caller: an event nobody receives is simply dropped.
//
// emit_text pushes a payload that the caller already wrote as JSON text (one JSON value):
// pages receive that text unchanged inside the frame, so a payload whose key order matters
// keeps it, and in-process listeners of text get the same bytes. It answers an error when the
// event could not be pushed (an invalid event name, a sink that cannot take it); the caller
// decides whether that is worth a log line. A sink that only keeps values parses the text and
// hands the value to emit (the default; text that is not JSON is then an error).
//
// emit_to pushes such a text to the pages of one window only (by its label, "main" for the
// main window), for events no other page may see. A sink that knows no windows has one
// audience: by default it takes the event as emit_text does.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace corvane {

inline constexpr std::string_view kMainWindowLabel = "main";

struct EventSink {
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Status emit_text(std::string_view event, std::string payload_json);
  virtual Status emit_to(std::string_view window_label, std::string_view event,
                         std::string payload_json);
};

}  // namespace corvane
