/*
 * Switches, uninstalls, installs, looks up and searches skills. The enable and uninstall bodies
 * take the resource kind's texts, the command name and the id key as parameters, which the skill
 * commands fill in. A change is opened with RuntimeChange::begin, carried out by the extension
 * service and closed with finish before its outcome is turned into a reply or an error. Lookup and
 * search only read the database, and the skills_ catalogue commands do not touch the state at all.
 */
#include "commands/skills.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/extension_install.h"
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

// An installed skill's reply: the resource, marked when the running sessions reload.
JsonText installed_skill_answer(services::ExtensionResource installed, bool recorded) {
  if (recorded) mark_reload_required(installed);
  return answer(installed);
}

// Handed to the install helpers as a function pointer, so they can get an id from the installed
// resource.
std::string installed_skill_id(const services::ExtensionResource& resource) { return resource.id; }

}  // namespace

// State and flag are set together so that the two never disagree in one answer.
void mark_reload_required(services::ExtensionResource& resource) {
  resource.runtime.state = services::ExtensionRuntimeState::reload_required;
  resource.runtime.reload_required = true;
}

TextCommandTask set_resource_enabled_command(AppState& state, const ext::ResourceKindTexts& texts,
                                             std::string_view command, std::string_view id_key,
                                             const nlohmann::json& json) {
  CommandArgs args(command, json);
  auto id = args.required<std::string>(id_key);
  if (!id) co_return std::move(id).error();
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  if (!state.db) co_return Error::plain(kNotReady);
  // Begins only after the arguments and the database have been checked, so a refused call opens no
  // change. It must come before the store is touched, or the earlier fingerprint would already
  // include the change.
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::set_resource_enabled(*state.db, texts, *id, *enabled);
  // Finished before the outcome is tested, so a failed switch is closed too, with outcome.ok()
  // telling finish which case it is. The kind follows the requested value: enabled=false is filed
  // as resource_revoked.
  const bool recorded = co_await change.finish(
      *enabled ? RuntimeMutationKind::resource_enabled : RuntimeMutationKind::resource_revoked, *id, outcome.ok());
  if (!outcome) co_return std::move(outcome).error();
  // When nothing was recorded, the resource is answered with the runtime state the service gave
  // it.
  if (recorded) mark_reload_required(*outcome);
  co_return answer(*outcome);
}

CommandTask uninstall_resource_command(AppState& state, const ext::ResourceKindTexts& texts, std::string_view command,
                                       std::string_view id_key, const nlohmann::json& json) {
  CommandArgs args(command, json);
  auto id = args.required<std::string>(id_key);
  if (!id) co_return std::move(id).error();
  // Unlike the enable switch, uninstalling also needs the runtime, which is dereferenced for the
  // service call.
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::uninstall_resource(*state.runtime, *state.db, texts, *id);
  // An uninstall can fail after part of it took effect. That case goes through finish_regardless,
  // which is given no success flag, while the others pass the status on. The status is still
  // tested afterwards, so one call can both finish its change and answer an error.
  if (outcome.partly_applied)
    co_await change.finish_regardless(RuntimeMutationKind::resource_revoked, *id);
  else
    co_await change.finish(RuntimeMutationKind::resource_revoked, *id, outcome.status.ok());
  if (!outcome.status) co_return std::move(outcome.status).error();
  co_return nlohmann::json(nullptr);
}

TextCommandTask skill_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await set_resource_enabled_command(state, ext::kSkillTexts, "skill_set_enabled", "skill_id", json);
}

CommandTask skill_uninstall(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await uninstall_resource_command(state, ext::kSkillTexts, "skill_uninstall", "skill_id", json);
}

TextCommandTask skill_upload(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // The shared install command receives the installer, the id getter and the answer builder as
  // pointers; the archive variant differs in its helper and installer.
  co_return co_await install_command(state, "skill_upload", json, &ext::install_skill_from_directory, &installed_skill_id,
                                     &installed_skill_answer);
}

TextCommandTask skill_install_archive(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await install_archive_command(state, "skill_install_archive", json, &ext::install_skill_from_archive,
                                     &installed_skill_id, &installed_skill_answer);
}

// Installs nothing: it reads the stored resource by id, so there is no RuntimeChange and no reload
// mark.
TextCommandTask skill_install(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto id = CommandArgs("skill_install", json).required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  if (!state.db) co_return Error::plain(kNotReady);
  auto skill = co_await ext::get_skill_resource(*state.db, *id);
  if (!skill) co_return std::move(skill).error();
  co_return answer(*skill);
}

TextCommandTask skill_search(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("skill_search", json);
  const nlohmann::json* raw = args.find("request");
  // A missing request and a malformed one are told apart. When the key is not found, required is
  // called just for its error; a value that does not parse is reported through invalid with the
  // codec's text.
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
  // The query does not affect the result, but it is still read, so a call without it fails instead
  // of answering an empty list.
  auto query = CommandArgs("skills_search", json).required<std::string>("query");
  if (!query) co_return std::move(query).error();
  co_return nlohmann::json::array();
}

CommandTask skills_install(AppState&, const CommandContext&, const nlohmann::json& json) {
  // The id is only checked for presence and type; any accepted id answers null.
  auto id = CommandArgs("skills_install", json).required<std::string>("skill_id");
  if (!id) co_return std::move(id).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
