#include "services/git/git_views.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "services/git/git_branches.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::git {

namespace pf = services::project_files;

void to_json(nlohmann::json& j, const GitBranchCompare& c) {
  j = nlohmann::json{{"currentBranch", c.current_branch}, {"baseBranch", c.base_branch},
                     {"files", c.files}, {"summary", c.summary}};
}

void to_json(nlohmann::json& j, const GitBranchRefList& l) {
  j = nlohmann::json{{"currentBranch", l.current_branch}, {"local", l.local}, {"remote", l.remote}};
}

Result<std::string> file_diff(const GitLimits& limits, std::string_view project_root,
                              std::string_view path) {
  auto root = repository_root(limits, project_root);
  if (!root) return std::move(root).error();
  auto relative = pf::normalize_relative_project_path(path);
  if (!relative) return std::move(relative).error();
  const std::string spec = literal_pathspec(*relative);
  auto head = run_git(limits, *root, {"diff", "HEAD", "--", spec});
  if (!head) return std::move(head).error();
  if (!head->out.empty()) return output_text(*head);
  auto staged = run_git(limits, *root, {"diff", "--cached", "--", spec});
  if (!staged) return std::move(staged).error();
  return output_text(*staged);
}

Result<std::string> read_head_file(const GitLimits& limits, std::string_view project_root,
                                   std::string_view path) {
  auto root = repository_root(limits, project_root);
  if (!root) return std::move(root).error();
  auto relative = pf::normalize_relative_project_path(path);
  if (!relative) return std::move(relative).error();
  // "HEAD:<path>" reads the path from the repository top.
  const std::string object = "HEAD:" + relative->generic_string();
  auto output = start_git(limits, *root, {"--no-optional-locks", "show", object});
  if (!output) return std::move(output).error();
  if (output->code == 0) return output_text(*output);
  if (is_missing_git_object(from_utf8_lossy(output->err))) return std::string();
  return Error::plain(git_command_error("show", output->err));
}

Result<GitBranchCompare> branch_compare(const GitLimits& limits, std::string_view project_root,
                                        const std::optional<std::string>& base_branch) {
  auto root = repository_root(limits, project_root);
  if (!root) return std::move(root).error();
  GitBranchCompare out;
  auto current = read_current_branch(limits, *root);
  if (!current) return std::move(current).error();
  out.current_branch = std::move(*current);
  auto base = resolve_base_branch(limits, *root, base_branch);
  if (!base) return std::move(base).error();
  out.base_branch = base->name;
  auto files = read_numstat_list(limits, *root,
                                 {"diff", fmt::format("{}...HEAD", base->reference), "--numstat", "--"});
  if (!files) return std::move(files).error();
  out.files = std::move(*files);
  out.summary = summarize(out.files);
  return out;
}

Result<std::string> branch_diff(const GitLimits& limits, std::string_view project_root,
                                const std::string& base_branch, std::string_view path) {
  auto root = repository_root(limits, project_root);
  if (!root) return std::move(root).error();
  auto base = resolve_base_branch(limits, *root, base_branch);
  if (!base) return std::move(base).error();
  auto relative = pf::normalize_relative_project_path(path);
  if (!relative) return std::move(relative).error();
  auto output = run_git(limits, *root, {"diff", fmt::format("{}...HEAD", base->reference), "--",
                                        literal_pathspec(*relative)});
  if (!output) return std::move(output).error();
  return output_text(*output);
}

Result<GitBranchRefList> branch_refs(const GitLimits& limits, std::string_view project_root) {
  auto root = repository_root(limits, project_root);
  if (!root) return std::move(root).error();
  GitBranchRefList out;
  auto current = read_current_branch(limits, *root);
  if (!current) return std::move(current).error();
  out.current_branch = std::move(*current);
  const std::string format = "--format=%(refname)\t%(refname:short)";
  auto local = run_git(limits, *root, {"for-each-ref", format, "refs/heads"});
  if (!local) return std::move(local).error();
  auto remote = run_git(limits, *root, {"for-each-ref", format, "refs/remotes"});
  if (!remote) return std::move(remote).error();
  const std::string local_text = output_text(*local), remote_text = output_text(*remote);
  for (std::string_view line : output_lines(local_text))
    if (auto ref = parse_branch_ref_line(line, "local", out.current_branch)) out.local.push_back(std::move(*ref));
  for (std::string_view line : output_lines(remote_text))
    if (auto ref = parse_branch_ref_line(line, "remote", out.current_branch)) out.remote.push_back(std::move(*ref));
  return out;
}

}  // namespace corvane::services::git
