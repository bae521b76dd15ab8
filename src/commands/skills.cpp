#include "commands/skills.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/runtime_mutation.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "services/db/database.h"
#include "services/extensions/package_install.h"
#include "services/extensions/resource_listing.h"

namespace corvane::commands {
namespace {

namespace ext = services::extensions;
constexpr const char* kNotReady = "database is not ready";

JsonText answer(const services::ExtensionResource& resource) {
  return JsonText{dump_compact(json_record_value(resource))};
}

// Installs through `install` between two fingerprints: a success enables the new resource, a
// failure still announces a change of the enabled set it may have made.
template <class Install>
TextCommandTask install_skill_with(AppState& state, Install install) {
  auto change = co_await RuntimeChange::begin(state);
  Result<services::ExtensionResource> installed = co_await install();
  const bool recorded =
      installed ? co_await change.finish(RuntimeMutationKind::resource_enabled, installed->id, true)
                : co_await change.finish(RuntimeMutationKind::resources_installed, {}, false);
  if (!installed) co_return std::move(installed).error();
  if (recorded) mark_reload_required(*installed);
  co_return answer(*installed);
}

}  // namespace

void mark_reload_required(services::ExtensionResource& resource) {
  resource.runtime.state = services::ExtensionRuntimeState::reload_required;
  resource.runtime.reload_required = true;
}

TextCommandTask skill_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_set_enabled", json);
  auto id = args.required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  if (!state.db) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::set_resource_enabled(*state.db, ext::kSkillTexts, *id, *enabled);
  const bool recorded = co_await change.finish(
      *enabled ? RuntimeMutationKind::resource_enabled : RuntimeMutationKind::resource_revoked, *id, outcome.ok());
  if (!outcome) co_return std::move(outcome).error();
  if (recorded) mark_reload_required(*outcome);
  co_return answer(*outcome);
}

CommandTask skill_uninstall(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_uninstall", json);
  auto id = args.required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::uninstall_resource(*state.runtime, *state.db, ext::kSkillTexts, *id);
  if (outcome.partly_applied)
    co_await change.finish_regardless(RuntimeMutationKind::resource_revoked, *id);
  else
    co_await change.finish(RuntimeMutationKind::resource_revoked, *id, outcome.status.ok());
  if (!outcome.status) co_return std::move(outcome.status).error();
  co_return nlohmann::json(nullptr);
}

TextCommandTask skill_upload(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_upload", json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  co_return co_await install_skill_with(state, [&] {
    return ext::install_skill_from_directory(*state.runtime, *state.db, *path);
  });
}

TextCommandTask skill_install_archive(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_install_archive", json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  co_return co_await install_skill_with(state, [&] {
    return ext::install_skill_from_archive(*state.runtime, *state.db, *path);
  });
}

TextCommandTask skill_install(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_install", json);
  auto id = args.required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  if (!state.db) co_return Error::plain(kNotReady);
  auto skill = co_await ext::get_skill_resource(*state.db, *id);
  if (!skill) co_return std::move(skill).error();
  co_return answer(*skill);
}

TextCommandTask skill_search(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_search", json);
  const nlohmann::json* raw = args.find("request");
  if (!raw) co_return args.required<nlohmann::json>("request").error();
  auto request = read_json_record<services::SkillSearchRequest>(*raw);
  if (!request) co_return args.invalid("request", request.error().text());
  if (!state.db) co_return Error::plain(kNotReady);
  auto found = co_await ext::search_skills(*state.db, std::move(*request));
  if (!found) co_return std::move(found).error();
  co_return JsonText{dump_compact(json_value_of(*found))};
}

CommandTask skills_list(AppState&, const CommandContext&, const nlohmann::json&) {
  co_return nlohmann::json::array();
}

CommandTask skills_search(AppState&, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skills_search", json);
  auto query = args.required<std::string>("query");
  if (!query) co_return std::move(query).error();
  co_return nlohmann::json::array();
}

CommandTask skills_install(AppState&, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skills_install", json);
  auto id = args.required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
