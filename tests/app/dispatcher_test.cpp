// The command table and the shell's argument texts: the table is every feature's commands, each
// once with its run mode, lookups are exact, and arguments are read with the shell's error
// texts.
#include "commands/context/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include "commands/context/app_state.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// The commands that answer before the dispatcher returns; all others run as tasks.
const std::set<std::string_view> kSyncCommands = {
    "chat_session_features",    "clipboard_write_text",         "diagnostics_report_error",
    "diagnostics_report_trace_projection", "lumidex_get_web_base_url",
    "lumidex_notification_observe",        "notification_show",
};

// Each entry's names and handlers, as the dispatcher reads them.
void expect_well_formed(const commands::CommandEntry& e) {
  EXPECT_GE(e.name.size(), 8u) << e.name;
  EXPECT_LE(e.name.size(), 37u) << e.name;
  EXPECT_NE(e.name.size(), 36u) << e.name;
  const bool sync = kSyncCommands.count(e.name) > 0;
  EXPECT_EQ(e.mode(), sync ? commands::RunMode::sync : commands::RunMode::task) << e.name;
  EXPECT_TRUE(sync ? e.sync_handler != nullptr && e.handler == nullptr && !e.text_handler
                   : (e.handler != nullptr) != (e.text_handler != nullptr) &&
                         e.sync_handler == nullptr)
      << e.name;
  EXPECT_TRUE(!e.blocking || sync) << e.name << ": only sync commands run on the pool";
}

bool same_handlers(const commands::CommandEntry& a, const commands::CommandEntry& b) {
  return a.handler == b.handler && a.sync_handler == b.sync_handler &&
         a.text_handler == b.text_handler && a.blocking == b.blocking;
}

// The joined table holds each feature's commands, and nothing else, once each and in name
// order; the development table adds the features' development commands alone.
TEST(CommandTable, JoinsEveryFeaturesCommandsOnceInNameOrder) {
  for (bool development : {false, true}) {
    SCOPED_TRACE(development ? "development" : "release");
    const auto table =
        development ? commands::development_command_table() : commands::command_table();
    EXPECT_TRUE(std::ranges::is_sorted(table, std::ranges::less{}, &commands::CommandEntry::name));

    std::set<std::string_view> features;
    size_t registered = 0;
    for (const commands::CommandFeature& feature : commands::command_features()) {
      EXPECT_TRUE(features.insert(feature.name).second) << feature.name << " listed twice";
      auto check = [&](std::span<const commands::CommandEntry> entries, bool present) {
        EXPECT_FALSE(entries.empty()) << feature.name;
        for (const commands::CommandEntry& e : entries) {
          const commands::CommandEntry* found = commands::find_command(table, e.name);
          if (!present) {
            EXPECT_EQ(found, nullptr) << e.name << " of " << feature.name;
            continue;
          }
          ++registered;
          ASSERT_NE(found, nullptr) << e.name << " of " << feature.name;
          EXPECT_TRUE(same_handlers(*found, e)) << e.name << " of " << feature.name;
        }
      };
      check(feature.commands(), true);
      if (feature.development_commands) check(feature.development_commands(), development);
    }
    // Every table entry came from one feature: no name was dropped or doubled by the join.
    EXPECT_EQ(table.size(), registered);

    for (const commands::CommandEntry& e : table) {
      expect_well_formed(e);
      EXPECT_EQ(commands::find_command(table, e.name), &e) << e.name << " registered twice";
    }
  }
  for (auto name : kSyncCommands) EXPECT_NE(commands::find_command(commands::command_table(), name), nullptr) << name;
  for (auto name : {"settings_get", "settings_get_all", "settings_set", "clipboard_write_text",
                    "notification_show", "tfs_load", "auth_login", "expert_list", "update_check"})
    EXPECT_NE(commands::find_command(commands::command_table(), name), nullptr) << name;
  EXPECT_EQ(commands::find_command(commands::command_table(), "auth_complete_login"), nullptr);
}

commands::CommandTask no_command(commands::AppState&, const commands::CommandContext&, const json&) { co_return json(); }

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  const commands::CommandEntry table[] = {{"tfs_load", &no_command}, {"tfs_load_all", &no_command}};
  EXPECT_EQ(commands::find_command(table, "tfs_load"), &table[0]);
  EXPECT_EQ(commands::find_command(table, "tfs_load_all"), &table[1]);
  for (std::string_view unknown :
       {"Tfs_load", "TFS_LOAD", "tfs_load ", " tfs_load", "tfs_loa", "tfs_loadx", "tfs_load_al",
        "", "plugin:app|name"})
    EXPECT_EQ(commands::find_command(table, unknown), nullptr) << "'" << unknown << "'";
  EXPECT_EQ(commands::find_command(table, std::string_view("tfs_load\0", 9)), nullptr);
}

// Small features for the join: names out of order, a name in two features, a name twice in one.
std::span<const commands::CommandEntry> feature_b() {
  static const commands::CommandEntry kEntries[] = {{"tfs_zeta_cmd", &no_command}, {"tfs_alpha_cmd", &no_command}};
  return kEntries;
}
std::span<const commands::CommandEntry> feature_a() {
  static const commands::CommandEntry kEntries[] = {{"tfs_middle_cmd", &no_command}};
  return kEntries;
}
std::span<const commands::CommandEntry> feature_a_development() {
  static const commands::CommandEntry kEntries[] = {{"tfs_dev_only_cmd", &no_command}};
  return kEntries;
}
std::span<const commands::CommandEntry> feature_clashing_b() {
  static const commands::CommandEntry kEntries[] = {{"tfs_alpha_cmd", &no_command}};
  return kEntries;
}
std::span<const commands::CommandEntry> feature_doubled() {
  static const commands::CommandEntry kEntries[] = {{"tfs_twice_cmd", &no_command}, {"tfs_twice_cmd", &no_command}};
  return kEntries;
}

TEST(CommandTable, JoinOrdersTheFeaturesNamesAndRefusesANameTwice) {
  const commands::CommandFeature ab[] = {{"b", &feature_b}, {"a", &feature_a, &feature_a_development}};
  const commands::CommandFeature clash[] = {{"b", &feature_b}, {"clashing", &feature_clashing_b}};
  const commands::CommandFeature doubled[] = {{"a", &feature_a}, {"doubled", &feature_doubled}};
  struct Case {
    std::span<const commands::CommandFeature> features;
    bool development;
    std::vector<std::string_view> names;  // the joined order, when it joins
    std::string error;
  };
  const Case cases[] = {
      {ab, false, {"tfs_alpha_cmd", "tfs_middle_cmd", "tfs_zeta_cmd"}, ""},
      {ab, true, {"tfs_alpha_cmd", "tfs_dev_only_cmd", "tfs_middle_cmd", "tfs_zeta_cmd"}, ""},
      {clash, false, {}, "command tfs_alpha_cmd is registered twice"},
      {doubled, true, {}, "command tfs_twice_cmd is registered twice"},
  };
  for (const Case& c : cases) {
    auto joined = commands::join_commands(c.features, c.development);
    if (!c.error.empty()) {
      ASSERT_FALSE(joined.ok()) << c.error;
      EXPECT_EQ(joined.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    std::vector<std::string_view> names;
    for (const auto& e : *joined) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(CommandArgs, ShellTexts) {
  const json args = {{"key", "theme"}, {"count", -1}, {"nothing", nullptr}, {"flag", "yes"},
                     {"unrelated", {1, 2}}};
  commands::CommandArgs a("settings_get", args);

  EXPECT_EQ(*a.required<std::string>("key"), "theme");
  EXPECT_EQ(a.required<std::string>("value").error().text(),
            "invalid args `value` for command `settings_get`: command settings_get missing "
            "required key value");
  EXPECT_EQ(a.required<std::uint32_t>("count").error().text(),
            "invalid args `count` for command `settings_get`: invalid value: integer `-1`, "
            "expected u32");
  EXPECT_EQ(a.required<bool>("flag").error().text(),
            "invalid args `flag` for command `settings_get`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(a.required<std::string>("nothing").error().text(),
            "invalid args `nothing` for command `settings_get`: invalid type: null, expected a "
            "string")
      << "null is not an absent required argument";

  // Optional: missing and null are both absent; a wrong type is still an error.
  auto absent = a.optional<std::string>("missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  auto null = a.optional<std::string>("nothing");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  EXPECT_EQ(a.optional<bool>("flag").error().text(),
            "invalid args `flag` for command `settings_get`: invalid type: string \"yes\", "
            "expected a boolean");
}

// Reading several arguments at once answers what reading them one by one answers: the first
// failing argument, in the order named, with its own text.
TEST(CommandArgs, AllReadsInOrderWithTheTextsOfEachArgument) {
  const json cases[] = {
      {{"id", "a"}, {"flag", true}, {"count", 3}},
      {{"id", "a"}, {"count", 3}},                      // the optional one left out
      {{"id", "a"}, {"flag", nullptr}, {"count", 3}},   // null: absent
      {{"flag", "yes"}, {"count", -1}},                 // the first missing wins over later ones
      {{"id", "a"}, {"flag", "yes"}, {"count", -1}},    // then the first wrong type
      {{"id", "a"}, {"flag", false}, {"count", -1}},
      {{"id", nullptr}, {"count", 1}},                  // null is no absent required argument
      json::array({1}),                                 // no object: every argument missing
  };
  for (const json& args : cases) {
    commands::CommandArgs a("session_archive", args);
    auto all = a.all<std::string, std::optional<bool>, std::uint32_t>("id", "flag", "count");
    auto id = a.required<std::string>("id");
    auto flag = a.optional<bool>("flag");
    auto count = a.required<std::uint32_t>("count");
    if (!id || !flag || !count) {
      ASSERT_FALSE(all.ok()) << args.dump();
      const Error& first = !id ? id.error() : !flag ? flag.error() : count.error();
      EXPECT_EQ(all.error().text(), first.text()) << args.dump();
      continue;
    }
    ASSERT_TRUE(all.ok()) << args.dump() << " " << all.error().text();
    EXPECT_EQ(std::get<0>(*all), *id);
    EXPECT_EQ(std::get<1>(*all), *flag);
    EXPECT_EQ(std::get<2>(*all), *count);
  }
  EXPECT_EQ(commands::CommandArgs("x", json::object()).get<std::optional<bool>>("flag").value(), std::nullopt)
      << "get of an optional type reads an optional argument";
  EXPECT_EQ(commands::CommandArgs("x", json::object()).get<bool>("flag").error().text(),
            "invalid args `flag` for command `x`: command x missing required key flag");
}

// A database command's arguments are checked before the database is asked for.
TEST(CommandArgs, DatabaseCommandsReadTheirArgumentsFirst) {
  commands::AppState state;  // no database open
  EXPECT_EQ(commands::read_db_command<std::string>(state, "session_get", json::object(), "id").error().text(),
            "invalid args `id` for command `session_get`: command session_get missing required key id");
  EXPECT_EQ(commands::read_db_command<std::string>(state, "session_get", json{{"id", "a"}}, "id").error().text(),
            "database is not open");
  auto wrong = commands::read_db_command<std::string, std::uint32_t>(state, "x", json{{"id", "a"}, {"n", -1}}, "id", "n");
  EXPECT_EQ(wrong.error().text(), "invalid args `n` for command `x`: invalid value: integer `-1`, expected u32");
  auto read = commands::read_db_command<std::string, std::uint32_t>(state, "x", json{{"id", "a"}, {"n", 1}}, "id", "n");
  EXPECT_EQ(read.error().text(), "database is not open");
}

// The framework operations read their arguments with the same reader, and their own checks
// (an event name, a URL scheme) are worded the same way.
TEST(CommandArgs, RawValuesAndOwnChecks) {
  const json args = {{"url", "ftp://x"}, {"nothing", nullptr}};
  commands::CommandArgs a("open_url", args);
  ASSERT_NE(a.find("url"), nullptr);
  EXPECT_EQ(*a.find("url"), "ftp://x");
  ASSERT_NE(a.find("nothing"), nullptr) << "null is given, not missing";
  EXPECT_TRUE(a.find("nothing")->is_null());
  EXPECT_EQ(a.find("missing"), nullptr);
  EXPECT_EQ(a.invalid("url", "only http, https and mailto URLs are opened").text(),
            "invalid args `url` for command `open_url`: only http, https and mailto URLs are "
            "opened");
  EXPECT_EQ(commands::invalid_arg("open_url", "url", "why"), a.invalid("url", "why"));

  // Arguments that are not an object have no members: a required one is missing.
  const json not_object = json::array({1});
  commands::CommandArgs b("emit", not_object);
  EXPECT_EQ(b.find("event"), nullptr);
  EXPECT_EQ(b.required<std::string>("event").error().text(),
            "invalid args `event` for command `emit`: command emit missing required key event");
}

}  // namespace
}  // namespace corvane::app
