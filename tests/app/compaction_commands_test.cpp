// Compaction maintenance and operations through the command layer on a real database file: the
// stores' lifecycle and settle rules with their exact codes and queue effects, the window's read
// commands, and the recovery of an uncertain record against real process groups.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_test_util.h"
#include "core/timeouts.h"
#include "platform/process_group.h"
#include "support/held_group.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/db/sqlite.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/trace_store/trace_store.h"
#include "support/connected_pool.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace compaction_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cs = services::compaction;
using Kind = cs::CompactionEventKind::Kind;
using State = cs::CompactionMaintenanceState;

// A well-formed boot id for the made-up process group of the step table. It passes the owner check
// at bind, which refuses "boot" and the all-zero form with RUN_OWNER_IDENTITY_INVALID.
constexpr const char* kBoot = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The store steps run as jobs on the real database, one helper for each, and answer the full state
// after the step. Most tests use session s1 and instance "7". The maintenance revision is the
// thread through them: begin leaves 1, bind 2, dispatch 3, and each later change adds one, so an
// expected revision also proves that the refused steps in between saved nothing.
class CompactionCommands : public test::CommandTest {
 protected:
  using run_store_owner_t = services::run_store::ExecutionOwner;
  void SetUp() override {
    CommandTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // inserts below would go through a `state.db` that was never set.
    if (HasFatalFailure()) return;
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't')");
    // Something to compact in each.
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('m1', 's1', 'user', 'x'), ('m2', 's2', 'user', 'x')");
  }

  // Runs `f` as one database job and blocks until it ends, so steps called one after another see
  // each other's writes. `f` is copied into the job and called through a const capture, so it
  // can't be a mutable lambda. The result type is that of `f`.
  template <class F>
  auto on_db(F f) {
    return rt.block_on(state.db->run([f](services::db::Connection& c) { return f(c); }));
  }
  // Turns success into "ok" so that one string comparison covers both outcomes, and a mismatch
  // prints the error text.
  std::string text_of(const Result<State>& r) { return r ? std::string("ok") : r.error().text(); }
  // Reads the first column of the first row as text, which is why callers cast numbers to TEXT. No
  // row gives an empty string; a failed query gives one too, but also fails the test.
  std::string query(const std::string& q) {
    auto v = on_db([q](services::db::Connection& c) -> Result<std::string> {
      auto row = c.query_row<std::string>(q, {}, [](const services::db::Row& r) { return r.text(0); });
      if (!row) return std::move(row).error();
      return row->value_or("");
    });
    EXPECT_TRUE(v.ok()) << v.error().text();
    return v.ok() ? *v : "";
  }
  std::string queue(const std::string& session = "s1") {
    // Gives paused/reason/revision, so "1/user/2" is a queue paused for "user" at revision 2. The
    // COALESCE is needed because in SQLite a NULL joined with || makes the whole text NULL.
    return query("SELECT queue_paused||'/'||COALESCE(queue_pause_reason,'-')||'/'||queue_revision FROM sessions "
                 "WHERE id='" + session + "'");
  }
  Result<State> begin(const std::string& op, const std::string& session = "s1", const std::string& fp = "fp") {
    return on_db([=](auto& c) { return cs::begin_compaction_maintenance(c, op, session, fp, std::nullopt); });
  }
  // `revision` is the one the caller believes is stored; any other is refused as stale. A default
  // `owner` names neither a job nor a process group, which the store accepts but recovery can't
  // prove ended.
  Result<State> bind(const std::string& op, std::uint64_t revision, run_store_owner_t owner = {}) {
    return on_db([=](auto& c) { return cs::bind_compaction_owner(c, op, "7", owner, revision); });
  }
  // Takes no revision: the step is matched by the instance id the record was bound to.
  Result<State> dispatched(const std::string& op, const std::string& instance = "7") {
    return on_db([=](auto& c) { return cs::mark_compaction_dispatched(c, op, instance); });
  }
  // A record of op bound to instance 7 and dispatched: revision 3.
  void open_dispatched(const std::string& op, std::optional<services::run_store::UnixProcessGroup> group = {}) {
    // These ASSERTs leave only this helper, not the test that called it. After a failure here the
    // test runs on and its later checks will probably fail as well, so read the first failure.
    ASSERT_EQ(text_of(begin(op)), "ok");
    // Revision 1 is what a fresh begin leaves, so `op` must not have been used before in the test
    // unless its rows were deleted.
    ASSERT_EQ(text_of(bind(op, 1, {std::nullopt, group})), "ok");
    ASSERT_EQ(text_of(dispatched(op)), "ok");
  }
  // Session, instance and generation are fixed to match what `bind` stores, so a report built here
  // belongs to the open record. A test that wants a mismatch changes one field of the copy it
  // gets, such as `run_id`.
  static cs::CompactionObservation observation(const std::string& op, Kind kind, std::uint64_t seq,
                                               cs::CompactionMode mode = cs::CompactionMode::manual) {
    cs::CompactionObservation o;
    o.event.kind = kind;
    o.operation_id = op;
    o.session_id = "s1";
    o.instance_id = "7";
    o.observed_at = "2024-01-01T00:00:00+00:00";
    o.generation = 1;
    o.source_sequence = seq;
    o.mode = mode;
    return o;
  }
  // `seq` orders the reports of one operation; callers raise it with each new event. `skip` marks
  // the event as a verified skip, which decides whether an unconfirmed success pauses the queue.
  Result<State> report(const std::string& op, Kind kind, std::uint64_t seq, bool skip = false) {
    cs::CompactionObservation o = observation(op, kind, seq);
    o.event.verified_skip = skip;
    return on_db([=](auto& c) { return cs::record_maintenance_compaction(c, o); });
  }
};

// The plain good path, with the reports first and the end of the request last.
// SettlingSetsTheQueueByTheOutcome runs the other order, the end before any report; in both, the
// record closes at whichever of the two comes last.
TEST_F(CompactionCommands, ManualCompactionLifecycleClosesAndFreesTheSession) {
  open_dispatched("op1");
  EXPECT_EQ(text_of(report("op1", Kind::started, 1)), "ok");
  EXPECT_EQ(text_of(report("op1", Kind::succeeded, 2)), "ok");
  auto boundary = report("op1", Kind::boundary, 3);
  ASSERT_TRUE(boundary.ok());
  EXPECT_EQ(boundary->operation->installation, cs::CompactionInstallation::installed);
  EXPECT_EQ(text_of(report("op1", Kind::fence, 4)), "ok");
  // The agent's answer to "/compact" arrives after the fence.
  auto ended = on_db([](auto& c) { return cs::end_compaction_request(c, "op1", "7", false); });
  // The fence alone doesn't close the record, since the request is still open at that point. This
  // call supplies the missing half, so the state it returns is already closed.
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_TRUE(ended->maintenance.closed);
  // Every report that changed the operation saved the open record once more.
  EXPECT_EQ(ended->maintenance.revision, 8u);
  // A confirmed compaction doesn't touch the queue: even its revision is still 0.
  EXPECT_EQ(queue(), "0/-/0");
  EXPECT_EQ(query("SELECT CAST(closed AS TEXT) FROM session_compaction_maintenance WHERE operation_id='op1'"), "1");

  // The window's reads of it.
  EXPECT_EQ(*call("chat_compaction_active", {{"session_id", "s1"}}), json(nullptr));
  auto listed = call("chat_compaction_list", {{"session_id", "s1"}});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["status"], "succeeded");
  EXPECT_EQ((*listed)[0]["fenced"], true);
  auto read = call("chat_compaction_maintenance_state", {{"session_id", "s1"}, {"operation_id", "op1"}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["maintenance"]["closed"], true);
  EXPECT_EQ((*read)["operation"]["operationId"], "op1");

  // Closed, the session takes a new operation; the old one answers its stored state unchanged.
  EXPECT_EQ(begin("op1")->maintenance.revision, 8u);
  EXPECT_EQ(text_of(begin("op2")), "ok");
}

// One record, op1, is walked through its steps with the wrong calls tried between the right ones.
// The rows depend on their order: each refusal is the answer for the state that the rows before it
// have left, so a row can't be moved or added without checking its neighbours.
TEST_F(CompactionCommands, StepRefusalsAndQueueEffects) {
  struct Case {
    const char* name;
    std::function<Result<State>()> step;
    const char* expected;
  };
  ASSERT_EQ(text_of(begin("op1")), "ok");
  // Process group 42 need not exist: bind checks the form of the identity and stores it, and no
  // step of this test looks for the processes.
  const services::run_store::UnixProcessGroup good{42, kBoot, 9};
  // Copies `good` and changes one field, so each refused bind is caused by that field alone.
  auto group = [&](auto change) {
    auto g = good;
    change(g);
    return run_store_owner_t{std::nullopt, g};
  };
  // The steps are closures, run by the loop and not while the table is built. "empty id" also
  // names an unknown session, which shows that the id is checked first. "stale revision" sends 2
  // while 1 is stored; "bind again" sends the correct 2 and is refused all the same, because an
  // owner is bound only once.
  for (const Case& c : std::vector<Case>{
           {"empty id", [&] { return begin("", "nobody"); }, "COMPACTION_ID_REQUIRED"},
           {"empty fingerprint", [&] { return begin("x", "s1", ""); }, "COMPACTION_ID_REQUIRED"},
           {"other fingerprint", [&] { return begin("op1", "s1", "other"); }, "COMPACTION_REQUEST_CONFLICT"},
           {"other session", [&] { return begin("op1", "s2"); }, "COMPACTION_REQUEST_CONFLICT"},
           {"unknown session", [&] { return begin("x", "s9"); }, "RUN_SESSION_UNAVAILABLE"},
           {"second open record", [&] { return begin("op9"); }, "COMPACTION_MAINTENANCE_BUSY: 会话仍在执行、维护或等待回答"},
           {"unknown id", [&] { return dispatched("nope"); }, "COMPACTION_NOT_FOUND"},
           {"dispatch before bind", [&] { return dispatched("op1"); }, "COMPACTION_INSTANCE_CHANGED"},
           {"pgid 1", [&] { return bind("op1", 1, group([](auto& g) { g.pgid = 1; })); }, "RUN_OWNER_IDENTITY_INVALID"},
           {"no start", [&] { return bind("op1", 1, group([](auto& g) { g.leader_started_micros = 0; })); },
            "RUN_OWNER_IDENTITY_INVALID"},
           {"bad boot", [&] { return bind("op1", 1, group([](auto& g) { g.boot_id = "boot"; })); },
            "RUN_OWNER_IDENTITY_INVALID"},
           {"nil boot", [&] { return bind("op1", 1, group([](auto& g) { g.boot_id = "00000000-0000-0000-0000-000000000000"; })); },
            "RUN_OWNER_IDENTITY_INVALID"},
           {"group and job", [&] { return bind("op1", 1, {std::string("job"), good}); }, "RUN_OWNER_IDENTITY_INVALID"},
           {"stale revision", [&] { return bind("op1", 2, {}); }, "COMPACTION_MAINTENANCE_STALE"},
           {"bind", [&] { return bind("op1", 1, {std::nullopt, good}); }, "ok"},
           {"bind again", [&] { return bind("op1", 2, {}); }, "COMPACTION_MAINTENANCE_STALE"},
           {"other instance", [&] { return dispatched("op1", "8"); }, "COMPACTION_INSTANCE_CHANGED"},
           {"end before dispatch", [&] { return on_db([](auto& c) { return cs::end_compaction_request(c, "op1", "7", false); }); },
            "COMPACTION_NOT_DISPATCHED"},
           {"dispatch", [&] { return dispatched("op1"); }, "ok"},
           {"dispatch again", [&] { return dispatched("op1"); }, "COMPACTION_ALREADY_DISPATCHED"},
           {"not dispatched after dispatch", [&] { return on_db([](auto& c) { return cs::mark_compaction_not_dispatched(c, "op1"); }); },
            "COMPACTION_DELIVERY_UNCERTAIN"},
           {"end unconfirmed", [&] { return on_db([](auto& c) { return cs::end_compaction_request(c, "op1", "7", true); }); },
            "COMPACTION_END_UNCONFIRMED"},
           {"report from another run", [&] {
              // The open record has no run behind it, so a report that carries a run id belongs to
              // another owner even though its session, instance and operation match.
              cs::CompactionObservation o = observation("op1", Kind::started, 1);
              o.run_id = "r1";
              return on_db([o](auto& c) { return cs::record_maintenance_compaction(c, o); });
            }, "COMPACTION_OWNER_MISMATCH"},
       }) {
    EXPECT_EQ(text_of(c.step()), c.expected) << c.name;
  }
  auto stored = on_db([](auto& c) { return cs::compaction_maintenance_state(c, "op1"); });
  ASSERT_TRUE(stored.ok());
  // Only begin, bind and dispatch were saved. The refused end in the table left no
  // `request_ended`, and the later bind without an owner did not wipe the stored group.
  EXPECT_EQ(stored->maintenance.revision, 3u);
  EXPECT_FALSE(stored->maintenance.request_ended);
  EXPECT_EQ(stored->maintenance.unix_process_group, good);
  EXPECT_EQ(queue(), "0/-/0");

  // Uncertain: pending once, the queue paused once.
  auto changed = [&] { return on_db([](auto& c) { return cs::mark_compaction_instance_changed(c, "op1", "7"); }); };
  // The first call saves the uncertain state as revision 4 and pauses the queue. The second, one
  // line down, finds it already there and still answers 4, and the queue revision stays at 1.
  EXPECT_EQ(changed()->maintenance.error, std::optional<std::string>(cs::kErrorUncertain));
  EXPECT_EQ(changed()->maintenance.revision, 4u);
  EXPECT_EQ(queue(), "1/compaction_recovery_required/1");
  EXPECT_EQ(text_of(on_db([](auto& c) { return cs::begin_compaction_recovery(c, "op1", 3); })), "COMPACTION_RECOVERY_STALE");

  // Interrupted: the operation fenced, the record closed and no longer pending; a stored
  // "configuration_changed" pause stays.
  EXPECT_EQ(text_of(report("op1", Kind::started, 1)), "ok");
  // Changes only the reason by hand; the queue stays paused at revision 1. The interruption must
  // keep this reason but still counts as a queue change, hence revision 2 below.
  sql("UPDATE sessions SET queue_pause_reason='configuration_changed' WHERE id='s1'");
  auto closed = on_db([](auto& c) { return cs::interrupt_compaction_maintenance(c, "op1", 5); });
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_TRUE(closed->maintenance.closed);
  EXPECT_FALSE(closed->maintenance.recovery_pending);
  EXPECT_EQ(closed->maintenance.error, std::optional<std::string>(cs::kErrorEndedAfterDispatch));
  EXPECT_EQ(closed->operation->status, cs::CompactionStatus::interrupted);
  EXPECT_TRUE(closed->operation->fenced);
  EXPECT_EQ(queue(), "1/configuration_changed/2");
  // A closed record answers its state even with a stale revision.
  EXPECT_EQ(text_of(on_db([](auto& c) { return cs::interrupt_compaction_maintenance(c, "op1", 1); })), "ok");
}

// Each row sets the queue, runs one compaction to its fence and checks what settling did. Settling
// may lift only the pause compaction itself set: "compaction_not_confirmed" goes after a failure,
// "user" stays. A success with no verified result pauses the queue, unless the fence carries a
// verified skip.
TEST_F(CompactionCommands, SettlingSetsTheQueueByTheOutcome) {
  struct Case {
    const char* name;
    // The event kind and its verified-skip flag, reported in this order with sequence numbers from
    // 1.
    std::vector<std::pair<Kind, bool>> events;
    const char* before;  // pause reason before, "" for none
    const char* after;
  };
  for (const Case& c : std::vector<Case>{
           {"failed releases our pause", {{Kind::started, false}, {Kind::failed, false}, {Kind::fence, false}},
            "compaction_not_confirmed", "0/-"},
           {"failed keeps another pause", {{Kind::started, false}, {Kind::failed, false}, {Kind::fence, false}}, "user",
            "1/user"},
           {"succeeded unverified pauses", {{Kind::started, false}, {Kind::succeeded, false}, {Kind::unverified, false},
                                            {Kind::fence, false}}, "", "1/compaction_not_confirmed"},
           {"succeeded skipped leaves it", {{Kind::started, false}, {Kind::succeeded, false}, {Kind::fence, true}}, "",
            "0/-"},
       }) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that the id "op" can begin anew in each row; otherwise begin
    // would answer the closed record of the row before.
    sql("DELETE FROM session_compaction_maintenance; DELETE FROM session_compaction_operations;");
    sql(std::string("UPDATE sessions SET queue_paused=") + (*c.before ? "1" : "0") + ",queue_pause_reason=" +
        (*c.before ? "'" + std::string(c.before) + "'" : "NULL") + " WHERE id='s1'");
    open_dispatched("op");
    auto ended = on_db([](auto& c) { return cs::end_compaction_request(c, "op", "7", false); });
    ASSERT_TRUE(ended.ok());
    EXPECT_FALSE(ended->maintenance.closed);  // no operation yet: settled later
    std::uint64_t seq = 0;
    for (auto [kind, skip] : c.events) ASSERT_EQ(text_of(report("op", kind, ++seq, skip)), "ok");
    auto state_now = on_db([](auto& c) { return cs::compaction_maintenance_state(c, "op"); });
    // The last report, the fence, settled the record, because the request had already ended.
    EXPECT_TRUE(state_now->maintenance.closed);
    // The queue revision is not reset between rows, so it is cut off before comparing: "1/user/3"
    // becomes "1/user".
    const std::string q = queue();
    EXPECT_EQ(q.substr(0, q.rfind('/')), c.after);
  }
}

TEST_F(CompactionCommands, DamagedRowsAndTheIndex) {
  ASSERT_EQ(text_of(begin("op1")), "ok");
  // A second open record of the session is refused by the partial unique index itself.
  auto second = on_db([](services::db::Connection& c) {
    // Plain SQL goes around the store, whose own check would answer COMPACTION_MAINTENANCE_BUSY
    // first. The row has closed=0, since closed records of a session may pile up freely.
    return c.execute_batch("INSERT INTO session_compaction_maintenance(operation_id,session_id,revision,closed,"
                           "checkpoint_json) VALUES('op2','s1',1,0,'{}')");
  });
  EXPECT_FALSE(second.ok());

  // A row whose JSON disagrees with its columns fails every step and the start-up listing.
  sql("UPDATE session_compaction_maintenance SET checkpoint_json=replace(checkpoint_json,'\"s1\"','\"s2\"')");
  // op1 was never bound, so an intact row would give COMPACTION_INSTANCE_CHANGED here. The other
  // code shows that the row is checked against its columns before the step's own rules.
  EXPECT_EQ(text_of(dispatched("op1")), "COMPACTION_MAINTENANCE_INVALID");
  // The listing fails as a whole instead of leaving the bad row out, and start-up loading fails
  // with it. A session with an unreadable open record is thus not taken for a free one.
  auto listing = rt.block_on(cs::list_open_compaction_maintenance(state.db));
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().text(), "COMPACTION_MAINTENANCE_INVALID");
  auto startup = rt.block_on(services::run_store::load_startup_execution_checkpoints(state.db));
  EXPECT_FALSE(startup.ok());
  // The commands replace the store's code with their own, so the window sees
  // COMPACTION_QUERY_FAILED and not which row was damaged.
  EXPECT_EQ(call("chat_compaction_active", {{"session_id", "s1"}}).error().text(),
            "COMPACTION_QUERY_FAILED: 无法读取维护状态，请重试");
  EXPECT_EQ(call("chat_compaction_maintenance_state", {{"session_id", "s1"}, {"operation_id", "op1"}}).error().text(),
            "COMPACTION_QUERY_FAILED");

  // Operations: an unreadable row among several fails the whole list.
  sql("INSERT INTO session_compaction_operations(operation_id,session_id,instance_id,generation,revision,"
      "checkpoint_json) VALUES('a','s1','7',1,1,'{}')");
  EXPECT_EQ(call("chat_compaction_list", {{"session_id", "s1"}}).error().text(),
            "COMPACTION_QUERY_FAILED: 无法读取压缩状态，请重试");
  // An unknown session is no error for the list and the active record: they answer an empty array
  // and null. Asking for the state of one named operation that doesn't exist is an error.
  EXPECT_EQ(*call("chat_compaction_list", {{"session_id", "nobody"}}), json::array());
  EXPECT_EQ(*call("chat_compaction_active", {{"session_id", "nobody"}}), json(nullptr));
  EXPECT_EQ(call("chat_compaction_maintenance_state", {{"session_id", "s1"}, {"operation_id", "nope"}}).error().text(),
            "COMPACTION_QUERY_FAILED");
  EXPECT_EQ(*call("chat_compaction_supported", {{"session_id", "s1"}}), json(false));
}

TEST_F(CompactionCommands, OperationStoreTable) {
  // The operation store works without a maintenance record: none is begun in this test.
  cs::CompactionObservation o = observation("a1", Kind::started, 1, cs::CompactionMode::automatic);
  auto record = [&](cs::CompactionObservation x) {
    return on_db([x](auto& c) { return cs::record_compaction_operation(c, x); });
  };
  auto first = record(o);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->operation.revision, 1u);
  EXPECT_FALSE(record(o)->changed);  // the same event again writes nothing

  cs::CompactionObservation same_generation = o;
  same_generation.operation_id = "a2";
  EXPECT_FALSE(record(same_generation).ok());  // one operation per session, instance and generation
  cs::CompactionObservation run_bound = o;
  run_bound.operation_id = "a3";
  // With generation 1 the operation would already be refused for sharing a1's generation. A free
  // generation lets the check of the run be the one that answers.
  run_bound.generation = 3;
  run_bound.run_id = "missing";
  EXPECT_EQ(record(run_bound).error().text(), "COMPACTION_STALE: 压缩回合归属不匹配");

  // JSON and columns disagree.
  sql("UPDATE session_compaction_operations SET revision=4 WHERE operation_id='a1'");
  // The same event was accepted as a repeat before the column was changed, so the stored row is
  // checked before the repeat is recognised. The next line restores the column so that the rest of
  // the test can use a1.
  EXPECT_EQ(record(o).error().text(), "COMPACTION_CHECKPOINT_INVALID: 压缩身份或版本不一致");
  sql("UPDATE session_compaction_operations SET revision=1 WHERE operation_id='a1'");

  // Closing: an unknown id is no error; a running one becomes interrupted once.
  auto close = [&](const char* id) {
    return on_db([id](auto& c) { return cs::update_compaction_operation(c, id); });
  };
  EXPECT_TRUE(close("nope").ok());
  EXPECT_TRUE(close("a1").ok());
  EXPECT_TRUE(close("a1").ok());
  auto loaded = on_db([](auto& c) { return cs::load_compaction_operation(c, "a1"); });
  ASSERT_TRUE(loaded.ok() && *loaded);
  // Revision 1 from the first event and one more from the first close; the second close wrote
  // nothing.
  EXPECT_EQ((*loaded)->revision, 2u);
  EXPECT_EQ((*loaded)->status, cs::CompactionStatus::interrupted);
  EXPECT_TRUE((*loaded)->observed_at.ends_with("+00:00"));

  // Nothing unfenced means a late notice is merged only into a fenced record.
  cs::CompactionObservation late = o;
  // A success arriving after the operation was closed as interrupted. It is noted as a protocol
  // anomaly and does not turn the status back.
  late.event.kind = Kind::succeeded;
  late.source_sequence = 9;
  auto fenced = on_db([late](auto& c) { return cs::record_fenced_compaction_event(c, late); });
  ASSERT_TRUE(fenced.ok() && *fenced);
  EXPECT_TRUE((*fenced)->protocol_anomaly);
  EXPECT_EQ((*fenced)->status, cs::CompactionStatus::interrupted);
  late.operation_id = "unknown";
  // An operation that was never stored gives an empty optional, not an error, and is not created
  // by the late event.
  EXPECT_FALSE(on_db([late](auto& c) { return cs::record_fenced_compaction_event(c, late); })->has_value());

  // Deleting the session removes its operations with it.
  sql("DELETE FROM sessions WHERE id='s1'");
  EXPECT_EQ(query("SELECT CAST(COUNT(*) AS TEXT) FROM session_compaction_operations"), "0");
}

// ---- recovery --------------------------------------------------------------------------------

using corvane::test::HeldGroup;

// Adds what the recover command needs: a pool to hold the session's reservation, and short waits
// so that refusals come quickly. A test opens a record, reserves its session as start-up would,
// then recovers it with the stored revision.
class CompactionRecovery : public CompactionCommands {
 protected:
  void SetUp() override {
    CompactionCommands::SetUp();
    if (HasFatalFailure()) return;
    // This pool has no connections. A test that needs a live runtime must replace it before
    // calling `reserve`, or the reservation ends up in the wrong pool.
    state.acp_pool = acp::AcpPool::create(rt.executor());
    state.timeouts = std::make_shared<Timeouts>();
    state.timeouts->set("compaction_recovery.live_wait", 50ms);
    state.timeouts->set("compaction_recovery.abort_wait", 200ms);
  }
  // What start-up does with the open records it lists: reserves their sessions, then admits.
  void reserve(const std::string& op) {
    auto listed = rt.block_on(cs::list_open_compaction_maintenance(state.db));
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::vector<services::run_store::OpenMaintenance> open;
    // Only the record of `op` is handed to the pool, in the form start-up uses.
    for (const auto& m : *listed)
      if (m.operation_id == op) open.push_back(services::run_store::open_maintenance_of(m));
    // The manager is touched only under the pool lock. The lock is dropped when this helper
    // returns, before the test calls `recover`.
    auto lock = rt.block_on(state.acp_pool->lock());
    auto& pool = AcpPoolTestPeer::manager(state.acp_pool);
    // Set by hand because no start-up ran here; the reconciliation below is the start-up step that
    // makes the reservation.
    pool.startup_recovery_pending = true;
    ASSERT_TRUE(pool.reconcile_startup_reservations({}, open).ok());
  }
  // Fixed to session s1. `revision` must be the stored one while the record is open, and a refused
  // recovery may itself have raised it. `finish` allows the recovery to end what is still running.
  Result<json> recover(const std::string& op, std::uint64_t revision, bool finish) {
    return call("chat_compaction_recover",
                {{"session_id", "s1"}, {"operation_id", op}, {"revision", revision}, {"finish_incomplete", finish}});
  }
};

TEST_F(CompactionRecovery, HeldGroupRefusesUntilFinishedThenClosesAndPauses) {
  // A real process group, so the recovery checks, and later ends, actual processes.
  HeldGroup group;
  ASSERT_TRUE(group.alive());
  open_dispatched("op1", group.identity());
  reserve("op1");

  // None of these three refusals changes the record, which is why revision 3 still works
  // afterwards.
  EXPECT_EQ(recover("op1", 2, false).error().text(), "COMPACTION_RECOVERY_STALE: 压缩状态已更新，请重新核对");
  EXPECT_EQ(call("chat_compaction_recover", {{"session_id", "s2"}, {"operation_id", "op1"}, {"revision", 3}}).error().text(),
            "COMPACTION_OWNER_MISMATCH");
  EXPECT_EQ(recover("nope", 1, false).error().text(), "COMPACTION_QUERY_FAILED");

  // This refusal does save something: the record becomes pending, its revision goes from 3 to 4
  // and the queue is paused. The next recovery must therefore send 4.
  EXPECT_EQ(recover("op1", 3, false).error().text(), "RUN_STILL_RUNNING: 原执行组仍在运行，可明确结束不完整恢复");
  auto pending = call("chat_compaction_maintenance_state", {{"session_id", "s1"}, {"operation_id", "op1"}});
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ((*pending)["maintenance"]["recoveryPending"], true);
  EXPECT_EQ((*pending)["maintenance"]["closed"], false);
  EXPECT_EQ(queue(), "1/compaction_recovery_required/1");
  EXPECT_TRUE(group.alive());
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).recovery_claim("s1").has_value());  // released after the probe
  }

  auto done = recover("op1", 4, true);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_FALSE(group.alive());
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["maintenance"]["recoveryPending"], false);
  EXPECT_EQ((*done)["maintenance"]["error"], "原压缩执行已结束，保留已确认的上下文证据");
  // The queue stays paused after the recovery, but under a new reason, which counts as a second
  // queue change.
  EXPECT_EQ(queue(), "1/compaction_interrupted/2");
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1").has_value());  // the session is free again
  }
  // A closed record is confirmed again with any revision.
  EXPECT_TRUE(recover("op1", 1, false).ok());
}

// The runtime that took the "/compact" is still in the pool under the compaction's owner scope.
// Not asked to finish, the recovery leaves it running and refuses; finishing takes it out of the
// pool, aborts its task, waits for its scope and only then checks (and ends) its group.
TEST_F(CompactionRecovery, ALiveRuntimeIsLeftRunningUntilFinishedThenAbortedBeforeItsGroupIsChecked) {
  HeldGroup group;
  open_dispatched("op1", group.identity());
  auto pool = std::make_shared<corvane::test::ConnectedPool>(rt);
  state.acp_pool = pool->real;
  reserve("op1");
  auto scope = std::make_shared<corvane::test::FakeOwnerScope>();
  int aborts = 0;
  bool alive_at_abort = false;
  // The owner name is "compaction:" and the operation id, the same key the session's reservation
  // has. The callback stands for the abort of the runtime's task: it notes whether the group still
  // lived, then lets the scope close cleanly, which the recovery waits for.
  pool->own("s1", "compaction:op1", scope, [&] {
    ++aborts;
    alive_at_abort = group.alive();
    scope->close = corvane::test::FakeOwnerScope::Close::clean;
  });

  // Not RUN_STILL_RUNNING as with a group alone: the live runtime is met first, and the group is
  // not reached.
  EXPECT_EQ(recover("op1", 3, false).error().text(),
            "RUN_RUNTIME_DISPOSAL_FAILED: 原实例未完成停止，请明确结束不完整回合");
  EXPECT_EQ(aborts, 0);
  EXPECT_TRUE(group.alive());
  EXPECT_EQ(AcpPoolTestPeer::manager(pool->real).connection_instance("s1"), 7u);
  EXPECT_EQ(pool->recovery_claim("s1"), std::nullopt);
  EXPECT_EQ(queue(), "1/compaction_recovery_required/1");

  auto done = recover("op1", 4, true);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(aborts, 1);
  EXPECT_TRUE(alive_at_abort) << "the group is checked after the task was aborted";
  EXPECT_FALSE(group.alive());
  EXPECT_EQ(scope->detached, 1);
  EXPECT_EQ(AcpPoolTestPeer::manager(pool->real).connection_instance("s1"), std::nullopt);
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["maintenance"]["error"], "原压缩执行已结束，保留已确认的上下文证据");
  EXPECT_EQ(queue(), "1/compaction_interrupted/2");
  EXPECT_EQ(pool->reservation_key("s1"), std::nullopt);
}

TEST_F(CompactionRecovery, NeverDispatchedClosesAtOnceAndUnreservedIsRefused) {
  ASSERT_EQ(text_of(begin("op1")), "ok");
  // Without a reservation the recovery is refused and nothing is saved, so the same revision 1 is
  // accepted once `reserve` has run.
  EXPECT_EQ(recover("op1", 1, false).error().text(), "RUN_RECOVERY_OWNER_UNKNOWN: 原执行实例尚未完成归属核对");
  reserve("op1");
  auto done = recover("op1", 1, false);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ((*done)["maintenance"]["error"], "压缩准备已结束，原生命令未派发");
  // No event was ever reported, so there is no operation to fence.
  EXPECT_EQ((*done)["operation"], json(nullptr));

  // Dispatched without a recorded owner and no live runtime: nothing proves the end.
  open_dispatched("op2");
  reserve("op2");
  // Even the permission to finish doesn't help: without a recorded group there is nothing to check
  // or end.
  EXPECT_EQ(recover("op2", 3, true).error().text(), "RUN_RECOVERY_OWNER_UNKNOWN: 旧记录缺少可核验执行组身份");
}

// Corvane stopped during a compaction (its agent gone with it) and started again on the same data.
TEST_F(CompactionRecovery, AfterARestartTheSessionIsReservedUntilRecovered) {
  {
    HeldGroup agent;
    open_dispatched("op1", agent.identity());
    ASSERT_EQ(text_of(report("op1", Kind::started, 1)), "ok");
  }  // the agent's group ends with the old process

  services::DatabaseOptions options;
  options.credentials = services::test::test_codec();
  // The old database is let go before the same folder is opened again, as a new process would find
  // it.
  state.db.reset();
  auto reopened = rt.block_on(services::Database::open(data.path(), std::move(options)));
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  state.db = std::move(*reopened);
  // The sink comes before the trace store, which is given a reference to it.
  state.events = std::make_unique<corvane::test::RecordingSink>();
  state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
  state.trace_store->start();
  state.acp_pool = acp::AcpPool::create(rt.executor());
  // A new pool admits nothing until start-up has reconciled the open records.
  ASSERT_TRUE(state.acp_pool->admissions_blocked());
  EXPECT_EQ(rt.block_on(services::run_store::reconcile_startup_executions(state.db, *state.acp_pool)),
            services::run_store::StartupReconciliation::reconciled);
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_EQ(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1"), "compaction:op1");
  }
  auto prompt = [&] {
    Status s = rt.block_on(services::run_store::check_prompt_admission(state.db, "s1", true));
    return s ? std::string("ok") : s.error().text();
  };
  EXPECT_EQ(prompt(), "COMPACTION_MAINTENANCE_BUSY: 会话压缩尚未结束，请在桌面端继续");
  auto active = call("chat_compaction_active", {{"session_id", "s1"}});
  ASSERT_TRUE(active.ok());
  EXPECT_EQ((*active)["maintenance"]["operationId"], "op1");

  const std::uint64_t revision = (*active)["maintenance"]["revision"].get<std::uint64_t>();
  // Finishing need not be allowed here: the recorded group is already gone, so its end can be
  // confirmed without stopping anything.
  auto done = recover("op1", revision, false);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ((*done)["maintenance"]["closed"], true);
  EXPECT_EQ((*done)["operation"]["status"], "interrupted");
  EXPECT_EQ((*done)["operation"]["fenced"], true);
  // The closing state of the operation is in the trace, keyed by its revision.
  ASSERT_TRUE(rt.block_on(state.trace_store->flush()));
  // The key is instance, operation and operation revision: at revision 2 it reads
  // "compaction:7:op1:2".
  const std::string key = "compaction:7:op1:" + std::to_string((*done)["operation"]["revision"].get<std::uint64_t>());
  EXPECT_EQ(query("SELECT event_type||'|'||runtime_instance_id||'|'||time_source||'|'||"
                  "json_extract(summary_json,'$.status')||'|'||json_extract(payload_json,'$.fenced') "
                  "FROM session_trace_events WHERE source_key='" + key + "'"),
            "compaction/update|7|native_observed|interrupted|1");
  // The session takes work again once the user resumes the queue the interruption paused.
  EXPECT_EQ(prompt(), "QUEUE_PAUSED: 请在桌面端核对并继续队列");
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    EXPECT_FALSE(AcpPoolTestPeer::manager(state.acp_pool).reservation_key("s1").has_value());
  }
}

}  // namespace compaction_test
}  // namespace corvane::app
