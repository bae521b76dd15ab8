#include "commands/legacy_import/legacy_import.h"

#include "commands/context/app_state.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/legacy_import/legacy_run.h"
#include "services/legacy_import/legacy_status.h"
#include "services/tfs_client/config_row.h"

namespace corvane::commands {
namespace {

namespace legacy = services::legacy_import;

legacy::LegacySourceScope scope_of(const AppState& state, const services::Database& db) {
  legacy::LegacySourceScope scope;
  if (state.legacy_roots) scope.roots = *state.legacy_roots;  // none before the set-up step ran
  scope.current_database = db.path();
  return scope;
}

TextCommandTask status_answer(AppState& state) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.runtime) co_return fail_plain("runtime is not running");
  auto scope = scope_of(state, **db);
  auto status = co_await legacy::build_legacy_sync_status(*state.runtime, **db, std::move(scope));
  if (!status) co_return std::move(status).error();
  co_return JsonText{status->to_json_text()};
}

}  // namespace

TextCommandTask legacy_sync_status(AppState& state, const CommandContext&, const nlohmann::json&) {
  co_return co_await status_answer(state);
}

TextCommandTask legacy_sync_retry(AppState& state, const CommandContext&, const nlohmann::json&) {
  co_return co_await status_answer(state);
}

CommandTask legacy_sync_skip(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "legacy_sync_skip", json, "source_fingerprint");
  if (!call) co_return std::move(call).error();
  co_return json_answer(co_await call->db->save_legacy_sync_decision(
      std::move(call->args), std::string(legacy::legacy_decision_text(legacy::LegacySyncDecision::skipped)),
      std::nullopt));
}

TextCommandTask legacy_sync_apply(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<services::tfs::LegacySyncApplyOptions>(state, "legacy_sync_apply", json,
                                                                       "options");
  if (!call) co_return std::move(call).error();
  if (!state.runtime) co_return fail_plain("runtime is not running");
  auto report = co_await legacy::apply_legacy_import(*state.runtime, *call->db, scope_of(state, *call->db),
                                                     call->args.replace_tfs);
  if (!report) co_return std::move(report).error();
  co_return JsonText{report->to_json_text()};
}

TextCommandTask legacy_sync_reset(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (auto reset = co_await (*db)->reset_legacy_sync_state(); !reset) co_return std::move(reset).error();
  co_return co_await status_answer(state);
}

}  // namespace corvane::commands
