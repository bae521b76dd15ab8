/*
 * Answers the diff, committed-file and branch views, each call on its own: it opens the
 * repository, checks or resolves its inputs, runs git and returns decoded text or records ready
 * for JSON. The two branch comparisons share one base lookup and one revision range, so a file's
 * diff matches the list it was picked from. Any failed step returns its error at once, so no view
 * is ever partly filled.
 */
#include "services/git/git_views.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "services/git/git_branches.h"
#include "services/git/git_review.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/view_records.h"

namespace corvane::services::git {

namespace pf = services::project_files;

void to_json(nlohmann::ordered_json& j, const GitBranchCompare& c) {
  j = nlohmann::ordered_json{{"currentBranch", c.current_branch}, {"baseBranch", c.base_branch},
                             {"files", c.files}, {"summary", c.summary}};
}

namespace {
// The target records are filled by position, so the order name, full name, kind, current flag must
// match their declaration.
nlohmann::ordered_json branch_list(const std::vector<GitBranchRef>& refs) {
  std::vector<pf::GitBranchRef> records;
  records.reserve(refs.size());
  for (const GitBranchRef& r : refs) records.push_back({r.name, r.full_name, r.kind, r.is_current});
  return pf::branch_list_json(records);
}

// The repository and one file in it, by its path in the project.
struct RepositoryFile {
  GitRepository repo;
  fs::path relative;
};

// The repository is opened before the path is checked, so when both are bad the caller gets the
// repository's error.
Result<RepositoryFile> open_repository_file(const GitLimits& limits, std::string_view project_root,
                                            std::string_view path) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  auto relative = pf::normalize_relative_project_path(path);
  if (!relative) return std::move(relative).error();
  return RepositoryFile{std::move(*repo), std::move(*relative)};
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const GitBranchRefList& l) {
  j = nlohmann::ordered_json{{"currentBranch", l.current_branch},
                             {"local", branch_list(l.local)},
                             {"remote", branch_list(l.remote)}};
}

Result<std::string> file_diff(const GitLimits& limits, std::string_view project_root,
                              std::string_view path) {
  auto file = open_repository_file(limits, project_root, path);
  if (!file) return std::move(file).error();
  // The opened repository's limits, not the `limits` argument: only these carry the filter
  // overrides and the pinned repository and work tree. The same holds in the views below.
  const GitLimits& l = file->repo.limits;
  const fs::path& root = file->repo.root;
  const std::string spec = literal_pathspec(file->relative);
  auto head = run_git(l, root, {"diff", "HEAD", "--", spec});
  if (!head) return std::move(head).error();
  if (!head->out.empty()) return output_text(*head);
  // Reached when the work tree equals HEAD for this path, which can still hide a staged change:
  // with "a" in HEAD, "b" in the index and "a" again in the work tree, the first diff is empty and
  // this one shows a to b. An untracked file gives empty text from both.
  auto staged = run_git(l, root, {"diff", "--cached", "--", spec});
  if (!staged) return std::move(staged).error();
  return output_text(*staged);
}

// Gives the committed content only; staged and unsaved-to-commit edits do not show.
Result<std::string> read_head_file(const GitLimits& limits, std::string_view project_root,
                                   std::string_view path) {
  auto file = open_repository_file(limits, project_root, path);
  if (!file) return std::move(file).error();
  // "HEAD:<path>" reads the path from the repository top.
  return read_git_object(file->repo.limits, file->repo.root, "HEAD:" + file->relative.generic_string());
}

Result<GitBranchCompare> branch_compare(const GitLimits& limits, std::string_view project_root,
                                        const std::optional<std::string>& base_branch) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  const GitLimits& l = repo->limits;
  const fs::path& root = repo->root;
  GitBranchCompare out;
  auto current = read_current_branch(l, root);
  if (!current) return std::move(current).error();
  out.current_branch = std::move(*current);
  auto base = resolve_base_branch(l, root, base_branch);
  if (!base) return std::move(base).error();
  // The name is for display; the commands below use `reference` to address the base.
  out.base_branch = base->name;
  // Three dots compare HEAD with the merge base, not with the tip of the base branch. If the base
  // runs A-B-C and this branch left at B and added D, the list shows B to D, and C does not appear
  // as a removal. Uncommitted work is not included.
  auto files = read_numstat_list(l, root,
                                 {"diff", fmt::format("{}...HEAD", base->reference), "--numstat", "--"});
  if (!files) return std::move(files).error();
  out.files = std::move(*files);
  out.summary = summarize(out.files);
  return out;
}

// Here the base is resolved before the path is checked, so a bad base is reported first. With the
// diff limited to one path git cannot pair a rename, so a renamed file shows as wholly added under
// its new path.
Result<std::string> branch_diff(const GitLimits& limits, std::string_view project_root,
                                const std::string& base_branch, std::string_view path) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  const GitLimits& l = repo->limits;
  const fs::path& root = repo->root;
  auto base = resolve_base_branch(l, root, base_branch);
  if (!base) return std::move(base).error();
  auto relative = pf::normalize_relative_project_path(path);
  if (!relative) return std::move(relative).error();
  auto output = run_git(l, root, {"diff", fmt::format("{}...HEAD", base->reference), "--",
                                        literal_pathspec(*relative)});
  if (!output) return std::move(output).error();
  return output_text(*output);
}

Result<GitBranchRefList> branch_refs(const GitLimits& limits, std::string_view project_root) {
  auto repo = open_repository(limits, project_root);
  if (!repo) return std::move(repo).error();
  const GitLimits& l = repo->limits;
  const fs::path& root = repo->root;
  GitBranchRefList out;
  auto current = read_current_branch(l, root);
  if (!current) return std::move(current).error();
  out.current_branch = std::move(*current);
  // Git forbids control characters in ref names, so the tab separates the two fields without
  // doubt: "refs/heads/main", tab, "main".
  const std::string format = "--format=%(refname)\t%(refname:short)";
  auto local = run_git(l, root, {"for-each-ref", format, "refs/heads"});
  if (!local) return std::move(local).error();
  auto remote = run_git(l, root, {"for-each-ref", format, "refs/remotes"});
  if (!remote) return std::move(remote).error();
  // The loops walk string views, so the decoded texts are kept in named variables that outlive
  // them. Lines the parser yields nothing for are skipped.
  const std::string local_text = output_text(*local), remote_text = output_text(*remote);
  for (std::string_view line : output_lines(local_text))
    if (auto ref = parse_branch_ref_line(line, "local", out.current_branch)) out.local.push_back(std::move(*ref));
  for (std::string_view line : output_lines(remote_text))
    if (auto ref = parse_branch_ref_line(line, "remote", out.current_branch)) out.remote.push_back(std::move(*ref));
  return out;
}

}  // namespace corvane::services::git
