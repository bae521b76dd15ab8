/*
 * Reduces the value or text of a failed tool result to a small redacted JSON object, or to nullopt
 * when nothing in it identifies the failure. Two functions call each other: value_context copies
 * chosen members of an object and hands the strings it treats as text to text_context, which reads
 * text that opens like JSON back into value_context and filters other text line by line. No state
 * is kept between calls. The nesting count passed along grows with each descent and is what ends
 * the recursion.
 */
#include "services/diagnostics/failure_context.h"

#include <array>
#include <string>

#include "core/json_strict.h"
#include "core/text.h"
#include "services/redaction/redactor.h"
#include "services/redaction/sdk_logs.h"

namespace corvane::services {
namespace {

using nlohmann::json;

constexpr std::size_t kLineLimit = 16;
constexpr std::size_t kLineBytes = 2048;
// Keeps the cut below well defined: with at least 65 bytes of room, half is at least 32 - 8 = 24,
// so it cannot wrap below zero.
constexpr std::size_t kLeastRoom = 64;  // a line is considered only while more bytes remain
constexpr std::string_view kCutMarker = " [TRUNCATED] ";
constexpr std::string_view kMissingFile = "File does not exist.";
constexpr std::size_t kTextWindowBytes = 32768;

constexpr std::array<std::string_view, 17> kContextKeys = {
    "error",   "cause",      "details",     "errorCode",  "errorKind",   "errorType",
    "type",    "code",       "message",     "reason",     "exitCode",    "httpStatus",
    "http_status", "statusCode", "status_code", "requestId", "request_id"};

// Values come from the strict reader (< 128 levels), but a string met as an array element or as
// `stderr` is read again and may nest as deep once more: the walk ends here whatever it is fed.
constexpr int kMaxNesting = 512;

std::optional<json> text_context(std::string_view text, int nesting);
std::optional<json> value_context(const json& value, int nesting);

std::optional<std::string> candidate_line(std::string_view line) {
  // Skips the line filter and returns only the constant, so whatever follows the phrase on that
  // line, such as a path, is dropped.
  if (trim_start(line).starts_with(kMissingFile)) return std::string(kMissingFile);
  return redact_diagnostic_line(line);
}

std::optional<json> text_context(std::string_view text, int nesting) {
  if (nesting > kMaxNesting) return std::nullopt;
  const std::string_view body = trim_start(text);
  if (body.starts_with('{') || body.starts_with('[')) {
    auto parsed = parse_json_strict(text);
    // An array at the top gives no context even when its elements are objects; value_context reads
    // arrays only as members.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return value_context(*parsed, nesting + 1);
  }
  // Runs on every failed tool result: a long text (a build log) is read as its head and tail,
  // where a failure shows, and the middle counts as one omitted line.
  std::uint64_t omitted = 0;
  // Declared outside the if because text becomes a view of it and is read after the block ends.
  std::string window;
  if (text.size() > kTextWindowBytes) {
    // Both ends move inward to a character boundary, so no UTF-8 sequence is split. For 100000
    // bytes of ASCII the head is 0 to 16384 and the tail starts at 83616. The newline between them
    // keeps two broken lines from reading as one.
    const std::size_t head = floor_char_boundary(text, kTextWindowBytes / 2);
    const std::size_t tail = ceil_char_boundary(text, text.size() - kTextWindowBytes / 2);
    window.append(text.substr(0, head)).append("\n").append(text.substr(tail));
    text = window;
    omitted = 1;
  }
  const std::string redacted = redact_diagnostic_text(text);
  std::vector<std::string> taken;
  std::size_t used = 0;
  for (std::string_view line : split_lines(redacted)) {
    auto candidate = candidate_line(line);
    // A line the filter refuses is not counted as omitted; the count covers lines that passed but
    // found no room.
    if (!candidate) continue;
    if (taken.size() == kLineLimit || kLineBytes - used <= kLeastRoom) {
      ++omitted;
      continue;
    }
    // The newlines added by join are not charged, so a message of 16 lines can reach 2048 + 15
    // bytes.
    const std::size_t room = kLineBytes - used;
    if (candidate->size() <= room) {
      used += candidate->size();
      taken.push_back(std::move(*candidate));
      continue;
    }
    // The 16 bytes held back cover the 13-byte marker. A first line of 3000 bytes has room 2048,
    // so half is 1016 and the result is at most 1016 + 13 + 1016 = 2045 bytes.
    const std::size_t half = room / 2 - 8;
    const std::string_view c = *candidate;
    std::string cut(c.substr(0, floor_char_boundary(c, half)));
    cut += kCutMarker;
    cut += c.substr(ceil_char_boundary(c, c.size() - half));
    taken.push_back(std::move(cut));
    // Closes the budget: later lines that pass the filter are only counted. The cut line itself
    // counts as omitted too.
    used = kLineBytes;
    ++omitted;
  }
  if (taken.empty()) return std::nullopt;
  json out = json::object();
  out["message"] = join(taken, "\n");
  out["diagnostic_lines_omitted"] = omitted;
  return out;
}

std::vector<json> block_contexts(const json& blocks, int nesting) {
  std::vector<json> out;
  if (!blocks.is_array()) return out;
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    auto text = block.find("text");
    if (text == block.end() || !text->is_string()) continue;
    // A block without a context leaves no gap, so positions in the result do not match positions
    // in the input.
    if (auto c = text_context(text->get_ref<const std::string&>(), nesting + 1)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<json> value_context(const json& value, int nesting) {
  if (nesting > kMaxNesting) return std::nullopt;
  if (value.is_string()) return text_context(value.get_ref<const std::string&>(), nesting);
  if (!value.is_object()) return std::nullopt;
  json out = json::object();
  for (std::string_view key : kContextKeys) {
    auto it = value.find(std::string(key));
    if (it == value.end()) continue;
    const json& v = *it;
    if (v.is_array()) {
      json items = json::array();
      for (const json& e : v) {
        std::optional<json> c;
        if (e.is_string()) c = text_context(e.get_ref<const std::string&>(), nesting + 1);
        else if (e.is_object()) c = value_context(e, nesting + 1);
        if (c) items.push_back(std::move(*c));
      }
      // Stored even when no element gave a context, so {"details": []} yields an object with an
      // empty array, not nullopt.
      out[std::string(key)] = std::move(items);
    } else if (v.is_object()) {
      if (auto c = value_context(v, nesting + 1)) out[std::string(key)] = std::move(*c);
    } else {
      // Redacted as an error member would be; strings here are neither filtered nor cut.
      json wrapped = redact_json_value(json{{"error", v}}, false);
      auto e = wrapped.find("error");
      // When redaction removes the member, the key stays with a null value.
      out[std::string(key)] = e == wrapped.end() ? json() : std::move(*e);
    }
  }
  if (auto s = value.find("stderr"); s != value.end() && s->is_string())
    if (auto c = text_context(s->get_ref<const std::string&>(), nesting + 1)) out["stderr"] = std::move(*c);
  if (auto content = value.find("content"); content != value.end() && content->is_array()) {
    std::vector<json> details = block_contexts(*content, nesting);
    // Replaces a details member copied by the loop above, but only when some content block gave a
    // context.
    if (!details.empty()) out["details"] = std::move(details);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<json> text_error_context(std::string_view text) { return text_context(text, 0); }

std::optional<json> tool_error_context(const json& value) { return value_context(value, 0); }

std::vector<json> collect_text_error_diagnostics(const json& blocks) {
  return block_contexts(blocks, 0);
}

}  // namespace corvane::services
