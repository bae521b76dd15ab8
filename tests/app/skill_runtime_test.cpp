// Installed skills reaching running agents: the skill commands on a real database and a
// temporary home, the real pool, the launch's runtime preparation through the application's
// extension registry and the ACP test agent, which records the session requests it receives.
// A skill installed from a folder is linked into the next session's view; switching it off
// revokes it from the running session, which comes back on a new agent whose view no longer
// holds it; an uninstall never removes a folder a running view still links.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "acp/connection/launch_preparation.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "app/runtime_extensions.h"
#include "core/timer.h"
#include "extension_command_fixture.h"
#include "services/extensions/source_leases.h"
#include "support/agent_pool_setup.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace skill_runtime_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class SkillRuntime : public test::ExtensionCommandTest {
 protected:
  void SetUp() override {
    ExtensionCommandTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path res = data.path() / "resources";
    if (!corvane::test::use_machine_agent_runtime(state, res, home())) GTEST_SKIP() << "no node on this machine";
    state.events = std::make_unique<corvane::test::RecordingSink>();

    // The preparation start-up builds, over this home's agent configuration root.
    auto extensions = std::make_shared<AppRuntimeExtensions>(state.db, rt, state.timeouts, store(), state.project_skills);
    const std::string node = corvane::test::machine_node();
    auto prep = acp::PreparationServices::for_app(
        state.db, rt, state.timeouts, [node]() -> std::optional<fs::path> { return fs::path(node); },
        std::move(extensions), state.project_skills->projects);
    ASSERT_TRUE(prep.ok()) << prep.error().text();
    ASSERT_TRUE(corvane::test::install_agent_pool(rt, state, res, {}, acp::snapshot_runtime_preparer(std::move(*prep)))
                    .ok());
    const json init = {{"result",
                        {{"protocolVersion", 1},
                         {"agentCapabilities", {{"loadSession", true}}},
                         {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
    corvane::test::install_test_agent(res, {{"initialize", init}}, record_);

    // A session of its own project folder on an endpoint that nothing ever reaches: the agent
    // only starts.
    fs::create_directories(project_);
    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('s1', 'skills', '" +
        project_.string() + "', 'sonnet', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    ASSERT_TRUE(corvane::test::save_mock_endpoint(rt, state, "http://127.0.0.1:9").ok());
  }

  void TearDown() override {
    if (state.acp_launcher) {
      // A reload round still writing its end must finish before the runtime goes.
      (void)corvane::test::eventually([&] {
        auto lock = rt.block_on(state.acp_pool->lock());
        return !AcpPoolTestPeer::manager(state.acp_pool).reloads().worker_running();
      });
      (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
    }
  }

  json install_skill(const std::string& id) {
    const fs::path src = data.path() / "src" / id;
    write(src / "SKILL.md", "---\nname: " + id + "\ndescription: Takes notes\n---\nbody\n");
    auto r = call("skill_upload", {{"path", src.string()}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json::object();
  }

  acp::AcpRuntimeHandlePtr connection() {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).connection("s1");
  }
  acp::SessionReloadState reload_state() {
    auto lock = rt.block_on(state.acp_pool->lock());
    return AcpPoolTestPeer::manager(state.acp_pool).runtime_reload_status("s1");
  }

  // Starts the session's agent up to ready; its connection.
  acp::AcpRuntimeHandlePtr start_session() {
    auto r = call("chat_preheat", {{"session_id", "s1"}, {"project_path", project_.string()}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    auto h = connection();
    if (!h) {
      ADD_FAILURE() << "no connection";
      return h;
    }
    auto ready = rt.block_on(acp::await_connection_ready({}, *h->ready, "send", *state.timeouts));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    return h;
  }

  // The view folders of every session/new and session/load the agents received, in order.
  std::vector<std::vector<fs::path>> session_views() {
    std::vector<std::vector<fs::path>> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json m = json::parse(line, nullptr, false);
      if (!m.is_object()) continue;
      const std::string method = m.value("method", "");
      if (method != "session/new" && method != "session/load") continue;
      std::vector<fs::path> dirs;
      for (const auto& d : m["params"].value("additionalDirectories", json::array())) dirs.emplace_back(d.get<std::string>());
      out.push_back(std::move(dirs));
    }
    return out;
  }

  // Whether any of the view folders links the skill `id` to Corvane's stored copy.
  bool links_skill(const std::vector<fs::path>& views, const std::string& id) {
    std::error_code ec;
    for (const auto& v : views) {
      const fs::path entry = v / ".claude" / "skills" / id;
      if (fs::is_symlink(entry, ec) && fs::read_symlink(entry, ec) == fs::canonical(store() / "skills" / id, ec))
        return true;
    }
    return false;
  }

  const fs::path project_ = data.path() / "project";
  const fs::path record_ = data.path() / "record.jsonl";
};

TEST_F(SkillRuntime, AnInstalledSkillReachesTheNextSessionAndLeavesItWhenSwitchedOff) {
  const json installed = install_skill("notes");
  ASSERT_EQ(installed.value("id", ""), "notes");

  auto first = start_session();
  ASSERT_TRUE(first);
  auto views = session_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(links_skill(views[0], "notes")) << "the next session's view links the installed skill";

  auto off = call("skill_set_enabled", {{"skill_id", "notes"}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << off.error().text();
  EXPECT_EQ(off->at("runtime").at("reloadRequired"), true);
  EXPECT_EQ(off->at("runtime").at("state"), "reloadRequired");

  // The running session held the skill: it is revoked and comes back on a new agent at the
  // generation the switch asked for.
  const std::uint64_t asked = desired_generation();
  ASSERT_TRUE(corvane::test::wait_until([&] {
    auto s = reload_state();
    auto h = connection();
    return s.status == acp::SessionReloadPhase::ready && s.generation >= asked && h && h->instance_id != first->instance_id;
  })) << acp::phase_name(reload_state().status);

  views = session_views();
  ASSERT_GE(views.size(), 2u);
  EXPECT_FALSE(links_skill(views.back(), "notes")) << "the reloaded session still sees the switched-off skill";
  EXPECT_TRUE(fs::exists(store() / "skills" / "notes" / "SKILL.md")) << "switching off keeps the installed copy";
}

TEST_F(SkillRuntime, AnUninstallKeepsAFolderARunningViewHoldsAndARetryCompletesOnceItIsLetGo) {
  install_skill("notes");
  auto first = start_session();
  ASSERT_TRUE(first);
  const fs::path folder = store() / "skills" / "notes";

  auto refused = call("skill_uninstall", {{"skill_id", "notes"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "RUNTIME_RESOURCE_IN_USE: 资源仍由运行实例、准备快照或修改操作持有；源目录已保留，请等待退出核验后重试");
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  // Switched off before the removal was tried, so the session that held it is revoked.
  EXPECT_EQ(column("extension_resources", "notes", "enabled"), "0");

  // The revoked session's view goes with its agent; then nothing holds the folder.
  const fs::path canonical = fs::canonical(folder);
  ASSERT_TRUE(corvane::test::wait_until([&] {
    return services::extensions::check_resource_leases(canonical, true).ok();
  })) << "the running view never let the folder go";

  auto removed = call("skill_uninstall", {{"skill_id", "notes"}});
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  EXPECT_TRUE(removed->is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(column("extension_resources", "notes", "id"), "absent");
}

}  // namespace skill_runtime_test
}  // namespace corvane::app
