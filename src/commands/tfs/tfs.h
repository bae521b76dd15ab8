// TFS commands: the connection form (load, save, test, collections, projects) and the work
// item page (queries, shortcuts, single and batch reads, the chat reference, opening in the
// browser). Thin handlers over services/tfs_client and services/tfs_work_items; every failure
// is one English text that has passed the redactor, and answers carry the token only masked.
//
//   tfs_load                       -> TfsConfig (the token masked)
//   tfs_save  config               -> TfsConfig; a changed connection reloads every session
//   tfs_test  server_url pat_token -> {"success","latency"}
//   tfs_fetch_collections server_url pat_token -> {"collections":[{"name","accessible"}]}
//   tfs_fetch_projects server_url pat_token collection -> [{"id","name"}]
//   tfs_run_wiql request | tfs_my_tasks context | tfs_open_bugs context -> [TfsWorkItemSummary]
//   tfs_query_shortcut_list context? -> [TfsQueryShortcut];  tfs_query_shortcut_save shortcut
//   tfs_work_item_get id context? | tfs_work_item_batch ids context?
//   tfs_build_work_item_reference id -> {"type":"tfsWorkItem","id","title","workItemType","state","url"}
//   tfs_open_work_item_external id -> null (http and https addresses only)
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask tfs_load(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_save(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_test(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_fetch_collections(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_fetch_projects(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_run_wiql(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_my_tasks(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_open_bugs(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_query_shortcut_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_query_shortcut_save(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_work_item_get(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_work_item_batch(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_build_work_item_reference(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask tfs_open_work_item_external(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
