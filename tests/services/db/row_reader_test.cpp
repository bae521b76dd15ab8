// Reading a row into a record: read_row takes the columns in order, each as its member's type
// says, and answers the first column that does not read with that column's own error.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "services/db/sqlite.h"
#include "support/test_util.h"

namespace corvane::services::db {
namespace {

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::int64_t> limit;
  std::int32_t small = 0;
  bool on = false;
};

Result<Sample> read_sample(const Row& row) {
  return read_row(row, &Sample::name, &Sample::note, &Sample::count, &Sample::limit, &Sample::small, &Sample::on);
}

TEST(ReadRow, ReadsTheColumnsInOrderAndAnswersTheFirstThatFails) {
  corvane::test::TempDir dir;
  auto conn = Connection::open(dir.path() / "rows.db", OpenMode::read_write_create);
  ASSERT_TRUE(conn.ok()) << conn.error().text();

  auto read = conn->query_row<Sample>("SELECT 'a', NULL, 7, 9, 3, 2", {}, read_sample);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "no row" : read.error().text());
  const Sample& s = **read;
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.limit, 9);
  EXPECT_EQ(s.small, 3);
  EXPECT_TRUE(s.on) << "INTEGER, true when not 0";

  // Each row with the column whose own error is the answer.
  const std::pair<const char*, std::function<Error(const Row&)>> bad[] = {
      {"SELECT 5, 'n', 7, NULL, 3, 0", [](const Row& r) { return r.text(0).error(); }},
      {"SELECT 'a', 'n', 'x', 'y', 3, 0", [](const Row& r) { return r.i64(2).error(); }},  // not 'y'
      {"SELECT 'a', 'n', 7, NULL, 4294967296, 0", [](const Row& r) { return r.i32(4).error(); }},
  };
  for (const auto& entry : bad) {
    const char* select = entry.first;
    const std::function<Error(const Row&)>& failing = entry.second;
    std::string expected;
    auto got = conn->query_row<Sample>(select, {}, [&](const Row& row) {
      expected = failing(row).text();
      return read_sample(row);
    });
    ASSERT_FALSE(got.ok()) << select;
    EXPECT_EQ(got.error().text(), expected) << select;
  }
}

}  // namespace
}  // namespace corvane::services::db
