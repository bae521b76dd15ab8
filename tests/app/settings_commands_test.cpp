// The settings commands as the window reaches them: only the window's own keys and values are
// written, secrets never come back, and what is written is read back.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "commands/settings.h"
#include "app/command_test_util.h"
#include "services/db/db_test_util.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using services::test::TempDir;

// The inherited call runs a command by name with JSON arguments, so the tests check the same
// results and error texts that a caller receives.
class SettingsCommands : public test::CommandTest {
 protected:
  // Folds both outcomes into one string: empty when the value was stored, otherwise the error
  // text. A table row can then state success or the exact refusal in a single field.
  std::string set(const std::string& key, const std::string& value) {
    auto r = call("settings_set", {{"key", key}, {"value", value}});
    if (r) {
      // A successful write answers JSON null rather than the stored value.
      EXPECT_EQ(*r, json(nullptr));
      return "";
    }
    return r.error().text();
  }
};

TEST_F(SettingsCommands, WritesOnlyTheWindowsKeysWithAcceptableValues) {
  const std::string folder = data.path().string();
  const std::string file = (data.path() / "a-file").string();
  // The file has to exist, so that its row is refused for not being a folder and not merely for
  // being absent, as /no/such/folder is.
  std::ofstream(file) << "x";
  const std::string not_writable(commands::kSettingNotWritable);
  const std::string invalid(commands::kSettingValueInvalid);
  const std::string bad_home(commands::kSettingIsolatedHomeInvalid);
  struct Case {
    std::string key, value, error;  // error empty: stored
  };
  // The rows run in order on one database, so an accepted value replaces the one before it. For
  // fontSize, 12 and 20 are stored while 11 and 21 fall just outside; 016 is in range as a number
  // but refused as text. The row with the NUL passes its length, 3, because a plain literal would
  // end at the NUL and leave only the accepted folder path.
  const Case cases[] = {
      {"theme", "light", ""},
      {"theme", "dark", ""},
      {"theme", "blue", invalid},
      {"theme", "", invalid},
      {"fontSize", "12", ""},
      {"fontSize", "20", ""},
      {"fontSize", "11", invalid},
      {"fontSize", "21", invalid},
      {"fontSize", "016", invalid},
      {"fontSize", "14px", invalid},
      {"rules.includeClaudeMd", "false", ""},
      {"rules.includeAgentsMd", "true", ""},
      {"rules.includeAgentsMd", "yes", invalid},
      {"isolatedCliHome", "", ""},
      {"isolatedCliHome", folder, ""},
      {"isolatedCliHome", "relative/folder", bad_home},
      {"isolatedCliHome", "/no/such/folder", bad_home},
      {"isolatedCliHome", file, bad_home},
      {"isolatedCliHome", folder + std::string("\0/x", 3), bad_home},
      {"lastSessionId", "3f2b9c1e-0d4a-4c55-9e1b-7a6d2f8c0b11", ""},
      {"lastSessionId", "", ""},
      {"lastSessionId", "s1", ""},
      {"lastSessionId", "../etc", invalid},
      {"lastSessionId", "a b", invalid},
      {"lastSessionId", std::string(129, 'a'), invalid},
      // Written by the services, never by the window.
      {"defaultModel", "m1", not_writable},
      {"defaultEndpointId", "e1", not_writable},
      {"acp_runtime_instance_high_water", "999", not_writable},
      {"device_reporting_status", "{}", not_writable},
      {"lumidex_mcp_project_id", "p", not_writable},
      {"lumidex_mcp_external_client_token", "t", not_writable},
      {"rules.disabledGlobalRules", "[]", not_writable},
      {"Theme", "dark", not_writable},  // keys are exact
      {"", "dark", not_writable},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.key, c.value), c.error) << c.key << "=" << c.value;

  auto all = call("settings_get_all");
  ASSERT_TRUE(all.ok()) << all.error().text();
  // Comparing the whole object also shows that refusals changed nothing: fontSize is still 20
  // after four refused values, and lastSessionId is s1, the last of its three accepted ones.
  EXPECT_EQ(*all, (json{{"theme", "dark"},
                        {"fontSize", "20"},
                        {"rules.includeClaudeMd", "false"},
                        {"rules.includeAgentsMd", "true"},
                        {"isolatedCliHome", folder},
                        {"lastSessionId", "s1"}}));
}

TEST_F(SettingsCommands, RoundTripAndArguments) {
  EXPECT_EQ(*call("settings_get_all"), json::object());
  EXPECT_EQ(*call("settings_get", {{"key", "theme"}}), json(nullptr)) << "never stored";
  EXPECT_EQ(set("theme", "light"), "");
  EXPECT_EQ(set("theme", "dark"), "");
  EXPECT_EQ(*call("settings_get", {{"key", "theme"}}), json("dark"));
  // The lookup is case sensitive, and a key with no row answers null instead of an error.
  EXPECT_EQ(*call("settings_get", {{"key", "THEME"}}), json(nullptr));
  EXPECT_EQ(set("isolatedCliHome", ""), "");
  EXPECT_EQ(*call("settings_get", {{"key", "isolatedCliHome"}}), json("")) << "empty, not null";

  // Counts in the database itself, because a read through the commands would not reveal a
  // duplicate row.
  auto rows = [&] {
    auto job = [](services::db::Connection& c) {
      return c.query_i64("SELECT COUNT(*) FROM settings WHERE key = 'theme'");
    };
    return rt.block_on(state.db->run(std::move(job)));
  };
  // theme was written twice, light and then dark, so the second write must replace the row; adding
  // one would give 2.
  EXPECT_EQ(*rows(), 1);

  EXPECT_EQ(call("settings_set", {{"key", "theme"}}).error().text(),
            "invalid args `value` for command `settings_set`: command settings_set missing "
            "required key value");
  // 14 lies within the font size range, but a JSON number is refused and not converted to text.
  EXPECT_EQ(call("settings_set", {{"key", "fontSize"}, {"value", 14}}).error().text(),
            "invalid args `value` for command `settings_set`: invalid type: integer `14`, "
            "expected a string");
  EXPECT_EQ(call("settings_get", json::object()).error().text(),
            "invalid args `key` for command `settings_get`: command settings_get missing "
            "required key key");
}

TEST_F(SettingsCommands, SecretsNeverReachTheWindow) {
  // The rows go in by SQL because settings_set refuses keys such as lumidex_mcp_project_id and
  // device_reporting_status.
  sql("INSERT INTO settings (key, value, updated_at) VALUES "
      "('lumidex_mcp_dev_external_client_token', 'tok-dev', datetime('now')),"
      "('lumidex_mcp_project_id', 'p1', datetime('now')),"
      "('someApiKey', 'k', datetime('now')),"
      "('tfs_pat', 'cvenc:v2:abcd', datetime('now')),"
      "('device_reporting_status', '{\"lastAttempt\":null}', datetime('now')),"
      "('theme', 'light', datetime('now'))");
  auto all = call("settings_get_all");
  ASSERT_TRUE(all.ok());
  // Private keys are left out without an error, and the other rows still come back. The
  // lumidex_mcp_ prefix alone does not hide a key, since the project id is listed.
  EXPECT_EQ(*all, (json{{"lumidex_mcp_project_id", "p1"},
                        {"device_reporting_status", "{\"lastAttempt\":null}"},
                        {"theme", "light"}}));
  // Asked for by name, a private key gives an error, not null. The last key in the list was never
  // inserted and is refused in the same way, so the answer does not depend on a stored row.
  const std::string refused(commands::kSettingPrivate);
  for (auto key : {"lumidex_mcp_dev_external_client_token", "someApiKey", "tfs_pat",
                   "lumidex_mcp_prod_external_client_token"})
    EXPECT_EQ(call("settings_get", {{"key", key}}).error().text(), refused) << key;
  EXPECT_EQ(*call("settings_get", {{"key", "lumidex_mcp_project_id"}}), json("p1"));
}

}  // namespace
}  // namespace corvane::app
