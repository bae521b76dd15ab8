// The records of the git views and the parsers of git's output: porcelain status and numstat
// records (both read with -z, so every path comes as its exact bytes, never quoted), status
// codes and branch listings, plus the literal pathspec that names one path on a git command
// line.
//
// Paths are relative to the top of the repository with "/" separators, as git prints them. A
// record's `path` is text (invalid UTF-8 replaced by U+FFFD); a name that is not UTF-8 also keeps
// its exact bytes in `path_bytes`, which is what the views read the file by, and the window gets
// them as "rawPath" (raw_path_field) right after "path".
//
// The parsers are pure and never fail: unusable lines are left out, unreadable numbers are 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/text.h"
#include "services/git/git_runner.h"

namespace corvane::services::git {

// The bare branch name of a hosted repository's git requests: "refs/heads/" and white space
// removed, "master" when nothing is left or none is given.
std::string normalize_branch_name(const std::optional<std::string>& branch);

struct GitStatusEntry {
  std::string path;
  std::string status;  // git's two characters, unchanged ("??", " M", "R ")
  std::optional<std::string> path_bytes;  // only for a name that is not UTF-8
  bool operator==(const GitStatusEntry&) const = default;
};

struct GitFileChange {
  std::string path;
  std::string status;  // empty from numstat output
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::optional<std::string> path_bytes;  // only for a name that is not UTF-8
  bool operator==(const GitFileChange&) const = default;
};

struct GitChangeSummary {
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool operator==(const GitChangeSummary&) const = default;
};

struct GitBranchRef {
  std::string name;       // short name
  std::string full_name;  // refs/heads/..., refs/remotes/...
  std::string kind;       // "local" or "remote"
  bool is_current = false;
  bool operator==(const GitBranchRef&) const = default;
};

// The exact bytes a record names.
template <class Record>
std::string_view exact_path(const Record& r) {
  return r.path_bytes ? std::string_view(*r.path_bytes) : std::string_view(r.path);
}
// `path` as the text of `bytes`, and `path_bytes` the bytes when that text differs from them.
template <class Record>
void set_exact_path(Record& r, std::string_view bytes) {
  r.path = from_utf8_lossy(bytes);
  if (r.path == bytes) r.path_bytes.reset();
  else r.path_bytes = std::string(bytes);
}

// Written as the git view records (project_files/view_records.h), keys in record order:
// {"path", "rawPath" (only with path_bytes), "status"}; {"path", "rawPath", "status",
// "additions", "deletions"};
// {"additions", "deletions"}; {"name", "fullName", "kind", "isCurrent"}.
void to_json(nlohmann::ordered_json& j, const GitStatusEntry& e);
void to_json(nlohmann::ordered_json& j, const GitFileChange& c);
void to_json(nlohmann::ordered_json& j, const GitChangeSummary& s);
void to_json(nlohmann::ordered_json& j, const GitBranchRef& r);

using NumstatMap = std::unordered_map<std::string, GitFileChange>;

// Lines split at "\n" (one "\r" before it dropped), blank lines left out, the rest untouched.
std::vector<std::string_view> output_lines(std::string_view text);

// The records of `git status --porcelain=v1 -z`: "XY <path>" ended by NUL, a rename or copy
// followed by its old path in a NUL-ended field of its own. A record too short to hold a path is
// left out.
std::vector<GitStatusEntry> parse_status_records(std::string_view bytes);
// The records of `git diff --numstat -z`: "<added>\t<deleted>\t<path>" ended by NUL, or for a
// rename or copy "<added>\t<deleted>\t" and then the old and the new path, each ended by NUL
// (the entry names the new one). A record without two tabs or without a path is left out.
std::vector<GitFileChange> parse_numstat_records(std::string_view bytes);
// Keyed by the exact path bytes; a later record for a path replaces an earlier one.
NumstatMap parse_numstat_map(std::string_view bytes);

// run_git with the diff arguments and -z, parsed.
Result<NumstatMap> read_numstat_map(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::vector<std::string>& args);
Result<std::vector<GitFileChange>> read_numstat_list(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::vector<std::string>& args);

// Exactly two characters: one character c becomes " c", none becomes two blanks.
std::string normalize_status_code(std::string_view code);

// ":(top,literal)" and the path with "/" separators: the path is read from the top of the
// repository, as git printed it, also when the project is a subfolder, and '*', '?' and '['
// match only themselves.
std::string literal_pathspec(const std::filesystem::path& path);

std::optional<GitBranchRef> parse_branch_ref_line(std::string_view line, std::string_view kind,
                                                  std::string_view current_branch);

GitChangeSummary summarize(const std::vector<GitFileChange>& files);

}  // namespace corvane::services::git
