// Settings commands: the window reads and writes its user settings in the `settings` table.
//
//   settings_get      key          -> the stored text, or null when not stored
//   settings_get_all  (none)       -> {key: value, ...} of every stored row
//   settings_set      key, value   -> null
//
// The table is shared with the services, which keep their own counters, status records and
// credentials in it, so the window's access is limited:
// - settings_set writes only the keys the window owns, each with a value its reader accepts:
//   theme ("dark" or "light"), fontSize (12 to 20 as decimal text), rules.includeClaudeMd and
//   rules.includeAgentsMd ("true" or "false"), and isolatedCliHome (empty, or the absolute
//   path of an existing folder: the agent runs in it), tfs.pelloraCollectionUrl (empty, or an
//   absolute http or https URL without user, query or fragment; stored without a trailing
//   "/"), and lastSessionId (empty, or the id of the session the window had open, reopened at
//   its next start: letters, digits, "-" and "_"). Other keys are refused with
//   kSettingNotWritable, unacceptable values with kSettingValueInvalid; nothing is written.
// - Secrets never leave: a key that names a credential (token, secret, password, API key,
//   cookie) or a value in the stored-credential form is left out of settings_get_all, and
//   settings_get of it is refused with kSettingPrivate.
// Every read goes to the database (no cache); database failures answer the database's text.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/context/dispatcher.h"

namespace corvane::commands {

inline constexpr std::string_view kLastSessionSetting = "lastSessionId";
inline constexpr std::string_view kSettingNotWritable =
    "SETTING_NOT_WRITABLE: 窗口不能修改这个设置项";
inline constexpr std::string_view kSettingValueInvalid = "SETTING_VALUE_INVALID: 设置值无效";
inline constexpr std::string_view kSettingIsolatedHomeInvalid =
    "SETTING_VALUE_INVALID: 隔离目录必须是已存在文件夹的绝对路径";
inline constexpr std::string_view kSettingPrivate = "SETTING_PRIVATE: 这个设置项不能读取";

// Whether a stored entry holds a secret that must not reach the window.
bool is_secret_setting(std::string_view key, std::string_view value);

CommandTask settings_get(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);
CommandTask settings_get_all(AppState& state, const CommandContext& ctx,
                                  const nlohmann::json& args);
CommandTask settings_set(AppState& state, const CommandContext& ctx,
                              const nlohmann::json& args);

}  // namespace corvane::commands
