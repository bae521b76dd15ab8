// JSON-RPC 2.0 messages as single lines: what one line from the agent is, and the lines this
// side writes.
//
// Reading (decode_line): the line is parsed with the strict reader (core/json_strict.h), a \u
// escape of a lone surrogate read as U+FFFD (the agent runs on Node, whose JSON writes one for a
// string cut inside a surrogate pair; refusing it would lose the whole message for one
// character), and classified by its members:
//   "method" (text) and "id"        -> a request from the agent
//   "method" (text), no "id"        -> a notification
//   "id" and "result" or "error"    -> a response to one of our requests
// A "jsonrpc" member, when present, must be "2.0". An "id" of a request or response is an
// integer or a text (JSON-RPC also allows null; a null id cannot be answered or matched, so it
// is refused). "params", when present, must be an object or an array. Anything else is an
// error whose text says what was wrong ("invalid JSON-RPC message: ...").
//
// Writing: every line starts with "jsonrpc":"2.0" and is compact JSON without line feeds (the
// JSON writer escapes them inside strings); member order of params is kept as given.
//
// Pure functions; thread-safe; never throw.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/jsonrpc/rpc_error.h"
#include "core/error.h"

namespace corvane::acp::jsonrpc {

struct IncomingRequest {
  nlohmann::json id;  // integer or text, echoed back unchanged in the answer
  std::string method;
  nlohmann::json params;  // null when absent
};

struct IncomingNotification {
  std::string method;
  nlohmann::json params;  // null when absent
  std::size_t line_bytes = 0;  // the size of the line it came in
};

struct IncomingResponse {
  nlohmann::json id;
  // The result, or the agent's error; a response with both or neither is malformed.
  std::variant<nlohmann::json, RpcError> outcome;
};

using IncomingMessage = std::variant<IncomingRequest, IncomingNotification, IncomingResponse>;

// The prefix every error of decode_line starts with.
inline constexpr std::string_view kInvalidMessage = "invalid JSON-RPC message: ";

Result<IncomingMessage> decode_line(std::string_view line);

// The id as this side issues them: a non-negative integer; nothing for any other id.
std::optional<std::uint64_t> our_request_id(const nlohmann::json& id);

std::string encode_request(std::uint64_t id, std::string_view method,
                           const nlohmann::ordered_json& params);
std::string encode_notification(std::string_view method, const nlohmann::ordered_json& params);
std::string encode_result(const nlohmann::json& id, const nlohmann::ordered_json& result);
std::string encode_error(const nlohmann::json& id, const RpcError& error);

}  // namespace corvane::acp::jsonrpc
