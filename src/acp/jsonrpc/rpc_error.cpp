/*
 * Builds, reads and prints the error value shared by agent answers and local failures. from_json
 * and to_json convert to and from the wire object, and `local` stays off the wire, so an error
 * read back counts as the agent's.
 */
#include "acp/jsonrpc/rpc_error.h"

#include <limits>

#include "core/json_write.h"

namespace corvane::acp::jsonrpc {

RpcError RpcError::internal(std::string text, LocalFailure why) {
  RpcError e;
  e.code = kInternalError;
  e.message = kInternalErrorMessage;
  e.data = nlohmann::json(std::move(text));
  e.local = why;
  return e;
}

std::optional<std::string> RpcError::data_text() const {
  if (data && data->is_string()) return data->get<std::string>();
  return std::nullopt;
}

std::string RpcError::text() const {
  // An empty message falls back to the code, so the line is not blank.
  std::string out = message.empty() ? std::to_string(code) : message;
  if (data && !data->is_null()) {
    out += ": ";
    out += data->is_string() ? data->get_ref<const std::string&>() : dump_compact(*data);
  }
  return out;
}

nlohmann::json RpcError::to_json() const {
  nlohmann::json out = {{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

std::optional<RpcError> RpcError::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto code = value.find("code");
  const auto message = value.find("message");
  if (code == value.end() || message == value.end() || !message->is_string()) return std::nullopt;
  std::int64_t c = 0;
  // Unsigned comes first because is_number_integer() is also true for unsigned values. Read as
  // int64, 18446744073709519013 would wrap to -32603 and pass the range test below.
  if (code->is_number_unsigned()) {
    if (code->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    c = static_cast<std::int64_t>(code->get<std::uint64_t>());
  } else if (code->is_number_integer()) {
    c = code->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (c < std::numeric_limits<std::int32_t>::min() || c > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  RpcError e;
  e.code = static_cast<std::int32_t>(c);
  e.message = message->get<std::string>();
  // A null "data" is kept as present, so to_json writes it again, while text() leaves it out.
  if (auto d = value.find("data"); d != value.end()) e.data = *d;
  return e;
}

}  // namespace corvane::acp::jsonrpc
