// The expert commands through the command table, on a real database file and a real connection
// pool: binding, rebinding and unbinding a session's expert, with the pool's work gate taken and
// given back on every road.
#include <gtest/gtest.h>

#include <filesystem>

#include "acp/ledger/pool.h"
#include "command_test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace expert_commands_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the expert commands through call() and compares whole answers or exact error texts. SetUp
// leaves a pool and two session rows, one with a project and one without; save() makes the experts
// to bind, and gate_held() looks into the pool between commands. The first test is one sequence
// whose steps build on each other: the refusals run while the global expert is bound, and the gate
// is held and released by hand before the unbinding. The second test works on saved experts and
// the catalog and needs no binding.
class ExpertCommands : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    state.acp_pool = acp::AcpPool::create(rt.executor());
    state.execution_pool = state.acp_pool;
    {
      auto lock = rt.block_on(state.acp_pool->lock());
      ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
    }
    fs::create_directories(data.path() / "p");
    fs::create_directories(data.path() / "q");
    // canonical() needs an existing folder, so the folders are made first. It also resolves links
    // in the temporary path, which matters because the bound copy's projectPath is compared with
    // this string exactly.
    project = fs::canonical(data.path() / "p").string();
    other = fs::canonical(data.path() / "q").string();
    // The row for 's' spells its project with a trailing "/.", so the later comparison with the
    // plain path holds only if binding normalises the stored path.
    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, endpoint_id) VALUES "
        "('s', 't', '" + project + "/.', 'm', 'c', 'u', 'e1'), ('bare', 't', NULL, 'm', 'c', 'u', NULL)");
  }

  // The empty id leaves the naming to expert_save. An empty project_path makes a global expert,
  // any other path ties it to that project.
  json profile(const std::string& name, const std::string& project_path) {
    return {{"id", ""},       {"projectPath", project_path}, {"name", name}, {"role", "r"}, {"skillIds", json::array()},
            {"mcpIds", json::array()}, {"rules", "x"}, {"endpointId", nullptr}, {"modelId", nullptr}};
  }
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed save
  // the test goes on with an empty id.
  std::string save(const json& p) {
    auto saved = call("expert_save", {{"profile", p}});
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().text());
    return saved.ok() ? (*saved)["id"].get<std::string>() : "";
  }
  // A success comes back as "ok: " and the answer, so a command that should have failed shows what
  // it answered.
  std::string error(const std::string& name, const json& args) {
    auto r = call(name, args);
    return r.ok() ? "ok: " + r->dump() : r.error().text();
  }
  // Takes the pool's lock itself, so the caller must have let go of its own lock first.
  bool gate_held(const std::string& id) {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::gate_held(*state.acp_pool, id);
  }

  std::string project, other;
};

TEST_F(ExpertCommands, BindRebindAndUnbindWithTheGateGivenBack) {
  const std::string global = save(profile("Global", ""));
  const std::string elsewhere = save(profile("Elsewhere", other));

  auto plain = call("session_expert_context", {{"session_id", "s"}});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (json{{"expert", nullptr}, {"endpointId", "e1"}, {"modelId", "m"}}));
  EXPECT_EQ(error("session_expert_context", {{"session_id", "nobody"}}), "会话不存在");

  auto bound = call("session_set_expert", {{"session_id", "s"}, {"expert_id", global}});
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  EXPECT_EQ((*bound)["expert"]["projectPath"], project) << "the copy names the session's project";
  EXPECT_EQ((*bound)["endpointId"], "e1") << "the selection is not changed";
  auto listed = call("expert_list", {{"project_path", ""}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["projectPath"], "") << "the saved expert stays global";
  EXPECT_FALSE(gate_held("s"));

  // Each case has one reason to fail: the expert saved for q exists but 's' is in p, and 'bare'
  // gets a valid global expert but has no project.
  const struct {
    const char* name;
    json args;
    std::string want;
  } refusals[] = {
      {"another project's expert", {{"session_id", "s"}, {"expert_id", elsewhere}}, "专家不属于当前项目"},
      {"a missing expert", {{"session_id", "s"}, {"expert_id", "nope"}}, "专家配置不存在，请重新选择"},
      {"a session without a project", {{"session_id", "bare"}, {"expert_id", global}}, "请先选择项目"},
      {"a missing session", {{"session_id", "nobody"}, {"expert_id", global}}, "会话不存在"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(error("session_set_expert", r.args), r.want) << r.name;
    EXPECT_FALSE(gate_held(r.args["session_id"].get<std::string>())) << r.name << ": the gate is given back";
  }
  auto still = call("session_expert_context", {{"session_id", "s"}});
  ASSERT_TRUE(still.ok());
  EXPECT_EQ((*still)["expert"]["name"], "Global") << "a refused change leaves the row";

  // Deleting the saved expert leaves the session's copy readable.
  ASSERT_TRUE(call("expert_delete", {{"id", global}}).ok());
  EXPECT_EQ((*call("session_expert_context", {{"session_id", "s"}}))["expert"]["name"], "Global");

  // Work under way holds the gate: the change is refused and the gate stays the holder's.
  {
    // The lock covers only the call; the gate stays held after the block ends, until it is
    // released by name below.
    auto lock = rt.block_on(state.acp_pool->lock());
    state.acp_pool->hold_session_gate("s");
  }
  EXPECT_TRUE(error("session_set_expert", {{"session_id", "s"}, {"expert_id", nullptr}}).starts_with("RUN_INPUT_PENDING"));
  EXPECT_TRUE(gate_held("s"));
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    state.acp_pool->release_session_gate("s");
  }
  // The same arguments that were refused above now pass, so the held gate was the only obstacle.
  auto unbound = call("session_set_expert", {{"session_id", "s"}, {"expert_id", nullptr}});
  ASSERT_TRUE(unbound.ok()) << unbound.error().text();
  EXPECT_EQ((*unbound)["expert"], nullptr);
  // Leaving expert_id out counts as null.
  auto bare = call("session_set_expert", {{"session_id", "bare"}});
  ASSERT_TRUE(bare.ok()) << "unbinding needs no project";
  EXPECT_EQ((*bare)["expert"], nullptr);
}

TEST_F(ExpertCommands, SaveAndCatalogAnswerTheirForms) {
  EXPECT_TRUE(error("expert_save", {{"profile", 3}}).starts_with("invalid args `profile`"));
  EXPECT_TRUE(error("expert_list", json::object()).starts_with("invalid args `project_path`"));
  json bad = profile("x", "");
  bad["mcpIds"] = {"gone"};
  EXPECT_EQ(error("expert_save", {{"profile", bad}}), "所选 MCP 已停用或不存在：gone");
  auto catalog = call("expert_catalog", {{"project_path", project}});
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  EXPECT_EQ(*catalog, (json{{"skills", json::array()}, {"mcps", json::array()}}));
  // Deleting an id that was never saved succeeds with null.
  EXPECT_EQ(error("expert_delete", {{"id", "never"}}), "ok: null");
}

}  // namespace expert_commands_test
}  // namespace corvane::app
