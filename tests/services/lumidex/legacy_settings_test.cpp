// The start-up move of the capability server's settings of older releases: which legacy rows
// reach the environments file and the project-id keys, which stay, and what the result says.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/capability_status.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/legacy_settings.h"
#include "support/lumidex_environments.h"

namespace corvane::lumidex {
namespace legacy_settings_test {

namespace fs = std::filesystem;
using Rows = std::map<std::string, std::string>;

// The three keys that name an environment. A token found under one of them goes to that
// environment whichever is active: the Table moves dev and test rows while the arguments select
// production.
constexpr const char* kDevKey = "lumidex_mcp_dev_external_client_token";
constexpr const char* kTestKey = "lumidex_mcp_test_external_client_token";
constexpr const char* kProdKey = "lumidex_mcp_prod_external_client_token";
// The key without an environment. Its token goes to the active environment, and a token stored
// under that environment's own key takes precedence over it.
constexpr const char* kAnyKey = "lumidex_mcp_external_client_token";
constexpr const char* kProjectKey = "lumidex_mcp_project_id";

// One row of the Table: the state before the move and the state expected after it. Aggregate
// initialisation fills it by position, so a new member in the middle shifts the values of each
// case below.
struct Case {
  const char* name;
  std::vector<std::string> args;  // the process arguments
  Rows rows;                      // settings before (legacy and present keys)
  std::string file_token;         // every environment's token in the file before
  // After:
  std::string result;  // "changed", "unchanged" or the error text
  std::string dev, test, production;  // tokens in the file
  // Compared as a whole map, so a row left behind by mistake fails a case just as a missing one
  // does.
  Rows rows_after;
};

class LegacyMigration : public ::testing::Test {
 protected:
  // Builds its own folder, environments file, store and database for each case, so the cases share
  // nothing but the runtime. An ASSERT that fails returns from this function only, and the Table
  // goes on with the next case.
  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    corvane::test::TempDir dir;
    const fs::path file = dir.path() / "lumidex.environments.json";
    // Puts the same token into all three environments, which is why the case that keeps a present
    // token expects "ldec_file" three times.
    auto config = read_json_record<LumidexEnvironmentsConfig>(corvane::test::lumidex_environments_json("", c.file_token));
    ASSERT_TRUE(config);
    ASSERT_TRUE(write_environments_file(file, *config).ok());
    LumidexConfigStore store;
    LumidexConfigSources sources;
    sources.app_data_dir = dir.path();
    sources.resource_root = dir.path();
    // Naming the file just written as the override makes the store read that file; one that exists
    // is not replaced by a seed.
    sources.override_file = file.string();
    ASSERT_TRUE(store.load(sources).ok());

    fs::create_directories(dir.path() / "data");
    services::DatabaseOptions options;
    // The Table encodes its v2 row with test_codec() too; the row can be decoded during the move
    // because the database has a matching codec.
    options.credentials = services::test::test_codec();
    auto db = rt.block_on(services::Database::open(dir.path() / "data", std::move(options)));
    ASSERT_TRUE(db) << db.error().text();
    for (const auto& [k, v] : c.rows) ASSERT_TRUE(rt.block_on((*db)->set_setting(k, v)).ok());

    // Has to stay in scope during the migration, which takes the active environment from the
    // process arguments when it places the environment-less token and the project id.
    corvane::test::LumidexArguments args(c.args);
    auto migrated = rt.block_on(migrate_legacy_capability_settings(**db, store));
    // Folds the three outcomes into one string: an error becomes its text, true becomes "changed"
    // and false "unchanged".
    const std::string result = migrated ? (*migrated ? "changed" : "unchanged") : migrated.error().text();
    EXPECT_EQ(result, c.result);

    // Reads the file from disk again instead of asking the store, so a change that was made in
    // memory and never written would be noticed.
    auto written = read_environments_file(file);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(written->dev.mcp.external_client_token, c.dev);
    EXPECT_EQ(written->test.mcp.external_client_token, c.test);
    EXPECT_EQ(written->production.mcp.external_client_token, c.production);
    auto after = rt.block_on((*db)->get_all_settings());
    ASSERT_TRUE(after);
    // Settings without the "lumidex_" prefix are left out, so whatever else the database holds
    // cannot disturb the comparison.
    Rows lumidex_rows;
    for (const auto& [k, v] : *after)
      if (k.starts_with("lumidex_")) lumidex_rows[k] = v;
    EXPECT_EQ(lumidex_rows, c.rows_after);
  }
  Runtime rt;
};

// In the case of an invalid token after a valid one, "ldec_ok" reaches the file before "ldec_" is
// refused. The file keeps that token, yet all three rows stay, the unmoved project id included:
// rows go only when the whole move succeeds.
TEST_F(LegacyMigration, Table) {
  const std::string v1 = services::CredentialCodec::encode_v1("ldec_from-v1");
  const std::string v2 = services::test::test_codec()->encode("ldec_from-v2");
  // Compared as the whole error text, so rewording the refusal fails the cases that use it.
  const std::string refused = "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）";
  const Case cases[] = {
      {"no rows", {"corvane"}, {}, "", "unchanged", "", "", "", {}},
      {"blank rows only are removed",
       {"corvane"},
       {{kDevKey, " "}, {kAnyKey, ""}, {kProjectKey, "  "}},
       "",
       "changed", "", "", "", {}},
      {"v1 and v2 stored forms decoded into the file",
       {"corvane"},
       {{kTestKey, v1}, {kDevKey, v2}},
       "",
       "changed", "ldec_from-v2", "ldec_from-v1", "", {}},
      {"a token already in the file is kept, the row still goes",
       {"corvane"},
       {{kDevKey, "ldec_legacy"}},
       "ldec_file",
       "changed", "ldec_file", "ldec_file", "ldec_file", {}},
      {"the per-environment token wins over the environment-less one",
       {"corvane", "--test"},
       {{kTestKey, "ldec_per-env"}, {kAnyKey, "ldec_any"}},
       "",
       "changed", "", "ldec_per-env", "", {}},
      {"the environment-less token goes to the active environment",
       {"corvane", "--test", "--dev"},
       {{kAnyKey, "ldec_any"}},
       "",
       "changed", "ldec_any", "", "", {}},
      {"an invalid token after a valid one fails and keeps every row",
       {"corvane"},
       {{kDevKey, "ldec_ok"}, {kTestKey, "ldec_"}, {kProjectKey, "p1"}},
       "",
       refused, "ldec_ok", "", "", {{kDevKey, "ldec_ok"}, {kTestKey, "ldec_"}, {kProjectKey, "p1"}}},
      {"a token without the prefix fails, untrimmed",
       {"corvane"},
       {{kProdKey, " ldec_spaced"}},
       "",
       refused, "", "", "", {{kProdKey, " ldec_spaced"}}},
      {"a stored form that does not decode is read as it stands",
       {"corvane"},
       {{kProdKey, "cvenc:v2:not-base64"}},
       "",
       refused, "", "", "", {{kProdKey, "cvenc:v2:not-base64"}}},
      {"the project id moves trimmed", {"corvane"}, {{kProjectKey, " p1 "}}, "", "changed", "", "", "",
       {{"lumidex_mcp_prod_project_id", "p1"}}},
      {"a present project id is kept",
       {"corvane", "--dev"},
       {{kProjectKey, "p1"}, {"lumidex_mcp_dev_project_id", "p0"}},
       "",
       "changed", "", "", "", {{"lumidex_mcp_dev_project_id", "p0"}}},
  };
  for (const Case& c : cases) run(c);
}

// A failed move can be repeated. The dev token is in the file after the first pass, but its row
// stays because "bad" is refused. Once that row is mended, the third pass finds the dev token
// present, adds the test token and clears the rows, so the fourth has nothing to do.
TEST_F(LegacyMigration, RunsAgainUntilTheBadRowIsMended) {
  corvane::test::TempDir dir;
  const fs::path file = dir.path() / "lumidex.environments.json";
  auto config = read_json_record<LumidexEnvironmentsConfig>(corvane::test::lumidex_environments_json());
  ASSERT_TRUE(config);
  ASSERT_TRUE(write_environments_file(file, *config).ok());
  LumidexConfigStore store;
  // Filled by position: application data folder, resource folder, override file. The last member
  // stays empty, as an override file that exists needs no seed.
  LumidexConfigSources sources{dir.path(), dir.path(), file.string(), {}};
  ASSERT_TRUE(store.load(sources).ok());
  services::DatabaseOptions options;
  options.credentials = services::test::test_codec();
  auto db = rt.block_on(services::Database::open(dir.path(), std::move(options)));
  ASSERT_TRUE(db);
  ASSERT_TRUE(rt.block_on((*db)->set_setting(kDevKey, "ldec_dev")).ok());
  ASSERT_TRUE(rt.block_on((*db)->set_setting(kTestKey, "bad")).ok());
  corvane::test::LumidexArguments args({"corvane"});
  EXPECT_FALSE(rt.block_on(migrate_legacy_capability_settings(**db, store)));
  EXPECT_FALSE(rt.block_on(migrate_legacy_capability_settings(**db, store))) << "the same failure again";
  ASSERT_TRUE(rt.block_on((*db)->set_setting(kTestKey, "ldec_test")).ok());
  auto third = rt.block_on(migrate_legacy_capability_settings(**db, store));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(*third);
  auto fourth = rt.block_on(migrate_legacy_capability_settings(**db, store));
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(*fourth) << "nothing left to move";
  auto written = read_environments_file(file);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dev.mcp.external_client_token, "ldec_dev");
  EXPECT_EQ(written->test.mcp.external_client_token, "ldec_test");
}

// Exercises the reader of a single stored value without database or file. The prefix is checked
// after decoding: the encoded "pat_x" is refused just like a plain value without the prefix.
TEST_F(LegacyMigration, StoredTokenForms) {
  const auto codec = services::test::test_codec();
  const struct {
    std::optional<std::string> stored;
    std::string token;  // empty: none; "!" the token error
  } cases[] = {
      {std::nullopt, ""}, {"  ", ""}, {"ldec_a", "ldec_a"}, {"ldec_", "!"}, {" ldec_a", "!"},
      {codec->encode("ldec_b"), "ldec_b"}, {services::CredentialCodec::encode_v1("ldec_c"), "ldec_c"},
      {codec->encode("pat_x"), "!"},
  };
  for (const auto& c : cases) {
    auto r = read_stored_client_token(c.stored, *codec);
    if (c.token == "!") {
      ASSERT_FALSE(r) << c.stored.value_or("<none>");
      EXPECT_EQ(r.error().text(), kTokenRefused);
    } else {
      ASSERT_TRUE(r);
      // Absent and empty tokens both become "" here, which is how a missing row and a blank one
      // can share the same expectation.
      EXPECT_EQ(r->value_or(""), c.token) << c.stored.value_or("<none>");
    }
  }
}

}  // namespace legacy_settings_test
}  // namespace corvane::lumidex
