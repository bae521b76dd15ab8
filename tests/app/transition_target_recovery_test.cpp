// What a failed replacement of a transition's runtime leaves is recovered through the window's
// command: a real database file, the pool and launcher as start-up builds them with a normal
// launch's runtime preparation, the ACP test agent as the source runtime, and real process
// groups for the owner the record names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "acp/connection/connection_task.h"
#include "acp/connection/launch_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "chat/context_transition/target_runtime.h"
#include "command_test_util.h"
#include "platform/process_group.h"
#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/trace_store.h"
#include "services/db/db_test_util.h"
#include "support/agent_pool_setup.h"
#include "support/agent_runtime_layout.h"
#include "support/held_group.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace transition_target_recovery_test {

namespace fs = std::filesystem;
namespace cs = services::compaction;
namespace rs = services::run_store;
namespace ct = chat::context_transition;
using nlohmann::json;
using namespace std::chrono_literals;

// Turns a Result into one comparable string, so an EXPECT_EQ on an expected failure shows the real
// error text, or "ok" if the call succeeded against expectation.
template <class T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Walks one transition, op1 on session s1, from e1/sonnet to e2/haiku. A test calls start_source,
// open_transition, replace, settle_uncertain and recover in that order: each step uses what the
// previous one left in the pool, the database or the fields below.
class TransitionTargetRecovery : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked at
    // here before its state is used.
    if (HasFatalFailure()) return;
    res_ = data.path() / "resources";
    if (!corvane::test::use_machine_agent_runtime(state, res_, data.path() / "home"))
      GTEST_SKIP() << "no node on this machine";
    const std::string node = corvane::test::machine_node();
    state.events = std::make_unique<corvane::test::RecordingSink>();
    state.run_store = std::make_shared<rs::RunStore>(state.db);
    state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
    state.trace_store->start();
    // Both waits are set well below a test's patience, because the first test keeps a process
    // group alive on purpose and recovers twice.
    state.timeouts->set("compaction_recovery.live_wait", 50ms);
    state.timeouts->set("compaction_recovery.abort_wait", 2s);

    acp::PreparationServices prep;
    prep.db = state.db;
    prep.runtime = &rt;
    prep.claude_dir = data.path() / "home" / ".corvane" / ".claude";
    prep.node_program = [node]() -> std::optional<fs::path> { return fs::path(node); };
    // Reads prep.extensions, so it has to run before prep is moved into the preparer below.
    prep.projects = std::make_shared<acp::ProjectPreparations>(rt.executor(), prep.extensions->project_consumer(),
                                                              state.timeouts);
    ASSERT_TRUE(
        corvane::test::install_agent_pool(rt, state, res_, {}, acp::snapshot_runtime_preparer(std::move(prep))).ok());

    // canonical needs an existing path, so it is applied to the data folder and the project name
    // is appended before the folder is made. The same text goes into the session row and into
    // project().
    project_ = fs::canonical(data.path()) / "project";
    fs::create_directories(project_);
    // The two endpoints differ in model and in window size, so source and target selections cannot
    // be mistaken for each other.
    save_endpoint("e1", "sonnet", 200000);
    save_endpoint("e2", "haiku", 100000);
    // The row carries the source selection that start_source later gives the pool as well.
    sql("INSERT INTO sessions (id, title, project_path, model, endpoint_id, created_at, updated_at) VALUES "
        "('s1', 't', '" + project_.string() + "', 'sonnet', 'e1', '2026-01-01 00:00:00', '2026-01-01 00:00:00');"
        "INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, time_source) "
        "VALUES ('s1', 'turn:1', 'user/message', 1, 'system')");
    // The agent announces loadSession and answers with session native-1. The same id is written to
    // the session row by start_source, to the record by open_transition and to the request by
    // replace, and these have to agree.
    corvane::test::install_test_agent(
        res_,
        {{"sessionId", "native-1"},
         {"initialize",
          {{"result",
            {{"protocolVersion", 1},
             {"agentCapabilities", {{"loadSession", true}}},
             {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}}}},
        data.path() / "record.jsonl");
  }

  // The guard goes first, while the pool it came from still exists, then the launcher ends its
  // connections, and only then does the base tear down. The launcher is tested for null because
  // TearDown also runs after a SetUp that skipped or failed early.
  void TearDown() override {
    preparation_.reset();
    if (state.acp_launcher) (void)rt.block_on(timeout(10s, state.acp_launcher->dispose_all(5s)));
    state.acp_launcher.reset();
    CommandTest::TearDown();
  }

  // Runs f on the pool's manager with the pool lock held and hands back its result. The coroutine
  // takes the pool and f as parameters, not captures, since parameters live in the coroutine frame
  // while captures live only in the lambda object.
  template <class F>
  auto locked(F f) {
    return rt.block_on([](std::shared_ptr<acp::AcpPool> pool, F f) -> Task<decltype(f(AcpPoolTestPeer::manager(pool)))> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    }(state.acp_pool, std::move(f)));
  }

  void save_endpoint(const std::string& id, const std::string& model, std::uint64_t window) {
    const services::ApiEndpoint e = services::test::one_model_endpoint(id, "http://127.0.0.1:9", model, window);
    auto saved = rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  acp::ProjectPath project() const { return acp::ProjectPath{project_.string(), false}; }

  // The source runtime on e1/sonnet, ready, its conversation stored as the session's.
  acp::AcpRuntimeHandlePtr start_source() {
    // The selection is set before the launch, because create_connection is given only the session
    // and the project and no endpoint or model.
    locked([](acp::AcpConnectionManager& m) {
      m.set_session_endpoint("s1", "e1");
      m.set_session_model("s1", "sonnet");
      return 0;
    });
    auto created = rt.block_on(state.acp_launcher->create_connection("s1", project(), std::nullopt));
    EXPECT_TRUE(created.ok()) << text_of(created);
    // EXPECT_TRUE does not leave the function, so a failed launch returns null here and the test
    // asserts on the pointer.
    if (!created.ok()) return nullptr;
    Status ready = rt.block_on(acp::wait_for_connection_ready(*(*created)->ready, *state.timeouts));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    sql("UPDATE sessions SET acp_session_id = 'native-1' WHERE id = 's1'");
    return *created;
  }

  // The transition's hold and its record, as the drive leaves them before the target: bound to
  // the source instance and `owner`, in applying.
  void open_transition(std::uint64_t source_instance, const rs::UnixProcessGroup& owner) {
    // Admission, preparation and the owner check run under a single lock, so nothing else can
    // change the session in the pool between them. The first failure is returned as the guard's
    // error.
    auto guard = locked([this](acp::AcpConnectionManager& m) -> Result<acp::PreparationGuard> {
      if (Status s = m.admit_session_work("s1"); !s) return std::move(s).error();
      auto g = m.begin_model_switch_preparation("s1", project(), std::string("e1"));
      if (!g) return g;
      if (Status s = m.check_transition_owner("s1", "op1", *g); !s) return std::move(s).error();
      return g;
    });
    ASSERT_TRUE(guard.ok()) << text_of(guard);
    // The guard is kept in the fixture, not in this function, because replace passes a pointer to
    // it.
    preparation_.emplace(std::move(*guard));
    // Both selections are resolved together from the saved endpoints. The target is also kept in
    // target_, so replace asks for exactly what the record names.
    auto selections = rt.block_on(cs::resolve_context_selections(state.db, "e1", "sonnet", "e2", "haiku"));
    ASSERT_TRUE(selections.ok()) << text_of(selections);
    target_ = selections->target;
    cs::ContextTransition t;
    t.source = selections->source;
    t.target = selections->target;
    t.native_session_id = "native-1";
    // The record moves through three writes, begin, bind and apply. The second and third pass the
    // revision returned by the write before, so they cannot be reordered or share one revision.
    auto begun = rt.block_on(
        cs::begin_compaction_maintenance(state.db, "op1", "s1", cs::compaction_request_fingerprint("/compact"), t));
    ASSERT_TRUE(begun.ok()) << text_of(begun);
    // This group decides how recovery goes: while it is alive, an attempt that may not finish it
    // is refused.
    rs::ExecutionOwner o;
    o.unix_process_group = owner;
    auto bound = rt.block_on(
        cs::bind_compaction_owner(state.db, "op1", std::to_string(source_instance), o, begun->maintenance.revision));
    ASSERT_TRUE(bound.ok()) << text_of(bound);
    auto applying = rt.block_on(cs::begin_context_transition_apply(state.db, "op1", bound->maintenance.revision));
    ASSERT_TRUE(applying.ok()) << text_of(applying);
  }

  // Runs the replacement step alone, with the ids of the open record. open_transition must have
  // succeeded before, since preparation_ is dereferenced here and target_ is filled there.
  Result<ct::PreparedTargetRuntime> replace(std::uint64_t source_instance) {
    chat::dispatch::DispatchServices s;
    s.db = state.db;
    s.pool = state.acp_pool;
    s.launcher = state.acp_launcher;
    s.timeouts = state.timeouts;
    s.runtime = &rt;
    ct::TargetRuntimeRequest r;
    r.operation_id = "op1";
    r.session_id = "s1";
    r.preparation = &*preparation_;
    r.source_instance = source_instance;
    r.target = target_;
    r.native_session_id = "native-1";
    r.project = project();
    return rt.block_on(ct::prepare_target_runtime(std::move(s), std::move(r)));
  }

  // What the transition's settlement does with a failed drive: the record is left uncertain.
  std::uint64_t settle_uncertain(std::uint64_t source_instance) {
    // Marking the record changes it, so the new revision is returned for recover to present. On
    // failure 0 is returned and the test is already marked failed.
    auto marked = rt.block_on(cs::mark_compaction_instance_changed(state.db, "op1", std::to_string(source_instance)));
    EXPECT_TRUE(marked.ok()) << text_of(marked);
    return marked.ok() ? marked->maintenance.revision : 0;
  }

  // Goes through the window's command, not the store, so argument decoding and the pool's part of
  // the recovery are covered too. finish_incomplete is the user's permission to end a group that
  // still runs.
  Result<json> recover(std::uint64_t revision, bool finish) {
    return call("chat_compaction_recover",
                {{"session_id", "s1"}, {"operation_id", "op1"}, {"revision", revision}, {"finish_incomplete", finish}});
  }

  // Endpoint and model are read under one lock, so the pair is consistent.
  std::pair<std::optional<std::string>, std::optional<std::string>> selection() {
    return locked([](acp::AcpConnectionManager& m) { return std::pair(m.session_endpoint("s1"), m.session_model("s1")); });
  }

  fs::path res_;
  fs::path project_;
  services::endpoints::ContextSelection target_;
  // Empty until open_transition.
  std::optional<acp::PreparationGuard> preparation_;
};

using Selection = std::pair<std::optional<std::string>, std::optional<std::string>>;

TEST_F(TransitionTargetRecovery, AnOldGroupKeptAliveIsRecoveredOnceFinishedWithTheSourceSelection) {
  auto source = start_source();
  ASSERT_TRUE(source);
  // The held group is separate from the source runtime, so it stays alive when the source is shut
  // down and stands for an old execution that will not go away.
  corvane::test::HeldGroup held;
  ASSERT_TRUE(held.alive());
  open_transition(source->instance_id, held.identity());
  // An ASSERT inside open_transition leaves only that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;

  EXPECT_EQ(text_of(replace(source->instance_id)), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  const std::uint64_t revision = settle_uncertain(source->instance_id);

  // Not asked to finish: the group still runs, the record stays for a later attempt.
  EXPECT_EQ(text_of(recover(revision, false)), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  EXPECT_TRUE(held.alive());

  // The revision is read again instead of reusing the old one, so the test does not assume that
  // the refused attempt left the record's revision unchanged.
  auto pending = rt.block_on(cs::compaction_maintenance_state(state.db, "op1"));
  ASSERT_TRUE(pending.ok());
  auto done = recover(pending->maintenance.revision, true);
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_FALSE(held.alive());
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["maintenance"]["contextTransition"]["phase"], "cancelled");
  EXPECT_EQ(selection(), Selection("e1", "sonnet"));
  // The hold taken in open_transition is gone from the pool, although the fixture itself resets
  // preparation_ only in TearDown.
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.reservation_key("s1"); }), std::nullopt);
}

TEST_F(TransitionTargetRecovery, ASelectionMovedToTheTargetWithoutARuntimeIsGivenBackToTheSourceByTheRecovery) {
  auto source = start_source();
  ASSERT_TRUE(source);
  const auto source_group = source->control->process_group();
  ASSERT_TRUE(source_group);
  // Here the record names the source's own group, which ends with the source. That is why the
  // recovery below succeeds with finish set to false, unlike in the test above.
  open_transition(source->instance_id, *source_group);
  if (HasFatalFailure()) return;
  // The agent program is gone by the time the target would start: the replacement fails after
  // the source left and the selection moved, before any target exists.
  fs::remove_all(res_ / "bin");

  const auto failed = replace(source->instance_id);
  EXPECT_FALSE(failed.ok());
  // This is the state to be repaired: the pool already names the target selection, yet the session
  // has no connection at all.
  EXPECT_EQ(selection(), Selection("e2", "haiku"));
  EXPECT_FALSE(locked([](acp::AcpConnectionManager& m) { return m.connection_instance("s1"); }).has_value());
  const std::uint64_t revision = settle_uncertain(source->instance_id);

  // The source's group is verified gone, the record closed, and the pool names the source again.
  auto done = recover(revision, false);
  ASSERT_TRUE(done.ok()) << text_of(done);
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["maintenance"]["contextTransition"]["phase"], "cancelled");
  EXPECT_EQ(selection(), Selection("e1", "sonnet"));
  EXPECT_EQ(locked([](acp::AcpConnectionManager& m) { return m.reservation_key("s1"); }), std::nullopt);
}

}  // namespace transition_target_recovery_test
}  // namespace corvane::app
