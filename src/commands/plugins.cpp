#include "commands/plugins.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/runtime_mutation.h"
#include "commands/skills.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "services/db/database.h"
#include "services/extensions/package_install.h"

namespace corvane::commands {
namespace {

namespace ext = services::extensions;
constexpr const char* kNotReady = "database is not ready";

}  // namespace

TextCommandTask plugin_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("plugin_set_enabled", json);
  auto id = args.required<std::string>("plugin_id");
  if (!id) co_return std::move(id).error();
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  if (!state.db) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::set_resource_enabled(*state.db, ext::kPluginTexts, *id, *enabled);
  const bool recorded = co_await change.finish(
      *enabled ? RuntimeMutationKind::resource_enabled : RuntimeMutationKind::resource_revoked, *id, outcome.ok());
  if (!outcome) co_return std::move(outcome).error();
  if (recorded) mark_reload_required(*outcome);
  co_return JsonText{dump_compact(json_record_value(*outcome))};
}

CommandTask plugin_uninstall(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("plugin_uninstall", json);
  auto id = args.required<std::string>("plugin_id");
  if (!id) co_return std::move(id).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto outcome = co_await ext::uninstall_resource(*state.runtime, *state.db, ext::kPluginTexts, *id);
  if (outcome.partly_applied)
    co_await change.finish_regardless(RuntimeMutationKind::resource_revoked, *id);
  else
    co_await change.finish(RuntimeMutationKind::resource_revoked, *id, outcome.status.ok());
  if (!outcome.status) co_return std::move(outcome.status).error();
  co_return nlohmann::json(nullptr);
}

TextCommandTask plugin_install_directory(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("plugin_install_directory", json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto installed = co_await ext::install_plugin_from_directory(*state.runtime, *state.db, *path);
  if (installed)
    co_await change.finish(RuntimeMutationKind::resource_enabled, installed->id, true);
  else
    co_await change.finish(RuntimeMutationKind::resources_installed, {}, false);
  if (!installed) co_return std::move(installed).error();
  co_return JsonText{dump_compact(json_record_value(*installed))};
}

TextCommandTask plugin_install_archive(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("plugin_install_archive", json);
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!state.db || !state.runtime) co_return Error::plain(kNotReady);
  auto change = co_await RuntimeChange::begin(state);
  auto installed = co_await ext::install_plugin_from_archive(*state.runtime, *state.db, *path);
  if (installed)
    co_await change.finish(RuntimeMutationKind::resource_enabled, installed->manifest.id, true);
  else
    co_await change.finish(RuntimeMutationKind::resources_installed, {}, false);
  if (!installed) co_return std::move(installed).error();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["manifest"] = json_record_value(installed->manifest);
  out["format"] = ext::archive_format_text(installed->format);
  out["packageRootSummary"] = installed->package_root_summary ? nlohmann::ordered_json(*installed->package_root_summary)
                                                              : nlohmann::ordered_json(nullptr);
  out["targetPathSummary"] = "plugins/" + installed->manifest.id;
  co_return JsonText{dump_compact(out)};
}

TextCommandTask plugin_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.db) co_return Error::plain(kNotReady);
  auto plugins = co_await ext::list_plugins(*state.db);
  if (!plugins) co_return std::move(plugins).error();
  co_return JsonText{dump_compact(json_value_of(*plugins))};
}

}  // namespace corvane::commands
