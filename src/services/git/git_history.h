// Commit history and single commits: the latest commits of HEAD, and one commit's record,
// first parent, changed files with line counts and patch.
//
// A commit without parents (the first of a repository) is compared with the empty tree, so
// its files and counts are the changes it introduced, like its patch. A commit text beginning
// with "-" is refused before git sees it ("提交不能以 - 开头: <text>").
//
// Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "services/git/git_parsers.h"

namespace corvane::services::git {

inline constexpr std::string_view kCommitFormat = "--pretty=format:%H%x1f%h%x1f%an%x1f%aI%x1f%s";
inline constexpr std::string_view kNoCommitInfo = "无法读取提交信息";

struct GitCommitEntry {
  std::string hash;
  std::string short_hash;
  std::string subject;
  std::string author_name;
  std::string authored_at;
  bool operator==(const GitCommitEntry&) const = default;
};
// {"hash", "shortHash", "subject", "authorName", "authoredAt"}.
void to_json(nlohmann::ordered_json& j, const GitCommitEntry& e);

// Five fields split at U+001F: hash, short hash, author, date, subject; fewer is nothing.
std::optional<GitCommitEntry> parse_commit_line(std::string_view line);
std::vector<GitCommitEntry> parse_commit_lines(std::string_view text);

// The full hash of the commit's first parent; nothing for a root commit.
Result<std::optional<std::string>> read_first_parent(const GitLimits& limits,
                                                     const std::filesystem::path& root,
                                                     const std::string& commit);

// Up to `limit` commits of HEAD, newest first (50 when absent, 0 counts as 1).
Result<std::vector<GitCommitEntry>> commit_history(const GitLimits& limits, std::string_view project_root,
                                                   std::optional<std::uint64_t> limit);

struct GitCommitDiff {
  GitCommitEntry commit;
  std::optional<std::string> parent;
  std::vector<GitFileChange> files;
  GitChangeSummary summary;
  std::string diff;
};
// {"commit", "parent", "files", "summary", "diff"}.
void to_json(nlohmann::ordered_json& j, const GitCommitDiff& d);

// `commit` is used as sent (untrimmed); any revision git accepts.
Result<GitCommitDiff> commit_diff(const GitLimits& limits, std::string_view project_root,
                                  const std::string& commit);
Result<GitCommitDiff> commit_diff(const GitRepository& repo, const std::string& commit);

}  // namespace corvane::services::git
