// Project git commands: the read-only git views of the review panel (services/git).
//
//   project_git_status           project_root                 -> [{"path", "status"}]
//   project_git_staged_files     project_root                 -> {currentBranch, files, summary}
//   project_git_unstaged_files   project_root                 -> {currentBranch, files, summary}
//   project_git_review_overview  project_root                 -> {currentBranch, staged, unstaged}
//   project_git_diff             project_root, path           -> diff text (HEAD, else staged)
//   project_git_read_head        project_root, path           -> content at HEAD, or ""
//   project_git_branch_compare   project_root, base_branch?   -> {currentBranch, baseBranch, files, summary}
//   project_git_branch_diff      project_root, base_branch, path -> diff text
//   project_git_branch_refs      project_root                 -> {currentBranch, local, remote}
//   project_git_commit_history   project_root, limit?         -> [{hash, shortHash, subject, authorName, authoredAt}]
//   project_git_commit_diff      project_root, commit         -> {commit, parent, files, summary, diff}
//   project_git_review_session   project_root, mode, target?  -> {currentBranch, baseBranch, summary, files, patch}
//
// Each asks git afresh on the blocking pool, with the time-out "git.command" per process.
// Errors are the git service's texts, unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"

namespace corvane::commands {

app::TextCommandTask project_git_status(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_staged_files(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_unstaged_files(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_review_overview(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_diff(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_read_head(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_branch_compare(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_branch_diff(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_branch_refs(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_commit_history(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_commit_diff(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);
app::TextCommandTask project_git_review_session(app::AppState& state, const app::CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
