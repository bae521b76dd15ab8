// Which branch a comparison runs against: whether a branch name exists, and the base branch
// of the review views ("main", else "master", unless the user picked one).
//
// A name is looked up as refs/heads/<name>, refs/remotes/<name>, refs/remotes/origin/<name>
// (a name beginning "refs/" only as itself), and the reference that exists is returned with
// it: comparisons name that reference in their ranges, because git itself would not read a
// bare "main" as refs/remotes/origin/main. A name beginning with "-" is refused before git
// sees it.
//
// Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/git/git_runner.h"

namespace corvane::services::git {

inline constexpr std::string_view kNoBaseBranch = "未找到用于比较的基础分支（main/master）";

struct ResolvedBranch {
  std::string name;       // as the caller passed it: what the window shows
  std::string reference;  // the full reference found: what ranges and object names use
};

// "分支不存在: <name>" when no candidate exists.
Result<std::string> resolve_branch_ref(const GitLimits& limits, const std::filesystem::path& root,
                                       const std::string& name);

// The requested name when it is not blank (untrimmed), else "main", else "master".
Result<ResolvedBranch> resolve_base_branch(const GitLimits& limits, const std::filesystem::path& root,
                                           const std::optional<std::string>& requested);

// "基础分支名称不能以 - 开头: <name>" for a name git would read as an option.
Status refuse_option_like_branch(const std::string& name);

}  // namespace corvane::services::git
