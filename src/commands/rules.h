// Rules commands: the settings window's tab for rules and memory and its rule editor.
//
//   rules_list           scope, project_path?            -> [RuleEntry]
//   rules_create         scope, name, project_path?      -> RuleEntry of the new file
//   rules_delete         scope, name, project_path?      -> null
//   rules_set_enabled    scope, name, enabled, project_path? -> null
//   rules_reload_notify  project_path?                   -> null
//
// Entries keep their member order (name, path, scope, enabled, exists, modifiedAt).
// Every change that succeeded asks the agent sessions it touches to reload, and then answers:
// a global rule (or rules_reload_notify without a project, after an include switch or a global
// rule was edited) reloads every session, whatever project_path says; a project rule reloads
// the sessions of that project, named by its canonical folder. A failed change reloads nothing.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

TextCommandTask rules_list(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
TextCommandTask rules_create(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask rules_delete(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask rules_set_enabled(AppState& state, const CommandContext& ctx, const nlohmann::json& args);
CommandTask rules_reload_notify(AppState& state, const CommandContext& ctx, const nlohmann::json& args);

}  // namespace corvane::commands
