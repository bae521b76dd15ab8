// The members of an object text that is already in the written form of core/json_write.h, read
// without building a value: for texts that are usually written by this application and
// read back only to be passed on (the records of the agent log, a message's stored blocks), so
// that a text that would be written again unchanged is proven so from the text and kept as it
// stands.
//
// A text is in the written form when dump_compact(parse_json_strict(text)) is the text itself,
// byte for byte. The reader accepts a subset of those texts and refuses every other one:
//   - no blank outside strings;
//   - object keys in ascending byte order (so no key twice), without escapes;
//   - strings of valid UTF-8 whose escapes are those the writer makes (\" \\ \b \f \n \r \t,
//     else \u00xx in lower case for the other control characters), nothing else escaped;
//   - numbers: integers of at most 18 digits without a leading zero, "-0" excepted (floats
//     are refused: their written digits are the writer's own);
//   - true, false, null; nesting below kCompactJsonDepth.
// A refused text may well be JSON: the caller parses it the ordinary way.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::services {

inline constexpr std::size_t kCompactJsonDepth = 64;

struct CompactMember {
  std::string_view key;    // between the key's quotes
  std::string_view value;  // the value's whole text: quotes, brackets and braces included
};

// The members of the object `text`, in text order, when it is in the written form; false
// otherwise. `members` is cleared first and holds spans of `text`.
bool read_compact_object(std::string_view text, std::vector<CompactMember>& members);

// Whether `text`, a value of any kind, is in the written form (the same rules).
bool is_compact_json(std::string_view text);

// The kind of a member's value, from its first byte.
inline bool compact_is_string(std::string_view value) { return !value.empty() && value[0] == '"'; }
inline bool compact_is_object(std::string_view value) { return !value.empty() && value[0] == '{'; }
inline bool compact_is_array(std::string_view value) { return !value.empty() && value[0] == '['; }

// The text of a string value the reader accepted, its escapes undone.
std::string compact_string_text(std::string_view value);

}  // namespace corvane::services
