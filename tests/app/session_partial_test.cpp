// chat_run_preserve_output: the recovery claim around keeping a partial answer, with the
// connectionless pool's real claim bookkeeping and a real database.
#include "commands/session_partial.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "command_test_util.h"
#include "acp/ledger/pool.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/partial_output.h"
#include "services/run_store/run_store.h"
#include "support/pool_test_peer.h"

namespace corvane::app::test {
namespace {

using nlohmann::json;
using acp::AcpPool;
using services::run_store::RunCheckpoint;

// Each test starts with r1, a closed run of s1 whose answer is missing, and a pool that admits
// work and holds no claim. Tests that need another pool replace both `pool` and
// state.execution_pool.
class SessionPartialTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    sql("INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES "
        "('s1','t','m','2024-01-01 00:00:00','2024-01-01 00:00:00'),"
        "('s2','t','m','2024-01-01 00:00:00','2024-01-01 00:00:00')");
    // Must come after the session rows, and the pool is made only once the run is stored.
    insert_run(interrupted());
    pool = AcpPool::create(rt.executor());
    state.execution_pool = pool;
    // Start-up reconciliation found nothing to reserve: admissions open.
    with_pool([](AcpPool& p) { (void)p.reconcile_startup_reservations({}, {}); });
  }

  // A local run of s1 that recovery closed as incomplete, its result never stored.
  static RunCheckpoint interrupted() {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in-1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = services::run_store::RunPhase::closed;
    services::run_store::RunLeg leg;
    leg.leg_id = "leg-1";
    leg.instance_id = "inst-1";
    leg.model_id = "m1";
    leg.dispatched = true;
    leg.ended = true;
    r.legs.push_back(leg);
    // The run already names its answer, but no such row exists in messages. The message in args()
    // has this same id.
    r.result_message_ids = {"msg-1"};
    r.terminal = services::run_store::RunTerminal{
        "t1", services::run_store::RunTerminalReason::interrupted_incomplete};
    // Together with the incomplete terminal reason this marks the run as one whose partial answer
    // can still be kept.
    r.recovery_pending = true;
    return r;
  }

  void insert_run(const RunCheckpoint& r) {
    auto job = [r](services::db::Connection& c) {
      return services::run_store::insert_run_checkpoint(c, r);
    };
    Status s = rt.block_on(state.db->run(std::move(job)));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // The lease repeats the ids from interrupted(). The message has a session of its own, so that a
  // case can make it disagree with the command's session.
  static json args(std::string session = "s1", std::string message_session = "s1") {
    return {{"session_id", session},
            {"lease", {{"runId", "r1"}, {"legId", "leg-1"}, {"instanceId", "inst-1"}}},
            {"message",
             {{"id", "msg-1"},
              {"sessionId", message_session},
              {"role", "assistant"},
              {"content", "ignored"},
              {"createdAt", "2024-01-01T00:00:02+00:00"},
              {"blocks", json::array({{{"type", "text"}, {"text", "partial"}}})}}}};
  }

  // Takes the arguments by value: the command only refers to them, and this copy lives until
  // block_on returns.
  Result<json> preserve(json a) {
    return rt.block_on(commands::chat_run_preserve_output(state, commands::CommandContext{"main"}, a));
  }

  // Runs `f` on the pool under its lock, as every pool user must.
  template <class F>
  void with_pool(F f) {
    // The coroutine gets the pool and `f` as parameters and captures nothing, because parameters
    // are kept in its frame while captures would belong to the lambda object.
    auto task = [](std::shared_ptr<AcpPool> p, F f) -> Task<void> {
      auto lock = co_await p->lock();
      f(*p);
    };
    rt.block_on(task(pool, std::move(f)));
  }
  // Answers the run id that holds the session's recovery claim, or "-" for none. It needs only the
  // pool, so it also works while the database is held up.
  std::string claim_of(const std::string& session) {
    std::string out = "-";
    with_pool([&](AcpPool& p) {
      if (auto c = AcpPoolTestPeer::recovery_claim(p, session)) out = *c;
    });
    return out;
  }
  // Looks for the one message the tests try to store; -1 means that the query failed.
  std::int64_t stored_messages() {
    auto job = [](services::db::Connection& c) {
      return c.query_i64("SELECT COUNT(*) FROM messages WHERE id='msg-1'");
    };
    auto n = rt.block_on(state.db->run(std::move(job)));
    return n.ok() ? *n : -1;
  }

  std::shared_ptr<AcpPool> pool;
};

// Success and failure share one text, so "null" below stands for the command's successful, empty
// answer.
std::string text_of(const Result<json>& r) { return r.ok() ? r->dump() : r.error().text(); }

TEST_F(SessionPartialTest, StoresThePartialAnswerAndGivesTheClaimBack) {
  EXPECT_EQ(text_of(preserve(args())), "null");
  EXPECT_EQ(stored_messages(), 1);
  EXPECT_EQ(claim_of("s1"), "-");
  // Asked again, the answer is the same and nothing more is stored.
  EXPECT_EQ(text_of(preserve(args())), "null");
  EXPECT_EQ(stored_messages(), 1);
  EXPECT_EQ(claim_of("s1"), "-");
}

TEST_F(SessionPartialTest, RefusalsComeBeforeOrWithoutAnyWrite) {
  struct Case {
    const char* name;
    void (*arrange)(AcpPool&);
    json args;
    std::string expected;
  };
  // A held gate and a reservation for r0 get the same answer, as either means that another send
  // owns s1. A claim by r0 is another recovery at work and gets the code that asks for a retry.
  const std::vector<Case> cases = {
      {"message of another session", [](AcpPool&) {}, args("s1", "s2"),
       "RUN_OWNER_MISMATCH"},
      {"another send holds the session", [](AcpPool& p) { p.hold_session_gate("s1"); },
       args(), "RUN_RECOVERY_OWNER_UNKNOWN: 会话已有其他发送，不能结束旧回合"},
      {"session reserved for another run",
       [](AcpPool& p) { (void)p.reserve_startup_run("s1", "r0"); }, args(),
       "RUN_RECOVERY_OWNER_UNKNOWN: 会话已有其他发送，不能结束旧回合"},
      {"another recovery of the session",
       [](AcpPool& p) { (void)p.claim_execution_recovery("s1", "r0"); }, args(),
       "QUEUE_WRITE_PENDING: 本会话正在保存或恢复，请稍后重试"},
      {"lease key missing", [](AcpPool&) {},
       json{{"session_id", "s1"}, {"message", args()["message"]}},
       "invalid args `lease` for command `chat_run_preserve_output`: command "
       "chat_run_preserve_output missing required key lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool for each case, because the gate, reservation or claim set up by the last one
    // would otherwise still be there.
    pool = AcpPool::create(rt.executor());
    state.execution_pool = pool;
    with_pool([&](AcpPool& p) {
      (void)p.reconcile_startup_reservations({}, {});
      c.arrange(p);
    });
    // Taken before the call: "-" in most cases, but r0 where another recovery holds the session,
    // and that claim must survive the refusal.
    const std::string held = claim_of("s1");
    EXPECT_EQ(text_of(preserve(c.args)), c.expected);
    EXPECT_EQ(stored_messages(), 0);
    EXPECT_EQ(claim_of("s1"), held) << "a refused command leaves another's claim alone";
  }
}

TEST_F(SessionPartialTest, WaitsForStartupRecovery) {
  pool = AcpPool::create(rt.executor());  // admissions still blocked
  state.execution_pool = pool;
  EXPECT_EQ(text_of(preserve(args())), "RUN_STARTUP_RECOVERY_PENDING");
  EXPECT_EQ(stored_messages(), 0);
}

TEST_F(SessionPartialTest, StoreRefusalStillGivesTheClaimBack) {
  // A newer run of the session: the store refuses after the claim was taken.
  RunCheckpoint newer = interrupted();
  // The run, input and message ids differ from r1's while the session stays s1, so r2 is a
  // separate, later run of the same session.
  newer.run_id = "r2";
  newer.input_id = "in-2";
  newer.result_message_ids = {"msg-2"};
  insert_run(newer);
  // The pool had no objection and gave out the claim; this code comes from the store, so the claim
  // has to be returned on the error path too.
  EXPECT_EQ(text_of(preserve(args())), "RUN_RECOVERY_OWNER_CHANGED");
  EXPECT_EQ(stored_messages(), 0);
  EXPECT_EQ(claim_of("s1"), "-");
}

TEST_F(SessionPartialTest, WithoutAPoolNothingIsStored) {
  state.execution_pool.reset();
  EXPECT_EQ(text_of(preserve(args())), "execution pool is not running");
  EXPECT_EQ(stored_messages(), 0);
}

TEST_F(SessionPartialTest, CancelledCommandStillGivesTheClaimBack) {
  // Hold the database thread so the command is cancelled while its write waits in line.
  std::promise<void> open_db;
  // A shared future can be copied into the job, which waits on its own copy.
  std::shared_future<void> opened = open_db.get_future().share();
  // Opens the database again however the test ends, so a failed check cannot hang it.
  struct Opener {
    std::promise<void>& p;
    bool done = false;
    void open() {
      // The flag lets open() run twice, once in the test and once from the destructor; a second
      // set_value on the same promise would throw.
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Opener() { open(); }
  } opener{open_db};
  std::atomic<bool> holding{false};
  // Reports that it is running before it blocks, so the test knows that the database thread is
  // really taken.
  auto hold = [opened, &holding](services::db::Connection&) -> Status {
    holding = true;
    opened.wait();
    return {};
  };
  auto held = spawn(rt.executor(), state.db->run(std::move(hold)));
  // One limit of five seconds shared by the waiting loops below, so a command that hangs becomes a
  // failed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!holding && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(holding);

  // The command reads its arguments by reference: they must outlive the spawned task.
  const json a = args();
  const commands::CommandContext ctx{"main"};
  auto command = spawn(rt.executor(), commands::chat_run_preserve_output(state, ctx, a));
  // Once r1 holds the claim the command is past the pool's checks. Its write cannot finish while
  // the database is held, so the abort below hits it in between.
  while (claim_of("s1") != "r1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(claim_of("s1"), "r1");
  command.abort();
  while (!command.is_finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(command.is_finished());
  // Waited for separately, as the claim may be given back a moment after the command counts as
  // finished.
  while (claim_of("s1") != "-" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(claim_of("s1"), "-");

  // The write that was already queued still happens: the partial answer is not lost.
  opener.open();
  (void)rt.block_on(held.join());
  // The count is itself a database job and takes its turn behind the command's write.
  EXPECT_EQ(stored_messages(), 1);
}

}  // namespace
}  // namespace corvane::app::test
