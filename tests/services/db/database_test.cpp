// The database handle: how jobs run, fail and are rolled back.
#include <sys/stat.h>

#include <thread>

#include "core/task.h"
#include "services/db/db_test_util.h"

namespace corvane::services::test {
namespace {

class DatabaseHandle : public DbTest {};

TEST_F(DatabaseHandle, JobThatThrowsIsRolledBackAndTheNextJobWorks) {
  auto failed = await(db->run([](db::Connection& c) -> Status {
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    (void)c.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')");
    throw std::runtime_error("job bug");
  }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kPoisonedLockText);
  EXPECT_TRUE(failed.error().is(kPoisonedLockReason));
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM settings"), 0);
  Status next = await(db->set_setting("k", "v2"));
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(sql_text("SELECT value FROM settings WHERE key = 'k'"), "v2");
}

TEST_F(DatabaseHandle, FailedSecondStatementLeavesNoTraceAndNoOpenTransaction) {
  Status s = await(db->run([](db::Connection& c) -> Status {
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::move(tx).error();
    auto a = c.execute("INSERT INTO settings (key, value) VALUES ('a', '1')");
    if (!a) return std::move(a).error();
    auto b = c.execute("INSERT INTO settings (key, value) VALUES ('b', NULL)");
    if (!b) return std::move(b).error();
    return tx->commit();
  }));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("NOT NULL constraint failed"), std::string::npos);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM settings"), 0);
  auto open = await(db->run([](db::Connection& c) -> Result<bool> { return c.in_transaction(); }));
  EXPECT_FALSE(*open);
}

TEST_F(DatabaseHandle, TransactionLeftOpenByAJobIsRolledBack) {
  Status s = await(db->run([](db::Connection& c) -> Status {
    return c.execute_batch("BEGIN; INSERT INTO settings (key, value) VALUES ('x', 'y');");
  }));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(DatabaseHandle, NestedTransactionsBecomeSavepoints) {
  Status s = await(db->run([](db::Connection& c) -> Status {
    auto outer = db::Transaction::begin(c);
    if (!outer) return std::move(outer).error();
    (void)c.execute("INSERT INTO settings (key, value) VALUES ('kept', '1')");
    {
      auto inner = db::Transaction::begin(c);
      if (!inner) return std::move(inner).error();
      (void)c.execute("INSERT INTO settings (key, value) VALUES ('dropped', '1')");
    }  // inner rolled back alone
    return outer->commit();
  }));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(sql_text("SELECT group_concat(key) FROM settings"), "kept");
}

TEST_F(DatabaseHandle, CancelledCallerStillHasItsChangeMade) {
  std::atomic<bool> started{false};
  auto handle = spawn(
      rt.executor(), [](std::shared_ptr<Database> d, std::atomic<bool>* started) -> Task<Status> {
        auto job = [started](db::Connection& c) -> Status {
          started->store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto r = c.execute("INSERT INTO settings (key, value) VALUES ('late', '1')");
          if (!r) return std::move(r).error();
          return {};
        };
        co_return co_await d->run(std::move(job));
      }(db, &started));
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.abort();
  auto joined = await(handle.join());
  EXPECT_FALSE(joined.ok()) << "the caller stopped waiting";
  // The next job runs after the first one, which finished its insert.
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM settings WHERE key = 'late'"), 1);
}

}  // namespace
}  // namespace corvane::services::test

namespace corvane::services::test {
namespace {

TEST_F(DbTest, DatabaseAndItsLogAreReadableByTheUserAlone) {
  ASSERT_TRUE(await(db->set_setting("k", "v")).ok());  // a write makes the -wal file
  for (const char* suffix : {"", "-wal"}) {
    struct stat st {};
    auto file = dir.path() / (std::string(kDatabaseFileName) + suffix);
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

}  // namespace
}  // namespace corvane::services::test
