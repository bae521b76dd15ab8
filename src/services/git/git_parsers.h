// The records of the git views and the parsers of git's line output: porcelain status lines,
// numstat lines, quoted paths, rename arrows, status codes and branch listings, plus the
// literal pathspec that names one path on a git command line.
//
// Paths are relative to the top of the repository with "/" separators, as git prints them.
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
#include "services/git/git_runner.h"

namespace corvane::services::git {

struct GitStatusEntry {
  std::string path;
  std::string status;  // git's two characters, unchanged ("??", " M", "R ")
  bool operator==(const GitStatusEntry&) const = default;
};

struct GitFileChange {
  std::string path;
  std::string status;  // empty from numstat output
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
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

// Written as the git view records (project_files/view_records.h), keys in record order:
// {"path", "status"}; {"path", "status", "additions", "deletions"};
// {"additions", "deletions"}; {"name", "fullName", "kind", "isCurrent"}.
void to_json(nlohmann::ordered_json& j, const GitStatusEntry& e);
void to_json(nlohmann::ordered_json& j, const GitFileChange& c);
void to_json(nlohmann::ordered_json& j, const GitChangeSummary& s);
void to_json(nlohmann::ordered_json& j, const GitBranchRef& r);

using NumstatMap = std::unordered_map<std::string, GitFileChange>;

// Lines split at "\n" (one "\r" before it dropped), blank lines left out, the rest untouched.
std::vector<std::string_view> output_lines(std::string_view text);

std::optional<GitStatusEntry> parse_status_line(std::string_view line);
std::optional<GitFileChange> parse_numstat_line(std::string_view line);
// A later line for a path replaces an earlier one.
NumstatMap parse_numstat_map(std::string_view text);
std::vector<GitFileChange> parse_numstat_list(std::string_view text);

// run_git with the diff arguments, parsed.
Result<NumstatMap> read_numstat_map(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::vector<std::string>& args);
Result<std::vector<GitFileChange>> read_numstat_list(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::vector<std::string>& args);

// A path in double quotes loses them and its C-style escapes; any other text is only trimmed.
std::string unquote_git_path(std::string_view text);
// Trimmed, "\" turned into "/", and only the part after the last " -> " of a rename.
std::string normalize_git_path(std::string_view text);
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
