// Where services push named events for the window, without depending on the window server.
//
// The application hands each service an EventSink that forwards to the window server's emit;
// tests hand one that records. emit must be thread-safe and must never block or fail the
// caller: an event nobody receives is simply dropped.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct EventSink {
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace corvane
