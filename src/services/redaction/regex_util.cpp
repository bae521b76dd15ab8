#include "services/redaction/regex_util.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "core/text.h"

namespace corvane::services {
namespace {

constexpr int kMaxGroups = 8;

// Unicode White_Space, the members RE2's \s leaves out included.
constexpr std::string_view kSpaceSet =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

bool word_at(std::string_view text, std::size_t i, std::size_t* length) {
  const Utf8Scalar c = decode_utf8(text, i);
  *length = c.length;
  return c.valid && is_unicode_word_char(c.cp);
}

bool word_before(std::string_view text, std::size_t i) {
  std::size_t start = i;
  do {
    --start;
  } while (start > 0 && i - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
  std::size_t len = 0;
  return word_at(text, start, &len) && start + len == i;
}

}  // namespace

bool is_unicode_word_char(char32_t cp) {
  const int32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

TranslatedPattern translate_pattern(std::string_view p) {
  TranslatedPattern out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (e == 's') {
        out.text += in_class ? std::string(kSpaceSet) : "[" + std::string(kSpaceSet) + "]";
      } else if (e == 'd') {
        out.text += "\\p{Nd}";
      } else if (e == 'b' && !in_class) {
        out.word_start = true;
      } else {
        out.text += c;
        out.text += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out.text += c;
      // A ']' or '^]' right after the opening bracket is a literal.
      if (i + 1 < p.size() && p[i + 1] == '^') out.text += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out.text += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out.text += c;
  }
  return out;
}

Regex::Regex(std::string_view perl_pattern) {
  TranslatedPattern t = translate_pattern(perl_pattern);
  word_start_ = t.word_start;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  re_ = std::make_unique<RE2>(t.text, options);
}

Regex::~Regex() = default;

bool Regex::ok() const { return re_->ok(); }
int Regex::groups() const { return re_->ok() ? re_->NumberOfCapturingGroups() : 0; }

bool Regex::find(std::string_view text, std::size_t origin, std::size_t pos,
                 std::string_view* groups, int n) const {
  if (!re_->ok() || n < 1 || n > kMaxGroups) return false;
  re2::StringPiece sub[kMaxGroups];
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re_->Match(whole, pos, text.size(), RE2::UNANCHORED, sub, n)) return false;
    const std::size_t m = static_cast<std::size_t>(sub[0].data() - text.data());
    std::size_t len = 0;
    if (!word_start_ || m >= text.size() || !word_at(text, m, &len) || m <= origin ||
        !word_before(text, m)) {
      for (int i = 0; i < n; ++i)
        groups[i] = sub[i].data() ? std::string_view(sub[i].data(), sub[i].size())
                                  : std::string_view();
      return true;
    }
    // No position inside this word run can start a word: go past it.
    pos = m;
    while (pos < text.size() && word_at(text, pos, &len)) pos += len;
  }
  return false;
}

bool Regex::search(std::string_view text) const {
  std::string_view g[1];
  return find(text, 0, 0, g, 1);
}

}  // namespace corvane::services
