// The window's skill commands: switch, uninstall, install from a folder or an archive, search,
// look up; and the catalogue commands that answer fixed empty results.
//
//   skill_set_enabled      skill_id, enabled   -> ExtensionResource after the change
//   skill_uninstall        skill_id            -> null
//   skill_upload           path (a folder)     -> the installed ExtensionResource
//   skill_install_archive  path (.zip/.tar.gz/.tgz) -> the installed ExtensionResource
//   skill_install, skill_update  skill_id      -> ExtensionResource (a lookup)
//   skill_search           request {query?, tags?} -> [ExtensionResource], skills only
//   skills_list -> [], skills_search query -> [], skills_install skill_id -> null
//
// Every command that can change the enabled set runs between two runtime fingerprints
// (RuntimeChange) and records the change, also after a failure of its own; an answered resource
// whose change was recorded carries runtime.state "reloadRequired" and reloadRequired true.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"
#include "services/db/registry_records.h"

namespace corvane::commands {

// The answer's runtime says the running sessions reload.
void mark_reload_required(services::ExtensionResource& resource);

TextCommandTask skill_set_enabled(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask skill_uninstall(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask skill_upload(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask skill_install_archive(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask skill_install(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask skill_search(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask skills_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask skills_search(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask skills_install(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
