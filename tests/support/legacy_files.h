// Files of an older release as tests write them: a SQLite file made from SQL, and the hash and
// modification time that show such a file was left exactly as it was.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/hash.h"
#include "services/db/sqlite.h"
#include "support/test_util.h"

namespace corvane::test {

inline std::filesystem::path write_legacy_db(const std::filesystem::path& file, const std::string& sql) {
  std::filesystem::create_directories(file.parent_path());
  auto conn = services::db::Connection::open(file, services::db::OpenMode::read_write_create);
  EXPECT_TRUE(conn.ok()) << file;
  if (!conn.ok()) return file;
  auto s = conn->execute_batch(sql);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text()) << "\n" << sql;
  return file;
}

struct FileMark {
  std::string hash;
  std::int64_t mtime_ns;
  bool operator==(const FileMark&) const = default;
};

inline FileMark file_mark(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {sha256_hex(read_file(p)), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace corvane::test
