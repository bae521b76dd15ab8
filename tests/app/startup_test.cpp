// The fatal start-up messages, produced by the real program exactly when their step fails:
// each case runs `corvane --headless` as a child in a throw-away home and checks its standard
// error, its exit status and what it left in the data folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/json_write.h"
#include "core/runtime.h"
#include "platform/process_group.h"
#include "services/db/db_test_util.h"
#include "acp/ledger/pool.h"
#include "services/run_records/compaction_records.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_store.h"
#include "support/headless_corvane.h"
#include "support/pool_test_peer.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using services::test::TempDir;

using ::corvane::test::corvane_binary;

// `code` stays empty when the spawn fails or the wait reports no status, so comparing it with 1
// then fails instead of passing by accident.
struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs the program until it exits (it must, within `wait`) and collects its output.
Outcome run_child(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& env,
                  std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = {"--headless"};
  o.env_set = env;
  auto child = platform::spawn_in_new_group(o);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  Outcome result;
  if (!child) return result;
  const auto until = std::chrono::steady_clock::now() + wait;
  // Both pipes are polled in one loop. Reading one to its end first could leave the child blocked
  // on writing to the other once that pipe is full.
  pollfd fds[2] = {{child->stdout_fd.get(), POLLIN, 0}, {child->stderr_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // The end is both streams closing, not the process exiting. The deadline is looked at again
  // after each poll of at most 50 ms, so an endless child overruns `wait` only slightly.
  while (open_fds > 0 && std::chrono::steady_clock::now() < until) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left to read may report POLLHUP without POLLIN. Without that
      // flag the end of the stream would go unread and the loop would spin until the deadline.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll() skips negative descriptors, so a finished stream drops out while the other is
        // still read. This changes the poll entry alone; the descriptor still belongs to `child`.
        // A read error ends the stream in the same way.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // ADD_FAILURE marks the test failed but does not return, so the group is still terminated.
  // Otherwise the wait below could block on a child that keeps running.
  if (open_fds > 0) {
    ADD_FAILURE() << "corvane did not exit within " << wait.count() << " ms; stdout: "
                  << result.out << " stderr: " << result.err;
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(500));
  }
  auto status = platform::wait_exit(child->pid);
  if (status) result.code = status->code;
  return result;
}

// The cases share one path: SetUp lays out an empty home, the test spoils one thing in it,
// `run_child` collects the outcome and `expect_fatal` judges it. GoogleTest builds a new fixture
// for each test, so files and `env` entries added by one do not reach the next. The application's
// own data folder is deliberately not among the folders made here, which lets a test put something
// else in its place.
class FatalStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = corvane_binary();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing program is
    // reported once, with its path, and not as a failed spawn.
    ASSERT_TRUE(fs::exists(binary)) << binary << " is missing: build the corvane target first";
    for (auto sub : {"home", "data", "runtime"}) fs::create_directories(root.path() / sub);
    env = {{"HOME", (root.path() / "home").string()},
           {"XDG_DATA_HOME", (root.path() / "data").string()},
           {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
           {"PATH", "/usr/bin:/bin"},
           {"CORVANE_LOG", "off"}};
  }
  fs::path app_data() const { return root.path() / "data" / "com.corvane.app"; }

  // The message must be a single line: "prefix: reason" with its line end counts one newline and
  // passes, while a second line or a missing line end fails. What follows the prefix is not
  // compared.
  void expect_fatal(const Outcome& o, const std::string& prefix) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out.find("CORVANE_URL="), std::string::npos) << "started anyway";
    EXPECT_TRUE(o.err.starts_with(prefix)) << "stderr: " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "stderr: " << o.err;
  }

  TempDir root;
  fs::path binary;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(FatalStartup, BrokenManifestBesideTheProgram) {
  // A copy of the program with a manifest beside it: that folder becomes the resource root.
  fs::create_directories(root.path() / "bin");
  fs::copy_file(binary, root.path() / "bin" / "corvane");
  // The object is opened and not closed, so the file exists but cannot be parsed. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the child
  // starts.
  std::ofstream(root.path() / "bin" / "sidecar-manifest.json") << R"({"version": "1", )";
  // The copy is run here, not `binary`, because the manifest lies beside the copy.
  Outcome o = run_child(root.path() / "bin" / "corvane", env);
  expect_fatal(o, "Failed to initialize SidecarService: Failed to parse sidecar-manifest.json: ");
  EXPECT_TRUE(fs::is_directory(app_data())) << "the data folder comes first";
  EXPECT_FALSE(fs::exists(app_data() / "corvane.db")) << "nothing after the failed step runs";
}

TEST_F(FatalStartup, BrokenEnvironmentsFile) {
  std::ofstream(root.path() / "lumidex.json") << "{";
  env.emplace_back("CORVANE_LUMIDEX_CONFIG_FILE", (root.path() / "lumidex.json").string());
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to initialize Lumidex environment configuration: ");
  EXPECT_FALSE(fs::exists(app_data() / "corvane.db"));
}

TEST_F(FatalStartup, DataFolderThatCannotBeCreated) {
  // A file where the folder belongs (refused even for root, unlike a read-only parent).
  std::ofstream(app_data()) << "not a folder";
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to create app data dir: ");
}

TEST_F(FatalStartup, DatabaseThatCannotBeOpened) {
  // A directory takes the database file's name, which SQLite cannot open as a database. Creating
  // it also creates the data folder, so the earlier data folder step has nothing to fail on.
  fs::create_directories(app_data() / "corvane.db");
  Outcome o = run_child(binary, env);
  expect_fatal(o, "Failed to initialize database: ");
}

// The program itself, in the same throw-away home, for start-up problems that are survived.
class SurvivedStartup : public FatalStartup {};

// A damaged open record is logged with what stopped the reconciliation, and start-up goes on
// with admissions blocked.
TEST_F(SurvivedStartup, DamagedOpenRecordsAreLoggedAndStartUpGoesOn) {
  services::compaction::CompactionMaintenance maintenance;
  maintenance.operation_id = "op1";
  maintenance.session_id = "s1";
  maintenance.revision = 1;
  maintenance.request_fingerprint = "fp";
  // `rows` is SQL run after the two sessions are inserted, and `error` is the text that must stand
  // on the same log line as the warning.
  struct Case {
    const char* name;
    std::string rows;
    const char* error;
  };
  const Case cases[] = {
      {"unreadable open run",
       "INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, revision, "
       "checkpoint_json) VALUES ('r1', 's1', 'i1', 'running', 0, '{');",
       "error=RUN_CHECKPOINT_INVALID"},
      // The record says s1, its columns s2.
      {"maintenance row disagreeing with its columns",
       "INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, checkpoint_json) "
       "VALUES ('op1', 's2', 1, '" + maintenance.to_json_text() + "');",
       "error=COMPACTION_MAINTENANCE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder; a damaged record left by the previous case could
    // otherwise produce the warning this one waits for.
    fs::remove_all(app_data());
    fs::create_directories(app_data());
    {
      // The inner scope ends the database handle and then the runtime before the program is
      // started on the same file.
      Runtime rt;
      auto db = rt.block_on(services::Database::open(app_data()));
      ASSERT_TRUE(db.ok()) << db.error().message;
      auto job = [rows = c.rows](services::db::Connection& conn) -> Status {
        // Both sessions exist in both cases, so in the second one the disagreement between s1 and
        // s2 is not mixed up with a missing session.
        return conn.execute_batch("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't');" + rows);
      };
      Status s = rt.block_on((*db)->run(std::move(job)));
      ASSERT_TRUE(s.ok()) << s.error().text();
    }
    auto run_env = env;
    // The list now holds CORVANE_LOG twice, "off" from SetUp and then "warn", so the test relies
    // on the later entry taking effect. Working on a copy keeps the fixture's list from growing
    // with each case.
    run_env.emplace_back("CORVANE_LOG", "warn");
    platform::SpawnOptions o;
    o.program = binary;
    o.args = {"--headless"};
    o.env_set = run_env;
    // The log is looked for on standard output. Nothing here reads standard error, and an unread
    // pipe could fill up and block the child.
    o.stderr_mode = platform::StdioMode::Null;
    auto child = platform::spawn_in_new_group(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    std::string out;
    const std::string warning = "Startup execution checkpoints unavailable; admissions remain blocked";
    // The warning's whole line, once it has arrived.
    auto warning_line = [&]() -> std::optional<std::string> {
      const auto at = out.find(warning);
      // When the warning is absent, `end` takes the same npos as `at`, so one check covers both a
      // missing warning and a line cut off by a read. The line end matters because the error field
      // may arrive in a later chunk.
      const auto end = at == std::string::npos ? at : out.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      return out.substr(at, end - at);
    };
    // `run_child` does not fit here, since it waits for the streams to close and this program is
    // expected to keep running. The loop stops once both the URL and the warning have arrived, in
    // either order.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until &&
           (out.find("CORVANE_URL=") == std::string::npos || !warning_line())) {
      pollfd p{child->stdout_fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child->stdout_fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(2000));
    (void)platform::wait_exit(child->pid);
    // The child has been terminated and waited for by now, so a failing assertion leaves the test
    // without leaving a process behind.
    const auto line = warning_line();
    ASSERT_TRUE(line.has_value()) << out;
    EXPECT_NE(line->find(c.error), std::string::npos) << *line;
    EXPECT_NE(out.find("CORVANE_URL="), std::string::npos) << out;
  }
}

// The start-up reconciliation of runs with the pool, on a real database: what stays blocked and
// what opens, in the connectionless pool that set-up installs.
class StartupReconciliationTest : public services::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone; without this check
    // the insert would run on a database that may not be there.
    if (HasFatalFailure()) return;
    sql("INSERT INTO sessions (id, title) VALUES ('s1', 't'), ('s2', 't')");
  }

  services::run_store::RunCheckpoint add_run(const std::string& id, const std::string& session,
                                             services::run_store::RunPhase phase) {
    services::run_store::RunCheckpoint r;
    r.run_id = id;
    r.session_id = session;
    // The input id is derived from the run id: run "r2" gets "in-r2", the value a test must repeat
    // when it names this run as a transition's parent.
    r.input_id = "in-" + id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    // The job captures its own copy of the checkpoint, so it does not depend on this function's
    // local variable.
    auto job = [r](services::db::Connection& c) { return services::run_store::insert_run_checkpoint(c, r); };
    Status s = await(db->run(std::move(job)));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return r;
  }

  // An open record of the session; with `parent`, a context transition that continues that run.
  void add_maintenance(const std::string& op, const std::string& session,
                       std::optional<services::run_store::ContextTransitionParent> parent = std::nullopt) {
    services::compaction::CompactionMaintenance record;
    record.operation_id = op;
    record.session_id = session;
    record.revision = 1;
    record.request_fingerprint = "fp";
    if (parent) {
      services::compaction::ContextTransition t;
      // The source names the endpoint and model that `add_run` gives its runs, e1 and m1; the
      // target changes the model to m2.
      t.source = {"e1", "m1", 200000, std::string(64, 'a')};
      t.target = {"e1", "m2", 100000, std::string(64, 'a')};
      t.native_session_id = "native-" + session;
      t.parent = std::move(parent);
      record.context_transition = std::move(t);
    }
    // The columns repeat the record's operation, session and revision, and a test that wants a
    // disagreement changes a column afterwards. Ids and JSON are pasted in unescaped, so they must
    // not contain a single quote.
    sql("INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, "
        "checkpoint_json) VALUES ('" + op + "', '" + session + "', 1, '" + record.to_json_text() + "')");
  }

  // The input is tied to its run through the run_id column: "q1" is not the input that started
  // "r1", which is "in-r1". The draft repeats the row's own input and session ids.
  void queue_input(const std::string& id, const std::string& session, const std::string& run_id) {
    nlohmann::json draft = {{"inputId", id}, {"sessionId", session}, {"content", "x"},
                            {"blocks", nlohmann::json::array()}, {"config", nlohmann::json::object()}};
    sql("INSERT INTO session_inputs (input_id, session_id, status, run_id, draft_json) VALUES ('" +
        id + "', '" + session + "', 'dispatching', '" + run_id + "', '" + dump_compact(draft) + "')");
  }

  services::run_store::StartupReconciliation reconcile() {
    return await(services::run_store::reconcile_startup_executions(db, pool));
  }

  // Members are initialised in the order they are declared, so the owning pointer must stay above
  // the reference taken from it.
  std::shared_ptr<acp::AcpPool> shared_pool = acp::AcpPool::create(rt.executor());
  acp::AcpPool& pool = *shared_pool;
};

TEST_F(StartupReconciliationTest, ReservesOpenRunsAndMaintenanceThenOpensAdmissions) {
  using services::run_store::RunPhase;
  add_run("r1", "s1", RunPhase::running);
  queue_input("q1", "s1", "r1");
  // s1 thus has one open and one closed run, and its reservation key below must be the open one,
  // r1.
  add_run("closed", "s1", RunPhase::closed);
  // An untouched run that a context transition of s2 continues is held through the operation.
  add_run("r2", "s2", RunPhase::preparing);
  add_maintenance("op1", "s2", services::run_store::ContextTransitionParent{"r2", "in-r2", 0});

  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::reconciled);
  EXPECT_FALSE(pool.admissions_blocked());
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s1"), "r1");
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s2"), "compaction:op1");
  // The expression joins the pause flag and its reason, so "1:restart" means that the queue of s1,
  // the session with a dispatching input, is paused because of the restart.
  EXPECT_EQ(sql_text("SELECT queue_paused || ':' || queue_pause_reason FROM sessions WHERE id='s1'"),
            "1:restart");
}

TEST_F(StartupReconciliationTest, ARefusedReservationLeavesAdmissionsBlocked) {
  using services::run_store::RunPhase;
  add_run("r2", "s2", RunPhase::running);  // not the operation's untouched continuation
  // Without a parent the operation does not continue r2, and r2 is already running. Both records
  // are readable, so the result is a refused reservation and not unavailable checkpoints.
  add_maintenance("op1", "s2");
  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::reservations_refused);
  EXPECT_TRUE(pool.admissions_blocked());
}

TEST_F(StartupReconciliationTest, AMaintenanceRowThatDisagreesWithItsColumnsLeavesAdmissionsBlocked) {
  add_maintenance("op1", "s2");
  // The table holds one row, so no WHERE is needed. The column now says s1 while the record inside
  // still says s2, and the checks below show that neither session gets reserved.
  sql("UPDATE session_compaction_maintenance SET session_id='s1'");
  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::checkpoints_unavailable);
  EXPECT_TRUE(pool.admissions_blocked());
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s1"), std::nullopt);
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s2"), std::nullopt);
}

TEST_F(StartupReconciliationTest, UnreadableCheckpointsLeaveAdmissionsBlocked) {
  using services::run_store::RunPhase;
  add_run("r1", "s1", RunPhase::running);
  queue_input("q1", "s1", "r1");
  // The records are all readable here; the trigger makes every update of a session row fail, and
  // with it the write that would pause the queue.
  sql("CREATE TRIGGER no_pause BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT,'boom'); END;");
  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::checkpoints_unavailable);
  EXPECT_TRUE(pool.admissions_blocked());
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s1"), std::nullopt);

  // The trigger goes first, so the second failure comes from the broken checkpoint text alone. The
  // same pool is used again and must still be blocked.
  sql("DROP TRIGGER no_pause; UPDATE session_run_checkpoints SET checkpoint_json='[' WHERE run_id='r1'");
  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::checkpoints_unavailable);
  EXPECT_TRUE(pool.admissions_blocked());
}

// A queue input the start-up cannot read fails the restart pause and with it the whole
// reconciliation: no queue is paused, no run reserved, and admissions stay blocked, since the
// input might be one whose delivery the restart cut off.
TEST_F(StartupReconciliationTest, AnUnreadableQueueInputLeavesAdmissionsBlocked) {
  using services::run_store::RunPhase;
  add_run("r1", "s1", RunPhase::running);
  queue_input("q1", "s1", "r1");
  // The unreadable draft belongs to s2, while the run and the readable input q1 belong to s1, so
  // the test shows one session's damage holding back the other.
  sql("INSERT INTO session_inputs (input_id, session_id, status, draft_json) "
      "VALUES ('q2', 's2', 'dispatching', '{')");
  EXPECT_EQ(reconcile(), services::run_store::StartupReconciliation::checkpoints_unavailable);
  EXPECT_TRUE(pool.admissions_blocked());
  EXPECT_EQ(AcpPoolTestPeer::reservation_key(pool, "s1"), std::nullopt);
  // The count covers all sessions: s1 stays unpaused too, although the same run and input lead to
  // "1:restart" when no unreadable input is present.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions WHERE queue_paused<>0"), 0);
}

}  // namespace
}  // namespace corvane::app
