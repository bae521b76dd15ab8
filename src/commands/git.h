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

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask project_git_status(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_staged_files(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_unstaged_files(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_review_overview(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_diff(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_read_head(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_branch_compare(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_branch_diff(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_branch_refs(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_commit_history(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_commit_diff(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask project_git_review_session(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
