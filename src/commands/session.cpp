/*
 * Carries the window's session commands to the database and the session services. A typical
 * handler reads its arguments and the database handle together through read_db_command, returns
 * early with that error if either is unavailable, and then makes one store or service call whose
 * result becomes the answer. Moving and deleting also involve the agent launcher, because a
 * session may have a live agent connection besides its row. Exporting to a file also asks the save
 * dialog's grants about the target path.
 */
#include "commands/session.h"

#include "acp/connection/connection_task.h"
#include "acp/connection/session_controls.h"
#include "commands/context/app_state.h"
#include "commands/context/dialog_grants.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/session_lifecycle.h"
#include "services/experts/expert_sessions.h"
#include "services/db/session_store.h"
#include "services/session_queue/queue_store.h"

namespace corvane::commands {

// ---- seams -----------------------------------------------------------------------------------

Task<void> remove_session_and_dispose(AppState& state, std::string session_id) {
  // The launcher is copied into a local, so the awaited call does not depend on the member of
  // AppState staying as it is. The result is dropped on purpose: a caller cannot learn from here
  // whether the disposal worked.
  if (auto launcher = state.acp_launcher)
    (void)co_await launcher->remove_session_and_dispose(std::move(session_id));
}

bool is_save_dialog_grant(AppState& state, const std::filesystem::path& target) {
  // The check goes through consume, so treat it as more than a query: ask once per export and keep
  // the answer. Without a grants object the answer is false.
  return state.dialog_grants && state.dialog_grants->consume(target);
}

// ---- commands --------------------------------------------------------------------------------

CommandTask session_create(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  using Text = std::optional<std::string>;
  // Types and keys are paired by position: the first type belongs to "title", the last to
  // "handoff_reference". All six are optional, so the window may leave out what it does not know.
  auto call = read_db_command<Text, Text, Text, Text, Text, std::optional<services::ExpertHandoffReference>>(
      state, "session_create", json, "title", "project_path", "model", "expert_id", "endpoint_id",
      "handoff_reference");
  if (!call) co_return std::move(call).error();
  auto& [title, project_path, model, expert_id, endpoint_id, handoff, db] = *call;
  // Filled by position as well. The first five members are all optional strings, so swapping two
  // of them still compiles and would, for instance, put the model where the project path belongs.
  services::experts::SessionCreateRequest request{std::move(title),     std::move(project_path), std::move(model),
                                         std::move(expert_id), std::move(endpoint_id),  std::move(handoff)};
  co_return json_answer(co_await services::experts::create_session(*db, *state.runtime, std::move(request)));
}

CommandTask session_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // This command reads no arguments, so it fetches the database handle through require_db instead
  // of read_db_command.
  co_return co_await (*db)->list_sessions_json();
}

CommandTask session_list_paginated(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  // The path, limit and offset are all required; no default page is filled in here when one is
  // left out.
  auto call = read_db_command<std::string, std::uint32_t, std::uint32_t>(state, "session_list_paginated", json,
                                                                         "project_path", "limit", "offset");
  if (!call) co_return std::move(call).error();
  auto& [project_path, limit, offset, db] = *call;
  co_return json_answer(co_await db->get_project_sessions_page(std::move(project_path), limit, offset));
}

CommandTask session_list_archived(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto call = read_db_command<std::uint32_t, std::uint32_t>(state, "session_list_archived", json, "limit", "offset");
  if (!call) co_return std::move(call).error();
  auto& [limit, offset, db] = *call;
  co_return json_answer(co_await db->list_archived_sessions(limit, offset));
}

CommandTask session_search(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_search", json, "keyword");
  if (!call) co_return std::move(call).error();
  // With a single key the value sits directly in call->args, so there is nothing to unpack as in
  // the handlers with several keys. The keyword is passed on exactly as received.
  co_return co_await call->db->search_sessions_json(std::move(call->args));
}

CommandTask session_get(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_get", json, "id");
  if (!call) co_return std::move(call).error();
  auto session = co_await call->db->get_session(std::move(call->args));
  if (!session) co_return std::move(session).error();
  // Two levels are checked: the outer result says whether the lookup worked, the inner one whether
  // a session was found. An unknown id therefore answers null and not an error, and callers must
  // be ready for that.
  if (!*session) co_return nlohmann::json(nullptr);
  co_return (*session)->to_json();
}

CommandTask session_update_title(AppState& state, const CommandContext&,
                                      const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "session_update_title", json, "id", "title");
  if (!call) co_return std::move(call).error();
  auto& [id, title, db] = *call;
  co_return json_answer(co_await db->update_session_title(std::move(id), std::move(title)));
}

CommandTask session_update_project_path(AppState& state, const CommandContext&,
                                             const nlohmann::json& json) {
  auto call =
      read_db_command<std::string, std::string>(state, "session_update_project_path", json, "id", "project_path");
  if (!call) co_return std::move(call).error();
  auto& [id, project_path, db] = *call;
  // The id is not moved here because the disposal below still needs it.
  auto moved = co_await services::experts::move_session_project(*db, *state.runtime, id, std::move(project_path));
  if (!moved) co_return std::move(moved).error();
  // Only a true answer disposes of the agent connection. On false the command still succeeds with
  // null and the connection is left alone; on an error the handler has already returned without
  // touching it.
  if (*moved) co_await remove_session_and_dispose(state, std::move(id));
  co_return nlohmann::json(nullptr);
}

CommandTask session_toggle_pin(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_toggle_pin", json, "id");
  if (!call) co_return std::move(call).error();
  // The request carries only the id, not the wanted pin state, so sending it twice is not the same
  // as sending it once.
  co_return json_answer(co_await call->db->toggle_session_pin(std::move(call->args)));
}

CommandTask session_archive(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::optional<bool>>(state, "session_archive", json, "id",
                                                                "require_empty_queue");
  if (!call) co_return std::move(call).error();
  auto& [id, require_empty, db] = *call;
  co_return json_answer(require_empty.value_or(false)
                            ? co_await services::session_queue::ensure_queue_empty(db, id)
                            : co_await db->archive_session(id));
}

CommandTask session_restore(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_restore", json, "id");
  if (!call) co_return std::move(call).error();
  co_return json_answer(co_await call->db->restore_session(std::move(call->args)));
}

CommandTask session_delete(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_delete", json, "id");
  if (!call) co_return std::move(call).error();
  // The launcher goes into the call together with the database, so the row and the agent are
  // handled in one place. Do not add a separate remove_session_and_dispose here as the move
  // command does.
  Status s = co_await acp::delete_session_and_agent(*call->db, state.acp_launcher, std::move(call->args));
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

CommandTask session_export_markdown(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_export_markdown", json, "id");
  if (!call) co_return std::move(call).error();
  auto doc = co_await call->db->export_session_markdown(std::move(call->args));
  if (!doc) co_return std::move(doc).error();
  // Wrapped as a JSON value because the answer must be JSON, which raw markdown text is not.
  co_return nlohmann::json(std::move(*doc));
}

CommandTask session_export_to_file(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "session_export_to_file", json, "id", "file_path");
  if (!call) co_return std::move(call).error();
  auto& [id, file_path, db] = *call;
  std::filesystem::path target(file_path);
  // Worked out in its own statement because the next call moves target away, and C++ does not fix
  // the order in which the arguments of one call are evaluated. A missing grant is no error at
  // this point; the flag is passed on and the export decides what it means.
  const bool granted = is_save_dialog_grant(state, target);
  co_return json_answer(
      co_await services::export_session_to_file(*db, *state.runtime, std::move(id), std::move(target), granted));
}

}  // namespace corvane::commands
