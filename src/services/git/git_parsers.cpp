#include "services/git/git_parsers.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "services/project_files/view_records.h"

namespace corvane::services::git {

namespace pf = services::project_files;
namespace {

// An unsigned 32-bit decimal with at most one leading "+"; anything else (git's "-" for a
// binary file, an empty field, an overflow) counts 0.
std::uint32_t parse_count(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (!is_ascii_digit(c)) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Where the quoted path at the start of `text` ends (just after its closing quote), or npos.
std::size_t quoted_end(std::string_view text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitStatusEntry& e) {
  j = pf::to_json(pf::GitStatusEntry{e.path, e.status});
}
void to_json(nlohmann::ordered_json& j, const GitFileChange& c) {
  j = pf::to_json(pf::GitChangedFile{c.path, c.status, c.additions, c.deletions});
}
void to_json(nlohmann::ordered_json& j, const GitChangeSummary& s) {
  j = pf::to_json(pf::GitDiffSummary{s.additions, s.deletions});
}
void to_json(nlohmann::ordered_json& j, const GitBranchRef& r) {
  j = pf::to_json(pf::GitBranchRef{r.name, r.full_name, r.kind, r.is_current});
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split_lines(text))
    if (!is_blank(line)) out.push_back(line);
  return out;
}

std::optional<GitStatusEntry> parse_status_line(std::string_view line) {
  // Two status bytes, a blank, then the path; a line that cuts a character there is no entry.
  if (line.size() < 4 || !is_char_boundary(line, 2) || !is_char_boundary(line, 3)) return std::nullopt;
  std::string_view text = line.substr(3);
  // A rename or copy names the old path first. git quotes each of the two paths on its own
  // (any name with a blank is quoted), so the old one is cut off before unquoting: unquoting
  // the whole "old" -> "new" would leave a quote in the new path.
  const bool two_paths = line[0] == 'R' || line[0] == 'C' || line[1] == 'R' || line[1] == 'C';
  if (two_paths) {
    const std::size_t old_end = text.starts_with('"') ? quoted_end(text) : text.find(" -> ");
    if (old_end != std::string_view::npos && text.substr(old_end).starts_with(" -> "))
      text.remove_prefix(old_end + 4);
  }
  std::string path = normalize_git_path(unquote_git_path(text));
  if (path.empty()) return std::nullopt;
  return GitStatusEntry{std::move(path), std::string(line.substr(0, 2))};
}

std::optional<GitFileChange> parse_numstat_line(std::string_view line) {
  const std::size_t first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  GitFileChange change;
  change.additions = parse_count(line.substr(0, first));
  change.deletions = parse_count(line.substr(first + 1, second - first - 1));
  change.path = normalize_git_path(unquote_git_path(line.substr(second + 1)));
  if (change.path.empty()) return std::nullopt;
  return change;
}

NumstatMap parse_numstat_map(std::string_view text) {
  NumstatMap map;
  for (std::string_view line : output_lines(text))
    if (auto change = parse_numstat_line(line)) map.insert_or_assign(change->path, std::move(*change));
  return map;
}

std::vector<GitFileChange> parse_numstat_list(std::string_view text) {
  std::vector<GitFileChange> list;
  for (std::string_view line : output_lines(text))
    if (auto change = parse_numstat_line(line)) list.push_back(std::move(*change));
  return list;
}

Result<NumstatMap> read_numstat_map(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::vector<std::string>& args) {
  auto output = run_git(limits, root, args);
  if (!output) return std::move(output).error();
  return parse_numstat_map(output_text(*output));
}

Result<std::vector<GitFileChange>> read_numstat_list(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::vector<std::string>& args) {
  auto output = run_git(limits, root, args);
  if (!output) return std::move(output).error();
  return parse_numstat_list(output_text(*output));
}

std::string unquote_git_path(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= inner.size()) break;  // a backslash before the closing quote is dropped
    const char next = inner[++i];
    switch (next) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        if (is_octal(next)) {
          unsigned value = static_cast<unsigned>(next - '0');
          for (int k = 0; k < 2 && i + 1 < inner.size() && is_octal(inner[i + 1]); ++k)
            value = value * 8 + static_cast<unsigned>(inner[++i] - '0');
          if (value <= 255) append_utf8(out, static_cast<char32_t>(value));
        } else {
          // "\\", "\"" and any other escaped character stand for themselves.
          std::size_t len = decode_utf8(inner, i).length;
          out.append(inner.substr(i, len));
          i += len - 1;
        }
    }
  }
  return out;
}

std::string normalize_git_path(std::string_view text) {
  std::string path = replace_all(trim(text), "\\", "/");
  const std::size_t arrow = path.rfind(" -> ");
  if (arrow != std::string::npos) return std::string(trim(std::string_view(path).substr(arrow + 4)));
  return path;
}

std::string normalize_status_code(std::string_view code) {
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < code.size() && chars.size() < 2;) {
    std::size_t len = decode_utf8(code, i).length;
    chars.push_back(code.substr(i, len));
    i += len;
  }
  if (chars.empty()) return "  ";
  if (chars.size() == 1) return " " + std::string(chars[0]);
  return std::string(chars[0]) + std::string(chars[1]);
}

std::string literal_pathspec(const std::filesystem::path& path) {
  return ":(top,literal)" + replace_all(from_utf8_lossy(path.generic_string()), "\\", "/");
}

std::optional<GitBranchRef> parse_branch_ref_line(std::string_view line, std::string_view kind,
                                                  std::string_view current_branch) {
  auto fields = split(line, "\t");
  if (fields.size() < 2) return std::nullopt;
  std::string_view full = trim(fields[0]), short_name = trim(fields[1]);
  if (short_name.empty()) return std::nullopt;
  if (full.size() >= 5 && full.ends_with("/HEAD")) return std::nullopt;
  GitBranchRef ref;
  ref.name = std::string(short_name);
  ref.full_name = std::string(full);
  ref.kind = std::string(kind);
  ref.is_current = kind == "local" && short_name == current_branch;
  return ref;
}

GitChangeSummary summarize(const std::vector<GitFileChange>& files) {
  GitChangeSummary s;
  for (const auto& f : files) {
    s.additions = saturating_add(s.additions, f.additions);
    s.deletions = saturating_add(s.deletions, f.deletions);
  }
  return s;
}

}  // namespace corvane::services::git
