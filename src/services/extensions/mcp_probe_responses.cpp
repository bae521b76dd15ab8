/*
 * Turns the text of a server's answer into a verdict on the handshake. On the HTTP side,
 * EventCutter cuts chunks into events, and parse_http_initialize_body tries each text as JSON and
 * then as event data, leaving the decision to match_initialize_response. On the standard-I/O side,
 * initialize_response_line picks out the message by its id and judge_stdio_initialize_response
 * then decides on it. Both sides share is_initialize_id, so a change to the id rule affects both.
 */
#include "services/extensions/mcp_probe_responses.h"

#include <vector>

#include "core/text.h"
#include "services/redaction/redactor.h"

namespace corvane::services::extensions {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Parsing without exceptions yields a discarded value on bad input, which becomes nullopt; the
// JSON text "null" is still a value.
std::optional<json> parse_json(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// CR LF and lone CR become LF, then the text is cut at LF; a last piece after the final LF is a
// line only when it is not empty.
std::vector<std::string_view> sse_lines(std::string_view text, std::string& storage) {
  // The returned views point into `storage`, so the caller must keep it alive and unchanged while
  // it uses the lines. "a\r\nb\rc" is stored as "a\nb\nc" and gives three lines.
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      storage.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      storage.push_back(text[i]);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// The value of a "data:" line, one blank after the colon dropped.
std::string_view data_value(std::string_view line) {
  // The caller must have checked for "data:", whose five characters are cut off. Only one blank
  // goes: "data:  x" gives " x".
  std::string_view rest = line.substr(5);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return rest;
}

std::string join_pieces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace

bool is_initialize_id(const json& message) {
  if (!message.is_object()) return false;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned and negative ones as signed; the signed
  // branch also covers a 1 that code built from an int.
  return id->is_number_unsigned() ? id->get<std::uint64_t>() == 1 : id->get<std::int64_t>() == 1;
}

InitializeOutcome match_initialize_response(const json& message) {
  if (!is_initialize_id(message)) return InitializeOutcome::no_match();
  auto version = message.find("jsonrpc");
  if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return InitializeOutcome::no_match();
  // Looked at before "result", so a message that holds both is a failure.
  if (auto error = message.find("error"); error != message.end()) {
    if (error->is_object()) {
      auto text = error->find("message");
      if (text != error->end() && text->is_string()) return InitializeOutcome::failure(text->get<std::string>());
    }
    return InitializeOutcome::failure("JSON-RPC error");
  }
  auto result = message.find("result");
  if (result != message.end() && result->is_object()) {
    auto protocol = result->find("protocolVersion");
    if (protocol != result->end() && protocol->is_string() && !protocol->get_ref<const std::string&>().empty())
      return InitializeOutcome::success();
  }
  return InitializeOutcome::no_match();
}

InitializeOutcome parse_http_initialize_body(std::string_view text) {
  // JSON that parses but does not match still goes through the event reading below.
  if (auto whole = parse_json(text)) {
    auto outcome = match_initialize_response(*whole);
    if (outcome.matched()) return outcome;
  }
  std::string storage;
  std::vector<std::string_view> pieces;
  for (std::string_view line : sse_lines(text, storage)) {
    // An empty line closes an event. "data: {" and "data: }" before it are joined to "{\n}" and
    // parsed as one message; the pieces are then cleared so that the next event starts afresh.
    if (line.empty()) {
      if (pieces.empty()) continue;
      std::string data = join_pieces(pieces);
      pieces.clear();
      if (auto message = parse_json(data)) {
        auto outcome = match_initialize_response(*message);
        if (outcome.matched()) return outcome;
      }
    } else if (line.starts_with("data:")) {
      pieces.push_back(data_value(line));
    }
  }
  return InitializeOutcome::no_match();
}

std::optional<std::string> parse_sse_endpoint_event(std::string_view text) {
  std::string storage;
  std::vector<std::string_view> pieces;
  bool endpoint_event = false;
  for (std::string_view line : sse_lines(text, storage)) {
    if (line.size() > 5 && line.starts_with("event:")) {
      endpoint_event = trim(line.substr(6)) == "endpoint";
    } else if (line.starts_with("data:")) {
      pieces.push_back(data_value(line));
    }
  }
  const std::string data = join_pieces(pieces);
  // For "event: endpoint" with "data: /messages?s=1" this returns "/messages?s=1". Blank data
  // falls through to the JSON form, which finds nothing in it.
  if (endpoint_event) {
    std::string_view trimmed = trim(data);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto value = parse_json(data); value && value->is_object()) {
    auto endpoint = value->find("endpoint");
    if (endpoint != value->end() && endpoint->is_string() && !endpoint->get_ref<const std::string&>().empty())
      return endpoint->get<std::string>();
  }
  return std::nullopt;
}

Result<std::optional<json>> initialize_response_line(std::string_view line) {
  // Checked before parsing, since the parser would also reject such bytes and the line would then
  // pass for a banner.
  if (!is_valid_utf8(line)) return Error::plain(std::string(kInvalidUtf8));
  auto value = parse_json(line);
  if (!value || !is_initialize_id(*value)) return std::optional<json>{};
  return std::optional<json>(std::move(*value));
}

Status judge_stdio_initialize_response(const json& message) {
  // The mere presence of "error" decides, even when its value is null.
  if (auto error = message.find("error"); error != message.end())
    return Error::plain("MCP initialize returned error: " + outside_text_excerpt(error->dump()));
  auto result = message.find("result");
  if (result == message.end() || !result->is_object())
    return Error::plain("MCP initialize response is missing result");
  return {};
}

Result<std::optional<std::string>> EventCutter::next() {
  // Each call scans from the start of the buffer again. A CR LF split between two chunks after a
  // non-empty line is therefore seen whole once the LF has arrived.
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < buffer_.size();) {
    const char c = buffer_[i];
    if (c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    const std::size_t end_len = (c == '\r' && i + 1 < buffer_.size() && buffer_[i + 1] == '\n') ? 2 : 1;
    // A line end away from the line's start closes a line with content. In "data: a\n\ndata: b"
    // the LF at 7 moves line_start to 8, the LF at 8 then closes the event, and "data: b" stays
    // buffered.
    if (i != line_start) {
      i += end_len;
      line_start = i;
      continue;
    }
    if (i == 0 && c == '\n' && after_cr_) {
      // The LF of a CR LF whose CR ended the last event in an earlier chunk.
      buffer_.erase(0, 1);
      after_cr_ = false;
      continue;
    }
    std::string event = buffer_.substr(0, i + end_len);
    // Removed before the UTF-8 check, so an invalid event is reported once and not met again by
    // the next call.
    buffer_.erase(0, i + end_len);
    after_cr_ = event.ends_with('\r');
    if (first_ && event.starts_with(kByteOrderMark)) event.erase(0, kByteOrderMark.size());
    first_ = false;
    // Checked on the complete event because a chunk may end in the middle of a multi-byte
    // character.
    if (!is_valid_utf8(event)) return Error::plain(std::string(kInvalidUtf8));
    return std::optional<std::string>(std::move(event));
  }
  return std::optional<std::string>{};
}

}  // namespace corvane::services::extensions
