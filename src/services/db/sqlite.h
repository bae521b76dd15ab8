// A thin RAII layer over the SQLite C API: one connection, prepared statements, typed column
// reads and transactions, all reporting failures as Result values.
//
// What it promises
// - Every failure carries SQLite's own English text (sqlite3_errmsg), or for a column read of
//   the wrong storage type a text that names the column ("Invalid column type Null at index: 4,
//   name: tokens_used"), so callers can answer it as it stands.
// - The one-shot helpers (execute, query_row, for_each, query_i64) take their statement from the
//   connection's prepared-statement cache: each SQL text is prepared once and reused, reset and
//   with its bindings cleared, by later calls. A statement still in use (a nested call with the
//   same text) is never shared: the nested call prepares its own. The cache holds a bounded
//   number of texts and drops the least recently used. prepare() always gives a statement of
//   the caller's own. Parameters are bound by position (?1, ?2...) and always copied, so a
//   bound text may be a temporary.
// - Transaction is RAII: a transaction that is neither committed nor already ended is rolled
//   back when it is destroyed (also while an exception unwinds). Begun on a connection that is
//   already inside a transaction it becomes a savepoint, so blocking store operations that need
//   atomicity can be composed inside a caller's transaction.
// - Nothing here throws.
//
// Thread safety: none. A Connection is opened without SQLite's own mutex and must only ever be
// used from one thread at a time; the Database handle (database.h) keeps it on its own thread.
// The SQLite header stays out of this file on purpose (build time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::services::db {

namespace detail {
struct CachedStatement;
class StatementCache;
}  // namespace detail

// One bound parameter: NULL, a 64-bit integer, a float or a text.
class SqlArg {
 public:
  enum class Kind { null, integer, real, text };

  SqlArg(std::nullopt_t) {}                                      // NOLINT(implicit)
  SqlArg(std::int64_t v) : kind_(Kind::integer), int_(v) {}      // NOLINT(implicit)
  SqlArg(int v) : kind_(Kind::integer), int_(v) {}               // NOLINT(implicit)
  SqlArg(std::uint32_t v) : kind_(Kind::integer), int_(v) {}     // NOLINT(implicit)
  SqlArg(bool v) : kind_(Kind::integer), int_(v ? 1 : 0) {}      // NOLINT(implicit)
  SqlArg(double v) : kind_(Kind::real), real_(v) {}              // NOLINT(implicit)
  SqlArg(std::string_view v) : kind_(Kind::text), text_(v) {}    // NOLINT(implicit)
  SqlArg(const std::string& v) : kind_(Kind::text), text_(v) {}  // NOLINT(implicit)
  SqlArg(const char* v) : kind_(Kind::text), text_(v) {}         // NOLINT(implicit)
  template <class T>
  SqlArg(const std::optional<T>& v) {  // NOLINT(implicit)
    if (v) *this = SqlArg(*v);
  }

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::null;
  std::int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

using SqlArgs = std::initializer_list<SqlArg>;

// The current row of a stepping statement. Valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  bool is_null(int col) const;

  // Strict reads: the stored value must have the named storage type.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;  // NULL gives nullopt
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  Result<std::int32_t> i32(int col) const;  // out of the 32-bit range fails
  Result<double> f64(int col) const;        // integers are converted

  // The text of a TEXT column without a copy; empty for any other storage type.
  std::string_view text_view(int col) const;
  // The type check of text() without the copy.
  Status check_text(int col) const;

 private:
  Error type_error(int col, std::string_view expected_kind) const;
  sqlite3_stmt* stmt_;
};

// Reads the columns of one row in turn and keeps the first failure, so a row mapping reads
// top to bottom: `RowReader r(row); s.id = r.text(0); ...; return r.finish(std::move(s));`.
// A record whose members are the columns in order reads with read_row (below).
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}

  std::string text(int col) { return take(row_.text(col)); }
  std::optional<std::string> opt_text(int col) { return take(row_.opt_text(col)); }
  std::int64_t i64(int col) { return take(row_.i64(col)); }
  std::optional<std::int64_t> opt_i64(int col) { return take(row_.opt_i64(col)); }
  std::int32_t i32(int col) { return take(row_.i32(col)); }
  bool flag(int col) { return take(row_.i64(col)) != 0; }  // INTEGER, true when not 0

  // The column read as `V` says: one of the types above.
  template <class V>
  V column(int col) {
    if constexpr (std::is_same_v<V, std::string>)
      return text(col);
    else if constexpr (std::is_same_v<V, std::optional<std::string>>)
      return opt_text(col);
    else if constexpr (std::is_same_v<V, std::int64_t>)
      return i64(col);
    else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>)
      return opt_i64(col);
    else if constexpr (std::is_same_v<V, std::int32_t>)
      return i32(col);
    else {
      static_assert(std::is_same_v<V, bool>, "no column reader for this type");
      return flag(col);
    }
  }

  bool ok() const { return !error_.has_value(); }
  template <class T>
  Result<T> finish(T value) {
    if (error_) return std::move(*error_);
    return value;
  }

 private:
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = std::move(r).error();
    return T{};
  }
  const Row& row_;
  std::optional<Error> error_;
};

// A record read from the row's columns 0, 1, ... into `members` in that order, each as its type
// says (RowReader::column); the first column that does not read is the error.
template <class T, class... M>
Result<T> read_row(const Row& row, M T::*... members) {
  RowReader r(row);
  T out{};
  int col = 0;
  ((out.*members = r.column<M>(col++)), ...);
  return r.finish(std::move(out));
}

// One prepared statement. Move-only; finalised when destroyed, or, when it was lent by the
// connection's cache, reset and handed back.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, const SqlArg& arg);  // index from 1
  Status bind_all(SqlArgs args);
  // True when a row is ready (read it with row()), false when the statement is done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  Status reset();
  // The SQLite handle, for a hot path that binds texts it keeps alive until the step is done
  // (SQLITE_STATIC) instead of having them copied.
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class detail::StatementCache;
  Statement(std::shared_ptr<detail::CachedStatement> lent, sqlite3* db);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::CachedStatement> lent_;  // set while lent by the cache
};

enum class OpenMode { read_write_create, read_write, read_only };

class Connection {
 public:
  Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with URI file names allowed and SQLite's connection mutex off.
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode);

  bool is_open() const { return db_ != nullptr; }
  void close();

  Status set_busy_timeout(int milliseconds);
  // Runs every statement of `sql` in order; rows they return are ignored.
  Status execute_batch(std::string_view sql);
  // Runs one statement to its end; returns the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, SqlArgs args = {});
  Result<Statement> prepare(std::string_view sql);
  // A statement for `sql` from the cache (see above); returned to it when destroyed.
  Result<Statement> prepare_cached(std::string_view sql);
  // Texts the cache holds now (tests, benchmarks).
  std::size_t cached_statements() const;

  // Runs a query and calls on_row(const Row&) -> Status for each row; the first failure
  // (of stepping or of on_row) ends the query with that error.
  template <class F>
  Status for_each(std::string_view sql, SqlArgs args, F&& on_row);

  // The first row mapped by map(const Row&) -> Result<T>, or nullopt without a row.
  template <class T, class F>
  Result<std::optional<T>> query_row(std::string_view sql, SqlArgs args, F&& map);

  // A query whose single row has one integer column (COUNT, EXISTS, pragma values).
  Result<std::int64_t> query_i64(std::string_view sql, SqlArgs args = {});

  bool in_transaction() const;  // not in autocommit mode
  std::int64_t last_insert_rowid() const;
  std::string last_error() const;
  int last_error_code() const;  // primary result code
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache> cache_;
};

template <class F>
Status Connection::for_each(std::string_view sql, SqlArgs args, F&& on_row) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::move(stmt).error();
  if (auto b = stmt->bind_all(args); !b) return b;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    Status s = on_row(stmt->row());
    if (!s) return s;
  }
}

template <class T, class F>
Result<std::optional<T>> Connection::query_row(std::string_view sql, SqlArgs args, F&& map) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::move(stmt).error();
  if (auto b = stmt->bind_all(args); !b) return std::move(b).error();
  auto more = stmt->step();
  if (!more) return std::move(more).error();
  if (!*more) return std::optional<T>();
  Result<T> mapped = map(stmt->row());
  if (!mapped) return std::move(mapped).error();
  return std::optional<T>(std::move(*mapped));
}

// A transaction that will write begins immediate. A deferred one that has read cannot wait
// for another connection's write lock: SQLite answers its first write with "database is
// locked" at once instead of applying the busy time-out, and once that writer commits the
// snapshot it read is stale anyway. Deferred is for transactions that only read.
enum class TxKind { deferred, immediate };

// One transaction (or, when the connection is already inside one, a savepoint).
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), savepoint_(std::move(o.savepoint_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  static Result<Transaction> begin(Connection& conn, TxKind kind = TxKind::deferred);

  // Commits (or releases the savepoint). When that fails the transaction is rolled back and
  // the commit's error is returned.
  Status commit();
  void rollback();

 private:
  Transaction(Connection* conn, std::string savepoint)
      : conn_(conn), savepoint_(std::move(savepoint)) {}
  Connection* conn_ = nullptr;
  std::string savepoint_;  // empty for a top-level transaction
};

// True for the result codes that mean the file itself is unreadable (not a database, or
// damaged pages).
bool is_damaged_file_code(int primary_code);

}  // namespace corvane::services::db
