/*
 * Turns the bytes git prints into records and writes those records as JSON. Output in -z form is
 * cut at its NUL bytes by one shared reader, and a callback per format makes an entry of a record,
 * skips it, or takes further fields when the record has a second path. The read functions add -z
 * to the caller's arguments, run git and hand its output to the same parsers, so a failed run
 * arrives as an Error while unusable text only means fewer entries.
 */
#include "services/git/git_parsers.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "services/project_files/project_reader.h"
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
    // Tested after each digit, so the 64-bit value cannot wrap either: "4294967295" is kept,
    // "4294967296" gives 0 at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// The NUL-ended fields of git's -z output, the last one also when git left off its NUL.
class ZFields {
 public:
  explicit ZFields(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }
  std::string_view next() {
    const std::size_t end = rest_.find('\0');
    // Without a NUL `end` is npos and this is the whole rest. A call after the end gives an empty
    // view, which the numstat parser relies on when a rename's paths are cut off.
    std::string_view field = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return field;
  }

 private:
  std::string_view rest_;
};

// Every record of -z output that `parse` makes an entry of, in order. `parse` gets the record
// and the fields after it, from which a record with a second path takes that path.
template <class Entry, class Parse>
std::vector<Entry> parse_z_records(std::string_view bytes, Parse parse) {
  std::vector<Entry> out;
  ZFields fields(bytes);
  while (!fields.done())
    if (std::optional<Entry> entry = parse(fields.next(), fields)) out.push_back(std::move(*entry));
  return out;
}

// Compares before adding, because the sum itself would wrap: for a = 4294967290 the room left is
// 5, so b = 10 gives the maximum and b = 5 is still added exactly.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}

template <class Record>
std::optional<std::string> raw_path_of(const Record& r) {
  return r.path_bytes ? pf::raw_path_field(*r.path_bytes) : std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const GitStatusEntry& e) {
  j = pf::to_json(pf::GitStatusEntry{e.path, e.status, raw_path_of(e)});
}
void to_json(nlohmann::ordered_json& j, const GitFileChange& c) {
  j = pf::to_json(pf::GitChangedFile{c.path, c.status, c.additions, c.deletions, raw_path_of(c)});
}
void to_json(nlohmann::ordered_json& j, const GitChangeSummary& s) {
  j = pf::to_json(pf::GitDiffSummary{s.additions, s.deletions});
}
void to_json(nlohmann::ordered_json& j, const GitBranchRef& r) {
  j = pf::to_json(pf::GitBranchRef{r.name, r.full_name, r.kind, r.is_current});
}

// The result holds views, not copies, so the buffer behind `text` must outlive it.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split_lines(text))
    if (!is_blank(line)) out.push_back(line);
  return out;
}

std::vector<GitStatusEntry> parse_status_records(std::string_view bytes) {
  return parse_z_records<GitStatusEntry>(bytes, [](std::string_view record, ZFields& fields) {
    const bool two_paths = record.size() >= 2 && (record[0] == 'R' || record[0] == 'C' ||
                                                  record[1] == 'R' || record[1] == 'C');
    // Taken even when the record is rejected below, since an old path left in place would be read
    // as the next record. "R  new" followed by the field "old" gives one entry, for "new".
    if (two_paths) (void)fields.next();  // the old path
    std::optional<GitStatusEntry> entry;
    // Two status characters, a blank and at least one path byte make 4. " M a.txt" gives the
    // status " M" and, from index 3, the path "a.txt".
    if (record.size() < 4 || record[2] != ' ') return entry;
    entry.emplace();
    entry->status = std::string(record.substr(0, 2));
    set_exact_path(*entry, record.substr(3));
    return entry;
  });
}

std::vector<GitFileChange> parse_numstat_records(std::string_view bytes) {
  return parse_z_records<GitFileChange>(bytes, [](std::string_view record, ZFields& fields) {
    std::optional<GitFileChange> change;
    const std::size_t first = record.find('\t');
    // A missing first tab passes its npos on to `second`, so the one check below covers both tabs.
    const std::size_t second = first == std::string_view::npos ? first : record.find('\t', first + 1);
    if (second == std::string_view::npos) return change;
    // Only the first two tabs separate fields, so a tab inside a file name stays part of the path.
    std::string_view path = record.substr(second + 1);
    if (path.empty()) {
      (void)fields.next();  // a rename's old path; the new one follows
      path = fields.next();
    }
    // Still empty when the output ended before a rename's new path; such a record has nothing to
    // name.
    if (path.empty()) return change;
    change.emplace();
    change->additions = parse_count(record.substr(0, first));
    // For "3\t12\ta.txt" the tabs are at 1 and 4, so this takes 4 - 1 - 1 = 2 characters from
    // index 2: "12".
    change->deletions = parse_count(record.substr(first + 1, second - first - 1));
    set_exact_path(*change, path);
    return change;
  });
}

NumstatMap parse_numstat_map(std::string_view bytes) {
  NumstatMap map;
  for (GitFileChange& change : parse_numstat_records(bytes)) {
    // exact_path returns a view into `change`, so the key must be copied out before the next line
    // moves the record away.
    std::string key(exact_path(change));
    map.insert_or_assign(std::move(key), std::move(change));
  }
  return map;
}

namespace {

// The diff arguments with -z after the subcommand.
std::vector<std::string> with_nul_records(std::vector<std::string> args) {
  // The first argument must be the subcommand. {"diff", range, "--numstat", "--"} becomes {"diff",
  // "-z", range, "--numstat", "--"}; put at the end, behind "--", git would take -z for a path.
  args.insert(args.empty() ? args.end() : args.begin() + 1, "-z");
  return args;
}

}  // namespace

Result<NumstatMap> read_numstat_map(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::vector<std::string>& args) {
  // run_git turns a nonzero exit code into an Error, so an empty map comes from a run that
  // succeeded.
  auto output = run_git(limits, root, with_nul_records(args));
  if (!output) return std::move(output).error();
  return parse_numstat_map(output->out);
}

Result<std::vector<GitFileChange>> read_numstat_list(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::vector<std::string>& args) {
  auto output = run_git(limits, root, with_nul_records(args));
  if (!output) return std::move(output).error();
  return parse_numstat_records(output->out);
}

// Counts whole UTF-8 characters, not bytes, so a longer code is never cut inside one. "M" becomes
// " M", which puts it in the work tree column, and "MMM" becomes "MM". The result has at least two
// bytes, which lets build_review_files index both columns unchecked.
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
  // A name such as "refs/remotes/origin/HEAD" points at another branch of the remote and would
  // list that one twice.
  if (full.size() >= 5 && full.ends_with("/HEAD")) return std::nullopt;
  GitBranchRef ref;
  ref.name = std::string(short_name);
  ref.full_name = std::string(full);
  ref.kind = std::string(kind);
  // A remote branch is never current, even when its short name equals the current branch's.
  ref.is_current = kind == "local" && short_name == current_branch;
  return ref;
}

// Totals stop at 4294967295 instead of wrapping round to a small number.
GitChangeSummary summarize(const std::vector<GitFileChange>& files) {
  GitChangeSummary s;
  for (const auto& f : files) {
    s.additions = saturating_add(s.additions, f.additions);
    s.deletions = saturating_add(s.deletions, f.deletions);
  }
  return s;
}

std::string normalize_branch_name(const std::optional<std::string>& branch) {
  if (!branch) return "master";
  std::string_view name = trim(*branch);
  constexpr std::string_view kHeads = "refs/heads/";
  // Trimmed again because blanks may follow the prefix. " refs/heads/main " gives "main", and a
  // bare "refs/heads/" ends up empty and so as "master". The prefix is removed once only.
  if (name.starts_with(kHeads)) name = trim(name.substr(kHeads.size()));
  if (name.empty()) return "master";
  return std::string(name);
}

}  // namespace corvane::services::git
