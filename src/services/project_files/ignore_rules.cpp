/*
 * Turns gitignore lines into regular expressions and decides with them whether a path is ignored.
 * parse sends each line through translate, which strips the markers and leaves the globs to
 * translate_glob, then compiles the results into one set beside a list of their flags. match asks
 * the set which expressions fit and lets the highest applicable index decide, so the set and the
 * list must keep the same numbering. The last function looks up the path of the user's global
 * excludes.
 */
#include "services/project_files/ignore_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdlib>

#include "core/text.h"
#include "platform/small_file.h"

namespace corvane::services::project_files {
namespace {

// Ignore files larger than this are not ignore files anyone wrote by hand.
constexpr std::size_t kMaxIgnoreFileBytes = 4 * 1024 * 1024;

std::string quote(char c) { return RE2::QuoteMeta(std::string_view(&c, 1)); }

// Translates the bracket expression that starts at glob[i] ('['); gives the index after it,
// or none when it is not closed (the '[' is then a plain character).
std::optional<std::size_t> translate_class(std::string_view glob, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  std::string body;
  bool negated = false;
  if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
    negated = true;
    ++j;
  }
  bool first = true;
  for (; j < glob.size(); ++j) {
    char c = glob[j];
    // A bracket right after the opening or after the negation sign is a member, not the end: []a]
    // becomes [\]a], matching a bracket or an a. A negated class gains the slash, so [!a-c]
    // becomes [^/a-c].
    if (c == ']' && !first) {
      // A class never matches the separator.
      out += negated ? "[^/" + body + "]" : "[" + body + "]";
      return j + 1;
    }
    first = false;
    // A named class such as [:digit:] is copied whole, since RE2 knows the same notation;
    // otherwise its inner bracket would close the expression early. The index lands on its last
    // character and the loop steps past it.
    if (c == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
      auto end = glob.find(":]", j + 2);
      if (end != std::string_view::npos) {
        body += glob.substr(j, end + 2 - j);
        j = end + 1;
        continue;
      }
    }
    if (c == '\\' && j + 1 < glob.size()) c = glob[++j];
    if (c == '\\' || c == ']' || c == '[' || c == '^') body += '\\';
    body += c;
  }
  // Nothing has been added to the output at this point, so the caller can still write the bracket
  // as a literal.
  return std::nullopt;
}

std::string translate_glob(std::string_view glob) {
  std::string out;
  std::size_t i = 0;
  if (glob.starts_with("**/")) {
    out += "(?:.*/)?";
    i = 3;
  } else if (glob == "**") {
    return ".*";
  }
  while (i < glob.size()) {
    const char c = glob[i];
    if (c == '/' && glob.substr(i).starts_with("/**/")) {
      out += "/(?:.*/)?";
      i += 4;
    } else if (c == '/' && glob.substr(i) == "/**") {
      out += "/.*";
      i += 3;
    } else if (c == '*') {
      while (i < glob.size() && glob[i] == '*') ++i;
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
      ++i;
    } else if (c == '[') {
      auto next = translate_class(glob, i, out);
      if (next) {
        i = *next;
      } else {
        out += "\\[";
        ++i;
      }
    } else if (c == '\\' && i + 1 < glob.size()) {
      // The escaped character is taken literally, which also lets a line begin with \# or \!
      // without being read as a comment or a negation.
      out += quote(glob[i + 1]);
      i += 2;
    } else {
      out += quote(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

// Rule number i in the list belongs to expression number i in the set. The set is filled in by
// parse once compiled, and match relies on it being there.
struct IgnoreFile::Impl {
  std::vector<Rule> rules;
  std::unique_ptr<RE2::Set> set;
};

IgnoreFile::IgnoreFile() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
IgnoreFile::~IgnoreFile() = default;

std::optional<IgnoreFile::Rule> IgnoreFile::translate(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing blanks go, unless the last one is escaped.
  while (!line.empty() && line.back() == ' ' &&
         !(line.size() >= 2 && line[line.size() - 2] == '\\'))
    line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  Rule rule;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    rule.dir_only = true;
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  rule.regex = (anchored ? "" : "(?:.*/)?") + translate_glob(line);
  return rule;
}

std::shared_ptr<const IgnoreFile> IgnoreFile::parse(std::string_view text) {
  std::shared_ptr<IgnoreFile> file(new IgnoreFile());
  RE2::Options options;
  options.set_log_errors(false);
  // Linux names may contain a newline, which the dot must match too.
  options.set_dot_nl(true);
  // Names are bytes: a name that is not UTF-8 must still match "*".
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_max_mem(64 << 20);
  auto set = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  for (std::string_view line : split(text, "\n")) {
    auto rule = translate(line);
    if (!rule) continue;
    // A pattern RE2 cannot take is skipped, as git skips a pattern it cannot parse.
    if (set->Add(rule->regex, nullptr) < 0) continue;
    // Reached only for a pattern the set accepted. Storing a skipped one would shift the later
    // indices and give match the wrong flags.
    file->impl_->rules.push_back(std::move(*rule));
  }
  if (file->impl_->rules.empty() || !set->Compile()) return nullptr;
  file->impl_->set = std::move(set);
  return file;
}

std::shared_ptr<const IgnoreFile> IgnoreFile::load(const std::filesystem::path& path) {
  auto text = platform::read_small_file(path, kMaxIgnoreFileBytes);
  if (!text) return nullptr;
  return parse(*text);
}

IgnoreMatch IgnoreFile::match(std::string_view relative, bool is_dir) const {
  std::vector<int> hits;
  if (!impl_->set->Match(relative, &hits) || hits.empty()) return IgnoreMatch::none;
  // The last rule that applies decides; folder-only rules pass over files.
  int best = -1;
  // With *.log as rule 0 and !keep.log as rule 1, keep.log hits both and rule 1 whitelists it. The
  // pattern build/ fits the folder but not build/x.o, so a walker has to stop at an ignored folder
  // itself.
  for (int h : hits)
    if (h > best && (is_dir || !impl_->rules[static_cast<std::size_t>(h)].dir_only)) best = h;
  if (best < 0) return IgnoreMatch::none;
  return impl_->rules[static_cast<std::size_t>(best)].negated ? IgnoreMatch::whitelist
                                                              : IgnoreMatch::ignore;
}

std::optional<std::filesystem::path> global_git_excludes_path() {
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = (xdg && *xdg) ? fs::path(xdg) : home ? fs::path(home) / ".config" : fs::path();
  std::vector<fs::path> configs;
  if (home) configs.push_back(fs::path(home) / ".gitconfig");
  if (!config.empty()) configs.push_back(config / "git" / "config");
  for (const fs::path& c : configs) {
    auto text = platform::read_small_file(c, kMaxIgnoreFileBytes);
    if (!text) continue;
    // A plain reading of "[core] excludesFile = path": enough for what users write by hand.
    bool in_core = false;
    for (std::string_view raw : split(*text, "\n")) {
      std::string_view line = trim(raw);
      if (line.starts_with('[')) {
        // For [core] the closing bracket is at 5, so 4 characters from index 1 are compared.
        in_core = equals_ignore_ascii_case(trim(line.substr(1, line.find(']') - 1)), "core");
        continue;
      }
      if (!in_core) continue;
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      if (!equals_ignore_ascii_case(trim(line.substr(0, eq)), "excludesfile")) continue;
      std::string value(trim(line.substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // Only the tilde is dropped: ~/.ignore with home /home/u becomes /home/u/.ignore. The first
      // non-empty value found ends the search, and the path is not checked for existence.
      if (value.starts_with("~/") && home) value = std::string(home) + value.substr(1);
      if (!value.empty()) return fs::path(value);
    }
  }
  if (!config.empty()) return config / "git" / "ignore";
  return std::nullopt;
}

}  // namespace corvane::services::project_files
