// A compiled RE2 pattern that understands the Perl dialect the redactor's patterns are written
// in: Unicode-aware \s, \d and \b.
//
// RE2 gives \s, \d and \b their ASCII meaning, so the pattern text is translated once:
// \s becomes the Unicode White_Space set, \d becomes \p{Nd}, and \b is dropped and checked
// after the match instead. Every \b in our patterns stands either before the first character
// of a match (a word character) or before a character that can never be a word character
// (a quote, a blank, ':' or '='), where it always holds; so only the leading boundary needs a
// check: the character before the match (if any, and not before `origin`) must not be a
// Unicode word character (letter, mark, decimal digit, connector punctuation). A match that
// fails it is skipped together with the rest of its word, which keeps searches linear.
//
// Thread safety: a Regex is immutable after construction and may be shared by all threads.
// A pattern that does not compile is a programming error (checked by the tests); such a Regex
// never matches.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace corvane::services {

// The pattern text translated for RE2, and whether a leading \b must be checked.
struct TranslatedPattern {
  std::string text;
  bool word_start = false;
};
TranslatedPattern translate_pattern(std::string_view perl_pattern);

bool is_unicode_word_char(char32_t cp);

class Regex {
 public:
  explicit Regex(std::string_view perl_pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool ok() const;
  int groups() const;  // capturing groups
  // The first match at or after `pos` in `text`; `origin` is where the text counts as
  // starting for the boundary check. Fills `n` groups (group 0 = the whole match; a group
  // that took no part has a null data()).
  bool find(std::string_view text, std::size_t origin, std::size_t pos, std::string_view* groups,
            int n) const;
  bool search(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
  bool word_start_ = false;
};

}  // namespace corvane::services
