#include "services/db/database.h"

#include <spdlog/spdlog.h>

#include "services/db/credential_codec.h"

namespace corvane::services {

namespace {

// Opens and migrates the file; the first failure closes the connection and is returned.
Result<db::Connection> open_connection(const std::filesystem::path& path,
                                       const DatabaseOptions& options) {
  auto conn = db::Connection::open(path, db::OpenMode::read_write_create);
  if (!conn) return std::move(conn).error();
  auto fail = [&](Error e) -> Error {
    const bool damaged = db::is_damaged_file_code(conn->last_error_code());
    conn->close();
    if (damaged)
      return Error::plain(fmt::format("database file {} is damaged and was left untouched: {}",
                                      path.string(), e.message));
    return e;
  };
  if (auto s = conn->set_busy_timeout(options.busy_timeout_ms); !s) return fail(s.error());
  // The version is read before anything may write: a newer or unreadable file is refused as
  // it is, without even switching its journal mode.
  auto version = db::read_user_version(*conn);
  if (!version) return fail(version.error());
  if (*version > db::kSchemaVersion) {
    conn->close();
    return Error::plain(fmt::format(
        "database file {} has schema version {}, newer than this program supports ({}); "
        "refusing to open it",
        path.string(), *version, db::kSchemaVersion));
  }
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;", "PRAGMA synchronous = FULL;"}) {
    if (auto s = conn->execute_batch(pragma); !s) return fail(s.error());
  }
  // A file that reached version 21 without the `pinned` column would fail the later steps
  // that index it, so the check runs before the ladder as well as after it.
  if (*version >= 21) {
    if (auto s = db::repair_pinned_columns(*conn); !s) return fail(s.error());
  }
  if (auto s = db::migrate_to(*conn, db::kSchemaVersion, options.migration); !s)
    return fail(s.error());
  if (auto s = db::repair_pinned_columns(*conn); !s) return fail(s.error());
  return conn;
}

}  // namespace

Database::Database(std::filesystem::path path, std::shared_ptr<const CredentialCodec> codec)
    : path_(std::move(path)),
      codec_(std::move(codec)),
      core_(std::make_shared<Core>()),
      thread_(std::make_unique<SerialThread>("corvane-db")) {}

Database::~Database() {
  // Runs what is queued, then joins; jobs hold the core, never the handle, so this never runs
  // on the database thread itself.
  thread_->shutdown();
}

Task<Result<std::shared_ptr<Database>>> Database::open(std::filesystem::path app_data_dir,
                                                       DatabaseOptions options) {
  std::filesystem::path file = app_data_dir / kDatabaseFileName;
  co_return co_await open_file(std::move(file), std::move(options));
}

Task<Result<std::shared_ptr<Database>>> Database::open_file(std::filesystem::path file,
                                                            DatabaseOptions options) {
  std::shared_ptr<Database> db(new Database(file, options.credentials));
  auto open_job =
      [core = db->core_, file,
       options = std::move(options)]() mutable -> Result<std::shared_ptr<const CredentialCodec>> {
    std::shared_ptr<const CredentialCodec> codec = options.credentials;
    if (!codec) {
      auto loaded = CredentialCodec::open_key_file(file.parent_path() / kCredentialKeyFileName);
      if (!loaded) return std::move(loaded).error();
      codec = std::move(*loaded);
    }
    auto conn = open_connection(file, options);
    if (!conn) return std::move(conn).error();
    core->conn = std::move(*conn);
    return codec;
  };
  auto opened = co_await db->thread_->run(std::move(open_job));
  if (!opened) co_return std::move(opened).error();
  db->codec_ = std::move(*opened);
  co_return db;
}

void Database::Core::after_job() {
  if (!conn.in_transaction()) return;
  spdlog::warn("a database job returned with its transaction open; rolled back");
  (void)conn.execute("ROLLBACK");
}

void Database::Core::after_exception(const char* what) {
  spdlog::error("a database job failed with an exception and was rolled back: {}", what);
  if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
}

}  // namespace corvane::services
