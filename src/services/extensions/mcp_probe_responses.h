// Reading an MCP server's answer to the one request the probe sends, `initialize` with the
// JSON-RPC id 1: the rule that recognises that answer, the reader of an HTTP body that is plain
// JSON or a stream of server-sent events, the `endpoint` event of the older SSE transport, and
// the cutter that takes complete events off a stream as its chunks arrive.
//
// The answer is recognised by the id being the JSON integer 1: the text "1" and the number 1.0
// never match, so a server that echoes ids loosely is not mistaken for a conforming one.
//
// Everything here is a pure function of its text (EventCutter holds only its buffer); nothing
// blocks, and all of it may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvane::services::extensions {

// The verdict on one message or body: keep reading, the handshake succeeded, or the server
// answered with an error (its message).
struct InitializeOutcome {
  enum class Kind { no_match, success, failure };
  Kind kind = Kind::no_match;
  std::string message;  // failure only

  static InitializeOutcome no_match() { return {}; }
  static InitializeOutcome success() { return {Kind::success, {}}; }
  static InitializeOutcome failure(std::string m) { return {Kind::failure, std::move(m)}; }
  bool matched() const { return kind != Kind::no_match; }
};

// True when `message` is an object whose "id" is the JSON integer 1.
bool is_initialize_id(const nlohmann::json& message);

// An HTTP or SSE answer: only {"jsonrpc": "2.0", "id": 1, ...} can match; with a member
// "error" (any value) it is a failure with error.message when that is a text, else
// "JSON-RPC error"; with a non-empty text result.protocolVersion a success; else no match.
InitializeOutcome match_initialize_response(const nlohmann::json& message);

// A whole HTTP body or one event block: the text as one JSON message first, else its SSE
// events (data lines joined with a line feed, each event ended by an empty line; data that no
// empty line closes is discarded).
InitializeOutcome parse_http_initialize_body(std::string_view text);

// The endpoint that the first event of the older SSE transport announces: the trimmed data of
// an event named "endpoint", else the "endpoint" text of a JSON object in the data; nothing
// otherwise. The whole text counts as one event.
std::optional<std::string> parse_sse_endpoint_event(std::string_view text);

// One line of a standard-I/O server's output: the message when the line is JSON whose id is
// the integer 1; nothing for banners, log lines and other messages. A line that is not valid
// UTF-8 is an error (the stream is not speaking JSON-RPC).
Result<std::optional<nlohmann::json>> initialize_response_line(std::string_view line);

// The verdict on the standard-I/O answer (jsonrpc and protocolVersion are not looked at there):
// "MCP initialize returned error: " + the error as JSON, or "MCP initialize response is missing
// result" when "result" is not an object.
Status judge_stdio_initialize_response(const nlohmann::json& message);

// Cuts complete events off an event stream as chunks arrive. Lines end at LF, CR LF or a lone
// CR (a CR that ends the buffered data counts as a line end); an event runs up to and including
// the line end of the first empty line. A UTF-8 byte-order mark at the start of the stream is
// dropped. An LF right after an event that ended in a CR is the rest of that CR LF, not an
// empty event of its own. Only the unfinished tail stays buffered.
class EventCutter {
 public:
  void append(std::string_view chunk) { buffer_.append(chunk); }
  // The next complete event as text; nothing while none is complete; an error when the event
  // is not valid UTF-8.
  Result<std::optional<std::string>> next();

 private:
  std::string buffer_;
  bool first_ = true;
  bool after_cr_ = false;
};

}  // namespace corvane::services::extensions
