// The recovery of an uncertain compaction, and of an open run, whose runtime is still live in the
// pool: the ACP test agent started through the launcher, the session reserved under the work's
// key and bound to the runtime as the dispatch does, the record bound to the agent's process
// group, then recovered through the commands. Without finishing the runtime is left running and
// the recovery refused with the text that makes the window offer to finish; finishing proves the
// agent's process group gone (ending it) and closes the record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "command_test_util.h"
#include "commands/context/app_state.h"
#include "platform/process_group.h"
#include "services/acp/launch_fixture.h"
#include "services/compaction/maintenance_store.h"
#include "services/run_store/run_store.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::app::compaction_live_test {
namespace {

namespace fs = std::filesystem;
namespace cs = services::compaction;
using namespace std::chrono_literals;
using acp::AcpConnectionManager;
using nlohmann::json;

const json kInit = {{"result",
                     {{"protocolVersion", 1},
                      {"agentCapabilities", {{"loadSession", true}}},
                      {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

class LiveCompactionRecovery : public acp::test_fixture::LaunchFixture {
 protected:
  template <class F>
  auto locked(F f) {
    auto run = [](std::shared_ptr<acp::AcpPool> pool, F f) -> Task<std::invoke_result_t<F, AcpConnectionManager&>> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    };
    return rt_.block_on(run(pool_, std::move(f)));
  }

  void SetUp() override {
    open_launch_services(4000000);
    if (IsSkipped() || HasFatalFailure()) return;
    ::corvane::test::install_test_agent(res_, json{{"initialize", kInit}}, record_);
    services::ApiEndpoint e = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "sonnet");
    ASSERT_TRUE(rt_.block_on(db_->save_endpoint(e)).ok());
    pool_ = acp::AcpPool::create(rt_.executor(), acp::AcpPoolConfig{8});
    pool_->set_timeouts(timeouts_);
    locked([](AcpConnectionManager& m) { m.startup_recovery_pending = false; });
    launcher_ = acp::ConnectionLauncher::create(pool_, launch_services());
    // The live runtime never ends by itself here: the first wait only has to be given a chance.
    timeouts_->set("compaction_recovery.live_wait", 100ms);
    timeouts_->set("compaction_recovery.abort_wait", 10s);  // an upper bound only
    timeouts_->set("execution_recovery.scope_close", 100ms);
    timeouts_->set("execution_recovery.probe_limit", 10s);  // an upper bound only
    state_.runtime = &rt_;
    state_.db = db_;
    state_.acp_pool = pool_;
    state_.execution_pool = pool_;
    state_.run_store = std::make_shared<services::run_store::RunStore>(db_);
    state_.timeouts = timeouts_;
  }

  // s1 with a ready runtime; its handle.
  acp::AcpRuntimeHandlePtr ready_session() {
    const fs::path project = dir_.path() / "project";
    fs::create_directories(project);
    Status added = rt_.block_on(db_->run([dir = project.string()](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) "
          "VALUES ('s1', 't', ?1, 'sonnet', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          {dir});
      if (!r) return std::move(r).error();
      return {};
    }));
    EXPECT_TRUE(added.ok()) << added.error().text();
    locked([](AcpConnectionManager& m) { m.set_session_endpoint("s1", "e1"); });
    Status pre = rt_.block_on(launcher_->preheat("s1", acp::ProjectPath{project.string(), false}, std::nullopt));
    EXPECT_TRUE(pre.ok()) << pre.error().text();
    auto h = locked([](AcpConnectionManager& m) { return m.connection("s1"); });
    if (!h) return h;
    Status ready = rt_.block_on(acp::await_connection_ready(
        services::DiagnosticContext{std::nullopt, h->instance_id, h->generation}, *h->ready,
        std::string(acp::kEntrySend), *timeouts_));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    return h;
  }

  // What the manual dispatch leaves when its "/compact" went out and its end was never
  // confirmed: the session reserved under the compaction's key and held by this runtime, the
  // record bound to the runtime's process group, dispatched and uncertain. Its revision.
  std::uint64_t dispatched_and_uncertain(const acp::AcpRuntimeHandle& h) {
    const std::string instance = std::to_string(h.instance_id);
    Status reserved = locked([](AcpConnectionManager& m) -> Status {
      if (Status s = m.admit_session_work("s1"); !s) return s;
      return m.check_compaction_reservation("s1", "op1");
    });
    EXPECT_TRUE(reserved.ok()) << reserved.error().text();
    services::run_store::ExecutionOwner owner;
    owner.unix_process_group = h.control ? h.control->process_group() : std::nullopt;
    EXPECT_TRUE(owner.unix_process_group.has_value());
    auto step = [&](auto f) {
      auto r = rt_.block_on(db_->run([f](services::db::Connection& c) { return f(c); }));
      EXPECT_TRUE(r.ok()) << r.error().text();
      return r.ok() ? r->maintenance.revision : 0;
    };
    // Something to compact, once the agent holds the conversation.
    step([](auto& c) -> Result<cs::CompactionMaintenanceState> {
      auto added = c.execute("INSERT INTO messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', 'x')", {});
      if (!added) return std::move(added).error();
      return cs::begin_compaction_maintenance(c, "op1", "s1", "fp", std::nullopt);
    });
    step([=](auto& c) { return cs::bind_compaction_owner(c, "op1", instance, owner, 1); });
    Status held = locked([](AcpConnectionManager& m) { return m.require_compaction_instance("s1", "op1"); });
    EXPECT_TRUE(held.ok()) << held.error().text();
    step([=](auto& c) { return cs::mark_compaction_dispatched(c, "op1", instance); });
    return step([=](auto& c) { return cs::mark_compaction_instance_changed(c, "op1", instance); });
  }

  // A run of s1 dispatched on this runtime whose turn ended without a confirmed result: the
  // session reserved for it and bound to the runtime, its leg bound to the agent's group.
  void open_run_on(const acp::AcpRuntimeHandle& h) {
    Status reserved = locked([](AcpConnectionManager& m) -> Status {
      if (Status s = m.admit_session_work("s1"); !s) return s;
      if (Status s = m.check_run_reservation("s1", "r1"); !s) return s;
      return m.require_run_instance("s1", "r1");
    });
    ASSERT_TRUE(reserved.ok()) << reserved.error().text();
    services::run_store::RunLeg leg;
    leg.unix_process_group = h.control ? h.control->process_group() : std::nullopt;
    ASSERT_TRUE(leg.unix_process_group.has_value());
    leg.leg_id = "leg1";
    leg.instance_id = std::to_string(h.instance_id);
    leg.dispatched = true;
    services::run_store::RunCheckpoint r;
    r.legs.push_back(leg);
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-r1";
    r.phase = services::run_store::RunPhase::running;
    Status inserted = rt_.block_on(
        db_->run([r](services::db::Connection& c) { return services::run_store::insert_run_checkpoint(c, r); }));
    ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  }

  Result<json> call(const char* name, const json& args) { return test::call_command(rt_, state_, name, args); }
  Result<json> recover(std::uint64_t revision, bool finish) {
    return call("chat_compaction_recover", {{"session_id", "s1"}, {"operation_id", "op1"}, {"revision", revision},
                                            {"finish_incomplete", finish}});
  }
  Result<json> recover_run(std::uint64_t revision, bool finish) {
    return call("chat_execution_recover",
                {{"session_id", "s1"}, {"run_id", "r1"}, {"revision", revision}, {"finish_incomplete", finish}});
  }

  // The runtime is still the session's, its task running and taking commands.
  void expect_left_running(const acp::AcpRuntimeHandle& h, const platform::UnixProcessGroup& agent) {
    EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.connection_instance("s1"); }), h.instance_id);
    EXPECT_TRUE(h.is_alive());
    EXPECT_TRUE(h.accepts_control());
    EXPECT_EQ(platform::probe_group(agent).state, platform::GroupState::Alive);
    EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.recovery_claim("s1"); }), std::nullopt);
  }

  // Ended with its group: the pool lets go of it once its task is over.
  void expect_ended(const platform::UnixProcessGroup& agent) {
    EXPECT_NE(platform::probe_group(agent).state, platform::GroupState::Alive);
    EXPECT_TRUE(corvane::test::wait_until(
        [&] { return !locked([](AcpConnectionManager& m) { return m.connection_instance("s1"); }).has_value(); }));
  }

  std::optional<std::string> queue_pause_reason() {
    auto queue = rt_.block_on(db_->run([](services::db::Connection& c) {
      return c.query_row<std::string>("SELECT queue_pause_reason FROM sessions WHERE id='s1'", {},
                                      [](const services::db::Row& r) { return r.text(0); });
    }));
    EXPECT_TRUE(queue.ok());
    return queue.ok() ? *queue : std::nullopt;
  }

  static platform::UnixProcessGroup group_of(const acp::AcpRuntimeHandle& h) {
    const auto group = h.control ? h.control->process_group() : std::nullopt;
    EXPECT_TRUE(group.has_value());
    if (!group) return {};
    return {static_cast<int>(group->pgid), group->boot_id, group->leader_started_micros};
  }

  commands::AppState state_;
};

TEST_F(LiveCompactionRecovery, ALiveRuntimeIsLeftRunningUntilFinishedThenItsGroupIsGoneAndTheRecordClosed) {
  auto h = ready_session();
  ASSERT_TRUE(h && h->control);
  const platform::UnixProcessGroup agent = group_of(*h);
  ASSERT_EQ(platform::probe_group(agent).state, platform::GroupState::Alive);
  const std::uint64_t revision = dispatched_and_uncertain(*h);
  ASSERT_GT(revision, 0u);

  // Not asked to finish: the runtime is left running, the record open and pending.
  EXPECT_EQ(recover(revision, false).error().text(), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  expect_left_running(*h, agent);
  auto pending = rt_.block_on(cs::compaction_maintenance_state(db_, "op1"));
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->maintenance.closed);
  EXPECT_TRUE(pending->maintenance.recovery_pending);
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reservation_key("s1"); }), "compaction:op1");

  // Finishing it: the agent's group ended and proven gone, the record closed.
  auto done = recover(pending->maintenance.revision, true);
  ASSERT_TRUE(done.ok()) << done.error().text();
  expect_ended(agent);
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["maintenance"]["recoveryPending"], false);
  EXPECT_EQ((*done)["maintenance"]["error"], "原压缩执行已结束，保留已确认的上下文证据");
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reservation_key("s1"); }), std::nullopt);
  EXPECT_EQ(queue_pause_reason(), std::optional<std::string>("compaction_interrupted"));
}

TEST_F(LiveCompactionRecovery, AnOpenRunOnALiveRuntimeIsLeftRunningUntilFinished) {
  auto h = ready_session();
  ASSERT_TRUE(h && h->control);
  const platform::UnixProcessGroup agent = group_of(*h);
  open_run_on(*h);
  if (HasFatalFailure()) return;

  EXPECT_EQ(recover_run(0, false).error().text(), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  expect_left_running(*h, agent);
  auto untouched = rt_.block_on(services::run_store::RunStore(db_).load("r1"));
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->revision, 0u);
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reservation_key("s1"); }), "r1");

  auto done = recover_run(0, true);
  ASSERT_TRUE(done.ok()) << done.error().text();
  expect_ended(agent);
  EXPECT_EQ((*done)["run"]["phase"], "closed");
  EXPECT_EQ((*done)["run"]["terminal"]["reason"], "interrupted_incomplete");
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reservation_key("s1"); }), std::nullopt);
  EXPECT_EQ(queue_pause_reason(), std::optional<std::string>("user"));
}

}  // namespace
}  // namespace corvane::app::compaction_live_test
