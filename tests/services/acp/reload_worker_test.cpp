// Runtime reloads and idle eviction with real agents: the ACP test agent started through the
// launcher, a real SQLite file, the switching reload worker the launcher installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/connection/connection_task.h"
#include "acp/connection/mock_connection.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/connection/reload_worker.h"
#include "launch_fixture.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/endpoints/endpoint_state.h"
#include "services/sidecar/sidecar_service.h"
#include "support/agent_runtime_layout.h"
#include "support/recording_sink.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::acp::reload_worker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using P = SessionReloadPhase;

const json kInit = {{"result",
                     {{"protocolVersion", 1},
                      {"agentCapabilities", {{"loadSession", true}}},
                      {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

class ReloadWorkerTest : public test_fixture::LaunchFixture {
 protected:
  template <class F>
  auto locked(F f) {
    auto run = [](std::shared_ptr<AcpPool> pool, F f) -> Task<std::invoke_result_t<F, AcpConnectionManager&>> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    };
    return rt_.block_on(run(pool_, std::move(f)));
  }

  void SetUp() override { open_launch_services(2000000); }

  void start(std::uint64_t pool_size = 8, std::shared_ptr<RuntimePreparer> preparer = nullptr) {
    pool_ = AcpPool::create(rt_.executor(), AcpPoolConfig{pool_size});
    pool_->set_timeouts(timeouts_);
    locked([](AcpConnectionManager& m) { m.startup_recovery_pending = false; });
    LaunchServices s;
    s.runtime = &rt_;
    s.events = &sink_;
    s.db = db_;
    s.sidecar = sidecar_.get();
    s.resource_root = res_;
    s.timeouts = timeouts_;
    s.preparer = std::move(preparer);
    launcher_ = ConnectionLauncher::create(pool_, std::move(s));
  }

  void install_agent(json scenario) {
    if (!scenario.contains("initialize")) scenario["initialize"] = kInit;
    test::install_test_agent(res_, scenario, record_);
  }

  void add_endpoint(const std::string& id) {
    services::ApiEndpoint e = services::test::one_model_endpoint(id, "http://127.0.0.1:9", "sonnet");
    auto s = rt_.block_on(db_->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  fs::path project(const std::string& session) {
    fs::path p = dir_.path() / ("project-" + session);
    fs::create_directories(p);
    return p;
  }

  void add_session(const std::string& session, std::optional<std::string> agent_session = std::nullopt) {
    auto s = rt_.block_on(db_->run([session, agent_session, dir = project(session).string()](
                                       services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT OR IGNORE INTO sessions (id, title, project_path, model, created_at, updated_at, acp_session_id) "
          "VALUES (?1, 't', ?2, 'sonnet', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?3)",
          {session, dir, agent_session});
      if (!r) return std::move(r).error();
      return {};
    }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // A session with its row, its endpoint and a ready runtime.
  AcpRuntimeHandlePtr ready_session(const std::string& session, const std::string& endpoint = "e1",
                                    std::optional<std::string> agent_session = std::nullopt) {
    add_session(session, agent_session);
    locked([&](AcpConnectionManager& m) { m.set_session_endpoint(session, endpoint); });
    Status pre = rt_.block_on(launcher_->preheat(session, ProjectPath{project(session).string(), false}, std::nullopt));
    EXPECT_TRUE(pre.ok()) << pre.error().text();
    auto h = handle(session);
    if (!h) return h;
    Status ready = wait_ready(h);
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    return h;
  }

  AcpRuntimeHandlePtr handle(const std::string& session) {
    return locked([session](AcpConnectionManager& m) { return m.connection(session); });
  }

  Status wait_ready(const AcpRuntimeHandlePtr& h) {
    return rt_.block_on(await_connection_ready(services::DiagnosticContext{std::nullopt, h->instance_id, h->generation},
                                               *h->ready, std::string(kEntrySend), *timeouts_));
  }

  SessionReloadState status(const std::string& session) {
    return locked([session](AcpConnectionManager& m) { return m.runtime_reload_status(session); });
  }

  ReloadRecord global() {
    return locked([](AcpConnectionManager& m) { return m.reloads().record(); });
  }

  bool worker_running() {
    return locked([](AcpConnectionManager& m) { return m.reloads().worker_running(); });
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = ::corvane::test::kEventWaitLimit) {
    return ::corvane::test::wait_until(done, limit);
  }

  // The settled `chat://runtime-reload` states (ready or failed) sent for the session, in
  // order. Every step before them (pending, waitingForTurn, switching) is sent too; the pool's
  // own test covers those.
  std::vector<json> reload_events(const std::string& session) {
    std::vector<json> out;
    for (const auto& p : sink_.payloads(kRuntimeReloadEvent))
      if (p["sessionId"] == session && (p["state"]["status"] == "ready" || p["state"]["status"] == "failed"))
        out.push_back(p["state"]);
    return out;
  }

  // The messages of `method` the agents received, in order.
  std::vector<json> received(const std::string& method) {
    std::vector<json> out;
    std::ifstream rec(record_);
    for (std::string l; std::getline(rec, l);) {
      json m = json::parse(l, nullptr, false);
      if (m.is_object() && m.value("method", "") == method) out.push_back(std::move(m));
    }
    return out;
  }

  void request_reload(ReloadScope scope) {
    locked([scope](AcpConnectionManager& m) {
      m.request_runtime_reload(scope, kSourceEndpointSave);
      m.ensure_reload_worker();
    });
  }

  // What the session's next send is told by its admission and its endpoint check.
  std::string next_send_answer(const std::string& session) {
    auto inputs = rt_.block_on(db_->run([session](services::db::Connection& c) {
      return AcpConnectionManager::read_selection_inputs(c, session);
    }));
    if (!inputs) return inputs.error().text();
    return locked([&](AcpConnectionManager& m) -> std::string {
      if (Status admitted = m.admit_session_work(session); !admitted) return admitted.error().text();
      m.release_session_gate(session);
      auto chosen = m.resolve_session_selection(session, *inputs);
      return chosen ? "<ok>" : chosen.error().text();
    });
  }

  void delete_endpoint(const std::string& id) {
    auto gone = rt_.block_on(db_->run([id](services::db::Connection& c) { return services::db::delete_api_endpoint(c, id); }));
    ASSERT_TRUE(gone.ok() && *gone);
  }

  bool wait_round_over() {
    return wait_until([&] { return !worker_running(); });
  }

  // Session a in a turn its agent holds until `release` exists, and a reload of its endpoint
  // asked meanwhile, which waits for the turn; a's runtime, or none when a step failed.
  AcpRuntimeHandlePtr reload_owed_during_a_turn(const fs::path& release) {
    install_agent({{"prompts", json::array({json::array({{{"hold", {{"file", release.string()}}}}, {{"text", "done"}}})})}});
    add_endpoint("e1");
    start();
    auto a = ready_session("a");
    if (!a || !rt_.block_on(a->control->send_prompt("hi", std::nullopt, std::nullopt, std::nullopt)).ok() ||
        !wait_until([&] { return a->turn(); }))
      return nullptr;
    request_reload(ReloadScope::endpoint("e1"));
    EXPECT_EQ(status("a").status, P::waiting_for_turn);
    return a;
  }

  // A pool of one: a (whose conversation is "agent-a") ready, then b, which evicts it. a's
  // evicted runtime, or none when a step failed.
  AcpRuntimeHandlePtr evict_a_for_b() {
    add_endpoint("e1");
    start(1);
    auto a = ready_session("a", "e1", "agent-a");
    if (!a || !ready_session("b", "e1")) return nullptr;
    return a;
  }

};

TEST_F(ReloadWorkerTest, AnEndpointEditReloadsOnlyTheSessionsThatUseIt) {
  install_agent(json::object());
  add_endpoint("e1");
  add_endpoint("e2");
  start();
  auto a = ready_session("a", "e1");
  auto b = ready_session("b", "e2");
  ASSERT_TRUE(a && b);

  pool_->request_endpoint_reload("e1", kSourceEndpointSave);
  ASSERT_TRUE(wait_until([&] { return reload_events("a").size() == 1; }));
  ASSERT_TRUE(wait_round_over());
  const json state = reload_events("a").front();
  EXPECT_EQ(state["status"], "ready");
  EXPECT_TRUE(state["error"].is_null());
  EXPECT_EQ(state["generation"], 1);
  auto a2 = handle("a");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2->instance_id, a->instance_id);
  EXPECT_EQ(a2->generation, 1u);
  EXPECT_TRUE(a2->is_ready());
  EXPECT_EQ(handle("b"), b);
  EXPECT_TRUE(reload_events("b").empty());
  EXPECT_EQ(global().status, GlobalReloadStatus::applied);
  EXPECT_EQ(global().applied_generation, 1u);
  // The new runtime takes work; the old one is gone.
  EXPECT_TRUE(locked([](AcpConnectionManager& m) { return m.check_reload_state("a"); }).ok());
  EXPECT_FALSE(a->is_alive());
}

TEST_F(ReloadWorkerTest, AReloadDuringATurnWaitsForTheTurn) {
  const fs::path release = dir_.path() / "release-turn";
  auto a = reload_owed_during_a_turn(release);
  ASSERT_TRUE(a);
  // However long the turn runs, its agent stays.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handle("a"), a);
  EXPECT_TRUE(a->turn());
  EXPECT_TRUE(reload_events("a").empty());

  std::ofstream(release) << "go";
  ASSERT_TRUE(wait_until([&] { return reload_events("a").size() == 1; }));
  EXPECT_EQ(reload_events("a").front()["status"], "ready");
  auto a2 = handle("a");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2->instance_id, a->instance_id);
}

// A runtime that leaves the pool while its reload waits for the turn (the chat road drops a
// runtime whose turn failed): no switch will run for it, so the window is told here, once.
TEST_F(ReloadWorkerTest, ARuntimeRemovedWhileItsReloadWaitsTellsTheWindowOnce) {
  const fs::path release = dir_.path() / "release-turn";
  auto a = reload_owed_during_a_turn(release);
  ASSERT_TRUE(a);

  // Removed and disposed: its tree is verified gone.
  const auto removed = rt_.block_on(pool_->remove_instance_and_dispose("a", a->instance_id));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->ok()) << removed->error().text();
  EXPECT_EQ(status("a").status, P::failed);
  ASSERT_EQ(reload_events("a").size(), 1u);
  EXPECT_EQ(reload_events("a")[0]["status"], "failed");
  EXPECT_EQ(reload_events("a")[0]["error"], std::string(kReloadReadyLost));
  // Removing it again changes nothing and says nothing.
  EXPECT_FALSE(rt_.block_on(pool_->remove_instance_and_dispose("a", a->instance_id)).has_value());
  EXPECT_EQ(reload_events("a").size(), 1u);
  std::ofstream(release) << "go";
}

TEST_F(ReloadWorkerTest, TheConversationIsLoadedAgainAfterAReload) {
  install_agent({{"loadSession",
                  {{"replay", json::array({{{"sessionUpdate", "user_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", "earlier question"}}}},
                                           {{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", "earlier answer"}}}}})}}}});
  add_endpoint("e1");
  start();
  auto a = ready_session("a", "e1", "agent-history-7");
  ASSERT_TRUE(a);
  ASSERT_EQ(received("session/load").size(), 1u);

  request_reload(ReloadScope::endpoint("e1"));
  ASSERT_TRUE(wait_until([&] { return reload_events("a").size() == 1; }));
  EXPECT_EQ(reload_events("a").front()["status"], "ready");
  // The new agent loaded the same conversation, not a new one.
  const auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[1]["params"]["sessionId"], "agent-history-7");
  EXPECT_TRUE(received("session/new").empty());
}

TEST_F(ReloadWorkerTest, AFullPoolEvictsTheIdleRuntimeAndItsNextUseStartsAgain) {
  install_agent(json::object());
  auto a = evict_a_for_b();
  ASSERT_TRUE(a);
  EXPECT_FALSE(handle("a"));
  ASSERT_TRUE(wait_until([&] { return reload_events("a").size() == 1; }));
  EXPECT_EQ(reload_events("a").front()["status"], "ready");
  EXPECT_FALSE(a->is_alive());
  EXPECT_FALSE(locked([](AcpConnectionManager& m) { return m.reloads().has_state("a"); }));

  // The evicted session's next use starts a new agent that loads its conversation; b makes room.
  auto a2 = ready_session("a", "e1", "agent-a");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2->instance_id, a->instance_id);
  const auto loads = received("session/load");
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads.back()["params"]["sessionId"], "agent-a");
  EXPECT_FALSE(handle("b"));
}

TEST_F(ReloadWorkerTest, AnEvictedSessionUsedAgainWhileItsAgentExitsGetsANewOne) {
  // Each agent outlives the end of its input and a polite end of its group: only the kill after
  // the grace ends it, so a's is still exiting when a is used again.
  install_agent({{"onStart", {{{"ignoreTerm", true}}}}, {"onStdinEnd", {{"hang", true}}}});
  timeouts_->set(kAgentTerminateGraceName, 2s);
  auto a = evict_a_for_b();
  ASSERT_TRUE(a);
  ASSERT_TRUE(locked([](AcpConnectionManager& m) { return m.is_release_pending("a"); }));
  auto a2 = ready_session("a", "e1", "agent-a");
  ASSERT_TRUE(a2);
  EXPECT_NE(a2->instance_id, a->instance_id);
  EXPECT_EQ(received("session/load").back()["params"]["sessionId"], "agent-a");
  // Its new runtime settled the eviction, which the window is told of at once.
  const auto told = reload_events("a");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["status"], "ready");
  // b made room; once both old agents are gone, a's late exit has changed nothing and said
  // nothing, and b's eviction was announced as usual.
  ASSERT_TRUE(wait_until([&] { return reload_events("b").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return !a->is_alive(); }));
  EXPECT_EQ(reload_events("b").front()["status"], "ready");
  EXPECT_EQ(reload_events("a"), told);
  EXPECT_EQ(status("a").status, P::ready);
  EXPECT_FALSE(locked([](AcpConnectionManager& m) { return m.reloads().has_state("a"); }));
  EXPECT_EQ(handle("a"), a2);
}

TEST_F(ReloadWorkerTest, AFullPoolOfBusyRuntimesRefusesANewOne) {
  const fs::path release = dir_.path() / "release-turn";
  install_agent({{"prompts", json::array({json::array({{{"hold", {{"file", release.string()}}}}})})}});
  add_endpoint("e1");
  start(1);
  auto a = ready_session("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(rt_.block_on(a->control->send_prompt("hi", std::nullopt, std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return a->turn(); }));
  add_session("b");
  locked([](AcpConnectionManager& m) { m.set_session_endpoint("b", "e1"); });
  Status pre = rt_.block_on(launcher_->preheat("b", ProjectPath{project("b").string(), false}, std::nullopt));
  ASSERT_FALSE(pre.ok());
  EXPECT_EQ(pre.error().text(), kIdleAllBusy);
  EXPECT_EQ(handle("a"), a);
  std::ofstream(release) << "go";
}

TEST_F(ReloadWorkerTest, SixPendingSessionsSwitchFourAtATime) {
  install_agent({{"onStart", json::array({{{"sleepMs", 150}}})}});
  add_endpoint("e1");
  start();
  std::vector<std::string> sessions = {"s1", "s2", "s3", "s4", "s5", "s6"};
  for (const auto& s : sessions) ASSERT_TRUE(ready_session(s));

  request_reload(ReloadScope::endpoint("e1"));
  std::size_t most = 0;
  bool saw_waiting_while_full = false;
  ASSERT_TRUE(wait_until([&] {
    auto [switching, owed] = locked([&](AcpConnectionManager& m) {
      std::size_t sw = 0, ow = 0;
      for (const auto& s : sessions) {
        const auto st = m.runtime_reload_status(s).status;
        sw += st == P::switching;
        ow += st == P::pending;
      }
      return std::pair<std::size_t, std::size_t>{sw, ow};
    });
    most = std::max(most, switching);
    if (switching == 4 && owed == 2) saw_waiting_while_full = true;
    return !worker_running();
  }, 30s));
  EXPECT_EQ(most, 4u);
  EXPECT_TRUE(saw_waiting_while_full);
  for (const auto& s : sessions) {
    ASSERT_EQ(reload_events(s).size(), 1u) << s;
    EXPECT_EQ(reload_events(s).front()["status"], "ready") << s;
  }
  EXPECT_EQ(global().status, GlobalReloadStatus::applied);
}

TEST_F(ReloadWorkerTest, AStuckSwitchEndsWithItsTimeoutTextAndLeavesNoAgentBehind) {
  install_agent(json::object());
  add_endpoint("e1");
  start(1);
  auto a = ready_session("a");
  ASSERT_TRUE(a);
  // The next agent never answers initialize; the switch's limit ends the wait.
  install_agent({{"initialize", {{"stall", true}}}});
  timeouts_->set(kReloadSwitchName, 400ms);
  request_reload(ReloadScope::endpoint("e1"));
  ASSERT_TRUE(wait_round_over());
  const auto events = reload_events("a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], "failed");
  EXPECT_EQ(events[0]["error"], std::string(kReloadSwitchTimeout));
  EXPECT_EQ(status("a").status, P::failed);
  EXPECT_EQ(global().status, GlobalReloadStatus::degraded);
  EXPECT_EQ(global().last_error, std::string(kDegradedReload));
  EXPECT_FALSE(a->is_alive());
  // The stuck agent went with its switch: the only place of the pool is free for another
  // session, and nothing later changes the failed state behind the window's back.
  EXPECT_FALSE(handle("a"));
  install_agent(json::object());
  timeouts_->clear(kReloadSwitchName);
  ASSERT_TRUE(ready_session("b"));
  EXPECT_EQ(status("a").error, std::string(kReloadSwitchTimeout));
  // The first retry switches it, now to an agent that starts (b, idle, makes room).
  ASSERT_TRUE(locked([](AcpConnectionManager& m) { return m.retry_runtime_reload("a"); }).ok());
  ASSERT_TRUE(wait_until([&] { return reload_events("a").size() == 2; }));
  ASSERT_TRUE(wait_round_over());
  EXPECT_EQ(reload_events("a").back()["status"], "ready") << reload_events("a").back().dump();
  EXPECT_EQ(global().status, GlobalReloadStatus::applied);
}

TEST_F(ReloadWorkerTest, OneFailedSwitchLeavesTheGlobalStatusDegradedAndTheOthersReady) {
  install_agent(json::object());
  add_endpoint("e1");
  start();
  ASSERT_TRUE(ready_session("a"));
  ASSERT_TRUE(ready_session("b"));
  // b's project folder is gone: its new agent cannot start there.
  fs::remove_all(project("b"));
  request_reload(ReloadScope::endpoint("e1"));
  ASSERT_TRUE(wait_round_over());
  ASSERT_EQ(reload_events("a").size(), 1u);
  EXPECT_EQ(reload_events("a")[0]["status"], "ready");
  ASSERT_EQ(reload_events("b").size(), 1u);
  EXPECT_EQ(reload_events("b")[0]["status"], "failed");
  EXPECT_EQ(reload_events("b")[0]["error"], std::string(kReloadReadyFailed));
  EXPECT_FALSE(handle("b"));
  const auto g = global();
  EXPECT_EQ(g.status, GlobalReloadStatus::degraded);
  EXPECT_EQ(g.last_error, std::string(kDegradedReload));
  EXPECT_EQ(g.applied_generation, 0u);
  EXPECT_EQ(g.desired_generation, 1u);
}

TEST_F(ReloadWorkerTest, ARevokedEndpointStopsItsAgentsAtOnceEvenMidTurn) {
  const fs::path release = dir_.path() / "release-turn";
  install_agent({{"prompts", json::array({json::array({{{"hold", {{"file", release.string()}}}}})})}});
  add_endpoint("e1");
  add_endpoint("e2");
  start();
  auto a = ready_session("a", "e1");
  auto b = ready_session("b", "e2");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(rt_.block_on(a->control->send_prompt("hi", std::nullopt, std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return a->turn(); }));
  const auto began = std::chrono::steady_clock::now();
  rt_.block_on(pool_->revoke_endpoint("e1", std::string(kSourceEndpointDelete)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(a->is_alive());
  EXPECT_TRUE(b->is_alive());
  EXPECT_EQ(status("a").generation, 1u);
  EXPECT_FALSE(locked([](AcpConnectionManager& m) { return m.reloads().has_state("b"); }));
  EXPECT_TRUE(reload_events("b").empty());
}

// Sign-out: the provisioned endpoint goes and its running agents are revoked. The session is
// told what to fix, not that a reload failed, and no retry is needed for that.
TEST_F(ReloadWorkerTest, ASessionWhoseEndpointIsWithdrawnIsToldThatAndNotAReloadFailure) {
  install_agent(json::object());
  add_endpoint("e1");
  start();
  auto a = ready_session("a", "e1", "agent-a");
  ASSERT_TRUE(a);
  delete_endpoint("e1");
  rt_.block_on(pool_->revoke_endpoint("e1", std::string(kSourceEndpointDelete)));
  EXPECT_FALSE(a->is_alive());
  EXPECT_FALSE(handle("a"));
  ASSERT_TRUE(wait_round_over());
  EXPECT_NE(status("a").status, P::failed) << status("a").error.value_or("");
  EXPECT_EQ(next_send_answer("a"), services::endpoints::kBoundEndpointGone);
  // With an endpoint chosen again, the session starts afresh on it.
  add_endpoint("e2");
  locked([](AcpConnectionManager& m) { m.set_session_endpoint("a", "e2"); });
  EXPECT_EQ(next_send_answer("a"), "<ok>");
}

// A preparation that refuses the session's new configuration (a skill its expert binds was
// switched off) while its agent runs: the old agent goes, and the next send hears the
// preparation's own refusal once more instead of a reload failure.
class RefusingPreparer final : public RuntimePreparer {
 public:
  std::atomic<bool> refuse{false};
  Task<Result<PreparedLaunch>> prepare(PreparationRequest request) override {
    if (refuse.load()) co_return Error::plain(std::string(kRefusal));
    co_return co_await plain_runtime_preparer()->prepare(std::move(request));
  }
  static constexpr std::string_view kRefusal = "Skill 已停用或无效：skill-1";
};

TEST_F(ReloadWorkerTest, AReloadWhoseConfigurationIsRefusedLeavesTheSessionToItsOwnChecks) {
  install_agent(json::object());
  add_endpoint("e1");
  auto preparer = std::make_shared<RefusingPreparer>();
  start(8, preparer);
  auto a = ready_session("a", "e1", "agent-a");
  ASSERT_TRUE(a);
  preparer->refuse = true;
  request_reload(ReloadScope::all());
  ASSERT_TRUE(wait_round_over());
  EXPECT_FALSE(a->is_alive()) << "the agent ran on what was withdrawn";
  EXPECT_FALSE(handle("a"));
  EXPECT_FALSE(locked([](AcpConnectionManager& m) { return m.reloads().has_state("a"); }));
  EXPECT_EQ(next_send_answer("a"), "<ok>") << "the send goes on to its own preparation";
  // Once the configuration is mended the session starts afresh on its stored conversation.
  preparer->refuse = false;
  auto started = rt_.block_on(launcher_->create_connection("a", ProjectPath{project("a").string(), false}, "agent-a"));
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(wait_ready(*started).ok());
}

TEST_F(ReloadWorkerTest, AMockStandsInForAMissingAgentOnlyUnderTheTestSwitch) {
  // No agent program is installed under the resource folder.
  add_endpoint("e1");
  start(1);
  add_session("m");
  locked([](AcpConnectionManager& m) { m.set_session_endpoint("m", "e1"); });
  const ProjectPath path{project("m").string(), false};
  Status refused = rt_.block_on(launcher_->preheat("m", path, std::nullopt));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kAgentNotFound);
  EXPECT_FALSE(handle("m"));

  struct Switch {
    Switch() { set_mock_connections_enabled(true); }
    ~Switch() { set_mock_connections_enabled(false); }
  } on;
  ASSERT_TRUE(rt_.block_on(launcher_->preheat("m", path, std::nullopt)).ok());
  auto mock = handle("m");
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->kind, AcpRuntimeHandle::Kind::mock);
  EXPECT_TRUE(mock->is_alive());
  // A mock cannot tell which conversation it held: evicted for room, its session waits for a
  // retry instead of starting a conversation of its own.
  add_session("n");
  locked([](AcpConnectionManager& m) { m.set_session_endpoint("n", "e1"); });
  ASSERT_TRUE(rt_.block_on(launcher_->preheat("n", ProjectPath{project("n").string(), false}, std::nullopt)).ok());
  ASSERT_TRUE(wait_until([&] { return reload_events("m").size() == 1; }));
  EXPECT_EQ(reload_events("m")[0]["status"], "failed");
  EXPECT_EQ(reload_events("m")[0]["error"], std::string(kEvictedHistoryIdMissing));
  EXPECT_FALSE(mock->is_alive());
}

}  // namespace
}  // namespace corvane::acp::reload_worker_test
