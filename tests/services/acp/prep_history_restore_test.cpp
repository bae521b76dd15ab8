// Start-up history restoration on a real SQLite file: the session's stored agent session, its
// messages and run checkpoints, the trace and compaction records, and the pool's binding of
// the input being prepared, with the short wait while that input is registered.
#include <gtest/gtest.h>

#include "acp/connection/history_restore.h"
#include "acp/ledger/pool.h"
#include "acp/worker/support.h"
#include "core/timer.h"

#include <thread>
#include "services/db/db_test_util.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace prep_history_restore_test {

using worker::kHistoryUnavailable;
using worker::kInputPreparing;

using services::test::DbTest;

// Turns a decision into one comparable string. A stored session to restore takes precedence; only
// without one does the flag separate a forgotten start from a fresh one.
std::string describe(const HistoryDecision& d) {
  if (!d) return "error: " + d.error().text();
  if (d->restore) return "restore " + *d->restore;
  return d->forgotten ? "forgotten" : "fresh";
}

// Builds the JSON by joining strings without escaping, and the result later goes into a quoted SQL
// literal, so arguments must not contain quotes that would end either. `legs` is inserted as raw
// JSON: "[{}]" means one leg.
std::string checkpoint(const std::string& phase, const std::string& legs = "[]", int output = 0,
                       int recovery = 0, const std::string& reason = "") {
  std::string json = R"({"phase":")" + phase + R"(","legs":)" + legs + R"(,"hasOutput":)" +
                     std::to_string(output) +
                     R"(,"hasToolEffects":false,"retryUsed":false,"recoveryPending":)" +
                     (recovery ? "true" : "false");
  // The terminal part is left out entirely when there is no reason, as for a run that has not
  // ended.
  if (!reason.empty()) json += R"(,"terminal":{"reason":")" + reason + R"("})";
  return json + "}";
}

// The helpers are public, and `sql` is made public again, because the set-up functions in the case
// table call them from outside through a reference to this fixture.
class HistoryRestore : public DbTest {
 public:
  using DbTest::sql;
  void SetUp() override {
    // The base set-up has to come first, as the session row is written to the database it
    // prepares.
    DbTest::SetUp();
    add_session("s", "2026-01-01", "2026-01-01");
  }
  void message(const std::string& id, const std::string& role = "user") {
    sql("INSERT INTO messages (id, session_id, role, content) VALUES ('" + id + "', 's', '" + role +
        "', 'x')");
  }
  // The phase is given apart from the JSON, so a case can make the column and the checkpoint
  // disagree. The input id also serves as the user message id, which ties the run to the message
  // of the same name.
  void run(const std::string& input, const std::string& phase, const std::string& json) {
    sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, user_message_id, "
        "phase, checkpoint_json) "
        "VALUES ('run-" +
        input + "', 's', '" + input + "', '" + input + "', '" + phase + "', '" + json + "')");
  }
  // `full` picks the reading that also looks at trace and compaction records; the plain check
  // decides from the session row, messages and checkpoints. Arguments are captured by value
  // because the job runs on the database's side.
  HistoryDecision check(std::optional<std::string> input = std::nullopt, bool full = false) {
    return await(db->run([input, full](services::db::Connection& c) {
      return full ? read_startup_history(c, "s", input) : check_session_history(c, "s", input);
    }));
  }
};

// The prefix must match the one `describe` puts before an error text.
const std::string kUnavailable = std::string("error: ") + kHistoryUnavailable;
// A fresh start of a chat whose earlier messages may have reached an agent.
const std::string kForgotten = "forgotten";

TEST_F(HistoryRestore, StoredAgentSessionDecidesWhateverTheMessagesHold) {
  // On its own an assistant message makes the start forgotten, so the results below show that the
  // stored agent session is looked at first.
  message("m1", "assistant");
  sql("UPDATE sessions SET acp_session_id = ' agent-1' WHERE id = 's'");
  EXPECT_EQ(describe(check()), "restore  agent-1") << "returned untrimmed";
  sql("UPDATE sessions SET acp_session_id = '   ' WHERE id = 's'");
  EXPECT_EQ(describe(check()), kUnavailable) << "a blank stored id is not a fresh start";
  EXPECT_EQ(describe(await(db->run([](services::db::Connection& c) {
              return check_session_history(c, "none", std::nullopt);
            }))),
            kUnavailable)
      << "no session row";
}

TEST_F(HistoryRestore, NewChatStartsFresh) {
  EXPECT_EQ(describe(check()), "fresh");
}

// A fresh start needs every message to be accounted for as unsent: at most one may still be
// preparing, and earlier ones must be closed in a way that shows nothing reached an agent.
// Anything else counts as forgotten.
TEST_F(HistoryRestore, SafeInputTable) {
  struct Case {
    const char* name;
    std::function<void(HistoryRestore&)> setup;
    std::optional<std::string> input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one unsent message, bound",
       [](HistoryRestore& t) {
         // The checkpoint is at "preparing" with no legs and no output, so nothing was sent yet.
         t.message("m1");
         t.run("m1", "preparing", checkpoint("preparing"));
       },
       "m1", "fresh"},
      {"the bound input before its checkpoint", [](HistoryRestore& t) { t.message("m1"); }, "m1",
       "fresh"},
      {"a message without checkpoint, not bound", [](HistoryRestore& t) { t.message("m1"); },
       std::nullopt, kForgotten},
      {"two messages preparing",
       [](HistoryRestore& t) {
         // m2 is the bound input and needs no checkpoint, but m1 is still preparing as well.
         // Either would be fine alone; together they are one too many.
         t.message("m1");
         t.message("m2");
         t.run("m1", "preparing", checkpoint("preparing"));
       },
       "m2", kForgotten},
      {"closed not_sent plus one preparing",
       [](HistoryRestore& t) {
         // The same pair as above, except that m1 is closed as not sent. It no longer counts as
         // preparing, which leaves only m2.
         t.message("m1");
         t.run("m1", "closed", checkpoint("closed", "[]", 0, 0, "not_sent"));
         t.message("m2");
       },
       "m2", "fresh"},
      {"interrupted_incomplete with recovery pending",
       [](HistoryRestore& t) {
         // This case and the next differ only in the recovery flag, so the flag alone turns the
         // same terminal reason from forgotten into fresh.
         t.message("m1");
         t.run("m1", "closed", checkpoint("closed", "[]", 0, 1, "interrupted_incomplete"));
       },
       std::nullopt, "fresh"},
      {"interrupted_incomplete without recovery pending",
       [](HistoryRestore& t) {
         t.message("m1");
         t.run("m1", "closed", checkpoint("closed", "[]", 0, 0, "interrupted_incomplete"));
       },
       std::nullopt, kForgotten},
      {"a leg was started",
       [](HistoryRestore& t) {
         // One started leg is enough to spoil the fresh start, even though the phase still says
         // preparing.
         t.message("m1");
         t.run("m1", "preparing", checkpoint("preparing", "[{}]"));
       },
       std::nullopt, kForgotten},
      {"output was produced",
       [](HistoryRestore& t) {
         t.message("m1");
         t.run("m1", "preparing", checkpoint("preparing", "[]", 1));
       },
       std::nullopt, kForgotten},
      {"json phase disagrees with the row",
       [](HistoryRestore& t) {
         t.message("m1");
         t.run("m1", "running", checkpoint("preparing"));
       },
       std::nullopt, kForgotten},
      {"an assistant message", [](HistoryRestore& t) { t.message("m1", "assistant"); },
       std::nullopt, kForgotten},
  };
  for (const Case& c : cases) {
    // The cases reuse the same message ids on one session, so rows left from the case before would
    // be counted as earlier messages. The session row stays, without a stored agent session, and
    // leaves the decision to the messages.
    sql("DELETE FROM session_run_checkpoints; DELETE FROM messages;");
    c.setup(*this);
    EXPECT_EQ(describe(check(c.input)), c.want) << c.name;
  }
}

// The messages alone allow a fresh start, as the first check confirms. Either kind of record is
// then enough to show that an agent has worked in this chat.
TEST_F(HistoryRestore, AgentWorkOnRecordMakesTheFreshStartOfTheBoundInputForgotten) {
  message("m1");
  run("m1", "preparing", checkpoint("preparing"));
  EXPECT_EQ(describe(check("m1", true)), "fresh");
  sql("INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, "
      "time_source) "
      "VALUES ('s', 'k', 'e', 1, 'native_observed')");
  EXPECT_EQ(describe(check("m1", true)), kForgotten);
  // Removed so that the next forgotten result can come only from the compaction record.
  sql("DELETE FROM session_trace_events");
  sql("INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, "
      "checkpoint_json) "
      "VALUES ('op', 's', 1, '{}')");
  EXPECT_EQ(describe(check("m1", true)), kForgotten);
  EXPECT_EQ(describe(check(std::nullopt, true)), "fresh")
      << "without a bound input the records are not read";
}

// The pool side: a session whose first input is admitted but not yet bound.
class HistoryWait : public HistoryRestore {
 protected:
  // The wait is 80 ms with a look every 5 ms, short enough for a test and long enough to tell
  // waiting from not waiting.
  void SetUp() override {
    HistoryRestore::SetUp();
    pool = AcpPool::create(rt.executor(), AcpPoolConfig{});
    auto t = std::make_shared<Timeouts>();
    t->set(kHistoryWaitName, std::chrono::milliseconds(80));
    t->set(kHistoryPollName, std::chrono::milliseconds(5));
    pool->set_timeouts(t);
    AcpPoolTestPeer::manager(pool).startup_recovery_pending = false;
  }
  // The order matters: the preparation is begun first, because its guard is needed to bind, and
  // the reservation is recorded before the input is bound to it. Both callers hold the pool lock
  // while this runs.
  void bind(const std::string& input) {
    auto& m = AcpPoolTestPeer::manager(pool);
    auto g = m.begin_dispatch_preparation("s", ProjectPath{"/p", true}, std::nullopt);
    ASSERT_TRUE(g.ok()) << g.error().text();
    // The guard moves into the fixture so that it outlives this call, as the tests go on using the
    // binding afterwards.
    guard.emplace(std::move(*g));
    InputReservation r;
    r.session_id = "s";
    r.input_id = input;
    r.dispatch_input = input;
    m.record_input_reservation(r);
    ASSERT_TRUE(m.bind_input_preparation("s", *guard, input).ok());
  }
  std::shared_ptr<AcpPool> pool;
  // Declared after the pool, so it is destroyed first, while the fixture still holds the pool.
  std::optional<PreparationGuard> guard;
};

// Nothing was admitted, so no input can be on its way and waiting would not change the answer. The
// limit of 60 ms lies below the 80 ms wait, so running into the deadline would fail the check.
TEST_F(HistoryWait, ForgottenWithoutPendingRegistrationDoesNotWait) {
  message("m1");  // not bound, no checkpoint
  const auto start = SteadyClock::now();
  EXPECT_EQ(describe(await(resolve_startup_history(*pool, *db, "s"))), kForgotten);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::milliseconds(60));
}

TEST_F(HistoryWait, PendingRegistrationEndsInputPreparingAtTheDeadline) {
  message("m1");
  // Admitting work without binding an input is what makes a registration pending. The same message
  // without it ends as forgotten at once; here the wait runs out and the caller is told that the
  // input is still being prepared.
  ASSERT_TRUE(AcpPoolTestPeer::manager(pool).admit_session_work("s").ok());
  EXPECT_TRUE(AcpPoolTestPeer::manager(pool).has_pending_input_registration("s"));
  const auto start = SteadyClock::now();
  EXPECT_EQ(describe(await(resolve_startup_history(*pool, *db, "s"))),
            std::string("error: ") + kInputPreparing);
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(80));
}

TEST_F(HistoryWait, BindingMadeDuringTheWaitDecides) {
  // The wait ends when the binding is seen; its deadline only has to outlast a busy machine.
  auto t = std::make_shared<Timeouts>();
  t->set(kHistoryWaitName, std::chrono::seconds(10));
  t->set(kHistoryPollName, std::chrono::milliseconds(5));
  pool->set_timeouts(t);
  message("m1");
  ASSERT_TRUE(AcpPoolTestPeer::manager(pool).admit_session_work("s").ok());
  auto binder = [this]() -> Task<void> {
    // The delay of about four polls gives the resolver time to find the input unbound before the
    // binding appears.
    co_await sleep(std::chrono::milliseconds(20));
    auto lock = co_await pool->lock();
    bind("m1");
  };
  // The binder is joined before the result is returned, so it cannot still be using the fixture
  // after the test. Once bound, m1 may lack a checkpoint, which makes the answer fresh.
  auto decision = [this, binder]() -> Task<HistoryDecision> {
    auto h = spawn(rt.executor(), binder());
    auto r = co_await resolve_startup_history(*pool, *db, "s");
    (void)co_await h.join();
    co_return r;
  };
  EXPECT_EQ(describe(await(decision())), "fresh");
}

TEST_F(HistoryWait, PendingRegistrationSources) {
  ASSERT_TRUE(AcpPoolTestPeer::manager(pool).reserve_startup_run("s", "run-1").ok());
  EXPECT_FALSE(AcpPoolTestPeer::manager(pool).has_pending_input_registration("s"))
      << "a start-up reservation is not an input";
  // No dispatch input is set on this reservation. Its session id is enough to count as pending,
  // and only for that session.
  InputReservation r;
  r.session_id = "s";
  r.input_id = "in-9";
  AcpPoolTestPeer::manager(pool).record_input_reservation(r);
  EXPECT_TRUE(AcpPoolTestPeer::manager(pool).has_pending_input_registration("s"))
      << "any reservation of the session";
  EXPECT_FALSE(AcpPoolTestPeer::manager(pool).has_pending_input_registration("other"));
}

TEST_F(HistoryWait, BindingChangedDuringTheReadIsUnavailable) {
  // A new chat would start fresh; the input is bound while the read waits behind a slow job.
  ASSERT_TRUE(AcpPoolTestPeer::manager(pool).admit_session_work("s").ok());
  // The job ahead of the read holds the database until the input is bound, within a bound that
  // only a broken binder reaches. The binder asks for the pool lock after the read did (the
  // lock is granted in request order), so the read's first look is always before the binding,
  // however late either task is scheduled.
  auto bound = std::make_shared<std::atomic<bool>>(false);
  auto attempt = [this, bound]() -> Task<HistoryDecision> {
    // The flag is shared by value, so the job keeps it alive by itself.
    auto slow = db->start([bound](services::db::Connection&) -> Status {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!bound->load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    // Holding the lock lets both tasks queue up in a known order: the loops wait for one waiter,
    // the read, and then for two, before the lock is released.
    auto held = co_await pool->lock();
    auto read = spawn(rt.executor(), load_startup_history(*pool, *db, "s"));
    while (AcpPoolTestPeer::lock_waiters(*pool) < 1) co_await sleep(std::chrono::milliseconds(1));
    // What the binder needs comes in as parameters: they live in its frame, while a lambda's
    // captures would end with the lambda, at the end of this statement.
    auto binder = spawn(rt.executor(), [](auto* self, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      auto lock = co_await self->pool->lock();
      self->bind("m1");
      // Set after the binding, so the database is freed only once the read is bound to find a
      // changed state on its second look.
      done->store(true);
    }(this, bound));
    while (AcpPoolTestPeer::lock_waiters(*pool) < 2) co_await sleep(std::chrono::milliseconds(1));
    // From here the read looks at the binding, waits for the database without the lock, and the
    // binder gets its turn. The answer would rest on a binding that no longer holds, so it is
    // refused.
    held.unlock();
    auto r = co_await read.join();
    (void)co_await binder.join();
    (void)co_await slow.take();
    co_return r;
  };
  EXPECT_EQ(describe(await(attempt())), kUnavailable);
}

}  // namespace prep_history_restore_test
}  // namespace corvane::acp
