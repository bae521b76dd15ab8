/*
 * Runs the plugin commands by handing the shared skill and install helpers what is specific to
 * plugins: the text set, the command and argument names, the installer, and two small functions
 * that give an installed plugin's id and its answer. Only the list goes to the extension store
 * directly from here.
 */
#include "commands/plugins.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/extension_install.h"
#include "commands/skills.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "services/db/database.h"
#include "services/extensions/package_install.h"

namespace corvane::commands {
namespace {

namespace ext = services::extensions;
constexpr const char* kNotReady = "database is not ready";

// A plugin install answers its manifest: the window reads the state again for the rest.
std::string installed_plugin_id(const services::PluginManifest& manifest) { return manifest.id; }
// The flag in the shared answer signature has no effect on a plugin's answer.
JsonText installed_plugin_answer(services::PluginManifest manifest, bool) {
  return JsonText{dump_compact(json_record_value(manifest))};
}

std::string archived_plugin_id(const ext::PluginArchiveInstall& installed) { return installed.manifest.id; }
JsonText archived_plugin_answer(ext::PluginArchiveInstall installed, bool) {
  // An ordered object writes its keys as inserted, manifest first; a plain nlohmann::json would
  // sort them and put format before manifest.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["manifest"] = json_record_value(installed.manifest);
  out["format"] = ext::archive_format_text(installed.format);
  // Written as null when there is no summary, so the key is present in every answer.
  out["packageRootSummary"] = installed.package_root_summary ? nlohmann::ordered_json(*installed.package_root_summary)
                                                             : nlohmann::ordered_json(nullptr);
  // Built from the id alone: a plugin with id notes gives plugins/notes, without the full path of
  // the folder.
  out["targetPathSummary"] = "plugins/" + installed.manifest.id;
  return JsonText{dump_compact(out)};
}

}  // namespace

TextCommandTask plugin_set_enabled(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await set_resource_enabled_command(state, ext::kPluginTexts, "plugin_set_enabled", "plugin_id", json);
}

CommandTask plugin_uninstall(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await uninstall_resource_command(state, ext::kPluginTexts, "plugin_uninstall", "plugin_id", json);
}

TextCommandTask plugin_install_directory(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await install_command(state, "plugin_install_directory", json, &ext::install_plugin_from_directory,
                                     &installed_plugin_id, &installed_plugin_answer);
}

TextCommandTask plugin_install_archive(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await install_archive_command(state, "plugin_install_archive", json, &ext::install_plugin_from_archive,
                                     &archived_plugin_id, &archived_plugin_answer);
}

TextCommandTask plugin_list(AppState& state, const CommandContext&, const nlohmann::json&) {
  // The list dereferences state.db itself, so this check must come before the call.
  if (!state.db) co_return Error::plain(kNotReady);
  auto plugins = co_await ext::list_plugins(*state.db);
  if (!plugins) co_return std::move(plugins).error();
  co_return JsonText{dump_compact(json_value_of(*plugins))};
}

}  // namespace corvane::commands
