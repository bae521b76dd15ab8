// Reading one text frame of the /ipc channel: {"id": n, "cmd": "name", "args": {...}}.
//
// Every frame comes from the page, so it is read with the strict JSON reader and its nesting
// cap (kMaxJsonDepth): a value nested deeper never reaches a handler, and everything that later
// copies or writes a request's arguments recursively stays within that depth.
//
// A frame that is not a request is answered with one of these texts:
//   invalid IPC request: not a JSON object             (valid JSON of another kind)
//   invalid IPC request: not a JSON object (REASON)    (the strict reader refused the text)
//   invalid IPC request: `id` must be an unsigned integer
//   invalid IPC request: `cmd` must be a string
//   invalid IPC request: `args` must be an object
// together with the frame's id when it can be read: the top-level "id" member is an unsigned
// integer and comes before whatever is wrong (so a page that sends a bad request still sees
// which of its promises failed). In a frame that does not parse, the id's token must also be
// complete, a comma or the object's end after it; a frame cut inside its id has none.
//
// A pure function of its input: thread-safe, never throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

struct IpcFrame {
  std::optional<std::uint64_t> id;  // set for every request; on an error, when readable
  std::string cmd;
  nlohmann::json args;  // always an object: missing or null arguments are an empty one
  std::string error;    // empty for a request; else the answer's text

  bool ok() const { return error.empty(); }
};

IpcFrame read_ipc_frame(std::string_view text);

}  // namespace corvane::shell
