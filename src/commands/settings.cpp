/*
 * Gives the window limited access to a settings table it shares with the services. Reads pass
 * through is_secret_setting, which withholds entries by key or by value. Writes pass through
 * check_window_write, which accepts a fixed set of keys and judges each value; the folder test is
 * left to settings_set because it touches the disk. A refused write returns before the database is
 * asked to store anything.
 */
#include "commands/settings.h"

#include <sys/stat.h>

#include "commands/context/app_state.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/tfs_client/repo_client.h"

namespace corvane::commands {
namespace {

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Compares exact text instead of parsing a number, so "14" passes while "014", "14px" and "14.0"
// do not.
bool is_font_size(std::string_view v) {
  static constexpr std::string_view kSizes[] = {"12", "13", "14", "15", "16",
                                                "17", "18", "19", "20"};
  return std::find(std::begin(kSizes), std::end(kSizes), v) != std::end(kSizes);
}

// A session id as the window holds it: the session it had open, reopened after a restart.
bool is_session_id(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  // Explicit ASCII ranges keep the answer independent of the locale, which std::isalnum would not.
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_existing_absolute_folder(const std::string& path) {
  // stat reads up to the first NUL, so a path holding one would be tested as a shorter path than
  // the one stored: "/tmp", NUL, "x" would be checked as "/tmp".
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  struct stat st{};
  // stat follows symbolic links, so a link to a folder counts as a folder. Any failure, such as a
  // missing path, counts as no folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// needs_folder_check is not yet a verdict: the caller must probe the disk before it may write.
enum class Check { ok, not_writable, invalid_value, needs_folder_check };

// What the window may store under `key`; folders are checked by the caller off the io threads.
Check check_window_write(std::string_view key, std::string_view value) {
  if (key == "theme") return is_one_of(value, {"dark", "light"}) ? Check::ok : Check::invalid_value;
  if (key == "fontSize") return is_font_size(value) ? Check::ok : Check::invalid_value;
  if (key == "rules.includeClaudeMd" || key == "rules.includeAgentsMd")
    return is_one_of(value, {"true", "false"}) ? Check::ok : Check::invalid_value;
  // Empty text is accepted here and for the two settings below, which lets the window clear them.
  if (key == kLastSessionSetting) return value.empty() || is_session_id(value) ? Check::ok : Check::invalid_value;
  if (key == "isolatedCliHome") return value.empty() ? Check::ok : Check::needs_folder_check;
  // settings_set normalizes the same value again and dereferences the result without a test, so a
  // non-empty value must pass here only if normalizing it succeeds.
  if (key == services::tfs::kPelloraCollectionSetting)
    return value.empty() || services::tfs::normalize_pellora_collection_url(value) ? Check::ok : Check::invalid_value;
  // Unlisted keys are refused, so a new window setting needs its own branch above.
  return Check::not_writable;
}

}  // namespace

bool is_secret_setting(std::string_view key, std::string_view value) {
  static constexpr std::string_view kSecretWords[] = {"token",  "secret",     "password",
                                                      "passwd", "apikey",     "api_key",
                                                      "cookie", "credential", "private_key"};
  // The match ignores case and looks anywhere in the key: "maxTokens" becomes "maxtokens",
  // contains "token" and is withheld.
  const std::string lower = ascii_lowercase(key);
  for (auto word : kSecretWords)
    if (lower.find(word) != std::string::npos) return true;
  return value.starts_with("cvenc:");
}

CommandTask settings_get(AppState& state, const CommandContext&,
                              const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "settings_get", json, "key");
  if (!call) co_return std::move(call).error();
  auto& [key, db] = *call;
  // Tested by key before the read, so a refused key gets the same answer whether or not a row
  // exists.
  if (is_secret_setting(key, "")) co_return Error::from_text(kSettingPrivate);
  auto value = co_await db->get_setting(key);
  if (!value) co_return std::move(value).error();
  if (!*value) co_return nlohmann::json(nullptr);
  // The second test needs the stored value, which can mark an entry as secret under a harmless
  // key.
  if (is_secret_setting(key, **value)) co_return Error::from_text(kSettingPrivate);
  co_return nlohmann::json(std::move(**value));
}

CommandTask settings_get_all(AppState& state, const CommandContext&,
                                  const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto all = co_await (*db)->get_all_settings();
  if (!all) co_return std::move(all).error();
  // Made an object up front so that an empty table answers {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (auto& [key, value] : *all)
    if (!is_secret_setting(key, value)) out[key] = std::move(value);
  co_return out;
}

CommandTask settings_set(AppState& state, const CommandContext&,
                              const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "settings_set", json, "key", "value");
  if (!call) co_return std::move(call).error();
  auto& [key, value, db] = *call;

  switch (check_window_write(key, value)) {
    case Check::ok:
      break;
    case Check::not_writable:
      co_return Error::from_text(kSettingNotWritable);
    case Check::invalid_value:
      co_return Error::from_text(kSettingValueInvalid);
    case Check::needs_folder_check: {
      // The probe owns a copy of the path, because value itself is still needed for the write.
      auto probe = [path = value] { return is_existing_absolute_folder(path); };
      bool folder = co_await state.runtime->blocking(std::move(probe));
      if (!folder) co_return Error::from_text(kSettingIsolatedHomeInvalid);
      break;
    }
  }
  // Stored as its readers use it: no trailing "/".
  if (key == services::tfs::kPelloraCollectionSetting && !value.empty())
    value = *services::tfs::normalize_pellora_collection_url(value);
  Status written = co_await db->set_setting(std::move(key), std::move(value));
  if (!written) co_return std::move(written).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
