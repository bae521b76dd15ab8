#include "services/git/git_branches.h"

#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace corvane::services::git {

Status refuse_option_like_branch(const std::string& name) {
  if (name.starts_with("-")) return Error::plain(fmt::format("基础分支名称不能以 - 开头: {}", name));
  return {};
}

Result<std::string> resolve_branch_ref(const GitLimits& limits, const std::filesystem::path& root,
                                       const std::string& name) {
  std::vector<std::string> candidates;
  if (name.size() > 4 && name.starts_with("refs/")) {
    candidates = {name};
  } else {
    candidates = {"refs/heads/" + name, "refs/remotes/" + name, "refs/remotes/origin/" + name};
  }
  for (const auto& candidate : candidates) {
    auto output = start_git(limits, root,
                            {"--no-optional-locks", "show-ref", "--verify", "--quiet", candidate});
    if (!output) return std::move(output).error();
    if (output->code == 0) return candidate;
  }
  return Error::plain(fmt::format("分支不存在: {}", name));
}

Result<ResolvedBranch> resolve_base_branch(const GitLimits& limits, const std::filesystem::path& root,
                                           const std::optional<std::string>& requested) {
  if (requested && !is_blank(*requested)) {
    if (auto refused = refuse_option_like_branch(*requested); !refused) return refused.error();
    auto ref = resolve_branch_ref(limits, root, *requested);
    if (!ref) return std::move(ref).error();
    return ResolvedBranch{*requested, std::move(*ref)};
  }
  for (const char* fallback : {"main", "master"}) {
    if (auto ref = resolve_branch_ref(limits, root, fallback)) return ResolvedBranch{fallback, std::move(*ref)};
  }
  return Error::plain(std::string(kNoBaseBranch));
}

}  // namespace corvane::services::git
