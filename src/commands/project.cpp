/*
 * Lists, opens, pins, deletes and moves projects, whose rows and sessions live in the database.
 * The commands get the database handle first, check folders as blocking work, and then make their
 * changes through the database. Deleting and moving also end the sessions concerned, in opposite
 * orders: a delete ends them before the rows go, a move ends them once the new path is stored.
 */
#include "commands/project.h"

#include <spdlog/spdlog.h>

#include "commands/context/app_state.h"
#include "commands/session.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "services/artifacts/artifact_store.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_store.h"

namespace corvane::commands {

namespace {

using Args = CommandArgs;

// False for a missing path, a file, an empty text or a failed lookup, since the error code form
// reports through ec instead of throwing. A link to a folder counts as a folder.
bool names_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec) && !ec;
}

nlohmann::json id_list(const std::vector<std::string>& ids) {
  // Starts as an array, so no ids gives [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& id : ids) out.push_back(id);
  return out;
}

// Ends the sessions one after another. ids is held by reference across each wait, so the caller's
// list must live until this task has finished.
Task<void> remove_sessions(AppState& state, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) co_await remove_session_and_dispose(state, id);
}

}  // namespace

CommandTask project_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto projects = co_await (*db)->list_projects();
  if (!projects) co_return std::move(projects).error();
  nlohmann::json out = nlohmann::json::array();
  for (const services::Project& p : *projects) out.push_back(p.to_json());
  co_return out;
}

CommandTask project_open(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "project_open", json, "path", "name");
  if (!call) co_return std::move(call).error();
  auto& [path, name, db] = *call;
  // The disk may be slow, so the lookup runs as blocking work with its own copy of path, which the
  // error text below still needs.
  const bool is_dir = co_await state.runtime->blocking([p = path] { return names_directory(p); });
  if (!is_dir) co_return Error::plain("Path does not exist or is not a directory: " + path);

  // Opening again unpins and clears the metadata: the row starts over as a fresh open.
  services::Project project{path, name, format_rfc3339(std::chrono::system_clock::now()),
                            std::nullopt, false, std::nullopt};
  services::ProjectUpsert upsert{path, name, std::nullopt,
                                 services::ProjectUpsert::Pin{false, std::nullopt}};
  Status s = co_await db->upsert_project(std::move(upsert));
  if (!s) co_return std::move(s).error();
  // Answers the values put together above, without reading the row back.
  co_return project.to_json();
}

CommandTask project_toggle_pin(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "project_toggle_pin", json, "path");
  if (!call) co_return std::move(call).error();
  auto& [path, db] = *call;
  auto project = co_await db->toggle_project_pin(std::move(path));
  if (!project) co_return std::move(project).error();
  co_return project->to_json();
}

CommandTask project_delete(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "project_delete", json, "path");
  if (!call) co_return std::move(call).error();
  auto& [path, db] = *call;
  const std::string key = services::project_key(path);
  // The ids are read before anything is removed: they name the sessions to end and are the
  // command's answer, and the rows they come from are gone afterwards.
  auto ids = co_await db->run([p = path](services::db::Connection& c) {
    return services::db::list_project_session_ids(c, p);
  });
  if (!ids) co_return std::move(ids).error();
  // The agents stop before their rows go, so none of them writes into a deleted session.
  co_await remove_sessions(state, *ids);
  Status s = co_await db->run([p = path, key](services::db::Connection& c) {
    return services::db::delete_project(c, p, key, services::artifacts::project_artifacts());
  });
  if (!s) co_return std::move(s).error();
  co_return id_list(*ids);
}

CommandTask project_relocate_path(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string, std::string>(
      state, "project_relocate_path", json, "old_path", "new_path", "name");
  if (!call) co_return std::move(call).error();
  auto& [old_path, new_path, name, db] = *call;

  // Check and key share one piece of blocking work, and the key is asked for only after the folder
  // is known to exist.
  auto new_key = co_await state.runtime->blocking([p = new_path]() -> Result<std::string> {
    if (!names_directory(p)) return Error::plain("新项目路径不存在或不是目录");
    return services::project_key_for_dir(p);
  });
  if (!new_key) co_return std::move(new_key).error();
  // The old folder may be gone, so its key comes from the text alone.
  std::string old_key = services::project_key(old_path);

  // old_path and new_path are copied because the log line below still reads them; the keys are
  // moved, as nothing needs them later. A failed move returns before any session is ended.
  auto moved = co_await db->run([op = old_path, np = new_path, n = name,
                                    ok = std::move(old_key),
                                    nk = std::move(*new_key)](services::db::Connection& c) {
    return services::db::relocate_project(c, op, np, n, ok, nk,
                                          services::artifacts::project_artifacts());
  });
  if (!moved) co_return std::move(moved).error();
  // Each moved session's agent still works in the old folder; it starts again in the new one.
  co_await remove_sessions(state, moved->moved_session_ids);
  spdlog::warn(
      "Project path relocated and ACP session state reset: old_path={} new_path={} "
      "moved_sessions={}",
      old_path, new_path, moved->moved_session_ids.size());
  co_return moved->project.to_json();
}

}  // namespace corvane::commands
