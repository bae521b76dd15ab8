// The connection's prepared-statement cache: reuse must never leak one call's bindings or
// position into another, a statement in use is never shared, and the cache stays bounded.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/db/sqlite.h"
#include "support/test_util.h"

namespace corvane::services::db {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir.path() / "cache.db", OpenMode::read_write_create);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    conn = std::move(*opened);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT);"
                                   "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c');")
                    .ok());
  }
  corvane::test::TempDir dir;
  Connection conn;
};

TEST_F(StatementCacheTest, ReusedStatementsStartFresh) {
  const char* sql = "SELECT v FROM t WHERE k = ?1";
  auto read = [&](std::int64_t k) {
    return conn.query_row<std::string>(sql, {k}, [](const Row& r) { return r.text(0); });
  };
  EXPECT_EQ(read(1).value(), std::optional<std::string>("a"));
  EXPECT_EQ(read(3).value(), std::optional<std::string>("c"));
  EXPECT_EQ(read(9).value(), std::nullopt);  // a missing row, not the previous call's row
  EXPECT_EQ(conn.cached_statements(), 1u);

  // An error leaves the statement usable for the next call.
  EXPECT_FALSE(conn.execute("INSERT INTO t VALUES (?1, ?2)", {std::int64_t{1}, "dup"}).ok());
  EXPECT_EQ(conn.execute("INSERT INTO t VALUES (?1, ?2)", {std::int64_t{4}, "d"}).value(), 1);
}

TEST_F(StatementCacheTest, NestedUseOfOneTextGetsItsOwnStatement) {
  const char* sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  Status outer = conn.for_each(sql, {std::int64_t{2}}, [&](const Row& r) -> Status {
    auto k = r.i64(0);
    if (!k) return Error(k.error());
    return conn.for_each(sql, {*k}, [&](const Row& inner) -> Status {
      auto j = inner.i64(0);
      if (!j) return Error(j.error());
      pairs.emplace_back(*k, *j);
      return {};
    });
  });
  ASSERT_TRUE(outer.ok()) << outer.error().text();
  EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {2, 3}, {3, 3}}));
}

TEST_F(StatementCacheTest, SchemaChangesAndManyTextsStayCorrectAndBounded) {
  const char* sql = "SELECT count(*) FROM t";
  EXPECT_EQ(conn.query_i64(sql).value(), 3);
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE t ADD COLUMN w TEXT; DELETE FROM t WHERE k = 1;").ok());
  EXPECT_EQ(conn.query_i64(sql).value(), 2);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(conn.query_i64("SELECT " + std::to_string(i)).value(), i);
  EXPECT_LE(conn.cached_statements(), 128u);
  EXPECT_EQ(conn.query_i64(sql).value(), 2);
}

}  // namespace
}  // namespace corvane::services::db
