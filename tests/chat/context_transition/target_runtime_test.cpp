// A context transition's runtime side with real agents: the ACP test agent as the session's
// source runtime and as the new runtime on another endpoint, a real database file holding the
// maintenance record, the real pool and launcher with a normal launch's runtime preparation, and
// real process groups for the owners the record names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/connection/connection_task.h"
#include "acp/connection/launch_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "chat/context_transition/target_runtime.h"
#include "core/timer.h"
#include "platform/process_group.h"
#include "services/db/db_test_util.h"
#include "support/held_group.h"
#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/endpoints/context_capacity.h"
#include "services/acp/launch_fixture.h"
#include "support/test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::chat::context_transition {
namespace target_runtime_test {

namespace fs = std::filesystem;
namespace cs = services::compaction;
namespace ep = services::endpoints;
namespace rs = services::run_store;
using namespace std::chrono_literals;
using nlohmann::json;

template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// The facts the test agent answers corvane/inspect_context with.
json facts_json(std::uint64_t total) {
  return {{"model", "sonnet"},           {"providerCapacity", 200000}, {"totalTokens", total},
          {"nativeCapacity", 200000},    {"effectiveCapacity", 180000}, {"outputReserve", 32768},
          {"maintenanceReserve", 12000}};
}

using corvane::test::HeldGroup;

platform::UnixProcessGroup platform_group(const rs::UnixProcessGroup& g) {
  return {static_cast<int>(g.pgid), g.boot_id, g.leader_started_micros};
}

// The normal launch's preparation, with a look at the world whenever a runtime configuration is
// frozen: the target's is frozen after the source was checked and before the target starts.
class WatchingPreparer final : public acp::RuntimePreparer {
 public:
  explicit WatchingPreparer(std::shared_ptr<acp::RuntimePreparer> inner) : inner_(std::move(inner)) {}
  Task<Result<acp::PreparedLaunch>> prepare(acp::PreparationRequest request) override {
    return inner_->prepare(std::move(request));
  }
  Task<Result<ep::AgentRuntimeConfig>> capture(acp::PreparationRequest request) override {
    if (on_capture) on_capture(request);
    return inner_->capture(std::move(request));
  }
  std::function<void(const acp::PreparationRequest&)> on_capture;

 private:
  std::shared_ptr<acp::RuntimePreparer> inner_;
};

class TargetRuntime : public acp::test_fixture::LaunchFixture {
 protected:
  template <class F>
  auto locked(F f) {
    return rt_.block_on([](std::shared_ptr<acp::AcpPool> pool, F f) -> Task<decltype(f(AcpPoolTestPeer::manager(pool)))> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    }(pool_, std::move(f)));
  }

  void SetUp() override {
    open_launch_services(3000000);
    if (IsSkipped() || HasFatalFailure()) return;
    project_ = dir_.path() / "project";
    fs::create_directories(project_);
    // The run's view links go below the home folder: a private one.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    const fs::path home = dir_.path() / "prep-home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);

    pool_ = acp::AcpPool::create(rt_.executor());
    pool_->set_timeouts(timeouts_);
    locked([](acp::AcpConnectionManager& m) {
      m.startup_recovery_pending = false;
      return 0;
    });

    acp::PreparationServices p;
    p.db = db_;
    p.runtime = &rt_;
    p.claude_dir = home / ".corvane" / ".claude";
    p.node_program = [node = node_]() -> std::optional<fs::path> { return fs::path(node); };
    p.projects = std::make_shared<acp::ProjectPreparations>(rt_.executor(), p.extensions->project_consumer(),
                                                            timeouts_);
    preparer_ = std::make_shared<WatchingPreparer>(acp::snapshot_runtime_preparer(std::move(p)));
    acp::LaunchServices s = launch_services();
    s.preparer = preparer_;
    launcher_ = acp::ConnectionLauncher::create(pool_, std::move(s));

    save_endpoint("e1", "sonnet", 200000);
    save_endpoint("e2", "haiku", 100000);
    sql("INSERT INTO sessions (id, title, project_path, model, endpoint_id, created_at, updated_at) VALUES "
        "('s1', 't', '" + project_.string() + "', 'sonnet', 'e1', '2026-01-01 00:00:00', '2026-01-01 00:00:00')");
    // The session has a history: an earlier turn's trace.
    sql("INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, time_source) "
        "VALUES ('s1', 'turn:1', 'user/message', 1, 'system')");
  }

  void TearDown() override {
    preparation_.reset();
    LaunchFixture::TearDown();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  void sql(const std::string& statement) {
    auto r = rt_.block_on(db_->run([statement](services::db::Connection& c) { return c.execute_batch(statement); }));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = ::corvane::test::kEventWaitLimit) {
    return ::corvane::test::wait_until(done, limit);
  }

  void save_endpoint(const std::string& id, const std::string& model, std::uint64_t window) {
    const services::ApiEndpoint e = services::test::one_model_endpoint(id, "http://127.0.0.1:9", model, window);
    auto saved = rt_.block_on(db_->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  // The agent answers `initialize` offering the gateway sign-in and session/load, as the launch
  // expects of one that can restore a conversation.
  void install_agent(json scenario, int initialize_delay_ms = 0) {
    scenario["initialize"] = {{"sleepMs", initialize_delay_ms},
                              {"result",
                               {{"protocolVersion", 1},
                                {"agentCapabilities", {{"loadSession", true}}},
                                {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
    corvane::test::install_test_agent(res_, scenario, record_);
  }

  // The source runtime: the session on e1 with model sonnet, its agent started and ready.
  acp::AcpRuntimeHandlePtr start_source() {
    locked([](acp::AcpConnectionManager& m) {
      m.set_session_endpoint("s1", "e1");
      m.set_session_model("s1", "sonnet");
      return 0;
    });
    auto created = rt_.block_on(launcher_->create_connection("s1", project(), std::nullopt));
    EXPECT_TRUE(created.ok()) << text_of(created);
    if (!created.ok()) return nullptr;
    auto h = *created;
    Status ready = rt_.block_on(acp::wait_for_connection_ready(*h->ready, *timeouts_));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    // What the first turn stores once the agent named its session.
    sql("UPDATE sessions SET acp_session_id = 'native-1' WHERE id = 's1'");
    return h;
  }

  acp::ProjectPath project() const { return acp::ProjectPath{project_.string(), false}; }

  // What the start of a transition holds: a model-switch preparation, the session's admission
  // and the transition's reservation.
  void hold(const std::string& op) {
    auto guard = locked([this, op](acp::AcpConnectionManager& m) -> Result<acp::PreparationGuard> {
      if (Status s = m.admit_session_work("s1"); !s) return std::move(s).error();
      auto g = m.begin_model_switch_preparation("s1", project(), std::string("e1"));
      if (!g) return g;
      if (Status s = m.check_transition_owner("s1", op, *g); !s) return std::move(s).error();
      return g;
    });
    ASSERT_TRUE(guard.ok()) << text_of(guard);
    preparation_.emplace(std::move(*guard));
  }

  // The record as the drive leaves it before the target: opened for e1/sonnet -> e2/haiku on
  // "native-1", bound to the source instance and `owner`, moved to applying.
  cs::CompactionMaintenanceState open_record(const std::string& op, std::uint64_t instance,
                                             const rs::ExecutionOwner& owner) {
    auto selections = rt_.block_on(cs::resolve_context_selections(db_, "e1", "sonnet", "e2", "haiku"));
    EXPECT_TRUE(selections.ok()) << text_of(selections);
    if (!selections.ok()) return {};
    cs::ContextTransition t;
    t.source = selections->source;
    t.target = selections->target;
    t.native_session_id = "native-1";
    auto begun = rt_.block_on(cs::begin_compaction_maintenance(db_, op, "s1",
                                                               cs::compaction_request_fingerprint("/compact"), t));
    EXPECT_TRUE(begun.ok()) << text_of(begun);
    if (!begun.ok()) return {};
    auto bound = rt_.block_on(
        cs::bind_compaction_owner(db_, op, std::to_string(instance), owner, begun->maintenance.revision));
    EXPECT_TRUE(bound.ok()) << text_of(bound);
    if (!bound.ok()) return {};
    auto applying = rt_.block_on(cs::begin_context_transition_apply(db_, op, bound->maintenance.revision));
    EXPECT_TRUE(applying.ok()) << text_of(applying);
    return applying.ok() ? *applying : cs::CompactionMaintenanceState{};
  }

  dispatch::DispatchServices services() {
    dispatch::DispatchServices s;
    s.db = db_;
    s.pool = pool_;
    s.launcher = launcher_;
    s.timeouts = timeouts_;
    s.runtime = &rt_;
    return s;
  }

  TargetRuntimeRequest request(const std::string& op, std::uint64_t source, const std::string& native = "native-1") {
    auto selections = rt_.block_on(cs::resolve_context_selections(db_, "e1", "sonnet", "e2", "haiku"));
    EXPECT_TRUE(selections.ok());
    TargetRuntimeRequest r;
    r.operation_id = op;
    r.session_id = "s1";
    r.preparation = &*preparation_;
    r.source_instance = source;
    if (selections.ok()) r.target = selections->target;
    r.native_session_id = native;
    r.project = project();
    return r;
  }

  cs::CompactionMaintenance stored(const std::string& op) {
    auto state = rt_.block_on(cs::compaction_maintenance_state(db_, op));
    EXPECT_TRUE(state.ok()) << text_of(state);
    return state.ok() ? state->maintenance : cs::CompactionMaintenance{};
  }

  // The messages of `method` the agents received, in order.
  std::vector<json> received(const std::string& method) {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("method", "") == method) out.push_back(std::move(m));
    }
    return out;
  }

  static std::optional<rs::UnixProcessGroup> group_of(const acp::AcpRuntimeHandle& h) {
    return h.control ? h.control->process_group() : std::nullopt;
  }
  static rs::ExecutionOwner owner_group(std::optional<rs::UnixProcessGroup> group) {
    rs::ExecutionOwner o;
    o.unix_process_group = std::move(group);
    return o;
  }

  fs::path project_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<WatchingPreparer> preparer_;
  std::optional<acp::PreparationGuard> preparation_;
};

// ---- the new runtime on another endpoint ---------------------------------------------------------

TEST_F(TargetRuntime, TheOldGroupIsGoneBeforeTheNewAgentLoadsTheConversationOnTheTarget) {
  // The source agent leaves a grandchild in its group: the group lives until its tree is ended.
  install_agent({{"sessionId", "native-1"}, {"onStart", {{{"forkGrandchild", true}}}}});
  auto source = start_source();
  ASSERT_TRUE(source);
  const auto source_group = group_of(*source);
  ASSERT_TRUE(source_group);
  ASSERT_EQ(platform::probe_group(platform_group(*source_group)).state, platform::GroupState::Alive);
  hold("op1");
  open_record("op1", source->instance_id, owner_group(source_group));
  if (HasFatalFailure()) return;

  // Frozen for the target: what the world looks like just before the new agent starts.
  std::vector<platform::GroupState> at_capture;
  std::vector<std::size_t> initializes_at_capture;
  std::optional<std::string> captured_endpoint, captured_model, captured_history;
  preparer_->on_capture = [&](const acp::PreparationRequest& r) {
    at_capture.push_back(platform::probe_group(platform_group(*source_group)).state);
    initializes_at_capture.push_back(received("initialize").size());
    captured_endpoint = r.endpoint_id;
    captured_model = r.model_id;
    captured_history = r.history_id;
  };

  auto out = rt_.block_on(prepare_target_runtime(services(), request("op1", source->instance_id)));
  ASSERT_TRUE(out.ok()) << text_of(out);

  ASSERT_EQ(at_capture.size(), 1u);
  EXPECT_EQ(at_capture[0], platform::GroupState::Gone);
  EXPECT_EQ(initializes_at_capture[0], 1u) << "only the source agent had started";
  EXPECT_EQ(captured_endpoint, std::optional<std::string>("e2"));
  EXPECT_EQ(captured_model, std::optional<std::string>("haiku"));
  EXPECT_EQ(captured_history, std::optional<std::string>("native-1"));

  // The new agent restored the conversation instead of starting a new one.
  const auto loads = received("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "native-1");
  EXPECT_EQ(received("session/new").size(), 1u) << "only the source agent created a session";

  // The pool: the new instance, ready, under the target's selection.
  EXPECT_NE(out->instance_id, source->instance_id);
  auto target = locked([](acp::AcpConnectionManager& m) { return m.connection("s1"); });
  ASSERT_TRUE(target);
  EXPECT_EQ(target->instance_id, out->instance_id);
  EXPECT_TRUE(target->is_ready());
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_endpoint("s1"); }),
            std::optional<std::string>("e2"));
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_model("s1"); }),
            std::optional<std::string>("haiku"));

  // The identity is the new agent's own group, recorded on the transition.
  const auto target_group = group_of(*target);
  ASSERT_TRUE(target_group);
  EXPECT_NE(target_group->pgid, source_group->pgid);
  EXPECT_EQ(out->runtime.instance_id, std::to_string(out->instance_id));
  EXPECT_EQ(out->runtime.windows_job_name, std::nullopt);
  EXPECT_EQ(out->runtime.unix_process_group, target_group);
  const cs::CompactionMaintenance record = stored("op1");
  ASSERT_TRUE(record.context_transition);
  EXPECT_EQ(record.context_transition->phase, cs::ContextTransitionPhase::applying);
  ASSERT_TRUE(record.context_transition->target_runtime);
  EXPECT_EQ(*record.context_transition->target_runtime, out->runtime);
  EXPECT_FALSE(record.closed);
  EXPECT_FALSE(record.recovery_pending);
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.reservation_key("s1"); }),
            std::optional<std::string>("compaction:op1"));
}

TEST_F(TargetRuntime, AnOldGroupStillRunningStopsTheReplacementAfterTheSourceLeftThePool) {
  install_agent({{"sessionId", "native-1"}});
  auto source = start_source();
  ASSERT_TRUE(source);
  // The record names an owner that is still running, whatever became of the source agent.
  HeldGroup held;
  ASSERT_TRUE(held.alive());
  hold("op1");
  const auto before = open_record("op1", source->instance_id, owner_group(held.identity()));
  if (HasFatalFailure()) return;
  bool captured = false;
  preparer_->on_capture = [&](const acp::PreparationRequest&) { captured = true; };

  auto out = rt_.block_on(prepare_target_runtime(services(), request("op1", source->instance_id)));
  EXPECT_EQ(text_of(out), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");

  // Nothing was ended and nothing new started; the source is out of the pool for good.
  EXPECT_TRUE(held.alive());
  EXPECT_FALSE(captured);
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_FALSE(locked([](acp::AcpConnectionManager& m) { return m.connection_instance("s1"); }).has_value());
  // The selection still names the source, and the record waits for the recovery as it was.
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_endpoint("s1"); }),
            std::optional<std::string>("e1"));
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.session_model("s1"); }),
            std::optional<std::string>("sonnet"));
  const cs::CompactionMaintenance record = stored("op1");
  EXPECT_EQ(record.revision, before.maintenance.revision);
  ASSERT_TRUE(record.context_transition);
  EXPECT_FALSE(record.context_transition->target_runtime);
  EXPECT_FALSE(record.closed);
}

// A record bound by an older build names no owner, or one imported from Windows names only its
// job object, which cannot be looked at here: what proves the source gone is then that its
// removal here was seen to end everything it held.
class UncheckableOwner : public TargetRuntime, public ::testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(UncheckableOwner, GoesOnOnceTheSourceEndedCleanlyHere) {
  install_agent({{"sessionId", "native-1"}});
  auto source = start_source();
  ASSERT_TRUE(source);
  const auto source_group = group_of(*source);
  ASSERT_TRUE(source_group);
  hold("op1");
  rs::ExecutionOwner owner;
  owner.windows_job_name = GetParam();
  open_record("op1", source->instance_id, owner);
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored("op1").windows_job_name, GetParam());

  auto out = rt_.block_on(prepare_target_runtime(services(), request("op1", source->instance_id)));
  ASSERT_TRUE(out.ok()) << text_of(out);
  EXPECT_NE(platform::probe_group(platform_group(*source_group)).state, platform::GroupState::Alive);
  EXPECT_TRUE(out->runtime.unix_process_group.has_value());
  EXPECT_EQ(out->runtime.windows_job_name, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(TargetRuntime, UncheckableOwner,
                         ::testing::Values(std::nullopt, std::optional<std::string>("Local\\corvane-job-1")));

TEST_F(TargetRuntime, ANewRuntimeWhoseGroupIsNotKnownInTimeStaysInThePoolWithItsInstanceRecorded) {
  install_agent({{"sessionId", "native-1"}});
  auto source = start_source();
  ASSERT_TRUE(source);
  hold("op1");
  open_record("op1", source->instance_id, owner_group(group_of(*source)));
  if (HasFatalFailure()) return;
  // The deadline has passed by the first look, which comes before the new agent is spawned.
  timeouts_->set(kIdentityWaitName, 0ms);

  auto out = rt_.block_on(prepare_target_runtime(services(), request("op1", source->instance_id)));
  EXPECT_EQ(text_of(out), "RUN_EXECUTION_IDENTITY_NOT_READY: 目标执行归属尚未核实，保留恢复记录");

  const cs::CompactionMaintenance record = stored("op1");
  ASSERT_TRUE(record.context_transition && record.context_transition->target_runtime);
  const cs::ContextTransitionRuntime& target = *record.context_transition->target_runtime;
  EXPECT_EQ(target.windows_job_name, std::nullopt);
  EXPECT_EQ(target.unix_process_group, std::nullopt);
  const auto pooled = locked([](acp::AcpConnectionManager& m) { return m.connection_instance("s1"); });
  ASSERT_TRUE(pooled);
  EXPECT_EQ(target.instance_id, std::to_string(*pooled));
  EXPECT_NE(*pooled, source->instance_id);
}

TEST_F(TargetRuntime, AnotherConnectionCreatedAfterTheSourceLeftIsRefusedBeforeAnyInstanceIsAllocated) {
  install_agent({{"sessionId", "native-1"}});
  auto source = start_source();
  ASSERT_TRUE(source);
  hold("op1");
  const auto before = open_record("op1", source->instance_id, owner_group(group_of(*source)));
  if (HasFatalFailure()) return;
  // While the target is being captured, someone else gives the session a runtime.
  preparer_->on_capture = [&](const acp::PreparationRequest&) {
    std::thread([&] {
      locked([](acp::AcpConnectionManager& m) {
        auto h = std::make_shared<acp::AcpRuntimeHandle>();
        h->kind = acp::AcpRuntimeHandle::Kind::mock;
        h->instance_id = 77;
        return m.store_connection("s1", h);
      });
    }).join();
  };
  const auto high_water = rt_.block_on(db_->get_setting("acp_runtime_instance_high_water"));
  ASSERT_TRUE(high_water.ok());

  auto out = rt_.block_on(prepare_target_runtime(services(), request("op1", source->instance_id)));
  EXPECT_EQ(text_of(out), "RUN_INSTANCE_CHANGED");
  const auto after = rt_.block_on(db_->get_setting("acp_runtime_instance_high_water"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *high_water) << "no instance number was allocated";
  const cs::CompactionMaintenance record = stored("op1");
  EXPECT_EQ(record.revision, before.maintenance.revision);
  ASSERT_TRUE(record.context_transition);
  EXPECT_FALSE(record.context_transition->target_runtime);
}

TEST_F(TargetRuntime, APreparationLostWhileTheNewAgentStartsEndsTheReplacementAndLeavesItInThePool) {
  // Each agent takes its time to answer `initialize`: the target is caught starting.
  install_agent({{"sessionId", "native-1"}}, 300);
  auto source = start_source();
  ASSERT_TRUE(source);
  hold("op1");
  open_record("op1", source->instance_id, owner_group(group_of(*source)));
  if (HasFatalFailure()) return;

  auto replacing = spawn(rt_.executor(), prepare_target_runtime(services(), request("op1", source->instance_id)));
  ASSERT_TRUE(wait_until([&] { return received("initialize").size() == 2; }));
  // What a configuration change does to the transition's preparation.
  locked([this](acp::AcpConnectionManager&) {
    preparation_->flags()->invalidate();
    return 0;
  });
  auto out = rt_.block_on(replacing.join());
  EXPECT_EQ(text_of(out), "ACP_PREPARATION_INVALIDATED: 准备期间配置已变化，本次输入未派发，请核对后明确重试");

  // The new runtime is left where it is, recorded, for the settlement and the recovery.
  const auto pooled = locked([](acp::AcpConnectionManager& m) { return m.connection_instance("s1"); });
  ASSERT_TRUE(pooled);
  EXPECT_NE(*pooled, source->instance_id);
  const cs::CompactionMaintenance record = stored("op1");
  ASSERT_TRUE(record.context_transition && record.context_transition->target_runtime);
  EXPECT_EQ(record.context_transition->target_runtime->instance_id, std::to_string(*pooled));
}

// ---- measurement ---------------------------------------------------------------------------------

TEST_F(TargetRuntime, MeasuringAnswersTheAgentsFactsOnlyWhileTheRuntimeIsTheExpectedInstance) {
  install_agent({{"sessionId", "native-1"},
                 {"inspectContext", json::array({json::array({{{"result", facts_json(150000)}}}),
                                                 json::array({{{"sleepMs", 400}}, {{"result", facts_json(40000)}}})})}});
  auto source = start_source();
  ASSERT_TRUE(source);
  hold("op1");
  const std::uint64_t instance = source->instance_id;

  // Another instance expected: nothing is asked.
  auto other = rt_.block_on(measure_runtime_context(services(), "s1", instance + 1, *preparation_));
  EXPECT_EQ(text_of(other), "RUN_INSTANCE_CHANGED");
  EXPECT_TRUE(received("corvane/inspect_context").empty());

  auto facts = rt_.block_on(measure_runtime_context(services(), "s1", instance, *preparation_));
  ASSERT_TRUE(facts.ok()) << text_of(facts);
  EXPECT_EQ(facts->total_tokens, 150000u);
  EXPECT_EQ(facts->provider_capacity, 200000u);
  EXPECT_EQ(facts->maintenance_reserve, 12000u);

  // The runtime is replaced while the agent takes its time: the facts are dropped.
  auto measuring = spawn(rt_.executor(), measure_runtime_context(services(), "s1", instance, *preparation_));
  ASSERT_TRUE(wait_until([&] { return received("corvane/inspect_context").size() == 2; }));
  locked([instance](acp::AcpConnectionManager& m) {
    auto removed = m.remove_matching_instance("s1", instance);
    auto h = std::make_shared<acp::AcpRuntimeHandle>();
    h->kind = acp::AcpRuntimeHandle::Kind::mock;
    h->instance_id = instance + 100;
    m.store_connection("s1", h);
    return removed != nullptr;
  });
  auto dropped = rt_.block_on(measuring.join());
  EXPECT_EQ(text_of(dropped), "RUN_INSTANCE_CHANGED");
  if (source->dispose) rt_.block_on(source->dispose());

  // The session's runtime now is a stand-in without an agent: it has no budget to tell.
  auto mock = rt_.block_on(measure_runtime_context(services(), "s1", instance + 100, *preparation_));
  EXPECT_EQ(text_of(mock), "CONTEXT_WINDOW_UNCONFIRMED: 需要真实原生预算");
}

}  // namespace target_runtime_test
}  // namespace corvane::chat::context_transition
