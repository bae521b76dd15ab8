// The single-file and branch views of a project: a file's diff against HEAD (else its staged
// diff), its content at HEAD, the files changed on the current branch since it left a base
// branch, one file's diff over that range, and the local and remote branches.
//
// `path` arguments are relative to the repository top, as the status views print them, with
// "/" or "\" separators; ".." and absolute paths are refused. Ranges are "<base>...HEAD" (the
// changes on HEAD's side since the merge base), the base named by its full reference.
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

Result<std::string> file_diff(const GitLimits& limits, std::string_view project_root,
                              std::string_view path);
// "" when the file is not in HEAD (or there is no commit yet).
Result<std::string> read_head_file(const GitLimits& limits, std::string_view project_root,
                                   std::string_view path);

struct GitBranchCompare {
  std::string current_branch;
  std::string base_branch;  // as resolved: the request, or "main" / "master"
  std::vector<GitFileChange> files;
  GitChangeSummary summary;
};
// {"currentBranch", "baseBranch", "files", "summary"}.
void to_json(nlohmann::ordered_json& j, const GitBranchCompare& c);

struct GitBranchRefList {
  std::string current_branch;
  std::vector<GitBranchRef> local;
  std::vector<GitBranchRef> remote;
};
// {"currentBranch", "local", "remote"}; a remote's HEAD pointer and a ref without a short
// name are never listed.
void to_json(nlohmann::ordered_json& j, const GitBranchRefList& l);

Result<GitBranchCompare> branch_compare(const GitLimits& limits, std::string_view project_root,
                                        const std::optional<std::string>& base_branch);
Result<std::string> branch_diff(const GitLimits& limits, std::string_view project_root,
                                const std::string& base_branch, std::string_view path);
Result<GitBranchRefList> branch_refs(const GitLimits& limits, std::string_view project_root);

}  // namespace corvane::services::git
