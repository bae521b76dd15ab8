// The error of one JSON-RPC exchange with an agent, and the result type that carries it.
//
// An RpcError is either what the agent answered (its code, message and data, kept exactly as
// received so callers can pass them on unchanged) or a failure of this side of the connection
// (the agent's output ended, a line could not be read, no answer came in time). Local failures
// have the JSON-RPC internal-error form: code -32603, message "Internal error" and the
// explanation as the `data` text, and they name their cause in `local`.
//
// Plain data; thread-safe as values are.
#pragma once

#include <cassert>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"

namespace corvane::acp::jsonrpc {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
// ACP's answer to a request naming a session (or other resource) the agent does not hold.
inline constexpr std::int32_t kResourceNotFound = -32002;

inline constexpr const char* kInternalErrorMessage = "Internal error";
inline constexpr const char* kMethodNotFoundMessage = "Method not found";
inline constexpr const char* kInvalidParamsMessage = "Invalid params";

// Why this side failed an exchange; None for an error the agent answered.
enum class LocalFailure {
  None = 0,
  TimedOut,        // no answer within the request's time limit
  Closed,          // the connection ended (the agent's output ended, or close() was called)
  Malformed,       // a line from the agent could not be read as a JSON-RPC message
  Broken,          // reading or writing the agent's streams failed
  Overloaded,      // the agent sent more than the consumer took up, or took up less than we sent
};

struct RpcError {
  std::int32_t code = kInternalError;
  std::string message;
  std::optional<nlohmann::json> data;
  LocalFailure local = LocalFailure::None;

  // {code -32603, "Internal error", data = text}: the form of this side's own failures.
  static RpcError internal(std::string text, LocalFailure why = LocalFailure::None);

  bool from_agent() const { return local == LocalFailure::None; }
  // The `data` text when data is a JSON string.
  std::optional<std::string> data_text() const;
  // One line for logs and users: the message, then ": " and the data (its text when it is a
  // string, else its compact JSON) when there is any.
  std::string text() const;
  // The JSON-RPC error object {code, message, data?}.
  nlohmann::json to_json() const;
  // Reads an error object as the agent sent it: `code` (an integer in i32 range) and
  // `message` (text) are required, `data` is any value. Nothing when the object is not one.
  static std::optional<RpcError> from_json(const nlohmann::json& value);

  bool operator==(const RpcError&) const = default;
};

// A value or an RpcError: the project's Result with the agent's error shape.
template <class T>
using RpcResult = Result<T, RpcError>;

}  // namespace corvane::acp::jsonrpc
