/*
 * Wraps SQLite connections, statements, rows and transactions so that failures come back as Result
 * or Status values. A Connection compiles SQL on request and lends cached statements out as
 * Statement objects, which return themselves to the cache when destroyed. Callers bind arguments,
 * step, and read columns through Row, whose typed getters check the storage class instead of
 * letting SQLite convert. Cache and borrower share each entry, so a connection may close while a
 * statement is still lent. Transaction opens a real transaction, or a savepoint when one is
 * already running, and rolls back unless it was committed.
 */
#include "services/db/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::services::db {

namespace {

// The text of a column already known to be TEXT (every row of a list reads through here, so the
// type is not asked for twice).
std::string_view checked_text_view(sqlite3_stmt* stmt, int col) {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form. The view
  // points into SQLite's memory and ends with the next step, reset or finalize.
  const unsigned char* p = sqlite3_column_text(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

// Reads the connection's latest error, so it must run before another call on the same handle
// replaces the message.
Error sqlite_error(sqlite3* db) { return Error::plain(db ? sqlite3_errmsg(db) : "out of memory"); }

// The one place a text is compiled; its caller owns the statement.
Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return sqlite_error(db);
  }
  // Text holding only blanks or comments compiles successfully to a null statement; making it an
  // error here means callers never receive null.
  if (!raw) return Error::plain("empty SQL statement");
  return raw;
}

// Lets the cache be searched with the caller's string_view, so a hit builds no string.
struct SqlHash {
  using is_transparent = void;
  // Must hash a view exactly as the stored key is hashed, or lookups would miss existing entries.
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Enough for every text the stores run; savepoint statements, whose names are unique, never
// enter the cache.
constexpr std::size_t kStatementCacheCapacity = 128;

}  // namespace

namespace detail {

// One cached statement. While lent it belongs to its borrower; when the cache lets go of it
// meanwhile (the connection closes), the borrower finalises it.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  // True from take() until the borrower's release(); eviction passes over such entries.
  bool in_use = false;
  // Set by clear() on a lent entry; it tells release() to finalize the statement instead of
  // handing it back.
  bool orphaned = false;
  // The cache's clock value at the latest lending, not at the return.
  std::uint64_t last_used = 0;
};

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // Lends the idle entry for this exact text, or compiles and stores a new one. Texts differing
  // only in blanks are separate entries.
  Result<Statement> take(sqlite3* db, std::string_view sql) {
    if (auto it = entries_.find(sql); it != entries_.end()) {
      const std::shared_ptr<CachedStatement>& entry = it->second;
      if (!entry->in_use) {
        entry->in_use = true;
        entry->last_used = ++clock_;
        return Statement(entry, db);
      }
      // Two users of one compiled statement would reset each other's cursor and bindings.
      return prepare_own(db, sql);  // a nested use of the same text gets its own
    }
    auto raw = prepare_raw(db, sql);
    if (!raw) return std::move(raw).error();
    // Compiling came first, so a text that fails to compile evicts nothing. With 128 entries all
    // lent, the new statement stays outside the cache and is finalized by its borrower.
    if (entries_.size() >= kStatementCacheCapacity && !evict_idle()) return Statement(*raw, db);
    auto entry = std::make_shared<CachedStatement>();
    entry->stmt = *raw;
    entry->in_use = true;
    entry->last_used = ++clock_;
    entries_.emplace(std::string(sql), entry);
    return Statement(std::move(entry), db);
  }

  // Finalizes idle statements and leaves lent ones to their borrowers, whose shared pointer keeps
  // the entry alive after the map drops it.
  void clear() {
    for (auto& [sql, entry] : entries_) {
      if (entry->in_use) {
        entry->orphaned = true;
      } else {
        sqlite3_finalize(entry->stmt);
      }
    }
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }

 private:
  // The Statement built here has no cache entry, so its release() finalizes it.
  static Result<Statement> prepare_own(sqlite3* db, std::string_view sql) {
    auto raw = prepare_raw(db, sql);
    if (!raw) return std::move(raw).error();
    return Statement(*raw, db);
  }

  // Drops the least recently used idle statement; false when every one is lent.
  bool evict_idle() {
    // A linear scan for the smallest last_used among idle entries: with idle entries at 5 and 9
    // and a lent one at 2, the entry at 5 goes.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second->in_use) continue;
      if (victim == entries_.end() || it->second->last_used < victim->second->last_used) {
        victim = it;
      }
    }
    if (victim == entries_.end()) return false;
    sqlite3_finalize(victim->second->stmt);
    victim->second->stmt = nullptr;
    entries_.erase(victim);
    return true;
  }

  // Lookup by string_view needs both the transparent hash and std::equal_to<>. Entries are shared
  // because a borrower may outlive the map.
  std::unordered_map<std::string, std::shared_ptr<CachedStatement>, SqlHash, std::equal_to<>>
      entries_;
  // A counter raised at each lending from the cache; it orders uses and has nothing to do with
  // wall time.
  std::uint64_t clock_ = 0;
};

}  // namespace detail

// ---- Row -------------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Column indexes start at 0; a NULL in column 2 called title gives "Invalid column type Null at
// index: 2, name: title".
Error Row::type_error(int col, std::string_view) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return Error::plain(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  storage_name(sqlite3_column_type(stmt_, col)), col,
                                  name ? name : ""));
}

// A number is refused rather than converted to text, and so is NULL; opt_text() is the form for
// nullable columns. The result is a copy that outlives the row.
Result<std::string> Row::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "text");
  return std::string(checked_text_view(stmt_, col));
}

// Makes the same check as text() without copying, so a caller can tell a wrong type from the empty
// view text_view() gives.
Status Row::check_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "text");
  return {};
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return type_error(col, "text");
  return std::optional<std::string>(std::string(checked_text_view(stmt_, col)));
}

Result<std::int64_t> Row::i64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, "integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Row::opt_i64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return type_error(col, "integer");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// Reads the full 64 bits first, so 2147483648 is reported as out of range instead of wrapping to a
// negative number.
Result<std::int32_t> Row::i32(int col) const {
  auto v = i64(col);
  if (!v) return std::move(v).error();
  if (*v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max())
    return Error::plain(fmt::format("Integer {} out of range at index {}", *v, col));
  return static_cast<std::int32_t>(*v);
}

// Integers are accepted too, since a whole number may be stored as one: a stored 3 reads as 3.0.
Result<double> Row::f64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(col, "real");
  return sqlite3_column_double(stmt_, col);
}

// NULL and every other non-text value read as an empty view, without an error. The view is good
// only until the statement moves on.
std::string_view Row::text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return {};
  return checked_text_view(stmt_, col);
}

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(std::shared_ptr<detail::CachedStatement> lent, sqlite3* db)
    : stmt_(lent->stmt), db_(db), lent_(std::move(lent)) {}

// The source is left with null pointers, so its destructor neither returns nor finalizes the
// statement a second time.
Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      lent_(std::move(o.lent_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far must go back or be finalized before its pointer is overwritten.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    lent_ = std::move(o.lent_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Ends this object's hold on the statement. Calling it again does nothing, because the pointers
// are cleared.
void Statement::release() {
  if (stmt_) {
    if (lent_ && !lent_->orphaned) {
      // Back to the cache as if new: no pending step (so no read lock held), no bindings.
      sqlite3_reset(stmt_);
      // A reset alone keeps the bound values, which the next borrower would otherwise inherit.
      sqlite3_clear_bindings(stmt_);
      lent_->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  lent_.reset();
  stmt_ = nullptr;
  db_ = nullptr;
}

// Parameter indexes start at 1, unlike column indexes. SQLITE_TRANSIENT makes SQLite copy the
// text, so the argument need not live until step().
Status Statement::bind(int index, const SqlArg& arg) {
  int rc = SQLITE_OK;
  switch (arg.kind()) {
    case SqlArg::Kind::null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case SqlArg::Kind::integer:
      rc = sqlite3_bind_int64(stmt_, index, arg.integer());
      break;
    case SqlArg::Kind::real:
      rc = sqlite3_bind_double(stmt_, index, arg.real());
      break;
    case SqlArg::Kind::text:
      rc = sqlite3_bind_text64(stmt_, index, arg.text().data(), arg.text().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
  }
  if (rc != SQLITE_OK) return sqlite_error(db_);
  return {};
}

Status Statement::bind_all(SqlArgs args) {
  int index = 1;
  for (const SqlArg& arg : args) {
    if (auto s = bind(index++, arg); !s) return s;
  }
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

// Prepares for another run and drops the bindings too: parameters not bound again read as NULL.
Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return {};
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The cache is emptied first. sqlite3_close_v2 then defers the real close until lent statements
// are finalized, so their borrowers can still release them.
void Connection::close() {
  if (cache_) {
    cache_->clear();
    cache_.reset();
  }
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // NOMUTEX leaves out SQLite's per-connection lock, so one connection and its statements must not
  // be used from two threads at once.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::read_write_create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  const std::string& name = path.native();
  const bool on_disk = !name.empty() && name != ":memory:" && !name.starts_with("file:");
  if (mode == OpenMode::read_write_create && on_disk) {
    // The file holds private conversations: create it for the user alone. SQLite gives its
    // -wal and -shm files the mode of the database file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes this fail for an existing file, whose mode and content stay as they are; SQLite
    // then opens it as usual.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, which carries the message and has to be closed after
    // it is read.
    Error e = db ? sqlite_error(db) : Error::plain(sqlite3_errstr(rc));
    if (db) sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

// Runs the statements in order and discards their rows. It opens no transaction: if the third
// fails, the effects of the first two stay unless the caller holds one.
Status Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text; prepare statement by statement instead, so the text
  // may be any view.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return sqlite_error(db_);
    if (!raw) break;  // only white space or comments remained
    Statement stmt(raw, db_);
    for (;;) {
      auto more = stmt.step();
      if (!more) return std::move(more).error();
      if (!*more) break;
    }
    tail = next;
  }
  return {};
}

// Steps to the end, ignoring rows. The count comes from the latest INSERT, UPDATE or DELETE on the
// connection, so it means nothing after statements such as BEGIN.
Result<std::int64_t> Connection::execute(std::string_view sql, SqlArgs args) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::move(stmt).error();
  if (auto b = stmt->bind_all(args); !b) return std::move(b).error();
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto raw = prepare_raw(db_, sql);
  if (!raw) return std::move(raw).error();
  return Statement(*raw, db_);
}

// The cache is created on first use, and again after a close and a new connection moved in.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!db_) return Error::plain("database is closed");
  if (!cache_) cache_ = std::make_unique<detail::StatementCache>();
  return cache_->take(db_, sql);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

// Reads the first column of the result. NULL counts as 0, as with SUM over no rows, while a result
// without a row is an error.
Result<std::int64_t> Connection::query_i64(std::string_view sql, SqlArgs args) {
  auto v = query_row<std::int64_t>(sql, args, [](const Row& r) -> Result<std::int64_t> {
    if (r.is_null(0)) return std::int64_t{0};
    return r.i64(0);
  });
  if (!v) return std::move(v).error();
  if (!*v) return Error::plain("Query returned no rows");
  return **v;
}

// SQLite turns autocommit off inside a transaction, including one started by a plain BEGIN
// statement.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : ""; }

// The mask keeps the primary code: an extended 267 becomes 11, SQLITE_CORRUPT. A closed connection
// answers 0.
int Connection::last_error_code() const { return db_ ? (sqlite3_errcode(db_) & 0xff) : 0; }

// ---- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, TxKind kind) {
  // Inside an open transaction `kind` has no effect, since a savepoint runs under the lock mode of
  // the outer one.
  if (conn.in_transaction()) {
    static std::atomic<std::uint64_t> counter{0};
    std::string name = fmt::format("corvane_sp_{}", counter.fetch_add(1) + 1);
    // Savepoint names are unique: their statements are run uncached.
    if (Status s = conn.execute_batch("SAVEPOINT " + name); !s) return std::move(s).error();
    return Transaction(&conn, std::move(name));
  }
  // IMMEDIATE takes the write lock now; DEFERRED waits for the first statement that needs a lock.
  auto r = conn.execute(kind == TxKind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::move(r).error();
  return Transaction(&conn, {});
}

Status Transaction::commit() {
  // Clearing conn_ marks the transaction finished, so a second commit is an error and the
  // destructor does nothing.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn) return Error::plain("transaction already finished");
  Status r;
  if (savepoint_.empty()) {
    if (auto done = conn->execute("COMMIT"); !done) r = std::move(done).error();
  } else {
    r = conn->execute_batch("RELEASE " + savepoint_);
  }
  if (!r) {
    Error e = std::move(r).error();
    // rollback() acts only while conn_ is set. The error was moved out beforehand, so the rollback
    // cannot replace its message.
    conn_ = conn;
    rollback();
    return e;
  }
  return {};
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (!conn || !conn->in_transaction()) return;  // SQLite may already have ended it
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to remove
  // it. The outer transaction continues.
  if (savepoint_.empty()) {
    (void)conn->execute("ROLLBACK");
  } else {
    (void)conn->execute_batch("ROLLBACK TO " + savepoint_);
    (void)conn->execute_batch("RELEASE " + savepoint_);
  }
}

// Leaving scope without a commit, as on an early error return, undoes the work.
Transaction::~Transaction() { rollback(); }

// Expects a primary code, as last_error_code() gives; an extended code would match neither
// constant.
bool is_damaged_file_code(int primary_code) {
  return primary_code == SQLITE_NOTADB || primary_code == SQLITE_CORRUPT;
}

}  // namespace corvane::services::db
