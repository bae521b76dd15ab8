// The review bundle of one comparison (staged, unstaged, branch or commit): branch names,
// totals, every changed file with its text before and after the change, and the unified patch.
//
// File texts come from git's object store (a revision and a path), the index, or the work
// tree below the repository top (read_work_tree_file: a link is its own text). A submodule, and
// a file one of whose texts is above kMaxWorkTreeTextBytes or is no file to show (a folder, a
// FIFO, a device), has no texts and is marked `isBinary`, which the window shows as a file
// without a text diff; any other file's bytes are decoded as UTF-8 with U+FFFD. An untracked
// file without texts has no patch either. Everything is read-only.
//
// Blocking; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "services/git/git_parsers.h"

namespace corvane::services::git {

struct GitReviewFile {
  std::string path;
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string base_content;
  std::string current_content;
  bool is_binary = false;  // a submodule, or texts too large or not a file to show
  std::optional<std::string> path_bytes;  // only for a name that is not UTF-8 (git_parsers.h)
};
// {"path", "rawPath" (only with path_bytes), "oldPath" (always null), "status", "additions",
//  "deletions", "baseContent", "currentContent", "isBinary"}.
void to_json(nlohmann::ordered_json& j, const GitReviewFile& f);

struct GitReviewSession {
  std::string current_branch;
  std::optional<std::string> base_branch;
  GitChangeSummary summary;
  std::vector<GitReviewFile> files;
  std::string patch;
};
// {"currentBranch", "baseBranch", "summary", "files", "patch"}.
void to_json(nlohmann::ordered_json& j, const GitReviewSession& s);

// What the texts of a file are read against.
struct ReviewRevisions {
  std::string base_reference;            // branch mode: the base branch's reference
  std::string commit;                    // commit mode: the commit text
  std::optional<std::string> parent;     // commit mode: its first parent
};

// `mode` one of "staged", "unstaged", "branch", "commit".
Result<std::vector<GitReviewFile>> build_review_files(const GitRepository& repo,
                                                      const std::vector<GitFileChange>& files,
                                                      std::string_view mode,
                                                      const ReviewRevisions& revisions);

// The text of an object ("<rev>:<path>" or ":<path>"), "" when it does not exist.
Result<std::string> read_git_object(const GitLimits& limits, const std::filesystem::path& root,
                                    const std::string& object);
// The same, none when the object is larger than `max_bytes` (git is ended there, so no more
// than that is ever held).
inline constexpr std::size_t kMessageRoom = 65'536;
Result<std::optional<std::string>> read_git_object_within(const GitLimits& limits,
                                                          const std::filesystem::path& root,
                                                          const std::string& object,
                                                          std::optional<std::size_t> max_bytes);

// git's patch of an untracked file against /dev/null; `path` is relative to `top`, the
// repository top (repository_top).
Result<std::string> untracked_file_patch(const GitLimits& limits, const std::filesystem::path& top,
                                         std::string_view path);

// `mode` matched exactly: "不支持的审查模式: <mode>" otherwise; commit mode needs a target
// ("缺少提交哈希").
Result<GitReviewSession> review_session(const GitLimits& limits, std::string_view project_root,
                                        const std::string& mode,
                                        const std::optional<std::string>& target);

}  // namespace corvane::services::git
