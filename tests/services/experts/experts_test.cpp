// Experts on real files and a real database file: the profile's one text form and its
// fingerprint, the order of the validation rules, the binding rules of a session row, the
// snapshot's refusals (unavailable experts told apart from failures), and the published views.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "services/db/db_test_util.h"
#include "services/db/project_identity.h"
#include "services/endpoints/session_selection.h"
#include "services/experts/expert_catalog.h"
#include "services/experts/expert_profile.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/expert_store.h"
#include "services/experts/expert_validation.h"
#include "services/experts/expert_view.h"
#include "services/experts/session_binding.h"

namespace corvane::services::experts {
namespace experts_test {

namespace fs = std::filesystem;
using services::test::DbTest;

// Creates the parent folders and replaces a file that already exists. Binary mode keeps the bytes
// exact, which the size and encoding tests rely on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string skill_md(const std::string& name, const std::string& description = "d") {
  return "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n";
}

// A profile that passes validation as it stands, so a test can change one field and blame the
// result on that change. The fixed id keeps the golden texts and fingerprints stable, and an empty
// id makes save_expert assign one.
ExpertProfile minimal(std::string id = "11111111-2222-4333-8444-555555555555") {
  ExpertProfile p;
  p.id = std::move(id);
  p.name = "n";
  return p;
}

// ---- skill ids to view names -----------------------------------------------------------------

TEST(ExpertViewNames, IdsBecomeTheirFolderNamesInOrderAndUnknownOnesAreDropped) {
  const std::map<std::string, std::string> names = {{"a", "alpha"}, {"b", "beta"}, {"project:x", "x"}};
  // The result follows the order of the ids and keeps repeats: "b" occurs twice, so "beta" does
  // too, while "gone" has no name and leaves no gap.
  EXPECT_EQ(translate_skill_ids({"b", "gone", "a", "project:x", "b"}, names),
            (std::vector<std::string>{"beta", "alpha", "x", "beta"}));
  EXPECT_TRUE(translate_skill_ids({"a", "b"}, {}).empty());
  EXPECT_TRUE(translate_skill_ids({}, names).empty());
}

// ---- the text form -------------------------------------------------------------------------

TEST(ExpertProfileText, GoldenTextsOfTheWriter) {
  ExpertProfile p = minimal();
  // An empty group, a missing team and a missing snapshot write no key at all, while an unset
  // endpoint and model are written as null. The fingerprint vectors below depend on such details
  // staying put.
  EXPECT_EQ(p.serialize(),
            R"({"id":"11111111-2222-4333-8444-555555555555","projectPath":"","name":"n","role":"","skillIds":[],)"
            R"("mcpIds":[],"builtinTools":[],"rules":"","endpointId":null,"modelId":null})");
  p.project_path = "/p";
  p.name = "Q\"\\\t\x01/é";
  p.group = "g";
  p.role = "r";
  p.skill_ids = {"a"};
  p.builtin_tools = {"CronList"};
  p.rules = "x";
  const std::string golden =
      R"({"id":"11111111-2222-4333-8444-555555555555","projectPath":"/p","name":"Q\"\\\t\u0001/é","group":"g",)"
      R"("role":"r","skillIds":["a"],"mcpIds":[],"builtinTools":["CronList"],"rules":"x","endpointId":null,"modelId":null})";
  EXPECT_EQ(p.serialize(), golden);
  auto back = ExpertProfile::from_json_text(golden);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, p);

  ExpertTeamConfig team;
  team.lead_name = "L";
  // The optional left as nullopt writes no key, whereas the empty list next to it is written as
  // "connectionKeys":[]. The round trip at the end has to keep the two apart.
  team.members.push_back({"m1", "M", "r", "w", "", {}, {}, std::nullopt, std::vector<std::string>{}, {}});
  p.team = team;
  p.resource_snapshot = ExpertResourceSnapshot{"t", "1.0", std::string(64, 'a')};
  const std::string with_team = p.serialize();
  EXPECT_NE(with_team.find(R"(,"team":{"leadName":"L","description":"","quickPrompts":[],"members":[{"id":"m1","name":"M",)"
                           R"("role":"r","whenToUse":"w","rules":"","skillIds":[],"mcpIds":[],"connectionKeys":[]}]},)"
                           R"("resourceSnapshot":{"id":"t","version":"1.0","digest":")"),
            std::string::npos)
      << with_team;
  auto team_back = ExpertProfile::from_json_text(with_team);
  ASSERT_TRUE(team_back.ok()) << team_back.error().text();
  EXPECT_EQ(*team_back, p);
}

TEST(ExpertProfileText, ReaderRules) {
  // The fields without their braces, so that each case can append its own. It leaves out
  // builtinTools, endpointId and modelId, and the "defaults" case shows that the reader accepts
  // this.
  const std::string base = R"("id":"x","projectPath":"","name":"n","role":"","skillIds":[],"mcpIds":[],"rules":"")";
  // Null is accepted for the endpoint and the team but not for the group. An unknown key is
  // ignored at the top level and refused inside the snapshot and inside a member. The positional
  // form takes 13 values here, and a fourteenth makes it fail.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"defaults", "{" + base + "}", true},
      {"group null", "{" + base + R"(,"group":null})", false},
      {"endpoint null", "{" + base + R"(,"endpointId":null})", true},
      {"team null", "{" + base + R"(,"team":null})", true},
      {"unknown top-level key", "{" + base + R"(,"color":"red"})", true},
      {"snapshot with a fourth key", "{" + base + R"(,"resourceSnapshot":{"id":"a","version":"b","digest":"c","x":1}})", false},
      {"member with an unknown key",
       "{" + base + R"(,"team":{"leadName":"L","description":"","quickPrompts":[],"members":[{"id":"a","name":"n","role":"r","whenToUse":"w","rules":"","skillIds":[],"mcpIds":[],"title":"t"}]}})",
       false},
      {"missing role", R"({"id":"x","projectPath":"","name":"n","skillIds":[],"mcpIds":[],"rules":""})", false},
      {"duplicate key", "{" + base + R"(,"name":"m"})", false},
      {"trailing characters", "{" + base + "} x", false},
      {"positional", R"(["x","","n","","r",[],[],[],"",null,null,null,null])", true},
      {"positional too long", R"(["x","","n","","r",[],[],[],"",null,null,null,null,1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpertProfile::from_json_text(c.text).ok(), c.ok) << c.name;
  auto read = ExpertProfile::from_json_text("{" + base + R"(,"color":"red","endpointId":null})");
  ASSERT_TRUE(read.ok());
  // An ignored key is not carried along: reading a profile and writing it again drops "color".
  EXPECT_EQ(read->serialize().find("color"), std::string::npos);
  EXPECT_FALSE(ExpertProfile::from_json_value(nlohmann::json(3)).ok());
}

TEST(ExpertFingerprint, FixedVectorsOfAnIndependentHash) {
  ExpertProfile p = minimal();
  p.project_path = "/p";
  p.name = "Q\"\\\t\x01/é";
  p.group = "g";
  p.role = "r";
  p.skill_ids = {"a"};
  p.builtin_tools = {"CronList"};
  p.rules = "x";
  // sha256 of the same bytes computed with Python's hashlib.
  EXPECT_EQ(expert_profile_fingerprint(p, {{"alpha", "/s/alpha"}}).value(),
            "cee8c4efefcfc6ffee2ddac9bd97b73ebf489720e483eb31aab47b5f260b135d");
  // The same profile without skills gives another value, so the skill list is part of the hash and
  // not just the profile's text.
  EXPECT_EQ(expert_profile_fingerprint(p, {}).value(),
            "dfd8510de31dde71e9bc71b72b4bb0e7051bc18c3912928f721c315c0b9211c3");
  // The fingerprint covers each skill's name and folder in list order. Swapping two entries or
  // moving one folder from /x to /x2 gives a new value, and with it a new view folder.
  auto one = expert_profile_fingerprint(p, {{"a", "/x"}, {"b", "/y"}}).value();
  EXPECT_NE(one, expert_profile_fingerprint(p, {{"b", "/y"}, {"a", "/x"}}).value()) << "order counts";
  EXPECT_NE(one, expert_profile_fingerprint(p, {{"a", "/x2"}, {"b", "/y"}}).value()) << "a folder counts";
  // A folder path that is not valid UTF-8 makes the call fail instead of hashing altered bytes.
  EXPECT_FALSE(expert_profile_fingerprint(p, {{"a", std::string("/x\xff")}}).ok()) << "not UTF-8";
}

// ---- validation ----------------------------------------------------------------------------

TEST(ExpertValidation, RulesInTheirOrder) {
  // Applies one change to a valid profile and returns "ok" or the first error's text. Rows with
  // two faults therefore show which rule is checked first.
  auto with = [](auto change) {
    ExpertProfile p = minimal();
    change(p);
    Status s = validate_expert_profile(p);
    return s ? std::string("ok") : s.error().text();
  };
  const std::string project_skill = "全局专家不能引用项目 Skill，请移除项目 Skill 或改为项目专属";
  const std::string lists = "能力列表过长或包含重复项";
  std::vector<std::string> hundred, hundred_one;
  // The first 100 names go into one list and "s100" alone into the other. The hundred are then put
  // in front of it, giving 101 distinct names, so that row fails on length and not on a repeat.
  for (int i = 0; i < 101; ++i) (i < 100 ? hundred : hundred_one).push_back("s" + std::to_string(i));
  hundred_one.insert(hundred_one.begin(), hundred.begin(), hundred.end());
  // Limits count characters, not bytes: 64 times "组" is 192 bytes in UTF-8 and passes. Blanks
  // count towards the name's length, as 1 + 127 + 1 = 129 is refused although the trimmed name
  // would fit. The prefix "project:" is matched with its case, even with nothing after it. Seven
  // unknown tools get the list error, so the count is checked before the names.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"global project skill", with([](ExpertProfile& p) { p.skill_ids = {"project:"}; }), project_skill},
      {"capital P", with([](ExpertProfile& p) { p.skill_ids = {"Project:x"}; }), "ok"},
      {"project expert", with([](ExpertProfile& p) { p.project_path = "/p"; p.skill_ids = {"project:x"}; }), "ok"},
      {"project skill before group",
       with([](ExpertProfile& p) { p.skill_ids = {"project:a"}; p.group = std::string(70, 'g'); }), project_skill},
      {"64 Chinese characters", with([](ExpertProfile& p) { for (int i = 0; i < 64; ++i) p.group += "组"; }), "ok"},
      {"65 characters", with([](ExpertProfile& p) { for (int i = 0; i < 65; ++i) p.group += "组"; }),
       "分组名称不能超过 64 个字符"},
      {"blank name", with([](ExpertProfile& p) { p.name = "   "; }), "专家名称不能为空且不能超过 128 个字符"},
      {"129 with blanks", with([](ExpertProfile& p) { p.name = " " + std::string(127, 'a') + " "; }),
       "专家名称不能为空且不能超过 128 个字符"},
      {"role 32768", with([](ExpertProfile& p) { p.role = std::string(32768, 'r'); }), "ok"},
      {"rules 32769", with([](ExpertProfile& p) { p.rules = std::string(32769, 'r'); }), "角色或规则内容过长"},
      {"100 skills", with([&](ExpertProfile& p) { p.skill_ids = hundred; }), "ok"},
      {"101 skills", with([&](ExpertProfile& p) { p.skill_ids = hundred_one; }), lists},
      {"two equal skills", with([](ExpertProfile& p) { p.skill_ids = {"a", "a"}; }), lists},
      {"case differs", with([](ExpertProfile& p) { p.skill_ids = {"a", "A"}; }), "ok"},
      {"equal MCP", with([](ExpertProfile& p) { p.mcp_ids = {"m", "m"}; }), lists},
      {"CronList twice", with([](ExpertProfile& p) { p.builtin_tools = {"CronList", "CronList"}; }),
       "内置工具列表包含重复项或数量过多"},
      {"lower case tool", with([](ExpertProfile& p) { p.builtin_tools = {"cronlist"}; }), "不支持的专家内置工具：cronlist"},
      {"seven unknown tools",
       with([](ExpertProfile& p) { p.builtin_tools = {"a", "b", "c", "d", "e", "f", "g"}; }),
       "内置工具列表包含重复项或数量过多"},
      {"endpoint without model", with([](ExpertProfile& p) { p.endpoint_id = ""; }), "请同时选择端点和模型"},
      {"bad digest first",
       with([](ExpertProfile& p) {
         // Two faults at once, a malformed digest and an empty name: the snapshot's text wins. The
         // next row shows that this check is looser than the team store's, which refuses upper
         // case digests and a version ending in a dot.
         p.resource_snapshot = ExpertResourceSnapshot{"t", "1", "xyz"};
         p.name = "";
       }),
       "专家资料快照标识或摘要无效"},
      {"digest of either case, version 1.0.",
       with([](ExpertProfile& p) { p.resource_snapshot = ExpertResourceSnapshot{"t", "1.0.", std::string(64, 'A')}; }),
       "ok"},
      {"team with a blank MCP id",
       with([](ExpertProfile& p) {
         // This team has no members either, which alone would give the text of the last row, so
         // the blank MCP id is checked before the team's own fields.
         p.team = ExpertTeamConfig{};
         p.mcp_ids = {" "};
       }),
       "专家团 MCP 标识不能为空"},
      {"team without members", with([](ExpertProfile& p) { p.team = ExpertTeamConfig{false, "L"}; }),
       "专家团总管、说明或成员数量无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ExpertValidation, AllSkillIdsOfATeam) {
  ExpertProfile p = minimal();
  p.skill_ids = {"A", "B"};
  ExpertTeamConfig t;
  t.members.push_back({"m1", "", "", "", "", {"B", "C"}, {}, {}, {}, {}});
  t.members.push_back({"m2", "", "", "", "", {"C", "A"}, {}, {}, {}, {}});
  p.team = t;
  // The profile's own ids come first, then those of the members in their order, each at its first
  // appearance: A, B, then C from the first member. The second member adds nothing new.
  EXPECT_EQ(p.all_skill_ids(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ProjectDir, LinuxFormIsTheCanonicalPathUnchanged) {
  corvane::test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // On Linux a backslash is an ordinary character in a name. Both "a\b" and "a/b" exist, so
  // turning the one into the other would yield a wrong but existing folder, which the comparison
  // below would catch.
  fs::create_directories(base / "a\\b");
  fs::create_directories(base / "a" / "b");
  EXPECT_EQ(validate_project_dir((base / "a\\b").string()).value(), (base / "a\\b").string());
  // The byte E9 on its own is not valid UTF-8. The folder does exist, yet it is refused with the
  // text for choosing a folder and not with the one for a missing folder, and an ordinary file
  // gets that same answer.
  const std::string latin1 = (base / "caf\xE9").string();
  fs::create_directories(latin1);
  auto refused = validate_project_dir(latin1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "请选择项目目录");
  EXPECT_EQ(validate_project_dir((base / "missing").string()).error().text(), "项目目录不存在");
  EXPECT_EQ(validate_project_dir("").error().text(), "项目目录不存在");
  write(base / "file", "x");
  EXPECT_EQ(validate_project_dir((base / "file").string()).error().text(), "请选择项目目录");
}

// ---- database ------------------------------------------------------------------------------

class ExpertDb : public DbTest {
 protected:
  // The base set-up has to run first, as it provides the folder used here. Paths are made
  // canonical because saved project paths and view links are later compared as text, and a
  // temporary folder reached through a link would differ.
  void SetUp() override {
    DbTest::SetUp();
    project = fs::canonical(dir.path()) / "proj";
    fs::create_directories(project);
    skills = fs::canonical(dir.path()) / "skills";
  }

  // A registry skill folder with its row.
  void registry_skill(const std::string& id, const std::string& name, bool enabled = true,
                      std::optional<std::string> text = std::nullopt) {
    // The folder carries the id and not the skill's name, so tests can tell the two apart in links
    // and messages. A custom text changes SKILL.md alone, while the row keeps the given name.
    const fs::path folder = skills / id;
    write(folder / "SKILL.md", text.value_or(skill_md(name)));
    sql("INSERT INTO extension_resources(id, kind, source, name, description, storage_path, enabled) VALUES ('" + id +
        "', 'skill', 'local', '" + name + "', 'desc " + id + "', '" + folder.string() + "', " + (enabled ? "1" : "0") +
        ")");
  }
  // The statement is put together from plain text, so ids passed to this helper and to
  // registry_skill must not contain a single quote.
  void mcp(const std::string& id, bool enabled = true) {
    sql("INSERT INTO mcp_servers(id, source, spec_json, enabled) VALUES ('" + id +
        "', 'local', '{\"command\":\"node\"}', " + (enabled ? "1" : "0") + ")");
  }
  SnapshotResult<ExpertSnapshot> build(ExpertProfile p) { return await(build_expert_snapshot(*db, rt, std::move(p))); }
  // Folds the result into one string. The prefix carries the unavailable flag, so each expected
  // text checks the kind of the refusal together with its message.
  std::string outcome(ExpertProfile p) {
    auto r = build(std::move(p));
    if (r) return "ok";
    return std::string(r.error().unavailable ? "unavailable: " : "error: ") + r.error().text();
  }

  fs::path project, skills;
};

TEST_F(ExpertDb, StoreListsSavesAndDeletesInFirstInsertionOrder) {
  auto save = [&](ExpertProfile p) { return await(save_expert(*db, rt, std::move(p))); };
  // An empty id asks for a new one of 36 characters. The group comes back trimmed, "  g  " as "g",
  // and the saved profile that is returned already shows both.
  ExpertProfile global = minimal("");
  global.group = "  g  ";
  auto g = save(global);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->id.size(), 36u);
  EXPECT_EQ(g->group, "g");
  ExpertProfile local = minimal("{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}");
  // The trailing "/." disappears on saving because the canonical path is stored. The id, by
  // contrast, is kept as received, with its braces and capitals.
  local.project_path = project.string() + "/.";
  auto l = save(local);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->id, "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}") << "kept in the form received";
  EXPECT_EQ(l->project_path, project.string());
  EXPECT_EQ(save(minimal("not-a-uuid")).error().text(), "无效专家 ID");
  // The empty name would fail validation as well, so this text proves that the project folder is
  // checked earlier.
  ExpertProfile gone = minimal("");
  gone.project_path = (project / "missing").string();
  gone.name = "";
  EXPECT_EQ(save(gone).error().text(), "项目目录不存在") << "the folder before any other test";
  // No endpoint "e" was set up, and the name is empty too. The endpoint's text comes back, so a
  // complete selection is looked up before validation runs.
  ExpertProfile inactive = minimal("");
  inactive.endpoint_id = "e";
  inactive.model_id = "m";
  inactive.name = "";
  EXPECT_EQ(save(inactive).error().text(), "所选端点或模型已不可用，请重新选择") << "before validation";
  // With an endpoint but no model there is no pair to look up, and the rule for choosing both
  // answers instead.
  ExpertProfile half = minimal("");
  half.endpoint_id = "e";
  EXPECT_EQ(save(half).error().text(), "请同时选择端点和模型");

  // An edit keeps the row's place.
  g->name = "renamed";
  ASSERT_TRUE(save(*g).ok());
  // The list for a project holds the global experts as well as its own, hence two. An empty path
  // lists the global ones alone.
  auto listed = await(list_experts(*db, rt, project.string()));
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "renamed");
  auto globals = await(list_experts(*db, rt, ""));
  ASSERT_EQ(globals->size(), 1u);
  EXPECT_EQ(await(list_experts(*db, rt, (project / "missing").string())).error().text(), "项目目录不存在");

  // A damaged row fails only the lists it belongs to.
  sql("INSERT INTO expert_profiles(id, project_path, config_json) VALUES ('bad', '/elsewhere', '{}')");
  // The damaged row belongs to /elsewhere, so this project's list never has to parse it. Loading
  // it by its id does, and reports the damage.
  EXPECT_TRUE(await(list_experts(*db, rt, project.string())).ok());
  auto loaded = await(db->run([](db::Connection& c) { return load_expert_profile(c, "bad"); }));
  EXPECT_EQ(loaded.error().text(), "专家配置损坏");
  ASSERT_TRUE(await(db->run([&](db::Connection& c) { return delete_expert_profile(c, g->id); })).ok());
  // Deleting an id that has no row succeeds, so a repeated delete is no error.
  EXPECT_TRUE(await(db->run([&](db::Connection& c) { return delete_expert_profile(c, "never"); })).ok());
  auto deleted = await(db->run([&](db::Connection& c) { return load_expert_profile(c, g->id); }));
  EXPECT_EQ(deleted.error().text(), "专家配置不存在，请重新选择");
}

TEST_F(ExpertDb, BindingRulesOfBrokenRows) {
  ExpertProfile copy = minimal();
  copy.project_path = project.string();
  const std::string text = copy.serialize();
  add_session("plain", "t", "t", "t", project.string());
  add_session("expert", "t", "t", "t", project.string());
  sql("UPDATE sessions SET endpoint_id = 'e1' WHERE id = 'plain'");
  // Reduces a binding to "expert", "plain" or its error text, so each state of the row can be
  // compared as one string.
  auto read = [&](const std::string& id) {
    auto b = await(get_session_binding(*db, id));
    return b ? (b->expert ? "expert" : "plain") : b.error().text();
  };
  // Both arguments are pieces of SQL: NULL is passed bare and a text brings its own quotes. That
  // lets a case leave either column unset.
  auto set = [&](const std::string& pid, const std::string& json) {
    sql("UPDATE sessions SET expert_profile_id = " + pid + ", expert_snapshot_json = " + json + " WHERE id = 'expert'");
  };
  EXPECT_EQ(read("plain"), "plain");
  EXPECT_EQ(await(get_session_binding(*db, "plain"))->endpoint_id, "e1");
  EXPECT_EQ(read("nobody"), "会话不存在");
  // The id and the copy are valid only together. One without the other is incomplete, a copy that
  // cannot be parsed is damaged, and a sound copy whose id differs from the column is a mismatch.
  struct Case {
    const char* name;
    std::string pid, json, want;
  } cases[] = {
      {"both set", "'" + copy.id + "'", "'" + text + "'", "expert"},
      {"id alone", "'" + copy.id + "'", "NULL", "专家会话配置不完整，请新建会话"},
      {"copy alone", "NULL", "'" + text + "'", "专家会话配置不完整，请新建会话"},
      {"not JSON", "'" + copy.id + "'", "'{'", "专家会话配置损坏，请新建会话"},
      {"another id", "'other'", "'" + text + "'", "专家会话的项目或身份不匹配，请新建会话"},
  };
  for (const auto& c : cases) {
    set(c.pid, c.json);
    EXPECT_EQ(read("expert"), c.want) << c.name;
  }
  set("'" + copy.id + "'", "'" + text + "'");
  // The row is sound again at this point and only the folder on disk has moved. Reading a binding
  // therefore depends on the project folder too, and the rename back is needed by the binds that
  // follow.
  fs::rename(project, project.string() + "-moved");
  EXPECT_EQ(read("expert"), "专家会话的项目或身份不匹配，请新建会话") << "a moved project folder";
  fs::rename(project.string() + "-moved", project);

  // Unbinding always leaves a readable plain session, also from a broken row.
  set("'other'", "NULL");
  // An empty profile means unbind. It starts from an id without a copy, a state that reading
  // refuses, so unbinding cannot depend on the old binding being readable.
  auto unbound = await(db->run([](db::Connection& c) { return bind_session_expert(c, "expert", std::nullopt); }));
  ASSERT_TRUE(unbound.ok()) << unbound.error().text();
  EXPECT_FALSE(unbound->expert);
  ExpertProfile elsewhere = copy;
  // The copy must belong to the session's own project. After the refusal the row still reads as
  // plain, which is what the unbind above left.
  elsewhere.project_path = "/elsewhere";
  auto refused = await(db->run([&](db::Connection& c) { return bind_session_expert(c, "expert", elsewhere); }));
  EXPECT_EQ(refused.error().text(), "专家快照必须绑定当前会话项目");
  EXPECT_EQ(read("expert"), "plain") << "the failed bind wrote nothing";
  auto none = await(db->run([&](db::Connection& c) { return bind_session_expert(c, "plain-less", copy); }));
  EXPECT_EQ(none.error().text(), "会话不存在");

  // The guarded selection write reads through the same rules: a broken row answers its own text
  // and nothing is written.
  set("'" + copy.id + "'", "NULL");
  Status stored = await(db->run([](db::Connection& c) {
    return endpoints::store_session_selection(c, "expert", endpoints::StoredSessionBinding{}, "e2", "m2", nullptr);
  }));
  EXPECT_EQ(stored.error().text(), "专家会话配置不完整，请新建会话");
  // The model column still holds "m" and not the "m2" that was passed, so the refusal came before
  // the write.
  EXPECT_EQ(sql_text("SELECT model FROM sessions WHERE id = 'expert'"), "m");
}

TEST_F(ExpertDb, SnapshotFailuresFromARealSetUp) {
  // Each registry skill has at most the one flaw its case names, so a refusal can be traced to it.
  // "twin" repeats the name of "ok" under another id, "plug" gains a plugin manifest, and "latin"
  // has a sound front matter with an invalid byte in its body.
  registry_skill("ok", "good-skill");
  registry_skill("off", "off-skill", false);
  registry_skill("noname", "x", true, std::string("no front matter"));
  registry_skill("badname", "x", true, skill_md("Bad_Name"));
  registry_skill("twin", "good-skill");
  registry_skill("plug", "plug-skill");
  write(skills / "plug" / ".claude-plugin" / "plugin.json", "{}");
  // The filler alone is as long as the cap, so together with the front matter the file is over it.
  registry_skill("big", "big-skill", true, skill_md("big-skill") + std::string(kSkillFileCap, 'x'));
  registry_skill("latin", "latin-skill", true, skill_md("latin-skill") + "caf\xE9");
  registry_skill("fifo", "fifo-skill");
  // The regular file written by the helper has to go first, since mkfifo fails when the path
  // exists.
  fs::remove(skills / "fifo" / "SKILL.md");
  ASSERT_EQ(::mkfifo((skills / "fifo" / "SKILL.md").c_str(), 0600), 0);
  sql("INSERT INTO extension_resources(id, kind, source, name, storage_path, enabled) VALUES ('nodir', 'skill', 'local', 'n', '', 1)");
  write(project / ".claude" / "skills" / "proj-skill" / "SKILL.md", skill_md("proj-skill"));
  // Gives the project a skill with the same name as the registry skill "ok". That clash decides
  // two cases below.
  write(project / ".claude" / "skills" / "good-skill" / "SKILL.md", skill_md("good-skill"));
  mcp("m-on");
  mcp("m-off", false);
  // Registry states the summary reports besides enabled and disabled.
  registry_skill("reload", "reload-skill");
  registry_skill("broken", "broken-skill");
  registry_skill("blocked", "blocked-skill");
  registry_skill("unchecked", "unchecked-skill");
  registry_skill("waiting-off", "waiting-skill", false);
  // "waiting-off" is switched off and waiting for a reload, "reload" just waits. The first must be
  // refused and the second accepted, so the reload state must not hide the enabled flag.
  sql("UPDATE extension_resources SET runtime_state = 'reload_required' WHERE id IN ('reload', 'waiting-off')");
  sql("UPDATE extension_resources SET runtime_state = 'failed' WHERE id = 'broken'");
  sql("UPDATE extension_resources SET lifecycle_state = 'blocked' WHERE id = 'blocked'");
  sql("UPDATE extension_resources SET validation_status = 'invalid' WHERE id = 'unchecked'");

  // These profiles belong to the project, so project skills may be chosen and also take part in
  // the check for equal names.
  auto with = [&](std::vector<std::string> ids, std::vector<std::string> mcps = {}) {
    ExpertProfile p = minimal();
    p.project_path = project.string();
    p.skill_ids = std::move(ids);
    p.mcp_ids = std::move(mcps);
    return p;
  };
  // The same registry skill "ok" is usable for a global expert, as it has no project that could
  // hold another "good-skill". In the last case of the table the project expert is refused for it.
  ExpertProfile global = minimal();
  global.skill_ids = {"ok"};
  ExpertProfile gone_project = with({});
  gone_project.project_path = (project / "gone").string();
  ExpertProfile team = with({});
  // The team is well formed but the profile has no resource snapshot. The refusal combines the
  // snapshot's general text with the reason found underneath.
  team.team = ExpertTeamConfig{false, "L", "", {}, {{"m1", "M", "r", "w", "", {}, {}, {}, {}, {}}}};
  struct Case {
    const char* name;
    ExpertProfile p;
    std::string want;
  } cases[] = {
      {"usable", with({"project:.claude/skills/proj-skill/SKILL.md"}, {"m-on"}), "ok"},
      {"same-name project skill elsewhere", global, "ok"},
      {"invalid profile", with({"a", "a"}), "unavailable: 能力列表过长或包含重复项"},
      {"team not checkable", team, "unavailable: 专家资料快照缺失或损坏，请恢复同摘要资料：专家资料快照标识或摘要无效"},
      {"project gone", gone_project, "unavailable: 项目目录不存在"},
      {"MCP off", with({}, {"m-off"}), "unavailable: 所选 MCP 已停用或不存在：m-off"},
      {"MCP missing", with({}, {"nope"}), "unavailable: 所选 MCP 已停用或不存在：nope"},
      {"work method", with({"team:x"}), "unavailable: 受管工作方法缺少资料快照，请重新导入"},
      {"project skill gone", with({"project:nope/SKILL.md"}), "unavailable: 项目 Skill 已不存在：project:nope/SKILL.md"},
      {"registry gone", with({"nope"}), "unavailable: Skill 已不存在：nope"},
      {"disabled", with({"off"}), "unavailable: Skill 已停用或无效：off"},
      {"reload required", with({"reload"}), "ok"},
      {"runtime failed", with({"broken"}), "ok"},
      {"blocked", with({"blocked"}), "unavailable: Skill 已停用或无效：blocked"},
      {"invalid", with({"unchecked"}), "unavailable: Skill 已停用或无效：unchecked"},
      {"row switched off behind a reload", with({"waiting-off"}), "unavailable: Skill 已停用：waiting-off"},
      {"no folder", with({"nodir"}), "unavailable: Skill 没有可用目录"},
      {"plugin", with({"plug"}), "unavailable: 专家 MVP 仅支持独立 Skill，请移除插件型 Skill：plug"},
      {"no front matter", with({"noname"}), "unavailable: Skill 缺少 name/description：noname"},
      {"bad name", with({"badname"}), "unavailable: Skill 名称无效：Bad_Name"},
      {"over the cap", with({"big"}), "unavailable: 无法读取所选 Skill：big"},
      {"FIFO", with({"fifo"}), "unavailable: 无法读取所选 Skill：fifo"},
      {"not UTF-8", with({"latin"}), "unavailable: 无法读取所选 Skill：latin"},
      {"same name twice", with({"project:.claude/skills/good-skill/SKILL.md", "twin"}),
       "unavailable: 所选 Skill 名称重复：good-skill"},
      {"same-name project skill in the project", with({"ok"}),
       "unavailable: 项目中存在同名 Skill，请选择项目版本：good-skill"},
  };
  for (auto& c : cases) {
    // A FIFO opened for reading would wait for a writer: the build must answer at once.
    auto done = std::async(std::launch::async, [&] { return outcome(c.p); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    // The expected text names the id for most refusals, but the skill's own name for a bad name
    // and for a clash of names, because there the name is what the user has to change or choose.
    EXPECT_EQ(done.get(), c.want) << c.name;
  }
  // A database failure is no unavailable expert.
  sql("DROP TABLE mcp_servers");
  // The profile selects no MCP and the build still fails, so the table is read in any case. The
  // flag must be false here, or a fault of the database would be shown as an expert that cannot be
  // used.
  auto failed = build(with({}));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().unavailable);
}

TEST_F(ExpertDb, SnapshotReadsAtMostTheCap) {
  const std::string head = skill_md("edge-skill");
  // Header and filler add up to exactly the cap, which is still accepted. The second write is one
  // byte longer and is refused, which fixes the boundary on both sides.
  registry_skill("edge", "edge-skill", true, head + std::string(kSkillFileCap - head.size(), 'x'));
  ExpertProfile p = minimal();
  p.skill_ids = {"edge"};
  EXPECT_EQ(outcome(p), "ok") << "exactly the cap";
  write(skills / "edge" / "SKILL.md", head + std::string(kSkillFileCap - head.size() + 1, 'x'));
  EXPECT_EQ(outcome(p), "unavailable: 无法读取所选 Skill：edge") << "one byte more";
}

TEST_F(ExpertDb, ViewsArePublishedOncePerFingerprint) {
  registry_skill("a", "alpha");
  registry_skill("b", "beta");
  ExpertProfile p = minimal();
  p.skill_ids = {"a", "b"};
  const fs::path claude = fs::canonical(dir.path()) / "claude";
  auto first = await(refresh_expert_snapshot(*db, rt, p, claude));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The view's folder is named after its key, which lets a second refresh of the same profile find
  // the finished view again.
  EXPECT_EQ(first->view_dir.filename().string(), first->view_key);
  EXPECT_EQ(services::test::read_file(first->view_dir / ".ready"), "ready");
  // The link bears the skill's name, "alpha", and points to the folder named after the id, "a".
  // The skill's files are not copied into the view.
  EXPECT_EQ(fs::read_symlink(first->view_dir / ".claude" / "skills" / "alpha"), skills / "a");
  EXPECT_EQ(first->skill_names, (std::vector<std::string>{"alpha", "beta"}));
  // Counts the entries beside the views by prefix, to catch staging folders left behind and
  // damaged ones moved aside.
  auto count = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(claude / ".expert-runtime"))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  };
  auto second = await(refresh_expert_snapshot(*db, rt, p, claude));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->view_dir, first->view_dir);
  EXPECT_EQ(count(".staging-"), 0);

  // A folder under the fingerprint name without ".ready" is moved aside, never used.
  fs::remove_all(first->view_dir);
  // Rebuilds the view's folder with foreign content and no marker. The fingerprint is unchanged,
  // so the third refresh meets this folder at its target path.
  fs::create_directories(first->view_dir / "junk");
  auto third = await(refresh_expert_snapshot(*db, rt, p, claude));
  ASSERT_TRUE(third.ok()) << third.error().text();
  EXPECT_TRUE(fs::exists(third->view_dir / ".ready"));
  EXPECT_FALSE(fs::exists(third->view_dir / "junk"));
  EXPECT_EQ(count(".damaged-"), 1);

  // A failed link leaves neither a view nor a staging folder, and the skills intact.
  p.skill_ids = {"a"};
  auto snap = await(build_expert_snapshot(*db, rt, p));
  ASSERT_TRUE(snap.ok());
  // Added after the build, which would have refused it. "alpha" comes first in the list and has a
  // real folder, so the failure comes from the second entry, whose folder does not exist.
  snap->skills.push_back({"ghost", skills / "no-such"});
  auto failed = prepare_expert_runtime_view(*snap, claude);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(count(".staging-"), 0);
  // Recomputes the name the view would have had, from the list including "ghost", and checks that
  // nothing was published under it.
  EXPECT_FALSE(fs::exists(claude / ".expert-runtime" / expert_profile_fingerprint(snap->profile, snap->skills).value()));
  // The cleanup must remove links as links. Following one would delete the files of a registered
  // skill.
  EXPECT_TRUE(fs::exists(skills / "a" / "SKILL.md"));

  fs::create_directories(claude / ".expert-runtime" / ".staging-left");
  ASSERT_TRUE(remove_stale_expert_staging(claude).ok());
  EXPECT_EQ(count(".staging-"), 0);
  // The profile's fingerprint did not change between the first and third refresh, so the first
  // path now leads to the republished view.
  EXPECT_TRUE(fs::exists(first->view_dir / ".ready")) << "published views stay";
}

TEST_F(ExpertDb, CatalogOffersWhatAnExpertMayUse) {
  registry_skill("ok", "good-skill");
  registry_skill("off", "off-skill", false);
  registry_skill("lost", "lost-skill");
  // The row stays enabled but its SKILL.md is gone, and the catalog leaves the skill out without
  // failing as a whole.
  fs::remove(skills / "lost" / "SKILL.md");
  write(project / ".claude" / "skills" / "proj-skill" / "SKILL.md", skill_md("proj-skill", ""));
  write(project / ".claude" / "skills" / "proj-skill" / "SKILL.md", skill_md("proj-skill", "pd"));
  mcp("db");
  mcp("off", false);
  sql("UPDATE mcp_servers SET display_name = 'Data' WHERE id = 'db'");
  auto catalog = await(build_expert_catalog(*db, rt, project.string()));
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  // Registry skills come before project skills, and the disabled skill and MCP are missing. A
  // project skill's id is "project:" plus the path of its SKILL.md below the project, the same
  // form a profile stores. The MCP shows its display name with the id behind it, "Data（db）".
  EXPECT_EQ(dump_compact(catalog->to_value()),
            R"({"skills":[{"id":"ok","name":"good-skill","description":"desc ok"},)"
            R"({"id":"project:.claude/skills/proj-skill/SKILL.md","name":"proj-skill","description":"项目 Skill · pd"}],)"
            R"("mcps":[{"id":"db","name":"Data（db）","description":""}]})");
  auto globals = await(build_expert_catalog(*db, rt, ""));
  // Without a project the project skill drops out, which leaves "ok" as the one usable registry
  // skill.
  ASSERT_EQ(globals->skills.size(), 1u);
  EXPECT_EQ(await(build_expert_catalog(*db, rt, (project / "x").string())).error().text(), "项目目录不存在");
}

}  // namespace experts_test
}  // namespace corvane::services::experts
