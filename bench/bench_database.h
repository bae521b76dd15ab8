// A benchmark's temporary database: a fresh folder under the temporary directory, the
// application's Database opened (and migrated) in it with its own pragmas, and, when asked for,
// a bare sqlite3 connection to the same file, the floor the benchmark compares against.
//
// A benchmark without its data measures nothing, so a folder or database that cannot be made
// ends the process with a message. The destructor closes the bare connection, drops this
// handle to the Database and removes the folder: declare it after the Runtime and before
// anything else that holds the Database, so those go first.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "services/db/database.h"

namespace corvane::bench {

class BenchDatabase {
 public:
  BenchDatabase(Runtime& rt, std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) fail("temporary folder", tmpl);
    dir_ = tmpl;
    auto opened = rt.block_on(services::Database::open(dir_));
    if (!opened) fail("open", opened.error().message);
    db_ = std::move(*opened);
  }
  ~BenchDatabase() {
    if (bare_) sqlite3_close_v2(bare_);
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::shared_ptr<services::Database>& db() const { return db_; }

  // A connection of its own to the database file, opened with `flags` (SQLITE_OPEN_*) and with
  // `pragmas` run on it; closed by the destructor. Call once.
  sqlite3* open_bare(int flags, const char* pragmas = nullptr) {
    const auto file = dir_ / services::kDatabaseFileName;
    if (sqlite3_open_v2(file.c_str(), &bare_, flags, nullptr) != SQLITE_OK)
      fail("bare open", sqlite3_errmsg(bare_));
    if (pragmas && sqlite3_exec(bare_, pragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("bare pragmas", sqlite3_errmsg(bare_));
    return bare_;
  }

 private:
  [[noreturn]] static void fail(const char* what, const std::string& why) {
    std::fprintf(stderr, "%s failed: %s\n", what, why.c_str());
    std::abort();
  }

  std::filesystem::path dir_;
  std::shared_ptr<services::Database> db_;
  sqlite3* bare_ = nullptr;
};

}  // namespace corvane::bench
