// The status views of a project: which files differ from the last commit, split into the
// changes staged in the index and those left in the work tree (untracked files included), each
// with added and deleted line counts, under the current branch.
//
// Paths are relative to the repository top, as git prints them; an untracked file's lines are
// counted in the work tree below that top, also when the project is a subfolder of it.
//
// Blocking; thread-safe; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "services/git/git_parsers.h"

namespace corvane::services::git {

struct GitFileGroup {
  std::vector<GitFileChange> files;  // in git's status order
  GitChangeSummary summary;
};

struct GitStatusSnapshot {
  std::string current_branch;
  GitFileGroup staged;
  GitFileGroup unstaged;
};

// {"files", "summary"}; {"currentBranch", "staged", "unstaged"}.
void to_json(nlohmann::ordered_json& j, const GitFileGroup& g);
void to_json(nlohmann::ordered_json& j, const GitStatusSnapshot& s);
// A group as a reply of its own: {"currentBranch", "files", "summary"}.
nlohmann::ordered_json file_list_json(const std::string& current_branch, const GitFileGroup& group);

// Every entry of `git status --porcelain=v1 -uall`, in git's order. `project_root` is the text
// the window sent.
Result<std::vector<GitStatusEntry>> read_status_entries(const GitLimits& limits,
                                                        std::string_view project_root);

// The staged and unstaged groups with their counts. The session queue takes one when it starts
// a queued turn.
Result<GitStatusSnapshot> git_status_snapshot(const GitLimits& limits, std::string_view project_root);

// The same two views in a repository already opened (open_repository).
Result<std::vector<GitStatusEntry>> read_status_entries(const GitRepository& repo);
Result<GitStatusSnapshot> git_status_snapshot(const GitRepository& repo);

// Line feeds in the file, plus one for a last line without one; 0 when it cannot be read.
std::uint32_t count_file_lines(const std::filesystem::path& file);

}  // namespace corvane::services::git
