/*
 * Turns one line of agent output into a request, notification or response, and builds the four
 * kinds of outgoing line. decode_line parses first, then checks the id, then lets "method" decide
 * the kind, so a response is what remains when no method is present. Refusals come back as an
 * error value built by invalid(), with the reason after a fixed prefix. The encoders join text
 * pieces and pass each variable part through the JSON writer or std::to_string. No state is kept
 * between calls.
 */
#include "acp/jsonrpc/message.h"

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::acp::jsonrpc {
namespace {

Failure invalid(std::string_view why) {
  std::string text(kInvalidMessage);
  text += why;
  return fail_plain(std::move(text));
}

// A float is refused even when whole: 1.0 is no integer to the parser.
bool usable_id(const nlohmann::json& id) { return id.is_number_integer() || id.is_string(); }

// Strings keep their quotes, so an error text tells id 7 from id "7".
std::string id_text(const nlohmann::json& id) {
  return id.is_string() ? json_quote(id.get_ref<const std::string&>()) : dump_compact(id);
}

}  // namespace

Result<IncomingMessage> decode_line(std::string_view line) {
  auto parsed = parse_json_strict(line, LoneSurrogate::replace);
  if (!parsed) return invalid(parsed.error().message);
  nlohmann::json& m = *parsed;
  if (!m.is_object()) return invalid("not an object");
  if (auto v = m.find("jsonrpc"); v != m.end() && !(v->is_string() && *v == "2.0"))
    return invalid("\"jsonrpc\" is not \"2.0\"");

  const auto id = m.find("id");
  const bool has_id = id != m.end();
  // Tested before the kind is known, so a method with "id": null is refused rather than taken for
  // a notification.
  if (has_id && !usable_id(*id)) return invalid("\"id\" is neither an integer nor a string");

  // "method" wins over "result" and "error": a line holding all of them with an id is read as a
  // request.
  if (auto method = m.find("method"); method != m.end()) {
    if (!method->is_string()) return invalid("\"method\" is not a string");
    nlohmann::json params;
    if (auto p = m.find("params"); p != m.end()) {
      if (!p->is_object() && !p->is_array()) return invalid("\"params\" is neither an object nor an array");
      params = std::move(*p);
    }
    std::string name = std::move(method->get_ref<std::string&>());
    if (has_id) return IncomingMessage(IncomingRequest{std::move(*id), std::move(name), std::move(params)});
    return IncomingMessage(IncomingNotification{std::move(name), std::move(params), line.size()});
  }

  if (!has_id) return invalid("neither \"method\" nor \"id\"");
  const auto result = m.find("result");
  const auto error = m.find("error");
  // Equal truth values mean both or neither. Presence counts, not content:
  // {"id":1,"result":5,"error":null} is refused, while "result":null alone is a valid answer.
  if ((result != m.end()) == (error != m.end()))
    return invalid("response " + id_text(*id) + " must hold exactly one of \"result\" and \"error\"");
  if (error != m.end()) {
    auto e = RpcError::from_json(*error);
    if (!e) return invalid("response " + id_text(*id) + " has an error without an integer \"code\" and a string \"message\"");
    return IncomingMessage(IncomingResponse{std::move(*id), std::move(*e)});
  }
  return IncomingMessage(IncomingResponse{std::move(*id), std::move(*result)});
}

// The parser stores 5 as unsigned; the signed branch serves values built in code from a signed
// integer. -1 and the text "5" both give nothing.
std::optional<std::uint64_t> our_request_id(const nlohmann::json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

std::string encode_request(std::uint64_t id, std::string_view method,
                           const nlohmann::ordered_json& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  out += json_quote(method);
  // Null stands for no params. Writing it out would produce a member that decode_line itself
  // refuses.
  if (!params.is_null()) {
    out += ",\"params\":";
    out += dump_compact(params);
  }
  out += '}';
  return out;
}

std::string encode_notification(std::string_view method, const nlohmann::ordered_json& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  out += json_quote(method);
  if (!params.is_null()) {
    out += ",\"params\":";
    out += dump_compact(params);
  }
  out += '}';
  return out;
}

// A null result is still written, unlike null params, because a response must carry one of the two
// outcome members.
std::string encode_result(const nlohmann::json& id, const nlohmann::ordered_json& result) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += dump_compact(id);
  out += ",\"result\":";
  out += dump_compact(result);
  out += '}';
  return out;
}

std::string encode_error(const nlohmann::json& id, const RpcError& error) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += dump_compact(id);
  out += ",\"error\":";
  out += dump_compact(error.to_json());
  out += '}';
  return out;
}

}  // namespace corvane::acp::jsonrpc
