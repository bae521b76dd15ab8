// The migration ladder: fresh files, older files stopped at a step, files that earlier
// releases left half-done, and files this program must refuse.
#include <sys/wait.h>
#include <unistd.h>

#include "services/db/db_test_util.h"
#include "services/db/schema.h"

namespace corvane::services::test {
namespace {

using db::Connection;
using db::OpenMode;

Connection raw(const std::filesystem::path& file) {
  auto c = Connection::open(file, OpenMode::read_write_create);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// An older file: the ladder run up to `step`, as that release left it.
void make_fixture(const std::filesystem::path& file, int step) {
  Connection c = raw(file);
  ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode=WAL;").ok());
  Status s = db::migrate_to(c, step);
  ASSERT_TRUE(s.ok()) << s.error().message;
}

void exec(const std::filesystem::path& file, const std::string& sql) {
  Connection c = raw(file);
  Status s = c.execute_batch(sql);
  ASSERT_TRUE(s.ok()) << s.error().message << "\n" << sql;
}

std::int64_t query(const std::filesystem::path& file, const std::string& sql) {
  Connection c = raw(file);
  auto v = c.query_i64(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message);
  return v.ok() ? *v : -1;
}

// The whole schema as text, to compare two files.
std::string schema_of(const std::filesystem::path& file) {
  Connection c = raw(file);
  std::string out;
  Status s = c.for_each("SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name",
                        {}, [&](const db::Row& r) -> Status {
                          out += std::string(r.text_view(0)) + " " + std::string(r.text_view(1)) +
                                 ": " + std::string(r.text_view(2)) + "\n";
                          return {};
                        });
  EXPECT_TRUE(s.ok());
  return out;
}

Result<std::shared_ptr<Database>> open_in(Runtime& rt, const std::filesystem::path& dir,
                                          db::MigrationHooks hooks = {}) {
  DatabaseOptions options;
  options.credentials = test_codec();
  options.migration = std::move(hooks);
  return rt.block_on(Database::open(dir, std::move(options)));
}

TEST(Migrations, FreshFileGetsTheCurrentSchemaAndPragmas) {
  TempDir dir;
  Runtime rt;
  ::testing::internal::CaptureStderr();
  auto db = open_in(rt, dir.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(err, "") << "the pinned check writes nothing for a sound file";

  auto pragma = [&](std::string sql) {
    return rt.block_on((*db)->run([sql](db::Connection& c) { return c.query_i64(sql); })).value();
  };
  EXPECT_EQ(pragma("PRAGMA user_version"), db::kSchemaVersion);
  EXPECT_EQ(pragma("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(pragma("PRAGMA synchronous"), 2);
  EXPECT_EQ(pragma("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                   "'sqlite_%'"),
            27);
  EXPECT_EQ(pragma("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            32);
  auto mode = rt.block_on((*db)->run([](db::Connection& c) -> Result<std::string> {
    auto r = c.query_row<std::string>("PRAGMA journal_mode", {},
                                      [](const db::Row& row) { return row.text(0); });
    if (!r) return std::move(r).error();
    return r->value_or("");
  }));
  EXPECT_EQ(*mode, "wal");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "corvane.db"));
}

TEST(Migrations, OlderFilesMigrateToTheSameSchemaAsAFreshOne) {
  TempDir fresh_dir;
  Runtime rt;
  ASSERT_TRUE(open_in(rt, fresh_dir.path()).ok());
  const std::string fresh = schema_of(fresh_dir.path() / "corvane.db");

  for (int step : {1, 7, 12, 16, 20, 21, 24, 29, 33, 35}) {
    SCOPED_TRACE(step);
    TempDir dir;
    make_fixture(dir.path() / "corvane.db", step);
    ASSERT_EQ(query(dir.path() / "corvane.db", "PRAGMA user_version"), step);
    auto db = open_in(rt, dir.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->reset();
    EXPECT_EQ(schema_of(dir.path() / "corvane.db"), fresh);
    EXPECT_EQ(query(dir.path() / "corvane.db", "PRAGMA user_version"), db::kSchemaVersion);
  }
}

TEST(Migrations, DataStepsConvertWhatEarlierReleasesStored) {
  TempDir dir;
  const auto file = dir.path() / "corvane.db";
  make_fixture(file, 12);
  exec(file,
       "INSERT INTO settings (key, value) VALUES ('cloud_endpoints', 'x'), ('theme', 'dark');"
       "INSERT INTO api_endpoints (id, name, url) VALUES ('cloud:1', 'c', 'u'), ('local', 'l', "
       "'u');"
       "INSERT INTO mcp_servers (id, name, command, args_json, env_json) VALUES "
       "('a', 'A', 'node', '[\"x\"]', 'not json'), ('b', 'B', 'uvx', 'oops', '{}');"
       "INSERT INTO extension_resources (id, kind, source, name) VALUES ('s', 'skill', 'local', "
       "'S'), ('p', 'plugin', 'local', 'P');");
  Runtime rt;
  auto db = open_in(rt, dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  db->reset();
  EXPECT_EQ(query(file, "SELECT COUNT(*) FROM settings WHERE key = 'cloud_endpoints'"), 0);
  EXPECT_EQ(query(file, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(query(file, "SELECT COUNT(*) FROM api_endpoints WHERE id = 'local'"), 1);
  EXPECT_EQ(query(file, "SELECT COUNT(*) FROM api_endpoints"), 1);
  EXPECT_EQ(query(file,
                  "SELECT COUNT(*) FROM mcp_servers WHERE id = 'a' AND spec_json = "
                  "'{\"args\":[\"x\"],\"command\":\"node\",\"env\":{}}'"),
            1);
  EXPECT_EQ(query(file,
                  "SELECT COUNT(*) FROM mcp_servers WHERE id = 'b' AND spec_json = "
                  "'{\"args\":[],\"command\":\"uvx\",\"env\":{}}'"),
            1);
  EXPECT_EQ(query(file,
                  "SELECT COUNT(*) FROM pragma_table_info('mcp_servers') WHERE name IN "
                  "('name', 'command', 'args_json', 'env_json', 'cwd')"),
            0);
  EXPECT_EQ(query(file, "SELECT enabled FROM extension_resources WHERE id = 's'"), 1);
  EXPECT_EQ(query(file, "SELECT enabled FROM extension_resources WHERE id = 'p'"), 0);
}

TEST(Migrations, VersionThirtyThreeWithLaterColumnsAddsOnlyWhatIsMissing) {
  TempDir dir;
  const auto file = dir.path() / "corvane.db";
  make_fixture(file, 33);
  exec(file,
       "ALTER TABLE session_inputs ADD COLUMN reviewed INTEGER NOT NULL DEFAULT 0 "
       "CHECK(reviewed IN (0,1));"
       "ALTER TABLE session_inputs ADD COLUMN purpose TEXT NOT NULL DEFAULT 'queue' "
       "CHECK(purpose IN ('queue','steering'));");
  Runtime rt;
  auto db = open_in(rt, dir.path());
  ASSERT_TRUE(db.ok()) << db.error().message;
  db->reset();
  EXPECT_EQ(query(file, "PRAGMA user_version"), db::kSchemaVersion);
  EXPECT_EQ(query(file,
                  "SELECT COUNT(*) FROM pragma_table_info('session_inputs') WHERE name IN "
                  "('reviewed', 'purpose')"),
            2);
  EXPECT_EQ(query(file,
                  "SELECT COUNT(*) FROM pragma_table_info('mcp_servers') WHERE name = "
                  "'display_name'"),
            1);
}

TEST(Migrations, FilesThatLostThePinnedColumnAreRepaired) {
  // A version-21 file without the column (the later steps index it), and a current one.
  for (int version : {21, db::kSchemaVersion}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir.path() / "corvane.db";
    make_fixture(file, version);
    if (version >= 24) exec(file, "DROP INDEX idx_sessions_active_project_order;");
    exec(file, "ALTER TABLE sessions DROP COLUMN pinned;");
    Runtime rt;
    ::testing::internal::CaptureStderr();
    auto db = open_in(rt, dir.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(db.ok()) << db.error().message;
    db->reset();
    EXPECT_EQ(err,
              "[DB] Database corruption detected: user_version is 21 but 'pinned' column "
              "missing. Re-running migration 21...\n"
              "[DB] Some columns already exist, migration partially applied. Skipping...\n"
              "[DB] Migration 21 check completed\n");
    EXPECT_EQ(query(file, "PRAGMA user_version"), db::kSchemaVersion);
    EXPECT_EQ(query(file, "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = "
                          "'pinned'"),
              1);
    EXPECT_EQ(query(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = "
                          "'idx_sessions_active_project_order'"),
              1);
  }
}

TEST(Migrations, NewerAndDamagedFilesAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* error_part;
  };
  const Case cases[] = {
      {"newer",
       [](const std::filesystem::path& f) {
         make_fixture(f, db::kSchemaVersion);
         exec(f, "PRAGMA user_version=" + std::to_string(db::kSchemaVersion + 1) + ";");
         Connection c = raw(f);
         ASSERT_TRUE(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);").ok());
       },
       "newer than this program supports"},
      {"not a database",
       [](const std::filesystem::path& f) {
         std::ofstream(f, std::ios::binary) << std::string(4096, 'x');
       },
       "is damaged and was left untouched"},
      {"bad header",
       [](const std::filesystem::path& f) {
         std::string bytes = "SQLite format 3";
         bytes.push_back('\0');
         bytes += std::string(4096, '\x7f');
         std::ofstream(f, std::ios::binary) << bytes;
       },
       "is damaged and was left untouched"},
  };
  Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "corvane.db";
    c.make(file);
    std::error_code ec;
    std::filesystem::remove(dir.path() / "corvane.db-wal", ec);
    std::filesystem::remove(dir.path() / "corvane.db-shm", ec);
    const std::string before = read_file(file);
    auto db = open_in(rt, dir.path());
    ASSERT_FALSE(db.ok());
    EXPECT_NE(db.error().message.find(c.error_part), std::string::npos) << db.error().message;
    EXPECT_EQ(read_file(file), before);
  }
}

// A process that dies in the middle of a step leaves the version it started from (an older
// file the previous step's, a new file none at all, its whole ladder being one transaction),
// and the next start migrates the file completely.
TEST(Migrations, ProcessKilledDuringAStepLeavesAFileTheNextStartMigrates) {
  struct Case {
    int from;  // the file's version before the start (0: a new file)
    int step;  // the step the process dies in
  };
  for (Case c : {Case{0, 1}, Case{15, 16}, Case{16, 17}, Case{20, 21}, Case{25, 26},
                 Case{33, 34}, Case{0, 20}, Case{0, 37}}) {
    const int step = c.step;
    SCOPED_TRACE(::testing::Message() << "from " << c.from << ", killed in step " << step);
    TempDir dir;
    const auto file = dir.path() / "corvane.db";
    if (c.from > 0) make_fixture(file, c.from);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Runtime rt;
      db::MigrationHooks hooks;
      hooks.before_commit = [step](int at) {
        if (at == step) ::_exit(0);
      };
      (void)open_in(rt, dir.path(), std::move(hooks));
      ::_exit(3);  // the hook did not fire
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(query(file, "PRAGMA user_version"), c.from);
    if (c.from == 0)
      EXPECT_EQ(query(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 0);

    Runtime rt;
    auto db = open_in(rt, dir.path());
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto version = rt.block_on(
        (*db)->run([](db::Connection& conn) { return conn.query_i64("PRAGMA user_version"); }));
    EXPECT_EQ(*version, db::kSchemaVersion);
  }
}

}  // namespace
}  // namespace corvane::services::test
