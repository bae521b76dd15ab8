#include "services/redaction/redactor.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/hash.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/text.h"
#include "services/redaction/regex_util.h"

namespace corvane::services {
namespace {

using nlohmann::json;

// Values nested deeper than this (counted across the JSON forms and the text redactor, which
// call each other) are not descended into but replaced: a hostile value must not exhaust the
// stack, and nothing that deep is diagnostic.
constexpr int kMaxRedactionDepth = 512;
thread_local int t_redaction_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_redaction_depth; }
  ~DepthGuard() { --t_redaction_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return t_redaction_depth > kMaxRedactionDepth; }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// ---- the patterns ------------------------------------------------------------------------------

// Written in the Perl dialect with Unicode \s \d \b; translate_pattern turns them into RE2.
constexpr const char* kPrivateAssignment =
    R"((?i)(\b(?:messages|stdout|prompt|system[_-]?prompt|content|input|output|raw[_-]?input|raw[_-]?output|request[_ -]?body|payload|body|configuration|config|env)\b["']?\s*[:=]\s*)|\{)";
constexpr const char* kUrlAuthQuery =
    R"((?i)([?&](?:key|auth|pat|sig|signature|x-amz-signature|x-amz-credential|x-amz-security-token)=)[^&#\s;"']*)";
constexpr const char* kCookieValue =
    R"((?i)(\b(?:set[_-]?cookie|cookie)\b["']?\s*[:=]\s*)("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|[^\r\n]+))";
// The names of credentials in free text.
constexpr const char* kCredentialNameList =
    R"(tfs[_-]?pat|anthropic[_-]?(?:api[_-]?key|auth[_-]?token)|openai[_-]?api[_-]?key|claude[_-]?code[_-]?oauth[_-]?token|oauth[_-]?token|authorization|proxy[_-]?authorization|x[_-]?api[_-]?key|api[_-]?key|agent[_-]?token|client[_-]?token|pat(?:[_-]?token)?|account[_-]?key|shared[_-]?access[_-]?signature|bearer[_-]?token|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|session[_-]?token|token|password|passwd|pwd|private[_-]?key|client[_-]?secret|secret|credential(?:s)?|cookie|set-cookie|user\s*id|uid)";
constexpr const char* kBearerFragment = R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/=-]{8,})";
constexpr const char* kUrlCredentials = R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s@]+@)";
constexpr const char* kUrlFragments = R"((?i)\b[a-z][a-z0-9+.-]*://[^\s\"'<>]+)";
constexpr const char* kDiagnosticSuffix =
    R"((?i)(?:[\s;,]+)(?:(?:request[_-]?id|session[_-]?id|turn[_-]?id|call[_-]?id|run[_-]?id|http[_-]?status|status|code|reason|error[_-]?code|elapsed[_-]?ms|duration[_-]?ms)\s*[:=]|http(?:/\d\.\d)?\s+\d{3}))";
constexpr const char* kDiagnosticCredentials = R"((?i)\b((?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]+)";
// A basic credential without a header name before it; group 2 is checked to be base64 of
// "user:password" before it is replaced.
constexpr const char* kBasicCredential = R"((?i)\b(basic\s+)([A-Za-z0-9+/]{4,}={0,2}))";
// Credentials by their shape alone, wherever they stand: API keys and tokens of the common
// providers, JSON web tokens and PEM private keys. An identifier field holding one loses its
// whole value; free text loses the match.
constexpr const char* kTokenShaped =
    R"((?:-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)|\b(?:sk-|sk_live_|sk_test_|rk_live_|rk_test_|ghp_|gho_|ghs_|ghu_|ghr_|github_pat_|glpat-|xox[abposre]-|xapp-|AIza)[A-Za-z0-9_\-]{8,}|\b(?:AKIA|ASIA)[A-Z0-9]{16}|\bya29\.[A-Za-z0-9_-]{16,}|\bnpm_[A-Za-z0-9]{32,}|\bhf_[A-Za-z0-9]{30,}|\bpypi-AgE[A-Za-z0-9_-]{32,}|\bwhsec_[A-Za-z0-9+/=]{16,}|\beyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}(?:\.[A-Za-z0-9_-]+)?))";
// An assignment to a variable whose name ends in a secret word after a separator
// (AWS_SECRET_ACCESS_KEY=, GITHUB_TOKEN:, db-password =): the credential fragments rule wants
// the word at a word start, which an underscore before it is not. Group 1 the name and
// separator, group 2 the value, as in the credential fragments rule.
constexpr const char* kSecretVariableName =
    R"([a-z0-9]+(?:[_-][a-z0-9]+)*[_-](?:secret|token|password|passwd|pwd|api[_-]?key|access[_-]?key|private[_-]?key|credentials?)(?:[_-](?:access[_-])?key|[_-]key[_-]base)?)";
// What follows a credential's name: the closing quote of a JSON or YAML key, also escaped as
// in JSON held in a JSON string (`{\"password\": \"...\"}`, the way a tool's output that
// printed JSON is often quoted), then ":" or "=".
constexpr const char* kNameSeparator = R"((?:\\?["'])?\s*[:=]\s*)";
// The value: double-quoted, single-quoted, double-quoted with escaped quotes, a scheme word and
// its credential, or a run up to a blank or a separator (tried in that order).
constexpr const char* kAssignmentValue =
    R"(("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|\\"(?:[^"\\]|\\[^"])*\\"|(?:bearer|basic)\s+[^\s,;&]+|[^\s,;&]+))";

struct Patterns {
  Regex private_assignment{kPrivateAssignment};
  Regex url_auth_query{kUrlAuthQuery};
  Regex cookie_value{kCookieValue};
  // Group 1 the name and kNameSeparator, group 2 the value.
  Regex credential_fragments{std::string(R"((?i)(\b(?:)") + kCredentialNameList + R"()\b)" + kNameSeparator +
                             ")" + kAssignmentValue};
  // A line that is a YAML or INI entry of a password ("password: correct horse battery",
  // "  db_password = two words", also after the line number a file viewer prints, and in text
  // quoted as JSON, where a line ends at "\n"): a password may hold blanks, so its value is the
  // rest of the line. Tokens and keys never do and keep the run rule of credential_fragments,
  // as quoted values do. Group 1 stays.
  Regex password_line{
      R"((?im)((?:^|\\n)(?:[ \t]*\d+(?:→|\t))?[ \t]*(?:-[ \t]+)?(?:[a-z0-9]+[_-])*(?:password|passwd|pwd|passphrase)[ \t]*[:=][ \t]+)([^\s"'\\](?:[^\r\n\\]|\\[^n"])*))"};
  Regex bearer_fragment{kBearerFragment};
  Regex url_credentials{kUrlCredentials};
  Regex url_fragments{kUrlFragments};
  Regex diagnostic_suffix{kDiagnosticSuffix};
  Regex diagnostic_credentials{kDiagnosticCredentials};
  Regex token_shaped{kTokenShaped};
  Regex basic_credential{kBasicCredential};
  Regex secret_variable{std::string("(?i)(\\b") + kSecretVariableName + kNameSeparator + ")" + kAssignmentValue};
  Regex secret_variable_name{std::string("(?i)^") + kSecretVariableName + "$"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never destroyed: used from detached threads
  return *p;
}


// Applies `replace(groups, out)` to every match, from left to right without overlap. Returns
// nullopt when nothing matched, so the caller passes its input on without a copy.
template <class F>
std::optional<std::string> replace_each(const Regex& rx, std::string_view text, F&& replace) {
  std::optional<std::string> out;
  std::size_t pos = 0;
  std::array<std::string_view, 4> g{};
  while (pos < text.size() && rx.find(text, 0, pos, g.data(), rx.groups() + 1)) {
    if (!out) {
      out.emplace();
      out->reserve(text.size());
    }
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out->append(text.substr(pos, start - pos));
    replace(g, *out);
    pos = start + g[0].size();
  }
  if (out) out->append(text.substr(pos));
  return out;
}

void apply(std::string& text, std::optional<std::string> replaced) {
  if (replaced) text = std::move(*replaced);
}

// ---- rule 1: private assignments and embedded JSON ----------------------------------------

// Where one JSON value starting at text[0] ends, checked against the JSON grammar without
// building anything, or nullopt. It stops at the first byte that cannot continue a value, so
// a text full of stray braces costs a few bytes per brace; the strict parser then only ever
// sees the exact extent of a value (its error path reads the whole text it is given).
class JsonExtent {
 public:
  explicit JsonExtent(std::string_view t) : t_(t) {}
  std::optional<std::size_t> value_end() {
    if (!value(0)) return std::nullopt;
    return i_;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t s = i_;
    while (i_ < t_.size() && is_ascii_digit(t_[i_])) ++i_;
    return i_ > s;
  }
  bool number() {
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') ++i_;
    else if (!digits()) return false;
    if (i_ < t_.size() && t_[i_] == '.' && (++i_, !digits())) return false;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        const char e = t_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_)
            if (i_ >= t_.size() || hex(t_[i_]) < 0) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  static int hex(char c) {
    if (is_ascii_digit(c)) return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  }
  bool value(std::size_t depth) {
    ws();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      if (depth + 1 >= kMaxJsonDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      ws();
      if (i_ < t_.size() && t_[i_] == close) return ++i_, true;
      while (true) {
        if (c == '{') {
          ws();
          if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
          ws();
          if (i_ >= t_.size() || t_[i_++] != ':') return false;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i_ >= t_.size()) return false;
        const char d = t_[i_++];
        if (d == close) return true;
        if (d != ',') return false;
      }
    }
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    return number();
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// One JSON value opening at text[0] ('{', '[' or '"'), and the offset right after it.
std::optional<JsonPrefix> parse_value_at(std::string_view text) {
  const auto end = JsonExtent(text).value_end();
  if (!end) return std::nullopt;
  auto parsed = parse_json_prefix(text.substr(0, *end));
  if (!parsed) return std::nullopt;  // a key given twice
  return std::move(*parsed);
}

// The end of a quoted or bracketed value starting at text[v], or npos when the text ends first.
std::size_t skip_balanced(std::string_view text, std::size_t v) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = v; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        if (depth == 0) return i + 1;
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 1) return i + 1;
      --depth;
    }
  }
  return std::string_view::npos;
}

// Bracketed values of rule 1 and where they end. A scan that fails (the text ends before its
// value does) has read every later bracket outside a quoted part; from such a bracket on, a scan
// of its own would read the same characters in the same quote state, so it ends where the
// failed scan saw that bracket's depth close, or nowhere. Those ends are kept, and a later
// value opening at one of them needs no scan of its own. Values that no earlier scan saw still
// need one: once fresh failed scans have read eight times the text, a value without a known end
// is omitted to the end of the text, since where it would end is no longer looked for and
// stopping at its first line end could pass its later lines in clear.
class BracketedValues {
 public:
  explicit BracketedValues(std::size_t text_size) : budget_(8 * text_size + 4096) {}

  // The end of the bracketed value opening at text[v], or npos when it runs past the text's
  // end; for a value whose end is no longer looked for, the text's size.
  std::size_t end_of(std::string_view text, std::size_t v) {
    if (auto it = ends_.find(v); it != ends_.end()) return it->second;
    if (budget_ == 0) return text.size();
    const std::size_t end = scan(text, v);
    if (end == std::string_view::npos) budget_ -= std::min(budget_, text.size() - v);
    return end;
  }

 private:
  // Depth and quotes as for every bracketed private value, from the bracket at text[v].
  std::size_t scan(std::string_view text, std::size_t v) {
    open_.clear();
    char quote = 0;
    for (std::size_t i = v; i < text.size(); ++i) {
      const char c = text[i];
      if (quote) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;  // depth is at least 1 here, so a closing quote never ends the value
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '{') {
        open_.push_back(i);
      } else if (c == ']' || c == '}') {
        if (open_.size() == 1) return i + 1;
        ends_[open_.back()] = i + 1;
        open_.pop_back();
      }
    }
    for (const std::size_t o : open_) ends_[o] = std::string_view::npos;
    return std::string_view::npos;
  }

  std::size_t budget_;
  std::unordered_map<std::size_t, std::size_t> ends_;
  std::vector<std::size_t> open_;  // brackets of the current scan whose depth is still open
};

std::size_t skip_plain_value(std::string_view text, std::size_t v) {
  if (auto s = diagnostic_suffix_start(text.substr(v))) return v + *s;
  const std::size_t e = text.find_first_of("\r\n;", v);
  return e == std::string_view::npos ? text.size() : e;
}

std::size_t folded_prefix(std::string_view text, std::string_view word);

// What the cheaper rules need before their expressions can match anywhere in a text, found in
// one pass over its bytes. Each is a superset of its rules' matches (the separators [:=] and
// the "://" are literal in every pattern, and the letters of "bearer"/"basic" have no Unicode
// case partners outside ASCII), so skipping a rule whose need is absent changes no result.
struct TextNeeds {
  bool assignment = false;  // ':' or '=': every name-and-separator rule
  bool brace = false;       // '{': the embedded JSON alternative
  bool scheme = false;      // "://": the URL rules
  bool bearer = false;      // "bearer", any ASCII case
  bool basic = false;       // "basic", any ASCII case
};

TextNeeds text_needs(std::string_view text) {
  TextNeeds n;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (c == '=') {
      n.assignment = true;
    } else if (c == ':') {
      n.assignment = true;
      if (i + 2 < size && text[i + 1] == '/' && text[i + 2] == '/') n.scheme = true;
    } else if (c == '{') {
      n.brace = true;
    } else if ((c | 0x20) == 'b' && i + 4 < size) {
      const std::string_view rest = text.substr(i);
      if (folded_prefix(rest, "bearer") > 0) n.bearer = true;
      else if (folded_prefix(rest, "basic") > 0) n.basic = true;
    }
  }
  return n;
}

std::string rule_private_assignments(std::string_view text) {
  const Regex& rx = patterns().private_assignment;
  const TextNeeds needs = text_needs(text);
  if (!needs.assignment && !needs.brace) return std::string(text);
  // The error context of a brace: "error" anywhere before it (ASCII case-insensitive).
  const std::string lower = ascii_lowercase(text);
  const std::size_t first_error = lower.find("error");
  // A quoted value that found no closing quote means no later value opened by the same quote
  // character can close either (from its opening on, both scans see the same characters), so
  // a text full of unterminated quotes stays linear.
  std::size_t unclosed_from[2] = {std::string_view::npos, std::string_view::npos};
  BracketedValues bracketed(text.size());

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::array<std::string_view, 2> g{};
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (!rx.find(rest, 0, 0, g.data(), 2)) break;
    const std::size_t start = pos + static_cast<std::size_t>(g[0].data() - rest.data());
    out.append(text.substr(pos, start - pos));
    if (g[1].data() == nullptr) {  // the brace alternative
      auto parsed = parse_value_at(text.substr(start));
      if (parsed) {
        const bool error_context = first_error != std::string::npos && first_error + 5 <= start;
        out += dump_compact(redact_json_value(parsed->value, error_context));
        pos = start + parsed->end;
      } else {
        out += '{';
        pos = start + 1;
      }
      continue;
    }
    const std::size_t v = start + g[0].size();
    out.append(g[0]);
    if (v < text.size() && (text[v] == '"' || text[v] == '[' || text[v] == '{')) {
      if (auto parsed = parse_value_at(text.substr(v))) {
        const json summary = redact_structured_json(parsed->value, false);
        out += summary.empty() ? std::string(kPrivateOmitted) : dump_compact(summary);
        pos = v + parsed->end;
        continue;
      }
    }
    out += kPrivateOmitted;
    std::size_t end = std::string_view::npos;
    if (v < text.size()) {
      const char c = text[v];
      if (c == '"' || c == '\'') {
        std::size_t& memo = unclosed_from[c == '"' ? 0 : 1];
        if (memo == std::string_view::npos || v < memo) {
          end = skip_balanced(text, v);
          if (end == std::string_view::npos) memo = v;
        }
      } else if (c == '[' || c == '{') {
        end = bracketed.end_of(text, v);
      }
    }
    pos = end != std::string_view::npos ? end : skip_plain_value(text, v);
  }
  out.append(text.substr(pos));
  return out;
}

// ---- rules 3 and 4 ---------------------------------------------------------------------------

bool opens_with_quote(std::string_view s) { return !s.empty() && (s[0] == '"' || s[0] == '\''); }

std::optional<std::string> rule_cookie_value(std::string_view text) {
  return replace_each(patterns().cookie_value, text, [](auto& g, std::string& out) {
    out.append(g[1]);
    if (opens_with_quote(g[2])) {
      out += g[2][0];
      out += kRedacted;
      out += g[2][0];
      return;
    }
    out += kRedacted;
    if (auto s = diagnostic_suffix_start(g[2])) out.append(g[2].substr(*s));
  });
}

// Rule 4 with its pattern, and the secret-named variables with theirs: group 1 stays, the
// value (group 2) becomes the marker, inside its quotes when it had them.
std::optional<std::string> rule_credential_fragments(const Regex& rx, std::string_view text) {
  return replace_each(rx, text, [](auto& g, std::string& out) {
    std::string_view t = g[2];
    const bool escaped_quotes = t.size() >= 4 && t.starts_with("\\\"") && t.ends_with("\\\"");
    if (escaped_quotes) t = t.substr(2, t.size() - 4);
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    std::string_view marker = kRedacted;
    if (starts_with_ignore_ascii_case(t, "bearer ")) marker = "Bearer [REDACTED]";
    else if (starts_with_ignore_ascii_case(t, "basic ")) marker = "Basic [REDACTED]";
    out.append(g[1]);
    if (escaped_quotes) {
      out += "\\\"";
      out += marker;
      out += "\\\"";
    } else if (opens_with_quote(g[2])) {
      out += g[2][0];
      out += marker;
      out += g[2][0];
    } else {
      out += marker;
    }
  });
}

std::optional<std::string> replace_group1_then(const Regex& rx, std::string_view text,
                                               std::string_view marker) {
  return replace_each(rx, text, [marker](auto& g, std::string& out) {
    out.append(g[1]);
    out.append(marker);
  });
}

std::optional<std::string> rule_url_fragments(std::string_view text) {
  return replace_each(patterns().url_fragments, text, [](auto& g, std::string& out) {
    std::string_view m = g[0];
    std::size_t keep = m.size();
    while (keep > 0 && std::string_view(")],;}").find(m[keep - 1]) != std::string_view::npos)
      --keep;
    // The closing bracket of a marker that an earlier rule wrote belongs to the URL: split off,
    // the scrub would write a second marker after the first and every pass would add a "]".
    if (keep < m.size() && m[keep] == ']' && ends_with(m.substr(0, keep), "[REDACTED")) ++keep;
    out += scrub_url(m.substr(0, keep));
    out.append(m.substr(keep));
  });
}

// ---- prefilters ------------------------------------------------------------------------------
// Most texts hold nothing that the secret-named variables expression could match, and running
// it costs more than a scan for the literal text every match must contain. The check is a
// superset of its matches, so skipping the expression when it fails changes no result.

// Whether `text` starts with `word` (lower-case ASCII) as the case-insensitive expressions match
// it: any letter case, and with Unicode's folding, U+017F (long s) for "s" and U+212A (Kelvin
// sign) for "k". Answers the length of the match, 0 for none.
std::size_t folded_prefix(std::string_view text, std::string_view word) {
  std::size_t at = 0;
  for (char w : word) {
    if (at < text.size() && ascii_lower(text[at]) == w) {
      ++at;
    } else if (w == 's' && text.substr(at).starts_with("\xC5\xBF")) {
      at += 2;
    } else if (w == 'k' && text.substr(at).starts_with("\xE2\x84\xAA")) {
      at += 3;
    } else {
      return 0;
    }
  }
  return at;
}

// kSecretVariableName needs a "_" or "-" right before one of its secret words: each separator,
// found with memchr, is looked at, most of them at one look at their next letter (s, t, p, a,
// c, or the long s's first byte).
bool may_hold_secret_variable(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kWords = {"secret", "token",  "passw",   "pwd",
                                                             "api",    "access", "private", "credential"};
  const auto before_word = [&](std::size_t i) {
    if (i + 1 >= text.size()) return false;
    const char next = ascii_lower(text[i + 1]);
    if (next != 's' && next != 't' && next != 'p' && next != 'a' && next != 'c' && next != '\xC5') return false;
    const std::string_view rest = text.substr(i + 1);
    return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return folded_prefix(rest, w) > 0; });
  };
  for (char separator : {'_', '-'})
    for (std::size_t i = text.find(separator); i != std::string_view::npos; i = text.find(separator, i + 1))
      if (before_word(i)) return true;
  return false;
}

// ---- bare tokens ----------------------------------------------------------------------------

// Most texts hold nothing that the bare-secret expressions could match, and running them costs
// more than a scan for the literal text every match must contain. One pass over the bytes
// finds both what the expressions need (a superset of their matches: the boundaries, lengths
// and alphabets stay with the expressions, so skipping one when its check fails changes no
// result) and the long random-looking runs, which need no expression at all.

// The literal starts of kTokenShaped's alternatives (matched case-sensitively, as there).
constexpr std::array<std::string_view, 24> kTokenStarts = {
    "-----BEGIN ", "sk-",     "sk_live_", "sk_test_", "rk_live_", "rk_test_", "ghp_",  "gho_",
    "ghs_",        "ghu_",    "ghr_",     "github_pat_", "glpat-", "xox",     "xapp-", "AIza",
    "AKIA",        "ASIA",    "ya29.",    "npm_",     "hf_",      "pypi-AgE", "whsec_", "eyJ"};

// Looked up for every byte of every text: a table, not a chain of comparisons.
constexpr std::array<bool, 256> kLongTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '-' || c == '+';
  return t;
}();

// The shortest run of token characters that may be a key of no known format.
constexpr std::size_t kMinRandomTokenLength = 32;

double shannon_bits_per_char(std::string_view s) {
  std::array<int, 128> counts{};
  for (char c : s) ++counts[static_cast<unsigned char>(c) & 0x7F];
  double bits = 0;
  const double n = static_cast<double>(s.size());
  for (int k : counts)
    if (k > 0) bits -= (k / n) * std::log2(k / n);
  return bits;
}

// Whether a run of token characters is a key of no known format: long, of mixed case with
// digits scattered through it, and as varied as random text. What is not: hashes (hexadecimal
// only, git SHAs and sha256 digests, UUIDs), subresource-integrity digests ("sha512-..."),
// identifiers of the model APIs ("msg_01...", "toolu_01...") and names made of words, which
// have a lowercase word between separators ("x86_64-linux-gnu") or too few digit groups and
// too little variety (CamelCaseNames2).
bool is_random_token(std::string_view run) {
  if (run.size() < kMinRandomTokenLength) return false;
  bool upper = false, lower = false, non_hex = false;
  int digit_groups = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    if (is_ascii_digit(c)) {
      if (i == 0 || !is_ascii_digit(run[i - 1])) ++digit_groups;
    } else if (is_ascii_alpha(c)) {
      (c >= 'a' ? lower : upper) = true;
      if (ascii_lower(c) > 'f') non_hex = true;
    } else if (c == '+') {
      non_hex = true;
    }
  }
  if (!upper || !lower || !non_hex || digit_groups < 3) return false;
  if (run.starts_with("sha")) {
    const std::size_t dash = run.find('-');
    if (dash != std::string_view::npos && dash > 3 &&
        std::all_of(run.begin() + 3, run.begin() + static_cast<std::ptrdiff_t>(dash), is_ascii_digit))
      return false;
  }
  std::size_t part_start = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i < run.size() && run[i] != '_' && run[i] != '-') continue;
    const std::string_view part = run.substr(part_start, i - part_start);
    if (part.size() >= 3 &&
        std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      return false;
    part_start = i + 1;
  }
  return shannon_bits_per_char(run) >= 4.0;
}

// A random run to replace: [start, end) becomes the marker, and the copy resumes at `resume`
// (past its base64 padding, which belongs to the token).
struct RandomRun {
  std::size_t start, end, resume;
};

struct BareTokenScan {
  bool token_shaped = false;  // a start of a known key format stands at a word start
  bool basic = false;         // "basic" (any case) stands at a word start
  std::vector<RandomRun> random_runs;
};

BareTokenScan scan_bare_tokens(std::string_view text) {
  enum : std::uint8_t { kWord = 1, kFirst = 2 };
  struct Tables {
    std::array<std::uint8_t, 256> kinds{};
    std::array<std::uint64_t, 1024> pairs{};
  };
  static const Tables t = [] {
    Tables t;
    for (int c = 0; c < 256; ++c)
      if (is_ascii_alnum(static_cast<char>(c)) || c == '_') t.kinds[c] = kWord;
    auto add = [&t](unsigned char a, unsigned char b) {
      t.kinds[a] |= kFirst;
      const unsigned pair = a << 8 | b;
      t.pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
    };
    for (std::string_view s : kTokenStarts)
      add(static_cast<unsigned char>(s[0]), static_cast<unsigned char>(s[1]));
    for (unsigned char a : {'b', 'B'})
      for (unsigned char b : {'a', 'A'}) add(a, b);
    return t;
  }();
  BareTokenScan scan;
  scan.token_shaped = text.find(kTokenStarts[0]) != std::string_view::npos;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  bool after_word = false;
  std::size_t run_start = std::string_view::npos;
  for (std::size_t i = 0; i <= n; ++i) {
    const bool token_char = i < n && kLongTokenChars[bytes[i]];
    if (token_char && run_start == std::string_view::npos) run_start = i;
    if (!token_char && run_start != std::string_view::npos) {
      if (i - run_start >= kMinRandomTokenLength && is_random_token(text.substr(run_start, i - run_start))) {
        std::size_t resume = i;
        while (resume < n && resume - i < 2 && text[resume] == '=') ++resume;
        scan.random_runs.push_back({run_start, i, resume});
      }
      run_start = std::string_view::npos;
    }
    if (i + 1 >= n) continue;
    const std::uint8_t kind = t.kinds[bytes[i]];
    if ((kind & kFirst) && !after_word) {
      const unsigned pair = bytes[i] << 8 | bytes[i + 1];
      if (t.pairs[pair >> 6] >> (pair & 63) & 1) {
        const std::string_view rest = text.substr(i);
        if (!scan.token_shaped)
          for (std::string_view s : kTokenStarts)
            if (rest.starts_with(s)) scan.token_shaped = true;
        if (!scan.basic && folded_prefix(rest, "basic") > 0) scan.basic = true;
      }
    }
    after_word = kind & kWord;
  }
  return scan;
}

std::optional<std::string> replace_random_runs(std::string_view text,
                                               const std::vector<RandomRun>& runs) {
  if (runs.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const RandomRun& r : runs) {
    out.append(text.substr(copied, r.start - copied));
    out.append(kRedacted);
    copied = r.resume;
  }
  out.append(text.substr(copied));
  return out;
}

// A basic credential is base64 of "user:password"; English after the word ("basic usage")
// does not decode to that, so it stays.
bool is_basic_credential(std::string_view b64) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t acc = 0;
  int bits = 0;
  bool colon = false;
  for (char c : b64) {
    if (c == '=') break;
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const auto byte = static_cast<unsigned char>((acc >> bits) & 0xFF);
      if (byte == ':') colon = true;
      else if (byte < 0x20 || byte > 0x7E) return false;
    }
  }
  return colon;
}

std::optional<std::string> rule_basic_credentials(std::string_view text) {
  return replace_each(patterns().basic_credential, text, [](auto& g, std::string& out) {
    out.append(g[1]);
    if (is_basic_credential(g[2])) out.append(kRedacted);
    else out.append(g[2]);
  });
}

// The bare credentials: known key formats first, then the length and alphabet rule, then
// basic credentials without a header name.
void redact_bare_tokens(std::string& text) {
  BareTokenScan scan = scan_bare_tokens(text);
  if (scan.token_shaped) {
    if (auto replaced = replace_each(patterns().token_shaped, text,
                                     [](auto&, std::string& out) { out.append(kRedacted); })) {
      text = std::move(*replaced);
      scan = scan_bare_tokens(text);  // the offsets of the random runs moved
    }
  }
  apply(text, replace_random_runs(text, scan.random_runs));
  if (scan.basic) apply(text, rule_basic_credentials(text));
}

// The rules after the first: credentials in any text, also in identifier values.
std::string credential_rules(std::string text) {
  const Patterns& p = patterns();
  TextNeeds needs = text_needs(text);
  // A rule that rewrote the text may have written what a later rule needs.
  const auto apply_then_recheck = [&](std::optional<std::string> replaced) {
    if (!replaced) return;
    text = std::move(*replaced);
    needs = text_needs(text);
  };
  if (needs.assignment) {
    apply_then_recheck(replace_group1_then(p.url_auth_query, text, kRedacted));
    apply_then_recheck(rule_cookie_value(text));
    apply_then_recheck(replace_group1_then(p.password_line, text, kRedacted));
    apply_then_recheck(rule_credential_fragments(p.credential_fragments, text));
    if (may_hold_secret_variable(text))
      apply_then_recheck(rule_credential_fragments(p.secret_variable, text));
  }
  if (needs.bearer) apply_then_recheck(replace_group1_then(p.bearer_fragment, text, kRedacted));
  if (needs.scheme) {
    apply_then_recheck(replace_group1_then(p.url_credentials, text, "[REDACTED]@"));
    apply_then_recheck(rule_url_fragments(text));
  }
  redact_bare_tokens(text);
  return text;
}

// The bearer and basic credentials of an identifier value.
void redact_identifier_credentials(std::string& text) {
  const TextNeeds needs = text_needs(text);
  if (needs.bearer || needs.basic)
    apply(text, replace_group1_then(patterns().diagnostic_credentials, text, kRedacted));
}

// ---- URL query ---------------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr std::array<std::string_view, 9> kSensitiveQueryNames = {
    "key", "pat", "sig", "auth", "pattoken", "signature", "xamzsignature", "xamzcredential",
    "xamzsecuritytoken"};

std::string scrub_query_pair(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  const std::string_view raw_name = piece.substr(0, eq);
  if (raw_name.empty()) return std::string(piece);
  const std::string name = normalized_key_name(form_decode(raw_name));
  const bool sensitive =
      is_sensitive_key(name) || std::find(kSensitiveQueryNames.begin(), kSensitiveQueryNames.end(),
                                          name) != kSensitiveQueryNames.end();
  if (!sensitive || (eq != std::string_view::npos && piece.substr(eq + 1) == kRedacted))
    return std::string(piece);
  return std::string(raw_name) + "=[REDACTED]";
}

// ---- JSON helpers ------------------------------------------------------------------------------


bool is_id_name(std::string_view n) { return n.size() >= 2 && ends_with(n, "id"); }

// A name whose stem before "id"/"ids" is itself a secret name ("refreshTokenId").
bool is_secret_id_name(std::string_view n) {
  if (ends_with(n, "ids") && n.size() > 3) return is_sensitive_key(n.substr(0, n.size() - 3));
  if (ends_with(n, "id") && n.size() > 2) return is_sensitive_key(n.substr(0, n.size() - 2));
  return false;
}

// A variable name such as AWS_SECRET_ACCESS_KEY, as the secret-named assignments see it.
bool is_secret_variable_name(std::string_view raw) {
  // Most member names hold no separator before a secret word: the scan answers for them.
  return may_hold_secret_variable(raw) && patterns().secret_variable_name.search(raw);
}

// The member-name rule of every JSON form, the trace's included: a secret's name, an id of a
// secret ("refreshTokenId"), or a secret-named variable ("DB_PASSWORD").
bool is_secret_member(std::string_view raw, std::string_view normalized) {
  return is_sensitive_key(normalized) || is_secret_id_name(normalized) || is_secret_variable_name(raw);
}

// The text of an identifier field: kept as it is unless it looks like a credential.
std::string checked_identifier_text(std::string_view s) {
  if (scan_bare_tokens(s).token_shaped && patterns().token_shaped.search(s)) return std::string(kRedacted);
  std::string r = credential_rules(is_valid_utf8(s) ? std::string(s) : from_utf8_lossy(s));
  redact_identifier_credentials(r);
  return r;
}

json checked_identifier(const json& v) {
  DepthGuard guard;
  if (guard.too_deep()) return json(std::string(kRedacted));
  if (v.is_string()) return json(checked_identifier_text(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(checked_identifier(e));
    return out;
  }
  return v;
}

const std::vector<std::string_view> kBlocksFields = {"type", "mimeType", "textBytes",
                                                     "dataBytes"};
const std::vector<std::string_view> kCapabilityFields = {
    "mode",   "expertId",     "expertName", "source",   "skillIds",
    "mcpIds", "builtinTools", "hasRole",    "hasRules", "contentRecorded"};
const std::vector<std::string_view> kSystemPromptFields = {"preset", "contentRecorded"};
const std::vector<std::string_view> kToolsFields = {"preset", "schemaRecorded"};
const std::vector<std::string_view> kMcpFields = {"name", "transport", "schemaRecorded"};

constexpr std::array<std::string_view, 55> kDiagnosticNames = {
    "url", "kind", "type", "code", "event", "phase", "stage", "label", "entry", "scope", "state",
    "cause", "model", "usage", "status", "reason", "source", "caller", "origin", "method",
    "fields", "timing", "message", "outcome", "purpose", "command", "project", "details",
    "context", "filename", "resource", "platform", "category", "toolkind", "toolname",
    "producer", "timestamp", "modelname", "stopreason", "timesource", "collection",
    "errorsource", "configsource", "detailedfile", "contextsource", "inputdiagnostic",
    "resultdiagnostic", "endpointprotocol", "toolidentitysource", "summaryomittedfields",
    "summarytruncatedfields", "inputdiagnosticcoverage", "resultdiagnosticcoverage", "", ""};

// Looked up for every member of every record: a hash set over a table, not a scan of it.
// Each caller keeps its own (never destroyed: used from detached threads).
template <std::size_t N>
std::unordered_set<std::string_view>* new_name_set(const std::array<std::string_view, N>& names) {
  return new std::unordered_set<std::string_view>(names.begin(), names.end());
}

bool is_diagnostic_name(std::string_view n) {
  if (n.empty()) return false;
  static const auto* set = new_name_set(kDiagnosticNames);
  return set->count(n) > 0;
}

json array_of_picks(const json& v, const std::vector<std::string_view>& names) {
  json out = json::array();
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_object()) out.push_back(pick_listed_fields(e, names));
  return out;
}

}  // namespace

// ---- text ------------------------------------------------------------------------------------

std::string redact_diagnostic_text(std::string_view input) {
  if (input.empty()) return {};
  std::string valid;
  if (!is_valid_utf8(input)) {
    valid = from_utf8_lossy(input);
    input = valid;
  }
  return credential_rules(rule_private_assignments(input));
}

std::string redact_credentials(std::string_view input) {
  if (input.empty()) return {};
  return credential_rules(is_valid_utf8(input) ? std::string(input) : from_utf8_lossy(input));
}

std::optional<std::size_t> diagnostic_suffix_start(std::string_view text) {
  std::string_view g[1];
  if (!patterns().diagnostic_suffix.find(text, 0, 0, g, 1)) return std::nullopt;
  return static_cast<std::size_t>(g[0].data() - text.data());
}

namespace {

// The `&`-separated pieces of a query, each through scrub_query_pair. `assignments_only`
// leaves a piece without "=" as it is: in a fragment that is an anchor, not a parameter.
void append_scrubbed_query(std::string& out, std::string_view query, bool assignments_only) {
  bool first = true;
  for (std::string_view piece : split(query, "&")) {
    if (!first) out += '&';
    first = false;
    if (assignments_only && piece.find('=') == std::string_view::npos)
      out.append(piece);
    else
      out += scrub_query_pair(piece);
  }
}

}  // namespace

std::string scrub_url(std::string_view url) {
  std::string_view rest = url;
  std::optional<std::string_view> fragment;
  if (const std::size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  std::string out;
  out.reserve(url.size());
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.append(rest.substr(0, q + 1));
    append_scrubbed_query(out, rest.substr(q + 1), false);
  } else {
    out.append(rest);
  }
  if (fragment) {
    // Sign-in callbacks hand their tokens over in the fragment ("#access_token=..."), and
    // client-side routes put a query there ("#/cb?code=...").
    out += '#';
    std::string_view f = *fragment;
    if (const std::size_t q = f.find('?'); q != std::string_view::npos) {
      out.append(f.substr(0, q + 1));
      f = f.substr(q + 1);
    }
    if (f.find('=') != std::string_view::npos)
      append_scrubbed_query(out, f, true);
    else
      out.append(f);
  }
  // Keys in values of any name, and in the path (webhook URLs carry theirs there).
  redact_bare_tokens(out);
  return out;
}

// ---- names -----------------------------------------------------------------------------------

std::string normalized_key_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (is_ascii_alnum(c)) out += ascii_lower(c);
  return out;
}

bool is_sensitive_key(std::string_view n) {
  static constexpr std::array<std::string_view, 33> kNames = {
      "pat",          "pwd",           "token",         "apikey",
      "tfspat",       "passwd",        "secret",        "cookie",
      "xapikey",      "idtoken",       "pattoken",      "password",
      "authtoken",    "setcookie",     "oauthtoken",    "agenttoken",
      "accountkey",   "privatekey",    "credential",    "accesstoken",
      "bearertoken",  "clienttoken",   "credentials",   "refreshtoken",
      "openaiapikey", "sessiontoken",  "clientsecret",  "authorization",
      "anthropicapikey", "proxyauthorization", "anthropicauthtoken", "claudecodeoauthtoken",
      "sharedaccesssignature"};
  static const auto* set = new_name_set(kNames);
  return set->count(n) > 0;
}

bool is_private_key(std::string_view n) {
  static constexpr std::array<std::string_view, 20> kNames = {
      "env",      "text",       "body",        "input",        "stdout",
      "prompt",   "output",     "config",      "content",      "preview",
      "payload",  "messages",   "rawinput",    "rawoutput",    "descriptor",
      "requestbody", "systemprompt", "inputpreview", "outputpreview", "configuration"};
  static const auto* set = new_name_set(kNames);
  return set->count(n) > 0;
}

// ---- JSON ------------------------------------------------------------------------------------

json redact_json_value(const json& x, bool error_context) {
  DepthGuard guard;
  if (guard.too_deep()) return json(std::string(kPrivateOmitted));
  switch (x.type()) {
    case json::value_t::string:
      return json(redact_diagnostic_text(x.get_ref<const std::string&>()));
    case json::value_t::array: {
      json out = json::array();
      for (const auto& e : x) out.push_back(redact_json_value(e, error_context));
      return out;
    }
    case json::value_t::object:
      break;
    default:
      return x;
  }
  json out = json::object();
  const bool has_role = x.contains("role");
  for (auto it = x.begin(); it != x.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    const std::string n = normalized_key_name(k);
    if (is_secret_member(k, n)) {
      out[k] = std::string(kRedacted);
      continue;
    }
    if (is_private_key(n) && !(error_context && (n == "content" || n == "text") && !has_role)) {
      json s = redact_structured_json(v, false);
      if (!s.empty()) out[k] = std::move(s);
      continue;
    }
    if (is_id_name(n) && !v.is_array() && !v.is_object()) {
      out[k] = checked_identifier(v);
      continue;
    }
    const bool flag = error_context || (n.size() >= 5 && starts_with(n, "error")) || n == "cause";
    out[k] = redact_json_value(v, flag);
  }
  return out;
}

namespace {

// What redact_structured_json does with a member, by its name alone.
enum class StructuredRule {
  blocks,        // the listed fields of each block
  descriptor,    // the listed parts of a descriptor
  dropped,       // a secret or private content
  identifier,    // checked_identifier (redact_json_value for arrays and objects)
  nested,        // redact_structured_json again
  diagnostic,    // redact_json_value
  other_scalar,  // kept only as a null, boolean or number, when other scalars are kept
};
struct StructuredMember {
  StructuredRule rule;
  bool error_flag = false;  // what redact_json_value is told
};

StructuredMember structured_member(std::string_view key, std::string_view n) {
  if (n == "blocks") return {StructuredRule::blocks};
  if (n == "descriptor") return {StructuredRule::descriptor};
  if (is_secret_member(key, n) || is_private_key(n)) return {StructuredRule::dropped};
  const bool error_flag = (n.size() >= 5 && starts_with(n, "error")) || n == "cause";
  if (is_id_name(n)) return {StructuredRule::identifier, error_flag};
  if (n == "fields" || n == "context" || n == "producer") return {StructuredRule::nested};
  if (error_flag || (n.size() >= 4 && starts_with(n, "http")) ||
      (n.size() >= 9 && starts_with(n, "timestamp")) || ends_with(n, "ms") || is_diagnostic_name(n))
    return {StructuredRule::diagnostic, error_flag};
  return {StructuredRule::other_scalar};
}

}  // namespace

json redact_structured_json(const json& x, bool keep_other_scalars) {
  DepthGuard guard;
  json out = json::object();
  if (guard.too_deep()) return out;
  if (!x.is_object()) return out;
  for (auto it = x.begin(); it != x.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    const StructuredMember m = structured_member(k, normalized_key_name(k));
    switch (m.rule) {
      case StructuredRule::blocks: out[k] = array_of_picks(v, kBlocksFields); break;
      case StructuredRule::descriptor: {
        json d = json::object();
        if (v.is_object()) {
          if (v.contains("capabilityContext"))
            d["capabilityContext"] = pick_listed_fields(v["capabilityContext"], kCapabilityFields);
          if (v.contains("systemPrompt"))
            d["systemPrompt"] = pick_listed_fields(v["systemPrompt"], kSystemPromptFields);
          if (v.contains("tools")) d["tools"] = array_of_picks(v["tools"], kToolsFields);
          if (v.contains("mcp")) d["mcp"] = array_of_picks(v["mcp"], kMcpFields);
        }
        if (!d.empty()) out[k] = std::move(d);
        break;
      }
      case StructuredRule::dropped: break;
      case StructuredRule::identifier:
        out[k] = (v.is_array() || v.is_object()) ? redact_json_value(v, m.error_flag) : checked_identifier(v);
        break;
      case StructuredRule::nested: out[k] = redact_structured_json(v, keep_other_scalars); break;
      case StructuredRule::diagnostic: out[k] = redact_json_value(v, m.error_flag); break;
      case StructuredRule::other_scalar:
        if (keep_other_scalars && (v.is_null() || v.is_boolean() || v.is_number())) out[k] = v;
        break;
    }
  }
  return out;
}

// ---- texts already in the written form --------------------------------------------------------

namespace {

// The rule of a member name, remembered per thread: a log repeats a few dozen names in every
// record, and finding a name's rule takes a normalised copy and several set lookups.
StructuredMember structured_member_of(std::string_view key) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  constexpr std::size_t kRemembered = 1024;
  thread_local std::unordered_map<std::string, StructuredMember, Hash, std::equal_to<>> known;
  if (auto it = known.find(key); it != known.end()) return it->second;
  const StructuredMember m = structured_member(key, normalized_key_name(key));
  if (known.size() < kRemembered) known.emplace(key, m);
  return m;
}

// Whether a string value comes out of `redact` as it went in.
template <class F>
bool string_kept(std::string_view value, F&& redact) {
  const std::string_view inner = value.substr(1, value.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return redact(inner) == inner;
  const std::string text = compact_string_text(value);
  return redact(text) == text;
}

// The members of each nesting level are read into a vector of that level, kept per thread.
std::vector<CompactMember>& members_at(std::size_t depth) {
  thread_local std::vector<std::vector<CompactMember>> levels;
  if (levels.size() <= depth) levels.resize(depth + 1);
  return levels[depth];
}

// redact_structured_json member by member, as its switch: every value it would change or drop
// answers false. The redaction's depth guard never trips on these values: they nest less than
// kCompactJsonDepth levels, and the guard allows far more.
bool structured_kept_at(const std::vector<CompactMember>& members, bool keep_other_scalars, std::size_t depth) {
  for (const CompactMember& m : members) {
    const std::string_view v = m.value;
    const bool container = compact_is_object(v) || compact_is_array(v);
    switch (structured_member_of(m.key).rule) {
      case StructuredRule::blocks:
      case StructuredRule::descriptor:
      case StructuredRule::dropped: return false;
      case StructuredRule::identifier:
        if (container) return false;
        if (compact_is_string(v) && !string_kept(v, checked_identifier_text)) return false;
        break;
      case StructuredRule::nested: {
        if (!compact_is_object(v)) return false;
        std::vector<CompactMember>& inner = members_at(depth + 1);
        if (!read_compact_object(v, inner) || !structured_kept_at(inner, keep_other_scalars, depth + 1)) return false;
        break;
      }
      case StructuredRule::diagnostic:
        // Numbers, booleans and null come back as they are; strings through the text redactor.
        if (container) return false;
        if (compact_is_string(v) && !string_kept(v, redact_diagnostic_text)) return false;
        break;
      case StructuredRule::other_scalar:
        if (!keep_other_scalars || container || compact_is_string(v)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

bool structured_json_kept(const std::vector<CompactMember>& members, bool keep_other_scalars) {
  return structured_kept_at(members, keep_other_scalars, 0);
}

json pick_listed_fields(const json& x, const std::vector<std::string_view>& names) {
  json out = json::object();
  if (!x.is_object()) return out;
  for (std::string_view name : names) {
    auto it = x.find(std::string(name));
    if (it == x.end()) continue;
    const json& y = *it;
    if (y.is_object()) continue;
    if (y.is_array() &&
        !std::all_of(y.begin(), y.end(), [](const json& e) { return e.is_string(); }))
      continue;
    const std::string n = normalized_key_name(name);
    if ((ends_with(n, "id") || ends_with(n, "ids")) && (y.is_string() || y.is_array()))
      out[std::string(name)] = checked_identifier(y);
    else
      out[std::string(name)] = redact_json_value(y, false);
  }
  return out;
}

json select_diagnostic_fields(const json& value, const std::vector<std::string_view>& names) {
  static const std::vector<std::string_view> kProcessGroupFields = {"pgid", "bootId",
                                                                     "leaderStartedMicros"};
  static constexpr std::array<std::string_view, 5> kScalarArrays = {
      "blockers", "candidateIds", "missingFields", "legacyCallOrder", "resultMessageIds"};
  if (value.is_null()) return value;
  json out = json::object();
  if (!value.is_object()) return out;
  for (std::string_view name : names) {
    auto it = value.find(std::string(name));
    if (it == value.end()) continue;
    const json& v = *it;
    const std::string key(name);
    if (v.is_object()) {
      out[key] = name == "unixProcessGroup" ? select_diagnostic_fields(v, kProcessGroupFields)
                                            : json{{"invalidType", "object"}};
      continue;
    }
    const bool identifier = name == "id" || ends_with(name, "Id") || ends_with(name, "Ids") ||
                            name == "legacyCallOrder";
    if (v.is_array()) {
      const bool scalar_list =
          std::find(kScalarArrays.begin(), kScalarArrays.end(), name) != kScalarArrays.end() &&
          std::none_of(v.begin(), v.end(),
                       [](const json& e) { return e.is_array() || e.is_object(); });
      if (!scalar_list) {
        out[key] = json{{"invalidType", "array"}};
        continue;
      }
      const bool texts = std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
      out[key] = identifier && texts ? checked_identifier(v) : redact_json_value(v, false);
      continue;
    }
    if (identifier && !is_secret_id_name(normalized_key_name(name)))
      out[key] = checked_identifier(v);
    else if (identifier)
      out[key] = std::string(kRedacted);
    else
      out[key] = redact_json_value(v, false);
  }
  return out;
}

namespace {

constexpr std::size_t kContextLimit = 2200;

bool keeps_whole(std::string_view key) {
  const std::string lower = ascii_lowercase(key);
  return ends_with(lower, "id") || key == "errorCode" || key == "errorKind" ||
         key == "errorType" || key == "code" || key == "type";
}

std::string shorten(std::string_view s, std::size_t budget) { return truncate_middle(s, budget); }

json shorten_texts(const json& v, std::size_t budget, bool whole) {
  DepthGuard guard;
  if (guard.too_deep()) return json(std::string(kPrivateOmitted));
  if (v.is_string()) return whole ? v : json(shorten(v.get_ref<const std::string&>(), budget));
  if (v.is_array()) {
    json out = json::array();
    // Elements stand under their array's key: a list of request ids stays whole too.
    for (const auto& e : v) out.push_back(shorten_texts(e, budget, whole));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.key()] = shorten_texts(it.value(), budget, keeps_whole(it.key()));
    return out;
  }
  return v;
}

}  // namespace

json truncate_diagnostic_context(const json& value) {
  const std::string full = dump_compact(value);
  if (full.size() <= kContextLimit) return value;
  json attempt;
  for (std::size_t budget : {512, 256, 128, 64, 32}) {
    // Built by shorten_texts, never by copying the value: a copy would recurse without bound.
    attempt = value.is_object() ? shorten_texts(value, budget, false)
                                : json{{"message", shorten_texts(value, budget, false)}};
    attempt["diagnosticContextTruncated"] = true;
    attempt["diagnosticOriginalBytes"] = full.size();
    if (dump_compact(attempt).size() <= kContextLimit) return attempt;
  }
  return attempt;
}

// ---- special forms ---------------------------------------------------------------------------

std::string redact_result_text(std::string_view text) {
  std::string out = redact_diagnostic_text(text);
  apply(out, replace_group1_then(patterns().diagnostic_credentials, out, kRedacted));
  return out;
}

std::string redacted_opener_error_text(std::string_view error_text) {
  return redact_diagnostic_text(error_text);
}

std::string diagnostic_resource_label(std::string_view id) {
  if (id.find_first_of("/\\") != std::string_view::npos) return "[ID ref:" + sha256_hex(id) + "]";
  const std::string valid = from_utf8_lossy(id);
  return json_quote(redact_diagnostic_text(truncate_chars(valid, 80)));
}

std::string model_route_error_hint(std::string_view native_error) {
  static constexpr std::string_view kRouteHint =
      "模型或端点路由未确认，不能据此判定模型已下架。请核对模型 ID 与端点的 Anthropic "
      "Messages（/v1/messages）路由；仅支持 OpenAI chat/completions "
      "的端点不兼容。原生可能未保留 HTTP 状态及正文。";
  static constexpr std::string_view kGeneralHint =
      "请根据原生错误核对端点、访问权限或网络；未提交目标选择。";
  const std::string r = redact_diagnostic_text(native_error);
  const bool not_found = ascii_lowercase(r).find("not found") != std::string::npos;
  std::string out = "MODEL_CONFIRMATION_FAILED: ";
  out += not_found ? kRouteHint : kGeneralHint;
  out += " 原生错误（已脱敏）：";
  out += r;
  return out;
}

std::string outside_text_excerpt(std::string_view text) {
  // Only the head can be shown: redacting a bounded head keeps a body of megabytes cheap (a
  // credential cut in two at its end still loses its value by its name).
  constexpr std::size_t kHeadBytes = 16 * 1024;
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  const bool cut = trimmed.size() > kHeadBytes;
  const std::string_view head = cut ? trimmed.substr(0, floor_char_boundary(trimmed, kHeadBytes)) : trimmed;
  const std::string redacted = redact_credentials(head);
  std::string out(truncate_chars(redacted, kOutsideExcerptChars));
  if (cut || out.size() < redacted.size()) out += "...";
  return out;
}

std::string redact_setting_value(std::string_view key, std::string_view value) {
  static constexpr std::array<std::string_view, 6> kSensitiveWords = {
      "key", "token", "secret", "password", "credential", "auth"};
  static constexpr std::array<std::string_view, 10> kShownKeys = {
      "theme", "language", "fontSize", "defaultModel", "rules.includeClaudeMd",
      "rules.includeAgentsMd", "lumidex_mcp_project_id", "lumidex_mcp_dev_project_id",
      "lumidex_mcp_test_project_id", "lumidex_mcp_prod_project_id"};
  static constexpr std::array<std::string_view, 7> kShownValues = {
      "true", "false", "dark", "light", "auto", "zh-CN", "en-US"};
  static const std::vector<std::string_view> kAttemptFields = {
      "trigger",          "protocol",    "startedAt",  "completedAt",
      "durationMs",       "isFirstInstall", "transportSuccess", "httpStatus",
      "firstReportPersisted", "errorCode", "missingFields"};

  const std::string lower = ascii_lowercase(key);
  for (std::string_view w : kSensitiveWords)
    if (lower.find(w) != std::string::npos) return value.empty() ? "[EMPTY]" : "***";
  if (std::find(kShownKeys.begin(), kShownKeys.end(), key) != kShownKeys.end())
    return redact_diagnostic_text(value);
  if (key == "device_reporting_status") {
    auto parsed = parse_json_strict(value);
    if (!parsed || !parsed->is_object()) return "[INVALID_JSON]";
    json kept = select_diagnostic_fields(*parsed, {"lastTransportSuccessAt"});
    const auto attempt = parsed->find("lastAttempt");
    kept["lastAttempt"] = select_diagnostic_fields(
        attempt == parsed->end() ? json(nullptr) : *attempt, kAttemptFields);
    return dump_compact(kept);
  }
  if (std::find(kShownValues.begin(), kShownValues.end(), value) != kShownValues.end())
    return redact_diagnostic_text(value);
  return value.empty() ? "[EMPTY]" : "[SET]";
}

// ---- trace ------------------------------------------------------------------------------------

namespace {

void redact_trace_value_at(json& value, int depth) {
  // Deeper than any real summary or payload: replaced rather than descended into.
  if (depth > 512) {
    value = std::string(kPrivateOmitted);
    return;
  }
  if (value.is_string()) {
    value = redact_credentials(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& e : value) redact_trace_value_at(e, depth + 1);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string n = normalized_key_name(it.key());
      if (is_secret_member(it.key(), n)) {
        it.value() = std::string(kRedacted);
      } else if ((n.size() >= 5 && n.rfind("error", 0) == 0) || it.key() == "cause") {
        json wrapped = redact_json_value(json{{"error", std::move(it.value())}}, false);
        it.value() = std::move(wrapped["error"]);
      } else {
        redact_trace_value_at(it.value(), depth + 1);
      }
    }
  }
}

}  // namespace

void redact_trace_value(json& value) { redact_trace_value_at(value, 0); }

}  // namespace corvane::services
