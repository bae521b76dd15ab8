// Runtime configuration entries: the cut of one session out of a shared snapshot, the MCP list
// an agent session gets, the expert MCP availability check, folder keys, and the instructions
// in a session's meta.
#include <gtest/gtest.h>

#include "acp/ledger/preparations.h"
#include "acp/runtime_prep/runtime_config_entries.h"
#include "services/db/registry_records.h"

namespace corvane::acp {
namespace prep_config_entries_test {

using services::endpoints::AgentRuntimeConfig;
using services::endpoints::ExpertRuntimeEntry;
namespace fs = std::filesystem;

// The tests compare servers by name only, so the fixed `stdio` type just gives each entry a second
// field.
nlohmann::json server(const std::string& name) {
  return {{"name", name}, {"type", "stdio"}};
}

// Keeps the order and the length of the list, so comparisons with it also check order. An entry
// without a name becomes an empty string rather than disappearing, which would show up as a
// mismatch.
std::vector<std::string> names(const std::vector<nlohmann::json>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.value("name", ""));
  return out;
}

// The profile id is the same for each expert built here. Which session an expert belongs to is
// decided by the key it is stored under, and the tests tell experts apart by their server ids and
// view folder.
ExpertRuntimeEntry expert(std::vector<std::string> mcp_ids, fs::path view) {
  ExpertRuntimeEntry e;
  e.profile.id = "x";
  e.profile.mcp_ids = std::move(mcp_ids);
  e.view_root = std::move(view);
  return e;
}

// Holds data for two sessions, so that a cut for one can be seen to drop the other's. Each folder
// path is different, which lets a result show which source won: the general roots, the default key
// (the empty string) or a session's own key. No experts are set, so neither session is a member
// until a test adds one.
AgentRuntimeConfig shared_snapshot() {
  AgentRuntimeConfig c = new_runtime_config(7, {server("a"), server("b")}, {"/views/general"});
  c.batch = 3;
  c.session_view_roots[""] = {"/views/default"};
  c.session_view_roots["own"] = {"/views/own"};
  c.session_view_roots["other"] = {"/views/other"};
  c.session_entries["own"].model = "m1";
  c.session_entries["other"].model = "m2";
  c.sessions["own"].cwd = "/p";
  c.sessions["other"].cwd = "/q";
  // Only the other session has base options, so a cut for "own" must end with an empty table here.
  c.base_options["other"] = std::nullopt;
  return c;
}

TEST(RuntimeConfigEntries, NewSnapshotHasOnlyItsListsAndGeneration) {
  const AgentRuntimeConfig c = new_runtime_config(9, {server("a")}, {"/g"});
  EXPECT_EQ(c.generation, 9u);
  EXPECT_FALSE(c.batch);
  EXPECT_FALSE(c.expert);
  EXPECT_EQ(names(c.mcp_servers), std::vector<std::string>{"a"});
  EXPECT_EQ(c.default_resource_roots, std::vector<fs::path>{"/g"});
  // A table filled by default would look like an override for some session, so all of them must
  // start empty.
  EXPECT_TRUE(c.session_entries.empty() && c.sessions.empty() && c.experts.empty() &&
              c.session_view_roots.empty() && c.directory_resource_roots.empty());
}

// The session's own key wins over the default key, and the default key wins over the snapshot's
// general roots. "own" gets /views/own, while "stranger" has no key and gets /views/default, so
// /views/general is used for neither. The default key stays in the cut beside the session's own;
// "other" is removed.
TEST(RuntimeConfigEntries, FolderOverridesOwnThenDefaultKeyAndTheCutKeepsBoth) {
  const AgentRuntimeConfig snapshot = shared_snapshot();
  struct Case {
    std::string session;
    fs::path folder;
    std::set<std::string> kept_keys;
  };
  for (const Case& c :
       {Case{"own", "/views/own", {"", "own"}}, Case{"stranger", "/views/default", {""}}}) {
    const AgentRuntimeConfig cut = apply_runtime_config_entry(snapshot, c.session);
    EXPECT_EQ(cut.default_resource_roots, std::vector<fs::path>{c.folder}) << c.session;
    std::set<std::string> keys;
    for (const auto& [k, v] : cut.session_view_roots) keys.insert(k);
    EXPECT_EQ(keys, c.kept_keys) << c.session;
    // Without an expert entry the server list passes through uncut, unlike for a member, whose
    // list is filtered by its expert's selection.
    EXPECT_EQ(names(cut.mcp_servers), (std::vector<std::string>{"a", "b"})) << "not a member";
    EXPECT_EQ(cut.generation, 7u);
    EXPECT_EQ(cut.batch, std::optional<std::uint64_t>(3));
  }
  // The snapshot is shared between sessions, so cutting must work on a copy. Removing keys in
  // place would take them away from the next session.
  EXPECT_EQ(snapshot.session_view_roots.size(), 3u) << "the snapshot is unchanged";
}

TEST(RuntimeConfigEntries, SessionTablesKeepOnlyTheSessionsEntries) {
  const AgentRuntimeConfig cut = apply_runtime_config_entry(shared_snapshot(), "own");
  // The size is asserted before the lookup, because `at` throws on a missing key and would hide
  // the clearer failure.
  ASSERT_EQ(cut.session_entries.size(), 1u);
  EXPECT_EQ(cut.session_entries.at("own").model, "m1");
  ASSERT_EQ(cut.sessions.size(), 1u);
  EXPECT_EQ(cut.sessions.at("own").cwd, fs::path("/p"));
  EXPECT_TRUE(cut.base_options.empty());

  // This snapshot has no view roots at all, neither for the session nor under the default key.
  // That leaves the last fallback: the general roots /g stay as they were.
  AgentRuntimeConfig plain = new_runtime_config(1, {server("a")}, {"/g"});
  plain.session_entries["x"].model = "m";
  const AgentRuntimeConfig stranger = apply_runtime_config_entry(plain, "nobody");
  EXPECT_EQ(stranger.default_resource_roots, std::vector<fs::path>{"/g"}) << "no override anywhere";
  EXPECT_TRUE(stranger.session_entries.empty());
}

// An expert's view folder outranks the session's own key: "own" still has /views/own in the
// snapshot, yet the cut gives /views/expert-own. The expert's ids also filter the servers, so a
// and b with the selection b leave only b.
TEST(RuntimeConfigEntries, MemberWorksAsItsExpertWithItsServersAndFolder) {
  AgentRuntimeConfig c = shared_snapshot();
  c.experts["own"] = expert({"b"}, "/views/expert-own");
  c.experts["other"] = expert({"a"}, "/views/expert-other");
  const AgentRuntimeConfig cut = apply_runtime_config_entry(c, "own");
  ASSERT_TRUE(cut.expert);
  EXPECT_EQ(cut.expert->mcp_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(names(cut.mcp_servers), std::vector<std::string>{"b"});
  EXPECT_EQ(cut.default_resource_roots, std::vector<fs::path>{"/views/expert-own"});
  EXPECT_EQ(cut.experts.size(), 1u);

  // An empty selection is a real choice of no servers. It must not be read as "no selection",
  // which would hand the member the full list.
  c.experts["own"] = expert({}, "/views/e");
  EXPECT_TRUE(apply_runtime_config_entry(c, "own").mcp_servers.empty())
      << "an empty selection keeps none";
}

// Goes through three states of one configuration: no expert, an expert without a team, and an
// expert with a team. Only the last one renames, and the renaming shows in the returned links, not
// in the stored list.
TEST(RuntimeConfigEntries, McpLinksRenameOnlyForAnExpertWithATeam) {
  AgentRuntimeConfig c = new_runtime_config(1, {server("a"), server("b")}, {});
  EXPECT_EQ(names(runtime_view_mcp_links(c)), (std::vector<std::string>{"a", "b"}));
  c.expert = services::endpoints::ExpertOptionsProfile{};
  c.expert->mcp_ids = {"a"};
  EXPECT_EQ(names(runtime_view_mcp_links(c)), (std::vector<std::string>{"a", "b"})) << "no team";
  c.expert->team = services::endpoints::ExpertTeamConfig{};
  // The expected name comes from the same function that supplies unique names, so this test ties
  // the links to that mapping and does not fix the form of the name.
  const auto unique = services::endpoints::unique_mcp_server_names(*c.expert);
  ASSERT_TRUE(unique.count("a"));
  // The expert selects only a, so b has no unique name to take and keeps its own, in its old
  // place.
  EXPECT_EQ(names(runtime_view_mcp_links(c)), (std::vector<std::string>{unique.at("a"), "b"}));
  EXPECT_EQ(names(c.mcp_servers), (std::vector<std::string>{"a", "b"}))
      << "the configuration is unchanged";
}

// With a and b available, s1 asks for a, c and d: c is the first one missing and the only one
// reported, although d is missing too. s2 finds its a and gets no entry. The result is keyed by
// session.
TEST(RuntimeConfigEntries, ExpertMcpCheckNamesTheFirstMissingServer) {
  std::map<std::string, ExpertRuntimeEntry> experts{{"s1", expert({"a", "c", "d"}, "/v1")},
                                                    {"s2", expert({"a"}, "/v2")},
                                                    {"team", expert({"c"}, "/v3")}};
  experts.at("team").profile.team = services::endpoints::ExpertTeamConfig{};
  std::map<std::string, std::string> failed;
  check_expert_mcp_availability(failed, experts, {server("a"), server("b")});
  // A team's own servers are optional here: its required connections are the materials' check.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.at("s1"), "专家 MCP 已停用或无法加载：c，请检查扩展配置");
}

// Each row fixes one rule of the key: a repeated Windows long-path prefix is stripped in full,
// backslashes become slashes, trailing separators go (so the root becomes an empty key), case is
// kept, dot segments are not resolved, and a byte that is not valid UTF-8 becomes the replacement
// character.
TEST(RuntimeConfigEntries, PathKeyTable) {
  struct Case {
    std::string in, key;
  };
  for (const Case& c :
       {Case{"\\\\?\\C:\\work\\p\\", "C:/work/p"}, Case{"\\\\?\\\\\\?\\C:\\", "C:"}, Case{"/", ""},
        Case{"/work/p//", "/work/p"}, Case{"/Work/P", "/Work/P"},
        Case{"/a/./b/../c", "/a/./b/../c"}, Case{std::string("/x\xff"), "/x\xEF\xBF\xBD"}})
    EXPECT_EQ(normalize_path_key(c.in), c.key) << c.in;
}

TEST(RuntimeConfigEntries, InstructionsReachTheSessionMeta) {
  services::ApiEndpoint endpoint;
  endpoint.id = "e";
  services::endpoints::SessionRuntimeInput with;
  with.session_id = "s";
  with.project_directory = "/p";
  with.instructions =
      services::endpoints::SessionInstructions{{"**/CLAUDE.md"}, std::string("rules")};
  // Copied after the shared fields are set, so the two sessions differ only in id and
  // instructions, and a difference in their meta comes from those.
  services::endpoints::SessionRuntimeInput without = with;
  without.session_id = "t";
  without.instructions = services::endpoints::SessionInstructions{};
  auto built = services::endpoints::build_session_runtime_config(AgentRuntimeConfig{},
                                                                 {with, without}, {}, std::nullopt);
  ASSERT_TRUE(built.ok()) << built.error().text();
  // A reference into the built result, which therefore has to stay alive for the checks below.
  const nlohmann::json& meta = *built->session_entries.at("s").session_meta;
  // Rendered afresh for every request, so a rule change reaches a resumed conversation.
  EXPECT_EQ(meta.at("systemPrompt"), (nlohmann::json{{"type", "preset"},
                                                     {"preset", "claude_code"},
                                                     {"append", "rules"},
                                                     {"snapshot", false}}));
  EXPECT_EQ(meta.at("claudeCode").at("options").at("settings").at("claudeMdExcludes"),
            nlohmann::json::array({"**/CLAUDE.md"}));
  const nlohmann::json& bare = *built->session_entries.at("t").session_meta;
  EXPECT_FALSE(bare.contains("systemPrompt"));
  // Compares the whole object, so an extra key, such as an empty settings block for a session
  // without instructions, fails as well.
  EXPECT_EQ(bare,
            (nlohmann::json{
                {"claudeCode",
                 {{"options",
                   {{"settingSources", {"project"}},
                    {"strictMcpConfig", true},
                    {"allowDangerouslySkipPermissions", false},
                    {"promptSuggestions", false}}}}}}));
}

}  // namespace prep_config_entries_test
}  // namespace corvane::acp
