#include "commands/artifacts.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/dispatcher.h"
#include "core/record_codec.h"
#include "services/artifacts/artifacts.h"

namespace corvane::commands {
namespace {

namespace art = services::artifacts;

art::ArtifactServices artifact_services(const AppState& state, std::shared_ptr<services::Database> db) {
  return art::ArtifactServices{std::move(db), state.runtime, state.events.get()};
}

}  // namespace

TextCommandTask artifact_register(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string, std::string>(state, "artifact_register", json, "session_id",
                                                                     "relative_path", "title");
  if (!call) co_return std::move(call).error();
  auto& [session_id, relative_path, title, db] = *call;
  const art::ArtifactServices s = artifact_services(state, db);
  auto registration = co_await art::register_artifact(s, std::move(session_id), std::nullopt, std::move(relative_path),
                                                      std::move(title), art::ArtifactRole::result);
  if (!registration) co_return std::move(registration).error();
  auto record = co_await art::store_artifact_registration(s, std::move(*registration));
  if (!record) co_return std::move(record).error();
  art::emit_artifacts_changed(s.events, record->row.project_key, record->row.id);
  co_return JsonText{art::artifact_json_text(*record)};
}

TextCommandTask artifact_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "artifact_list", json, "session_id");
  if (!call) co_return std::move(call).error();
  auto records =
      co_await art::list_session_artifacts(artifact_services(state, call->db), std::move(call->args));
  if (!records) co_return std::move(records).error();
  JsonText out;
  append_json_value(out.text, *records);
  co_return out;
}

TextCommandTask artifact_open(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call =
      read_db_command<std::string, std::string>(state, "artifact_open", json, "session_id", "artifact_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, artifact_id, db] = *call;
  auto record = co_await art::open_session_artifact(artifact_services(state, db), std::move(session_id),
                                                    std::move(artifact_id));
  if (!record) co_return std::move(record).error();
  co_return JsonText{art::artifact_json_text(*record)};
}

CommandTask artifact_mark_opened(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "artifact_mark_opened", json, "session_id",
                                                        "relative_path");
  if (!call) co_return std::move(call).error();
  auto& [session_id, relative_path, db] = *call;
  auto marked = co_await art::mark_artifact_opened(artifact_services(state, db), std::move(session_id),
                                                   std::move(relative_path));
  if (!marked) co_return std::move(marked).error();
  co_return nlohmann::json(*marked);
}

}  // namespace corvane::commands
