#include "commands/session.h"

#include "acp/connection/connection_task.h"
#include "commands/context/app_state.h"
#include "commands/context/dialog_grants.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/session_lifecycle.h"
#include "services/db/session_store.h"
#include "services/session_queue/queue_store.h"

namespace corvane::commands {

namespace {

using Args = CommandArgs;

}  // namespace

// ---- seams -----------------------------------------------------------------------------------

Task<void> remove_session_and_dispose(AppState& state, std::string session_id) {
  if (auto launcher = state.acp_launcher)
    (void)co_await launcher->remove_session_and_dispose(std::move(session_id));
}

bool is_save_dialog_grant(AppState& state, const std::filesystem::path& target) {
  return state.dialog_grants && state.dialog_grants->consume(target);
}

// ---- commands --------------------------------------------------------------------------------

CommandTask session_create(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_create", json);
  auto title = args.optional<std::string>("title");
  if (!title) co_return std::move(title).error();
  auto project_path = args.optional<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto model = args.optional<std::string>("model");
  if (!model) co_return std::move(model).error();
  auto expert_id = args.optional<std::string>("expert_id");
  if (!expert_id) co_return std::move(expert_id).error();
  auto endpoint_id = args.optional<std::string>("endpoint_id");
  if (!endpoint_id) co_return std::move(endpoint_id).error();
  auto handoff = args.optional<services::ExpertHandoffReference>("handoff_reference");
  if (!handoff) co_return std::move(handoff).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  services::SessionCreateRequest request{std::move(*title),       std::move(*project_path),
                                         std::move(*model),       std::move(*expert_id),
                                         std::move(*endpoint_id), std::move(*handoff)};
  auto session = co_await services::create_session(**db, *state.runtime, std::move(request));
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  co_return co_await (*db)->list_sessions_json();
}

CommandTask session_list_paginated(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  Args args("session_list_paginated", json);
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto limit = args.required<std::uint32_t>("limit");
  if (!limit) co_return std::move(limit).error();
  auto offset = args.required<std::uint32_t>("offset");
  if (!offset) co_return std::move(offset).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto page = co_await (*db)->get_project_sessions_page(std::move(*project_path), *limit, *offset);
  if (!page) co_return std::move(page).error();
  co_return page->to_json();
}

CommandTask session_list_archived(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  Args args("session_list_archived", json);
  auto limit = args.required<std::uint32_t>("limit");
  if (!limit) co_return std::move(limit).error();
  auto offset = args.required<std::uint32_t>("offset");
  if (!offset) co_return std::move(offset).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto page = co_await (*db)->list_archived_sessions(*limit, *offset);
  if (!page) co_return std::move(page).error();
  co_return page->to_json();
}

CommandTask session_search(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_search", json);
  auto keyword = args.required<std::string>("keyword");
  if (!keyword) co_return std::move(keyword).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  co_return co_await (*db)->search_sessions_json(std::move(*keyword));
}

CommandTask session_get(AppState& state, const CommandContext&, const nlohmann::json& json) {
  Args args("session_get", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->get_session(std::move(*id));
  if (!session) co_return std::move(session).error();
  if (!*session) co_return nlohmann::json(nullptr);
  co_return (*session)->to_json();
}

CommandTask session_update_title(AppState& state, const CommandContext&,
                                      const nlohmann::json& json) {
  Args args("session_update_title", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto title = args.required<std::string>("title");
  if (!title) co_return std::move(title).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  Status s = co_await (*db)->update_session_title(std::move(*id), std::move(*title));
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

CommandTask session_update_project_path(AppState& state, const CommandContext&,
                                             const nlohmann::json& json) {
  Args args("session_update_project_path", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();

  auto moved =
      co_await services::move_session_project(**db, *state.runtime, *id, std::move(*project_path));
  if (!moved) co_return std::move(moved).error();
  if (*moved) co_await remove_session_and_dispose(state, std::move(*id));
  co_return nlohmann::json(nullptr);
}

CommandTask session_toggle_pin(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  Args args("session_toggle_pin", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->toggle_session_pin(std::move(*id));
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_archive(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  Args args("session_archive", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto require_empty = args.optional<bool>("require_empty_queue");
  if (!require_empty) co_return std::move(require_empty).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = require_empty->value_or(false) ? co_await services::session_queue::ensure_queue_empty(*db, *id)
                                                : co_await (*db)->archive_session(*id);
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_restore(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  Args args("session_restore", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto session = co_await (*db)->restore_session(std::move(*id));
  if (!session) co_return std::move(session).error();
  co_return session->to_json();
}

CommandTask session_delete(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  Args args("session_delete", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // The row goes first (refused while a run is open), then the agent connection: once the row
  // is gone no new run can start for it, so nothing is left running behind the disposal.
  Status s = co_await (*db)->delete_session(*id);
  if (!s) co_return std::move(s).error();
  co_await remove_session_and_dispose(state, std::move(*id));
  co_return nlohmann::json(nullptr);
}

CommandTask session_export_markdown(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  Args args("session_export_markdown", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto doc = co_await (*db)->export_session_markdown(std::move(*id));
  if (!doc) co_return std::move(doc).error();
  co_return nlohmann::json(std::move(*doc));
}

CommandTask session_export_to_file(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  Args args("session_export_to_file", json);
  auto id = args.required<std::string>("id");
  if (!id) co_return std::move(id).error();
  auto file_path = args.required<std::string>("file_path");
  if (!file_path) co_return std::move(file_path).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();

  std::filesystem::path target(*file_path);
  const bool granted = is_save_dialog_grant(state, target);
  Status written = co_await services::export_session_to_file(**db, *state.runtime, std::move(*id),
                                                             std::move(target), granted);
  if (!written) co_return std::move(written).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
