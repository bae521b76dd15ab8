// A session's results listing at scale: 200 artifacts of one project, each a Markdown file of
// about 4 KB. artifact_list (the session's project, the rows, and every file read through the
// project reader to report its state) beside its floor: the bare SELECT of the same rows on a
// connection of its own plus a bare open and read of the same 200 files. Both in turn in every
// iteration, so a machine whose load changes slows both alike; the counters are the two mean
// times and their ratio.
//
// The listing must not follow a stored path out of the project nor open a FIFO or a device, so
// each of its files is looked up beneath the root as a path descriptor (openat2 with
// RESOLVE_BENEATH, O_PATH), looked at (fstat), and only a regular file is opened again through
// that descriptor (/proc/self/fd) to be read. A plain open does none of that: the third pass,
// the same SELECT and the same safe opens written bare, is the floor of that work
// (safe_bare_ms, ratio_safe).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_database.h"
#include "commands/artifacts.h"
#include "commands/context/app_state.h"
#include "core/runtime.h"
#include "services/artifacts/artifacts.h"
#include "services/db/database.h"

namespace artifacts_bench {
namespace {

namespace fs = std::filesystem;
using corvane::Runtime;
namespace art = corvane::services::artifacts;

constexpr int kArtifacts = 200;
constexpr std::size_t kFileBytes = 4096;

const char* kListSql =
    "SELECT id, project_path, project_key, relative_path, kind, role, title, origin_session_id, "
    "created_at, updated_at, last_opened_at FROM artifacts WHERE project_key = ?1 "
    "ORDER BY COALESCE(last_opened_at, updated_at) DESC, id DESC";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "artifacts bench: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-artifactbench"};
  corvane::commands::AppState state;
  fs::path project;
  std::string key;
  sqlite3* bare = nullptr;

  Fixture() {
    state.runtime = &rt;
    state.db = data.db();
    project = fs::canonical(data.dir()) / "project";
    fs::create_directories(project / "docs");
    const std::string body = "# Result\n\n" + std::string(kFileBytes - 10, 'x');
    for (int i = 0; i < kArtifacts; ++i)
      std::ofstream(project / "docs" / ("result-" + std::to_string(i) + ".md")) << body;
    auto session = rt.block_on(state.db->run([p = project.string()](corvane::services::db::Connection& c) {
      auto r = c.execute("INSERT INTO sessions (id, title, project_path, created_at, updated_at) "
                         "VALUES ('s1', 't', ?1, '2024-01-01 00:00:00', '2024-01-01 00:00:00')", {p});
      if (!r) return corvane::Status(std::move(r).error());
      return corvane::Status();
    }));
    if (!session) fail(session.error().text());
    const art::ArtifactServices s{state.db, &rt, nullptr};
    for (int i = 0; i < kArtifacts; ++i) {
      auto reg = rt.block_on(art::register_artifact(s, "s1", std::nullopt,
                                                    "docs/result-" + std::to_string(i) + ".md",
                                                    "Result " + std::to_string(i),
                                                    art::ArtifactRole::result));
      if (!reg) fail(reg.error().text());
      auto stored = rt.block_on(art::store_artifact_registration(s, std::move(*reg)));
      if (!stored) fail(stored.error().text());
      key = stored->row.project_key;
    }
    bare = data.open_bare(SQLITE_OPEN_READONLY);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  // artifact_list as the dispatcher runs it; the time from the call to its answer and the
  // number of records that say "available".
  std::pair<double, int> command() {
    auto run = [this]() -> corvane::Task<std::pair<double, int>> {
      const auto start = std::chrono::steady_clock::now();
      auto answer = co_await corvane::commands::artifact_list(
          state, corvane::commands::CommandContext{"main"}, {{"session_id", "s1"}});
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!answer) co_return std::pair{seconds, -1};
      int available = 0;
      for (std::size_t at = answer->text.find("\"available\""); at != std::string::npos;
           at = answer->text.find("\"available\"", at + 1))
        ++available;
      co_return std::pair{seconds, available};
    };
    return rt.block_on(run());
  }

  // The floor: the rows stepped bare, and each row's file opened and read whole.
  int bare_read() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(bare, kListSql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int read = 0;
    char buf[kFileBytes * 2];
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* rel = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      const int fd = ::open((project / rel).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t total = 0;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += n;
      ::close(fd);
      if (total > 0) ++read;
    }
    sqlite3_finalize(stmt);
    return read;
  }

  // The same rows, each file opened the safe way and read whole.
  int safe_bare_read() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(bare, kListSql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    const int root = ::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int read = 0;
    char buf[kFileBytes * 2];
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* rel = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      struct open_how how {};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      const int path_fd = static_cast<int>(::syscall(SYS_openat2, root, rel, &how, sizeof how));
      if (path_fd < 0) continue;
      struct stat st {};
      ::fstat(path_fd, &st);
      char self[32];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
      const int fd = S_ISREG(st.st_mode) ? ::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
      ::close(path_fd);
      if (fd < 0) continue;
      ::fstat(fd, &st);
      ::fcntl(fd, F_SETFL, 0);
      ssize_t total = 0;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += n;
      ::close(fd);
      if (total > 0) ++read;
    }
    ::close(root);
    sqlite3_finalize(stmt);
    return read;
  }
};

void BM_ArtifactList_CommandAgainstBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double command_s = 0, bare_s = 0, safe_s = 0;
  for (auto _ : st) {
    auto [seconds, available] = f.command();
    if (available != kArtifacts) st.SkipWithError("artifact_list did not report every file");
    const auto start = std::chrono::steady_clock::now();
    if (f.bare_read() != kArtifacts) st.SkipWithError("the bare read missed files");
    const auto mid = std::chrono::steady_clock::now();
    if (f.safe_bare_read() != kArtifacts) st.SkipWithError("the safe bare read missed files");
    const auto end = std::chrono::steady_clock::now();
    const double bare = std::chrono::duration<double>(mid - start).count();
    const double safe = std::chrono::duration<double>(end - mid).count();
    command_s += seconds;
    bare_s += bare;
    safe_s += safe;
    st.SetIterationTime(seconds + bare + safe);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["command_ms"] = command_s / n * 1e3;
  st.counters["bare_ms"] = bare_s / n * 1e3;
  st.counters["safe_bare_ms"] = safe_s / n * 1e3;
  st.counters["ratio"] = bare_s > 0 ? command_s / bare_s : 0;
  st.counters["ratio_safe"] = safe_s > 0 ? command_s / safe_s : 0;
}

// The file pass alone (every row's state, on the calling thread): what the listing spends
// beyond the database and the hops between threads.
void BM_ArtifactFileStates(benchmark::State& st) {
  auto& f = Fixture::get();
  auto rows = f.rt.block_on(f.state.db->run([key = f.key](corvane::services::db::Connection& c) {
    return art::list_artifacts(c, key);
  }));
  if (!rows || rows->size() != kArtifacts) st.SkipWithError("the rows are not there");
  const std::optional<fs::path> root = f.project;
  for (auto _ : st) {
    int available = 0;
    for (const auto& row : *rows) available += art::artifact_availability(row, root).file.availability == "available";
    if (available != kArtifacts) st.SkipWithError("a file was not available");
  }
}

}  // namespace

BENCHMARK(BM_ArtifactFileStates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArtifactList_CommandAgainstBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace artifacts_bench
