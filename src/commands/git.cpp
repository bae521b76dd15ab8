#include "commands/git.h"

#include <optional>
#include <string>

#include "commands/context/app_state.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/git/git_history.h"
#include "services/git/git_review.h"
#include "services/git/git_status.h"
#include "services/git/git_views.h"

namespace corvane::commands {
namespace {

namespace git = services::git;

git::GitLimits limits_of(const AppState& state) {
  git::GitLimits limits;
  if (state.timeouts)
    limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        state.timeouts->get("git.command", limits.timeout));
  return limits;
}

// Runs `view` (a blocking call of the git service) on the pool and writes its value as JSON
// text, so the records keep their keys in their own order.
template <class F>
Task<Result<JsonText>> answer(AppState& state, F view) {
  auto job = [view = std::move(view)]() -> Result<JsonText> {
    auto r = view();
    if (!r) return std::move(r).error();
    return JsonText{dump_compact(nlohmann::ordered_json(std::move(*r)))};
  };
  if (!state.runtime) co_return job();
  co_return co_await state.runtime->blocking(std::move(job));
}

}  // namespace

TextCommandTask project_git_status(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto root = CommandArgs("project_git_status", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  co_return co_await answer(state, [l = limits_of(state), r = std::move(*root)] {
    return git::read_status_entries(l, r);
  });
}

TextCommandTask project_git_staged_files(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto root = CommandArgs("project_git_staged_files", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  co_return co_await answer(state, [l = limits_of(state), r = std::move(*root)]() -> Result<nlohmann::ordered_json> {
    auto s = git::git_status_snapshot(l, r);
    if (!s) return std::move(s).error();
    return git::file_list_json(s->current_branch, s->staged);
  });
}

TextCommandTask project_git_unstaged_files(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto root = CommandArgs("project_git_unstaged_files", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  co_return co_await answer(state, [l = limits_of(state), r = std::move(*root)]() -> Result<nlohmann::ordered_json> {
    auto s = git::git_status_snapshot(l, r);
    if (!s) return std::move(s).error();
    return git::file_list_json(s->current_branch, s->unstaged);
  });
}

TextCommandTask project_git_review_overview(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto root = CommandArgs("project_git_review_overview", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  co_return co_await answer(state, [l = limits_of(state), r = std::move(*root)] {
    return git::git_status_snapshot(l, r);
  });
}

TextCommandTask project_git_diff(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_diff", json).all<std::string, std::string>("project_root", "path");
  if (!in) co_return std::move(in).error();
  auto& [root, path] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), p = std::move(path)] {
    return git::file_diff(l, r, p);
  });
}

TextCommandTask project_git_read_head(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_read_head", json).all<std::string, std::string>("project_root", "path");
  if (!in) co_return std::move(in).error();
  auto& [root, path] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), p = std::move(path)] {
    return git::read_head_file(l, r, p);
  });
}

TextCommandTask project_git_branch_compare(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_branch_compare", json)
                .all<std::string, std::optional<std::string>>("project_root", "base_branch");
  if (!in) co_return std::move(in).error();
  auto& [root, base] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), b = std::move(base)] {
    return git::branch_compare(l, r, b);
  });
}

TextCommandTask project_git_branch_diff(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_branch_diff", json)
                .all<std::string, std::string, std::string>("project_root", "base_branch", "path");
  if (!in) co_return std::move(in).error();
  auto& [root, base, path] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), b = std::move(base),
                                    p = std::move(path)] { return git::branch_diff(l, r, b, p); });
}

TextCommandTask project_git_branch_refs(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto root = CommandArgs("project_git_branch_refs", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  co_return co_await answer(state, [l = limits_of(state), r = std::move(*root)] {
    return git::branch_refs(l, r);
  });
}

TextCommandTask project_git_commit_history(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_commit_history", json)
                .all<std::string, std::optional<std::uint64_t>>("project_root", "limit");
  if (!in) co_return std::move(in).error();
  auto& [root, limit] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), n = limit] {
    return git::commit_history(l, r, n);
  });
}

TextCommandTask project_git_commit_diff(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_commit_diff", json).all<std::string, std::string>("project_root", "commit");
  if (!in) co_return std::move(in).error();
  auto& [root, commit] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), c = std::move(commit)] {
    return git::commit_diff(l, r, c);
  });
}

TextCommandTask project_git_review_session(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("project_git_review_session", json)
                .all<std::string, std::string, std::optional<std::string>>("project_root", "mode", "target");
  if (!in) co_return std::move(in).error();
  auto& [root, mode, target] = *in;
  co_return co_await answer(state, [l = limits_of(state), r = std::move(root), m = std::move(mode),
                                    t = std::move(target)] { return git::review_session(l, r, m, t); });
}

}  // namespace corvane::commands
