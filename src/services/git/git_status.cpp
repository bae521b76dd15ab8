/*
 * Joins three git runs into one status snapshot: the status records decide which group a path
 * belongs to, and two numstat diffs, looked up by exact_path, supply its line counts. Untracked
 * files without a count get theirs from the work tree afterwards. The overloads that take a
 * project root open the repository and hand over to those that take a GitRepository. In a
 * snapshot, the first git run that fails ends the call with its error.
 */
#include "services/git/git_status.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/os_error.h"

namespace corvane::services::git {

void to_json(nlohmann::ordered_json& j, const GitFileGroup& g) {
  j = nlohmann::ordered_json{{"files", g.files}, {"summary", g.summary}};
}

void to_json(nlohmann::ordered_json& j, const GitStatusSnapshot& s) {
  j = nlohmann::ordered_json{{"currentBranch", s.current_branch}, {"staged", s.staged}, {"unstaged", s.unstaged}};
}

nlohmann::ordered_json file_list_json(const std::string& current_branch, const GitFileGroup& group) {
  return nlohmann::ordered_json{{"currentBranch", current_branch}, {"files", group.files}, {"summary", group.summary}};
}

WorkTreeFile read_work_tree_file(const project_files::ProjectRoot& top, std::string_view path) {
  namespace pf = project_files;
  WorkTreeFile out;
  auto read = pf::read_beneath(top, path, {kMaxWorkTreeTextBytes, {pf::LastLink::keep}});
  if (!read) {
    // Anything else that stops the read (a link out of the top on the way, no access) leaves
    // this one entry without text, never the whole view without an answer.
    if (read.error().is(kNoSuchFileReason)) out.exists = false;
    else out.omitted = true;
    return out;
  }
  // too_large matters for regular files only; a link's own text is taken regardless of it.
  const bool text = read->type == pf::EntryType::link ||
                    (read->type == pf::EntryType::regular && !read->too_large);
  if (!text) {
    out.omitted = true;
    return out;
  }
  out.bytes = std::move(read->bytes);
  return out;
}

// Empty bytes give 0, "a\n" gives 1 and "a\nb" gives 2. The 64-bit count lets a huge total stop at
// the 32-bit maximum instead of wrapping round.
std::uint32_t count_lines(std::string_view bytes) {
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (!bytes.empty() && bytes.back() != '\n') ++lines;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::vector<GitStatusEntry>> read_status_entries(const GitLimits& limits,
                                                        std::string_view project_root) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  return read_status_entries(*repo);
}

Result<GitStatusSnapshot> git_status_snapshot(const GitLimits& limits, std::string_view project_root) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  return git_status_snapshot(*repo);
}

Result<std::vector<GitStatusEntry>> read_status_entries(const GitRepository& repo) {
  // -uall lists each file of an untracked folder by itself, so each can get its own count; -z ends
  // records with NUL, so a line feed in a name cannot split one.
  auto output = run_git(repo.limits, repo.root, {"status", "--porcelain=v1", "-uall", "-z"});
  if (!output) return std::move(output).error();
  return parse_status_records(output->out);
}

Result<GitStatusSnapshot> git_status_snapshot(const GitRepository& repo) {
  GitStatusSnapshot snapshot;
  auto branch = read_current_branch(repo.limits, repo.root);
  if (!branch) return std::move(branch).error();
  snapshot.current_branch = std::move(*branch);
  auto entries = read_status_entries(repo);
  if (!entries) return std::move(entries).error();
  // Index against last commit here, work tree against index in the next run: a file with 3 added
  // lines staged and 1 more added since shows 3 and 1.
  auto staged_counts = read_numstat_map(repo.limits, repo.root, {"diff", "--cached", "--numstat", "--"});
  if (!staged_counts) return std::move(staged_counts).error();
  auto work_counts = read_numstat_map(repo.limits, repo.root, {"diff", "--numstat", "--"});
  if (!work_counts) return std::move(work_counts).error();

  std::vector<std::size_t> untracked_without_counts;
  for (const GitStatusEntry& entry : *entries) {
    const std::string code = normalize_status_code(entry.status);
    const char x = code[0], y = code[1];
    const std::string key(exact_path(entry));
    if (x != '?' && x != ' ') {
      GitFileChange change{entry.path, entry.status, 0, 0, entry.path_bytes};
      if (auto it = staged_counts->find(key); it != staged_counts->end()) {
        change.additions = it->second.additions;
        change.deletions = it->second.deletions;
      }
      snapshot.staged.files.push_back(std::move(change));
    }
    if (y != ' ' || code == "??") {
      GitFileChange change{entry.path, entry.status, 0, 0, entry.path_bytes};
      if (auto it = work_counts->find(key); it != work_counts->end()) {
        change.additions = it->second.additions;
        change.deletions = it->second.deletions;
      } else if (code == "??") {
        // The position of the element pushed just below, so it must be taken before that push.
        // Unlike a pointer, it stays valid when the vector grows.
        untracked_without_counts.push_back(snapshot.unstaged.files.size());
      }
      snapshot.unstaged.files.push_back(std::move(change));
    }
  }
  if (!untracked_without_counts.empty()) {
    // Status paths start at the repository top, which is above the project in a subfolder.
    auto top = repo.top();
    if (!top) return std::move(top).error();
    auto opened = project_files::open_project_root(*top);
    if (!opened) return std::move(opened).error();
    for (std::size_t i : untracked_without_counts) {
      GitFileChange& change = snapshot.unstaged.files[i];
      // A file that is omitted, or gone since the status run, has empty bytes and counts 0 instead
      // of failing the snapshot.
      change.additions = count_lines(read_work_tree_file(*opened, exact_path(change)).bytes);
    }
  }
  // Must follow the loop above, which still changes the additions of untracked files.
  snapshot.staged.summary = summarize(snapshot.staged.files);
  snapshot.unstaged.summary = summarize(snapshot.unstaged.files);
  return snapshot;
}

}  // namespace corvane::services::git
