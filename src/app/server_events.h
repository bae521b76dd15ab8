// The EventSink that services get: it forwards every event to the window server, which pushes
// it to the pages (and to in-process listeners). Thread-safe and never blocking, as emit is.
#pragma once

#include "core/event_sink.h"
#include "platform/shell/window_server.h"

namespace corvane::app {

class ServerEventSink final : public EventSink {
 public:
  explicit ServerEventSink(shell::WindowServer& server) : server_(server) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    server_.emit(event, payload);
  }
  Status emit_text(std::string_view event, std::string payload_json) override {
    return server_.emit_text(event, std::move(payload_json));
  }
  Status emit_to(std::string_view window_label, std::string_view event,
                 std::string payload_json) override {
    return server_.emit_text_to(window_label, event, std::move(payload_json));
  }

 private:
  shell::WindowServer& server_;
};

}  // namespace corvane::app
