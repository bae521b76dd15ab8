#include "commands/artifacts.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/record_codec.h"
#include "services/artifacts/artifacts.h"

namespace corvane::commands {
namespace {

namespace art = services::artifacts;

Result<art::ArtifactServices> artifact_services(const AppState& state) {
  auto db = require_db(state);
  if (!db) return std::move(db).error();
  return art::ArtifactServices{std::move(*db), state.runtime, state.events.get()};
}

}  // namespace

TextCommandTask artifact_register(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  CommandArgs args("artifact_register", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto relative_path = args.required<std::string>("relative_path");
  if (!relative_path) co_return std::move(relative_path).error();
  auto title = args.required<std::string>("title");
  if (!title) co_return std::move(title).error();
  auto s = artifact_services(state);
  if (!s) co_return std::move(s).error();

  auto registration = co_await art::register_artifact(*s, std::move(*session_id), std::nullopt,
                                                      std::move(*relative_path), std::move(*title),
                                                      art::ArtifactRole::result);
  if (!registration) co_return std::move(registration).error();
  auto record = co_await art::store_artifact_registration(*s, std::move(*registration));
  if (!record) co_return std::move(record).error();
  art::emit_artifacts_changed(s->events, record->row.project_key, record->row.id);
  co_return JsonText{art::artifact_json_text(*record)};
}

TextCommandTask artifact_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("artifact_list", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto s = artifact_services(state);
  if (!s) co_return std::move(s).error();
  auto records = co_await art::list_session_artifacts(*s, std::move(*session_id));
  if (!records) co_return std::move(records).error();
  JsonText out;
  append_json_value(out.text, *records);
  co_return out;
}

TextCommandTask artifact_open(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("artifact_open", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto artifact_id = args.required<std::string>("artifact_id");
  if (!artifact_id) co_return std::move(artifact_id).error();
  auto s = artifact_services(state);
  if (!s) co_return std::move(s).error();
  auto record = co_await art::open_session_artifact(*s, std::move(*session_id), std::move(*artifact_id));
  if (!record) co_return std::move(record).error();
  co_return JsonText{art::artifact_json_text(*record)};
}

CommandTask artifact_mark_opened(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  CommandArgs args("artifact_mark_opened", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto relative_path = args.required<std::string>("relative_path");
  if (!relative_path) co_return std::move(relative_path).error();
  auto s = artifact_services(state);
  if (!s) co_return std::move(s).error();
  auto marked = co_await art::mark_artifact_opened(*s, std::move(*session_id),
                                                   std::move(*relative_path));
  if (!marked) co_return std::move(marked).error();
  co_return nlohmann::json(*marked);
}

}  // namespace corvane::commands
