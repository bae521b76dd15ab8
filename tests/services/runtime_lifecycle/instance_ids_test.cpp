/*
 * Checks that runtime instance numbers rise by one from a mark kept in the settings table, and
 * that no number is handed out twice across connections and threads. The database tests share a
 * fixture that can read the mark or plant one directly, beside the real allocation call. For the
 * lock test, this same program is started again as a child, which runs a single test that holds
 * the write lock until the parent closes a pipe. The last test needs no database and covers
 * removal from a map guarded by the instance number.
 */
#include "acp/connection/instance_ids.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/db/db_test_util.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "support/test_util.h"

namespace corvane::acp {
namespace instance_ids_test {

using services::Database;
using services::DatabaseOptions;
using namespace std::chrono_literals;

class InstanceIdsTest : public services::test::DbTest {
 protected:
  // Calls the inner allocation, whose error text is the bare code or the database's own message.
  // The outer allocate_instance_id replaces both with one text for the user.
  Result<std::uint64_t> allocate() { return await(allocate_runtime_instance_id(db)); }
  std::string high_water() {
    return sql_text("SELECT value FROM settings WHERE key = 'acp_runtime_instance_high_water'");
  }
  // Works whether or not a mark exists. The value is written as text, so a test can plant a
  // malformed one.
  void set_high_water(const std::string& value) {
    sql("INSERT OR REPLACE INTO settings (key, value) VALUES "
        "('acp_runtime_instance_high_water', '" + value + "')");
  }
};

TEST_F(InstanceIdsTest, FreshDatabaseCountsFromOne) {
  auto first = allocate();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, 1u);
  auto second = allocate();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2u);
  // The mark holds the last number handed out, not the next one.
  EXPECT_EQ(high_water(), "2");
  EXPECT_NE(sql_text("SELECT updated_at FROM settings WHERE key = 'acp_runtime_instance_high_water'"),
            "<none>");
}

TEST_F(InstanceIdsTest, MissingMarkResumesAboveNumbersInUse) {
  add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  sql(R"(INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json)
         VALUES ('r1', 's1', 'i1', 'closed',
                 '{"legs":[{"instanceId":"12"},{"instanceId":"41"},{"instanceId":"4x"}]}'))");
  sql(R"(INSERT INTO session_compaction_operations
           (operation_id, session_id, instance_id, generation, revision, checkpoint_json)
         VALUES ('o1', 's1', 'x7', 1, 1, '{}'), ('o2', 's2', '1000x', 1, 1, '{}'))");
  sql(R"(INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, closed, checkpoint_json)
         VALUES ('m1', 's2', 1, 1, '{"instanceId":"30"}'))");
  // Without a mark the start is taken from the ids in the three tables. Only ids that are numbers
  // throughout count: 12, 41 and 30, so the next is 42. Reading 1000x by its leading digits would
  // have given 1001.
  auto next = allocate();
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(*next, 42u);
  EXPECT_EQ(high_water(), "42");

  // Once the mark exists it wins, even when a table holds a larger number.
  sql(R"(INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, closed, checkpoint_json)
         VALUES ('m2', 's1', 1, 1, '{"instanceId":"500"}'))");
  // Looking through the tables again would have given 501; the mark of 42 gives 43.
  EXPECT_EQ(*allocate(), 43u);
}

// A mark may have a leading plus and must otherwise be digits that fit 64 bits; a blank, a minus
// or a trailing letter makes it invalid. The largest number handed out is 9007199254740991, so a
// mark one below it still works and a mark at it is exhausted. 18446744073709551615 still parses
// and counts as exhausted, while one more overflows and is invalid.
TEST_F(InstanceIdsTest, StoredMarkValues) {
  struct Case {
    std::string stored;
    std::optional<std::uint64_t> next;  // nullopt: fails with `code`
    std::string code;
  } cases[] = {
      {"+15", 16, ""},
      {"0", 1, ""},
      {"9007199254740990", 9007199254740991ULL, ""},
      {" 15", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"-1", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"15a", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"+", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"18446744073709551616", std::nullopt, "ACP_INSTANCE_COUNTER_INVALID"},
      {"9007199254740991", std::nullopt, "ACP_INSTANCE_COUNTER_EXHAUSTED"},
      {"18446744073709551615", std::nullopt, "ACP_INSTANCE_COUNTER_EXHAUSTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "'");
    set_high_water(c.stored);
    auto got = allocate();
    if (c.next) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.next);
      EXPECT_EQ(high_water(), std::to_string(*c.next));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.code);
      EXPECT_EQ(high_water(), c.stored);  // unchanged
      // The outer call gives the same text for an invalid and for an exhausted mark, so the two
      // can be told apart only by the inner code.
      auto user = await(allocate_instance_id(db));
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.error().text(),
                "ACP_INSTANCE_ID_ALLOCATION_FAILED: 运行时编号无法安全保存，请检查本地数据库后再试");
    }
    // Nothing is left open for the next job.
    EXPECT_EQ(sql_i64("SELECT 1"), 1);
  }
}

// Opens the same database folder a second time, so the two threads compete through separate
// handles and only the database can keep their numbers apart.
TEST_F(InstanceIdsTest, TwoConnectionsOnTwoThreadsNeverShareANumber) {
  DatabaseOptions options;
  options.credentials = services::test::test_codec();
  auto other = await(Database::open(dir.path(), std::move(options)));
  ASSERT_TRUE(other.ok()) << other.error().text();
  std::shared_ptr<Database> second = *other;

  constexpr int kEach = 40;
  std::vector<std::uint64_t> a, b;
  auto run = [&](std::shared_ptr<Database> handle, std::vector<std::uint64_t>& out) {
    // Each thread blocks on a runtime of its own, so neither depends on the other's loop to make
    // progress.
    Runtime own;
    for (int i = 0; i < kEach; ++i) {
      auto r = own.block_on(allocate_runtime_instance_id(handle));
      // A failed allocation is left out here and shows up later as a total below 80. Each thread
      // fills its own vector, and both are read only after the joins.
      if (r.ok()) out.push_back(*r);
    }
  };
  std::thread ta(run, db, std::ref(a));
  std::thread tb(run, second, std::ref(b));
  ta.join();
  tb.join();
  ASSERT_EQ(a.size() + b.size(), 2u * kEach);  // the busy wait absorbs the contention
  std::set<std::uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // 80 different numbers with 1 as the smallest and 80 as the largest leave no room for a gap or a
  // duplicate.
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2u * kEach);
}

constexpr const char* kLockHolderVariable = "CORVANE_TEST_INSTANCE_DB";

// Holds the database's write lock until its standard input ends; says so on descriptor 3.
TEST(InstanceIdsChild, HoldsTheWriteLock) {
  // Without the variable this is an ordinary test run, which must not block on standard input.
  const char* path = ::getenv(kLockHolderVariable);
  if (!path) GTEST_SKIP() << "only run as the child of AnotherProcessHoldingTheWriteLock";
  auto conn = services::db::Connection::open(path, services::db::OpenMode::read_write);
  // Each failing step has its own exit code, which reaches the parent through the wait status.
  // Leaving by _exit also skips the framework's remaining work in the child.
  if (!conn) ::_exit(3);
  // Takes the write lock at once rather than at the first write, so the lock is already held when
  // the line below tells the parent.
  if (!conn->execute("BEGIN IMMEDIATE")) ::_exit(4);
  if (::write(3, "L\n", 2) != 2) ::_exit(5);
  char c;
  // The read ends when the last write end of the pipe closes. That also happens if the parent
  // dies, so the child does not stay behind with the lock.
  while (::read(0, &c, 1) > 0) {
  }
  (void)conn->execute("ROLLBACK");
  ::_exit(0);
}

// The child process holding BEGIN IMMEDIATE on the file.
struct LockHolder {
  // A value of -1 means there is nothing to close or wait for; release puts it back after use.
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  bool start(const std::filesystem::path& db_path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=InstanceIdsChild.HoldsTheWriteLock";
    std::string variable = std::string(kLockHolderVariable) + "=" + db_path.string();
    char* argv[] = {self.data(), filter.data(), nullptr};
    // The child's environment consists of this one variable, so no test setting of the parent
    // reaches it.
    char* envp[] = {variable.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // Not standard output: the test framework prints its banner there.
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    // If the child kept a copy of this write end, its own read would never see the end of input,
    // and release would wait forever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the result is checked, so the destructor closes both ends even when the spawn
    // failed.
    to_child = in[1];
    from_child = out[0];
    if (rc != 0) return false;
    return corvane::test::read_line(from_child, 10s) == "L";
  }
  // Closing the pipe comes first, because the child exits only at the end of its input. The fields
  // are reset on the way, so a second call does nothing and returns 0.
  int release() {
    if (to_child >= 0) ::close(std::exchange(to_child, -1));
    int status = 0;
    if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
    return status;
  }
  // Also runs when a fatal assertion leaves the test early, so the child is ended and collected in
  // that case too.
  ~LockHolder() {
    release();
    if (from_child >= 0) ::close(from_child);
  }
};

TEST_F(InstanceIdsTest, AnotherProcessHoldingTheWriteLock) {
  ASSERT_EQ(*allocate(), 1u);

  // A handle that gives up quickly sees the database error and changes nothing.
  DatabaseOptions quick;
  quick.credentials = services::test::test_codec();
  // Short enough for the refusal to come soon, while the fixture's own handle must wait longer
  // than the 100 ms pause below.
  quick.busy_timeout_ms = 50;
  auto impatient = await(Database::open(dir.path(), std::move(quick)));
  ASSERT_TRUE(impatient.ok());

  LockHolder holder;
  ASSERT_TRUE(holder.start(db->path()));
  auto refused = await(allocate_runtime_instance_id(*impatient));
  ASSERT_FALSE(refused.ok());
  // The inner call passes on the database's message, while the outer one reports its own code for
  // the same refusal.
  EXPECT_NE(refused.error().text().find("locked"), std::string::npos) << refused.error().text();
  auto user = await(allocate_instance_id(*impatient));
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().code, "ACP_INSTANCE_ID_ALLOCATION_FAILED");

  // A patient handle waits for the lock and then takes the next number.
  auto waiting = spawn(rt.executor(), allocate_runtime_instance_id(db));
  std::this_thread::sleep_for(100ms);
  // Still unfinished after the pause, so the allocation is waiting for the lock and has not been
  // refused.
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(holder.release(), 0);
  auto next = await(waiting.join());
  ASSERT_TRUE(next.ok()) << next.error().text();
  // The two refused attempts used up no number, so the one after 1 is 2.
  EXPECT_EQ(*next, 2u);
  EXPECT_EQ(high_water(), "2");
}

// A late cleanup for instance 7 must not take away the entry of its successor, 8, under the same
// key. A different instance and an absent key both give nullopt, and a match hands the removed
// entry to the caller.
TEST(InstanceIds, GuardedRemovalKeepsANewerInstance) {
  struct Handle {
    std::uint64_t instance;
  };
  std::map<std::string, Handle> connections{{"s1", {8}}, {"s2", {3}}};
  auto instance_of = [](const Handle& h) { return h.instance; };
  EXPECT_FALSE(remove_if_instance(connections, std::string("s1"), 7, instance_of).has_value());
  EXPECT_EQ(connections.at("s1").instance, 8u);
  EXPECT_FALSE(remove_if_instance(connections, std::string("absent"), 7, instance_of).has_value());
  auto removed = remove_if_instance(connections, std::string("s1"), 8, instance_of);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->instance, 8u);
  EXPECT_EQ(connections.count("s1"), 0u);
  // Only s1 was removed; s2 is still there.
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace instance_ids_test
}  // namespace corvane::acp
