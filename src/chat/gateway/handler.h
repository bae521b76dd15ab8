// What the desktop does with one text frame from the relay.
#pragma once

#include <memory>
#include <string>

#include "core/task.h"

namespace corvane {
struct EventSink;
}
namespace corvane::services {
class Database;
}

namespace corvane::chat::gateway {

struct FrameHandlerDeps {
  std::shared_ptr<services::Database> db;
  EventSink* events = nullptr;
};

// Reads the frame; a frame that does not read is logged and recorded. "binding.unbound" removes
// the binding and the pairing secret and tells the window; an "error" frame is logged.
Task<void> handle_gateway_message(FrameHandlerDeps deps, std::string text);

}  // namespace corvane::chat::gateway
