/*
 * Checks a draft before it may enter the queue, stopping at the first failure. Small byte-level
 * helpers recognise UTF-8 white space and the accepted UUID spellings, and the last check is made
 * on the user message the draft would become. Nothing is stored or changed here.
 */
#include "services/session_queue/queue_records.h"

#include <algorithm>
#include <cctype>

#include "services/chat_dispatch/input_blocks.h"
#include "services/run_store/run_inputs.h"

namespace corvane::services {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The length of the Unicode white space character at `s[i]`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, so a sequence cut off at the end of the text matches nothing.
  // U+3000, stored as e3 80 80, gives 3; a lone e3 gives 0.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// "  /compact now" gives "/compact", while "/compacted" stays a different word. Text of white
// space alone gives an empty view.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
    if (!w) break;
    i += w;
  }
  std::size_t j = i;
  while (j < s.size() && !white_space_at(s, j)) ++j;
  return s.substr(i, j - i);
}

// True for an empty text as well, so the caller checks the length first.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Takes 32 bare hex digits, the 36-character hyphenated form, that form in braces (38), or after
// "urn:uuid:" (9 + 36 = 45). Version and variant digits are not examined.
bool is_uuid(std::string_view s) {
  if (s.size() == 32) return is_hex(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (s.size() == urn.size() + 36 && s.substr(0, urn.size()) == urn) return hyphenated_uuid(s.substr(urn.size()));
  return hyphenated_uuid(s);
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = white_space_at(s, i);
    if (!w) return false;
    i += w;
  }
  return true;
}

}  // namespace

Status validate_queue_draft(const QueueDraft& d) {
  if (first_word(d.content) == "/compact")
    return Error("COMPACTION_ENTRY_REQUIRED", "请使用原生压缩维护入口");
  if (!is_uuid(d.input_id)) return Error("QUEUE_INPUT_ID_INVALID", "");
  // Blank text passes when there is at least one block. Blocks that are no array do not count, so
  // with blank text they are reported as an empty input, and with real text as invalid blocks.
  if (blank(d.content) && !(d.blocks && d.blocks->is_array() && !d.blocks->empty()))
    return Error("QUEUE_INPUT_EMPTY", "");
  if (d.config.endpoint_id.empty() || d.config.model_id.empty() || d.config.fingerprint.empty())
    return Error("QUEUE_CONFIG_REQUIRED", "");
  if (d.blocks) {
    if (!d.blocks->is_array()) return Error("QUEUE_BLOCKS_INVALID", "");
    for (const json& b : *d.blocks)
      if (!b.is_object()) return Error("QUEUE_BLOCKS_INVALID", "");
  }
  // claim_queue_head makes the same conversion and check when the input starts.
  auto checked = chat_dispatch::validate_input_blocks(run_store::queue_draft_to_user_message(d.serialize()));
  if (!checked) return std::move(checked).error();
  return {};
}

}  // namespace corvane::services
