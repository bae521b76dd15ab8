// The status views of a project: which files differ from the last commit, split into the
// changes staged in the index and those left in the work tree (untracked files included), each
// with added and deleted line counts, under the current branch.
//
// Paths are relative to the repository top, as git prints them; an untracked file's lines are
// counted in the work tree below that top, also when the project is a subfolder of it, up to
// kMaxWorkTreeTextBytes (a larger or special file counts 0, a link one line of its text).
//
// Blocking; thread-safe; nothing is kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "services/git/git_parsers.h"
#include "services/project_files/project_reader.h"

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

// Every entry of `git status --porcelain=v1 -uall -z`, in git's order. `project_root` is the text
// the window sent.
Result<std::vector<GitStatusEntry>> read_status_entries(const GitLimits& limits,
                                                        std::string_view project_root);

// The staged and unstaged groups with their counts. The session queue takes one when it starts
// a queued turn.
Result<GitStatusSnapshot> git_status_snapshot(const GitLimits& limits, std::string_view project_root);

// The same two views in a repository already opened (open_repository).
Result<std::vector<GitStatusEntry>> read_status_entries(const GitRepository& repo);
Result<GitStatusSnapshot> git_status_snapshot(const GitRepository& repo);

// The most of one work-tree file that status counts and a review shows as text.
inline constexpr std::uint64_t kMaxWorkTreeTextBytes = 2'097'152;

// What the work tree holds at a status path, read beneath the repository top with the project
// reader: a regular file of at most kMaxWorkTreeTextBytes as its bytes; a link as its own text,
// as git records a link, never its target's content. A larger file, a folder, a FIFO, a device
// or a path that leads out of the top through a link is omitted and never read; a missing
// path does not exist.
struct WorkTreeFile {
  std::string bytes;
  bool exists = true;
  bool omitted = false;
};
WorkTreeFile read_work_tree_file(const project_files::ProjectRoot& top, std::string_view path);

// Line feeds in `bytes`, plus one for a last line without one.
std::uint32_t count_lines(std::string_view bytes);

}  // namespace corvane::services::git
