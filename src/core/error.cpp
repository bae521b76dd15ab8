/*
 * Converts errors to and from their one-line text; the reason pointer is not part of that text, so
 * a parsed error has none.
 */
#include "core/error.h"

namespace corvane {
namespace {

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first character must be a letter, so "404: gone" stays plain text.
bool looks_like_code(std::string_view s) {
  if (s.empty() || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  for (char c : s)
    if (!is_code_char(c)) return false;
  return true;
}

}  // namespace

Error Error::from_text(std::string_view text) {
  // Only the first separator splits, so the message may itself contain ": ".
  auto colon = text.find(": ");
  if (colon != std::string_view::npos && looks_like_code(text.substr(0, colon)))
    return Error(std::string(text.substr(0, colon)), std::string(text.substr(colon + 2)));
  if (looks_like_code(text)) return Error(std::string(text), {});
  return Error::plain(std::string(text));
}

std::string Error::text() const {
  if (code.empty()) return message;
  if (message.empty()) return code;
  std::string out;
  out.reserve(code.size() + 2 + message.size());
  out += code;
  out += ": ";
  out += message;
  return out;
}

}  // namespace corvane
