// The Lumidex environments file and the configuration store: reading, validation, writing,
// seeding, the active environment and the web base address the window asks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/text.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/environment_config.h"
#include "support/lumidex_environments.h"
#include "support/test_util.h"
#include "core/source_dir.h"

namespace corvane::lumidex {
namespace {

namespace fs = std::filesystem;

using test::read_file;

using ArgsGuard = test::LumidexArguments;

// Creates the folders above the file first. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the text is on disk before the caller reads it.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

nlohmann::json environment_json(const std::string& host) { return test::lumidex_environment_json(host); }
nlohmann::json file_json(const std::string& tag = "") { return test::lumidex_environments_json(tag); }

// A resource folder holding the shipped copy built from `tag`.
fs::path make_resources(const fs::path& root, const std::string& tag) {
  // The tag is in the folder's name as well, so copies with different tags can stand side by side
  // under one root.
  const fs::path res = root / ("resources" + tag);
  write_file(res / "config" / "lumidex.environments.json", file_json(tag).dump());
  return res;
}

// The build seed points to a path that does not exist, so a store loaded with these sources can be
// seeded only from the resource folder. Without it, a missing resource copy would go unnoticed.
LumidexConfigSources sources_for(const fs::path& app_data, const fs::path& resources,
                                 std::optional<std::string> override_file = std::nullopt) {
  LumidexConfigSources s;
  s.app_data_dir = app_data;
  s.resource_root = resources;
  s.override_file = std::move(override_file);
  s.build_seed = "/nonexistent/lumidex.environments.json";
  return s;
}

// A flag counts only as a whole argument in lower case: "--DEV" and "--dev=1" leave production
// active. With both flags given dev wins, even though "--test" comes first. Position does not
// matter, so a flag in the place of the program path counts too.
TEST(LumidexEnvironment, ChosenByExactFlags) {
  struct Case {
    std::vector<std::string> args;
    LumidexEnvironment expected;
  };
  const Case cases[] = {
      {{"corvane"}, LumidexEnvironment::production},
      {{"corvane", "--dev"}, LumidexEnvironment::dev},
      {{"corvane", "--test"}, LumidexEnvironment::test},
      {{"corvane", "--test", "--dev"}, LumidexEnvironment::dev},
      {{"corvane", "--DEV"}, LumidexEnvironment::production},
      {{"corvane", "--dev=1"}, LumidexEnvironment::production},
      {{"--test"}, LumidexEnvironment::test},  // the program path is an argument too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environment_from_arguments(c.args), c.expected) << c.args.back();
    // lumidex_active_environment() takes no arguments and reads those of the process, so the guard
    // has to be alive while it is called.
    ArgsGuard guard(c.args);
    EXPECT_EQ(lumidex_active_environment(), c.expected) << c.args.back();
  }
}

TEST(LumidexEnvironmentsFile, Validation) {
  struct Case {
    const char* what;
    // Changes one valid environment in place; each case starts from a fresh copy, so changes do
    // not add up.
    std::function<void(LumidexEnvironmentConfig&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"bare http scheme", [](auto& e) { e.web_base_url = "http://"; }, ""},
      {"empty token", [](auto& e) { e.mcp.external_client_token = ""; }, ""},
      {"upper-case scheme", [](auto& e) { e.web_base_url = "HTTP://x"; },
       "Lumidex test.webBaseUrl 必须是 http/https URL"},
      {"api", [](auto& e) { e.api_base_url = " https://x"; },
       "Lumidex test.apiBaseUrl 必须是 http/https URL"},
      {"login", [](auto& e) { e.sso.login_base_url = "ftp://x"; },
       "Lumidex test.sso.loginBaseUrl 必须是 http/https URL"},
      {"exchange", [](auto& e) { e.sso.exchange_url = ""; },
       "Lumidex test.sso.exchangeUrl 必须是 http/https URL"},
      {"capability", [](auto& e) { e.mcp.capability_url = "wss://x"; },
       "Lumidex test.mcp.capabilityUrl 必须是 http/https URL"},
      {"ttl zero", [](auto& e) { e.sso.token_ttl_secs = 0; }, "Lumidex test.sso 配置不完整"},
      {"ttl negative", [](auto& e) { e.sso.token_ttl_secs = -5; }, "Lumidex test.sso 配置不完整"},
      {"blank mode", [](auto& e) { e.sso.mode = "   "; }, "Lumidex test.sso 配置不完整"},
      {"empty secret", [](auto& e) { e.sso.jwt_secret = ""; }, "Lumidex test.sso 配置不完整"},
      {"ideographic space", [](auto& e) { e.sso.system_id = "\u3000"; },
       "Lumidex test.sso 配置不完整"},
      {"blank module", [](auto& e) { e.sso.module = "\t\n"; }, "Lumidex test.sso 配置不完整"},
      {"address before sso", [](auto& e) {
         // Both parts are wrong here. The address is the one reported, so the addresses are
         // checked before the completeness of sso; the other order would give the sso message.
         e.sso.mode.clear();
         e.mcp.capability_url = "ftp://x";
       },
       "Lumidex test.mcp.capabilityUrl 必须是 http/https URL"},
  };
  for (const auto& c : cases) {
    auto env = *LumidexEnvironmentConfig::read_json(environment_json("t.example"));
    c.change(env);
    // The name is used for the messages, where it precedes the member's path, as in
    // "test.webBaseUrl".
    auto s = validate_environment_config("test", env);
    if (c.error.empty())
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().message;
    else
      EXPECT_EQ(s.ok() ? "" : s.error().message, c.error) << c.what;
  }
}

// Three kinds of failure can be told apart by their text: reading (no such file, not UTF-8),
// parsing (syntax, missing or mistyped members) and validation. The first two carry the file's
// path in front, the last one does not.
TEST(LumidexEnvironmentsFile, ReadErrors) {
  test::TempDir dir;
  const fs::path p = dir.path() / "lumidex.environments.json";
  const std::string read_prefix = "读取 Lumidex 配置失败: " + p.string() + ": ";
  const std::string parse_prefix = "解析 Lumidex 配置失败: " + p.string() + ": ";

  auto missing = read_environments_file(p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, read_prefix + "No such file or directory");

  // Each call changes its own copy of a valid document, so the change is the one thing wrong with
  // the text.
  auto with = [](std::function<void(nlohmann::json&)> change) {
    nlohmann::json j = file_json();
    change(j);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"opening brace only", "{", parse_prefix + "EOF while parsing an object at line 1 column 1"},
      {"byte order mark", "\xEF\xBB\xBF" + file_json().dump(),
       parse_prefix + "expected value at line 1 column 1"},
      {"not UTF-8", "{\"dev\": \"\xFF\"}", read_prefix + "stream did not contain valid UTF-8"},
      {"no production", with([](auto& j) { j.erase("production"); }),
       parse_prefix + "missing field `production`"},
      {"no mcp", with([](auto& j) { j["test"].erase("mcp"); }),
       parse_prefix + "missing field `mcp`"},
      {"name in other case", with([](auto& j) {
         // Moves the value to a name that differs in case only. The renamed member is skipped as
         // unknown and the proper one is reported missing, so names are matched exactly.
         j["dev"]["webbaseurl"] = j["dev"]["webBaseUrl"];
         j["dev"].erase("webBaseUrl");
       }),
       parse_prefix + "missing field `webBaseUrl`"},
      {"ttl float", with([](auto& j) { j["dev"]["sso"]["tokenTtlSecs"] = 3600.0; }),
       parse_prefix + "invalid type: floating point `3600.0`, expected i64"},
      {"ttl string", with([](auto& j) { j["dev"]["sso"]["tokenTtlSecs"] = "3600"; }),
       parse_prefix + "invalid type: string \"3600\", expected i64"},
      {"ttl beyond i64", R"({"dev":{"sso":{"tokenTtlSecs":9223372036854775808}}})",
       parse_prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {"duplicate member", "{\"dev\":{},\n\"dev\":{}}",
       parse_prefix + "duplicate field `dev` at line 2 column 5"},
      {"unknown members", with([](auto& j) {
         // Unknown members are accepted at the top level and inside a nested object, whatever
         // their value, so a file with additional members still reads.
         j["extra"] = {1, 2};
         j["dev"]["sso"]["note"] = nullptr;
       }),
       ""},
      {"both dev and test invalid", with([](auto& j) {
         // With two invalid environments the first one is reported, dev before test, and the check
         // stops there.
         j["dev"]["webBaseUrl"] = "x";
         j["test"]["webBaseUrl"] = "y";
       }),
       "Lumidex dev.webBaseUrl 必须是 http/https URL"},
  };
  for (const auto& c : cases) {
    // The same path is written for each case, since both prefixes contain it; opening the stream
    // truncates the text of the case before.
    write_file(p, c.text);
    auto r = read_environments_file(p);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().message;
    else
      EXPECT_EQ(r.ok() ? "" : r.error().message, c.error) << c.what;
  }
}

// Follows one configuration from a source file through the writer and back, then the writer's
// refusals. The writer works through a temporary file beside the target, which must be gone
// afterwards.
TEST(LumidexEnvironmentsFile, WriteFormAndPlace) {
  test::TempDir dir;
  nlohmann::json with_extra = file_json();
  // The configuration type has no place for this member, so it is lost on reading and cannot turn
  // up in the written text.
  with_extra["extra"] = true;
  const fs::path target = dir.path() / "nested" / "my.json";
  write_file(dir.path() / "source.json", with_extra.dump());
  auto config = read_environments_file(dir.path() / "source.json");
  ASSERT_TRUE(config.ok()) << config.error().message;

  // The "nested" folder does not exist yet; the writer has to create it.
  ASSERT_TRUE(write_environments_file(target, *config).ok());
  const std::string text = read_file(target);
  // The documented member order, two-space indentation, a final line feed; unknown members gone.
  EXPECT_TRUE(text.starts_with("{\n  \"dev\": {\n    \"webBaseUrl\": \"https://dev.example/\",\n"
                               "    \"apiBaseUrl\""))
      << text;
  EXPECT_NE(text.find("\"sso\": {\n      \"loginBaseUrl\""), std::string::npos);
  EXPECT_NE(text.find("\"tokenTtlSecs\": 3600,\n      \"module\": \"m\",\n      \"mode\""),
            std::string::npos);
  EXPECT_LT(text.find("\"test\""), text.find("\"production\""));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  }\n}\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Reading the written file has to give an equal configuration, so no value is lost or changed by
  // the writer.
  EXPECT_EQ(*read_environments_file(target), *config);

  struct stat st {};
  // st_mode also holds the type of the file, so it is masked to the permission bits before the
  // comparison.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds signing secrets
  // The temporary file has this fixed name whatever the target is called, here my.json, and it
  // stands in the target's folder.
  EXPECT_FALSE(fs::exists(target.parent_path() / "lumidex.environments.json.tmp"));

  // A stale temporary file is simply replaced.
  write_file(target.parent_path() / "lumidex.environments.json.tmp", "junk");
  ASSERT_TRUE(write_environments_file(target, *config).ok());
  EXPECT_EQ(read_file(target), text);

  // std::filesystem gives "/" as its own parent path, so a check for an empty parent alone would
  // not catch this target.
  auto no_parent = write_environments_file("/", *config);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message, "Lumidex 配置路径缺少父目录");

  // Only production, the last environment, is invalid. The whole configuration is checked before
  // anything is written, so the target does not come into being.
  LumidexEnvironmentsConfig invalid = *config;
  invalid.production.sso.token_ttl_secs = 0;
  const fs::path untouched = dir.path() / "untouched.json";
  auto refused = write_environments_file(untouched, invalid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Lumidex production.sso 配置不完整");
  EXPECT_FALSE(fs::exists(untouched));
}

// The shipped copy and the local copy carry different tags, so the host in the loaded addresses
// shows whether the file was seeded again or kept.
TEST(LumidexConfigStore, LocatesSeedsAndLoads) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> override_file;  // relative to the scratch folder; "" as given
    bool local_file_exists;                     // a changed local file is there before start
    // True when the shipped values are expected afterwards, whether the file was missing or was
    // replaced.
    bool expect_reseeded;
  };
  // Production seeds a missing file and keeps one that exists. Dev and test replace the file in
  // the data folder at each load. An override file is kept in dev as well and seeded only when it
  // is missing; a blank override counts as none.
  const Case cases[] = {
      {"production, first start", {"corvane"}, std::nullopt, false, true},
      {"production keeps user edits", {"corvane"}, std::nullopt, true, false},
      {"dev replaces local edits", {"corvane", "--dev"}, std::nullopt, true, true},
      {"test replaces local edits", {"corvane", "--test"}, std::nullopt, true, true},
      {"blank variable means default", {"corvane", "--dev"}, "   ", true, true},
      {"override seeded when missing", {"corvane"}, "cfg/new/my.json", false, true},
      {"override kept in dev", {"corvane", "--dev"}, "cfg/my.json", true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ArgsGuard guard(c.args);
    const fs::path app_data = dir.path() / "data";
    fs::create_directories(app_data);
    const fs::path resources = make_resources(dir.path(), "-shipped");
    std::optional<std::string> override_value;
    fs::path expected_path = app_data / "lumidex.environments.json";
    if (c.override_file) {
      // A blank value is passed on as it stands so that the store has to recognise it; anything
      // else becomes a path inside the scratch folder.
      override_value = is_blank(*c.override_file) ? *c.override_file
                                                  : (dir.path() / *c.override_file).string();
      if (!is_blank(*c.override_file)) expected_path = *override_value;
    }
    // Written to the place where the store is expected to look, so the override cases put their
    // local copy at the override path and not in the data folder.
    if (c.local_file_exists) write_file(expected_path, file_json("-local").dump());

    LumidexConfigStore store;
    auto loaded = store.load(sources_for(app_data, resources, override_value));
    ASSERT_TRUE(loaded.ok()) << c.what << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, expected_path) << c.what;
    EXPECT_EQ(store.path(), expected_path) << c.what;

    auto env = store.active_environment();
    ASSERT_TRUE(env.ok()) << c.what;
    const std::string tag = c.expect_reseeded ? "-shipped" : "-local";
    const std::string prefix = c.args.size() == 1 ? "prod" : c.args[1].substr(2);
    EXPECT_EQ(env->web_base_url, "https://" + prefix + tag + ".example/") << c.what;
    EXPECT_EQ(*active_web_base_url(store), env->web_base_url) << c.what;
    EXPECT_EQ(*active_api_base_url(store), "https://" + prefix + tag + ".example/api") << c.what;
    EXPECT_EQ(*store.mcp_environment(), "https://" + prefix + tag + ".example/mcp") << c.what;
  }
}

// One store goes through all the failures in turn. A failed load leaves it empty, which is why the
// proper load further down can still succeed.
TEST(LumidexConfigStore, InitialisationErrors) {
  test::TempDir dir;
  ArgsGuard guard({"corvane"});
  const fs::path app_data = dir.path() / "data";
  fs::create_directories(app_data);

  LumidexConfigStore empty;
  for (const auto& r : {active_web_base_url(empty), active_api_base_url(empty),
                        empty.mcp_environment()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Lumidex 配置尚未初始化");
  }
  auto update = empty.update_mcp(LumidexEnvironment::dev, "ldec_token");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().message, "Lumidex 配置尚未初始化");

  // No shipped copy anywhere: the seed cannot be read.
  const fs::path no_resources = dir.path() / "none";
  // Neither the data folder nor the resource folder has a copy, so the store falls back to the
  // build seed, and its path is the one in the error.
  auto unseeded = empty.load(sources_for(app_data, no_resources));
  ASSERT_FALSE(unseeded.ok());
  EXPECT_EQ(unseeded.error().message,
            "读取 Lumidex 配置失败: /nonexistent/lumidex.environments.json: No such file or "
            "directory");

  // A broken local file in production is reported, not replaced.
  const fs::path resources = make_resources(dir.path(), "");
  write_file(app_data / "lumidex.environments.json", "{");
  auto broken = empty.load(sources_for(app_data, resources));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "解析 Lumidex 配置失败: " +
                                        (app_data / "lumidex.environments.json").string() +
                                        ": EOF while parsing an object at line 1 column 1");

  // The store is filled once; a second load fails but what it seeded stays written.
  fs::remove(app_data / "lumidex.environments.json");
  // With the broken file removed, production seeds again from the resource folder. Were the file
  // still there, the parse error would come back.
  ASSERT_TRUE(empty.load(sources_for(app_data, resources)).ok());
  const fs::path second = dir.path() / "second.json";
  // The refusal comes after the file was located and seeded: second.json exists, while the store
  // keeps the path and contents of its first load.
  auto again = empty.load(sources_for(app_data, resources, second.string()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Lumidex 配置已初始化");
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(empty.path(), app_data / "lumidex.environments.json");
}

// update_mcp answers whether it stored the token. It fills an empty place only; a missing or blank
// token and a place already taken give false and leave the file's bytes as they were.
TEST(LumidexConfigStore, UpdateMcpToken) {
  test::TempDir dir;
  ArgsGuard guard({"corvane"});
  const fs::path file = dir.path() / "env.json";
  write_file(file, file_json().dump());
  LumidexConfigStore store;
  ASSERT_TRUE(store.load(sources_for(dir.path(), dir.path(), file.string())).ok());
  const std::string before = read_file(file);

  EXPECT_FALSE(*store.update_mcp(LumidexEnvironment::test, std::nullopt));
  EXPECT_FALSE(*store.update_mcp(LumidexEnvironment::test, "  "));
  EXPECT_EQ(read_file(file), before);

  EXPECT_TRUE(*store.update_mcp(LumidexEnvironment::test, " ldec_abc"));  // stored untrimmed
  auto reread = read_environments_file(file);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->test.mcp.external_client_token, " ldec_abc");
  EXPECT_EQ(reread->dev.mcp.external_client_token, "");

  // A token already there is never replaced.
  const std::string after = read_file(file);
  EXPECT_FALSE(*store.update_mcp(LumidexEnvironment::test, "ldec_other"));
  EXPECT_EQ(read_file(file), after);

  {
    // The store was loaded with production active and is not loaded again. The active environment
    // is worked out from the process arguments at each call, and the token added above is already
    // in the store's memory.
    ArgsGuard test_env({"corvane", "--test"});
    EXPECT_EQ(store.active_environment()->mcp.external_client_token, " ldec_abc");
  }
}

// Uses the store of the whole process, so it is emptied before and after; otherwise an earlier
// load in the same process would make initialize() fail.
TEST(LumidexConfigStore, ShippedFileAndProcessStore) {
  // The copy shipped with the program is valid as it stands.
  const fs::path shipped =
      fs::path(corvane::source_dir()) / "resources" / "config" / "lumidex.environments.json";
  auto config = read_environments_file(shipped);
  ASSERT_TRUE(config.ok()) << config.error().message;

  // The program's store, located through the variable, answers the web base address that the
  // window asks for with lumidex_get_web_base_url. It is filled once; unload() empties it.
  LumidexConfigStore::process().unload();
  EXPECT_EQ(active_web_base_url().error().message, "Lumidex 配置尚未初始化");
  test::TempDir dir;
  ArgsGuard guard({"corvane", "--test"});
  const fs::path file = dir.path() / "override" / "env.json";
  ::setenv(kConfigFileVariable, file.c_str(), 1);
  // The resource folder given here does not exist, which leaves the build seed, the shipped copy
  // in the source tree, as the origin of the override file.
  auto sources = LumidexConfigSources::from_environment(dir.path(), dir.path() / "no-res");
  EXPECT_EQ(sources.override_file, file.string());
  EXPECT_EQ(sources.build_seed, shipped);

  // Needs the variable still set. It is taken back before the result is checked, so a failed
  // assertion cannot leave it behind for later tests.
  auto loaded = LumidexConfigStore::initialize(dir.path(), dir.path() / "no-res");
  ::unsetenv(kConfigFileVariable);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, file);
  EXPECT_EQ(*active_web_base_url(), config->test.web_base_url);
  {
    ArgsGuard dev({"corvane", "--dev"});
    EXPECT_EQ(*active_web_base_url(), config->dev.web_base_url);
  }
  // The variable is gone by now, but the store is still filled, so this second call is refused.
  EXPECT_EQ(LumidexConfigStore::initialize(dir.path(), dir.path()).error().message,
            "Lumidex 配置已初始化");
  // Emptied, it answers as before its load again (and the file it read stays).
  LumidexConfigStore::process().unload();
  EXPECT_FALSE(LumidexConfigStore::process().path());
  EXPECT_EQ(active_web_base_url().error().message, "Lumidex 配置尚未初始化");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace corvane::lumidex
