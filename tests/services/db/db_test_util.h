// Helpers of the database tests: a temporary folder, a runtime to await on, a database opened
// with a fixed credential key, and raw SQL access on the database thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "support/test_util.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/sqlite.h"

namespace corvane::services::test {

using corvane::test::read_file;
using corvane::test::TempDir;


inline std::shared_ptr<const CredentialCodec> test_codec() {
  CredentialCodec::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return CredentialCodec::with_key(key);
}

// An endpoint at `url` offering one active model (200000 tokens of context unless told), its
// default.
inline ApiEndpoint one_model_endpoint(std::string id, std::string url, std::string model,
                                      std::uint64_t context_window = 200000) {
  ApiEndpoint e;
  e.id = std::move(id);
  e.name = "local";
  e.url = std::move(url);
  ApiModel m;
  m.id = std::move(model);
  m.is_active = true;
  m.context_window = context_window;
  e.default_model = m.id;
  e.models = {std::move(m)};
  return e;
}

// Another connection to the database file holding its write lock (BEGIN IMMEDIATE) until
// released, as another process would.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    auto opened = db::Connection::open(file, db::OpenMode::read_write);
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    conn_.emplace(std::move(*opened));
    // Like another process, it waits for a write of the application's own that is under way.
    EXPECT_TRUE(conn_->set_busy_timeout(10000).ok());
    auto begun = conn_->execute("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun.ok()) << (begun.ok() ? "" : begun.error().text());
  }
  void release() {
    if (conn_ && conn_->in_transaction()) EXPECT_TRUE(conn_->execute("COMMIT").ok());
  }
  ~WriteLock() { release(); }

 private:
  std::optional<db::Connection> conn_;
};

// A database in a fresh temporary folder, and the runtime to drive it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseOptions options;
    options.credentials = test_codec();
    auto opened = rt.block_on(Database::open(dir.path(), std::move(options)));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db = std::move(*opened);
  }

  template <class T>
  T await(Task<T> task) {
    return rt.block_on(std::move(task));
  }

  // Runs raw SQL on the database thread; fails the test when it fails.
  void sql(std::string text) {
    Status s =
        await(db->run([text](db::Connection& c) -> Status { return c.execute_batch(text); }));
    ASSERT_TRUE(s.ok()) << s.error().message << "\n" << text;
  }
  std::int64_t sql_i64(std::string text) {
    auto v = await(db->run([text](db::Connection& c) { return c.query_i64(text); }));
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
    return v.ok() ? *v : -1;
  }
  std::string sql_text(std::string text) {
    auto v = await(db->run([text](db::Connection& c) -> Result<std::string> {
      auto r = c.query_row<std::string>(text, {}, [](const db::Row& row) {
        return row.is_null(0) ? Result<std::string>(std::string("<null>")) : row.text(0);
      });
      if (!r) return std::move(r).error();
      return r->value_or("<none>");
    }));
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
    return v.ok() ? *v : "";
  }

  // A session row with the given timestamps (texts as stored).
  void add_session(const std::string& id, const std::string& created, const std::string& updated,
                   const std::string& title = "t", const std::string& project = "") {
    std::string project_sql = project.empty() ? "NULL" : "'" + project + "'";
    sql("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES ('" +
        id + "', '" + title + "', " + project_sql + ", 'm', '" + created + "', '" + updated + "')");
  }

  TempDir dir;
  Runtime rt;
  std::shared_ptr<Database> db;
};

}  // namespace corvane::services::test
