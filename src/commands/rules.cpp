/*
 * Lists, creates, deletes and switches rules, and tells running agent sessions to reload when a
 * rule has changed. The changing commands share one path: read_rule_args takes the common
 * arguments, services::rules does the change, reach_of picks the affected project, and
 * request_rules_reload passes the request to the session pool. The reload comes after a successful
 * change, so sessions do not reload for a change that failed. rules_reload_notify enters at the
 * last step, for changes made elsewhere.
 */
#include "commands/rules.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/project_files/project_paths.h"
#include "services/rules/rule_changes.h"
#include "services/rules/rule_files.h"

namespace corvane::commands {
namespace {

namespace rules = services::rules;

// Passed with each reload request as its source label, the same for one project and for all
// sessions.
constexpr std::string_view kRulesReloadSource = "project_rules";

struct RuleArgs {
  std::string scope;
  std::string name;
  std::optional<std::string> project_path;
};

// With `with_name` false the name is not read and stays empty, as the listing needs none.
// `project_path` may be absent for any scope; no check here ties it to the scope.
Result<RuleArgs> read_rule_args(const CommandArgs& args, bool with_name) {
  RuleArgs out;
  auto scope = args.required<std::string>("scope");
  if (!scope) return std::move(scope).error();
  out.scope = std::move(*scope);
  if (with_name) {
    auto name = args.required<std::string>("name");
    if (!name) return std::move(name).error();
    out.name = std::move(*name);
  }
  auto project = args.optional<std::string>("project_path");
  if (!project) return std::move(project).error();
  out.project_path = std::move(*project);
  return out;
}

// The sessions of a project are found by the folder their runtime was prepared for, compared
// with case kept: the window's spelling of the folder is resolved first.
Task<std::string> canonical_root_or_text(Runtime* runtime, std::string project) {
  auto resolve = [project = std::move(project)] {
    auto root = services::project_files::canonical_project_root(project);
    // A folder that cannot be resolved, such as one already removed, falls back to its trimmed
    // text, so the request still goes out with the best name there is.
    return root ? root->string() : std::string(trim(project));
  };
  // Resolving touches the disk, hence the pool. Without a runtime the same lambda runs directly on
  // the calling thread.
  if (runtime) co_return co_await runtime->blocking(std::move(resolve));
  co_return resolve();
}

// Never fails: no pool (or no session in reach) reloads nothing.
Task<void> request_rules_reload(AppState& state, std::optional<std::string> project) {
  // Blank text counts as no project and so widens the reload to all sessions: both "  " and an
  // absent path end in ReloadScope::all().
  if (project && is_blank(*project)) project.reset();
  std::optional<std::string> root;
  if (project) root = co_await canonical_root_or_text(state.runtime, std::move(*project));
  if (!state.acp_pool) co_return;
  if (root) {
    co_await acp::request_reload(state.acp_pool, acp::ReloadScope::project({*root}), std::string(kRulesReloadSource));
  } else {
    const acp::ReloadRequested requested =
        co_await acp::request_reload(state.acp_pool, acp::ReloadScope::all(), std::string(kRulesReloadSource));
    log_target(kShellTarget)->info("Rules/memory change requested ACP runtime reload generation={}",
                                   requested.generation);
  }
}

// Where a rule of `scope` reaches: a project rule its project, anything else every session.
std::optional<std::string> reach_of(const RuleArgs& a) {
  // A project rule sent without a project_path also yields nullopt here, which
  // request_rules_reload treats as all sessions.
  return a.scope == rules::kProjectScope ? a.project_path : std::nullopt;
}

}  // namespace

TextCommandTask rules_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("rules_list", json);
  auto a = read_rule_args(args, false);
  if (!a) co_return std::move(a).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto listed = co_await rules::list_rules(**db, state.runtime, a->scope, a->project_path);
  if (!listed) co_return std::move(listed).error();
  std::string out = "[";
  for (const auto& e : *listed) {
    // The text starts as "[", so a size above 1 means a record is already there and a comma is
    // due. An empty list becomes "[]".
    if (out.size() > 1) out += ',';
    append_json_record(out, e);
  }
  co_return JsonText{out + "]"};
}

TextCommandTask rules_create(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("rules_create", json);
  auto a = read_rule_args(args, true);
  if (!a) co_return std::move(a).error();
  // Copies the arguments because `a` is read again after the job, when the reload's reach is
  // worked out.
  auto create = [a = *a] { return rules::create_rule(a.scope, a.name, a.project_path); };
  Result<rules::RuleEntry> created = state.runtime ? co_await state.runtime->blocking(std::move(create)) : create();
  if (!created) co_return std::move(created).error();
  co_await request_rules_reload(state, reach_of(*a));
  co_return JsonText{json_record_text(*created)};
}

CommandTask rules_delete(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("rules_delete", json);
  auto a = read_rule_args(args, true);
  if (!a) co_return std::move(a).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  Status deleted = co_await rules::delete_rule(**db, state.runtime, a->scope, a->name, a->project_path);
  if (!deleted) co_return std::move(deleted).error();
  // Deleting comes first, so a session that reloads at once no longer finds the rule.
  co_await request_rules_reload(state, reach_of(*a));
  co_return nlohmann::json(nullptr);
}

CommandTask rules_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("rules_set_enabled", json);
  auto a = read_rule_args(args, true);
  if (!a) co_return std::move(a).error();
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // `enabled` is required and has no default, so a call without it changes nothing.
  Status set = co_await rules::set_rule_enabled(**db, state.runtime, a->scope, a->name, *enabled, a->project_path);
  if (!set) co_return std::move(set).error();
  co_await request_rules_reload(state, reach_of(*a));
  co_return nlohmann::json(nullptr);
}

CommandTask rules_reload_notify(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // An absent path is valid here and asks for a reload of all sessions; a value of the wrong type
  // is an error.
  auto project = CommandArgs("rules_reload_notify", json).optional<std::string>("project_path");
  if (!project) co_return std::move(project).error();
  co_await request_rules_reload(state, std::move(*project));
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
