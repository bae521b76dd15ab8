// The window's plugin commands: the plugin members of the skill commands (skills.h), the list,
// and the install from an archive.
//
//   plugin_set_enabled        plugin_id, enabled -> ExtensionResource after the change
//   plugin_uninstall          plugin_id          -> null
//   plugin_install_directory  path (a folder)    -> the installed PluginManifest
//   plugin_install_archive    path (.zip/.tar.gz/.tgz) -> {manifest, format "zip"|"tarGz",
//                             packageRootSummary, targetPathSummary "plugins/<id>"}
//   plugin_list                                  -> [ExtensionResource], plugins only
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask plugin_set_enabled(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask plugin_uninstall(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask plugin_install_directory(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask plugin_install_archive(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask plugin_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
