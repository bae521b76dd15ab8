// Importing an older installation's chat history, each figure beside its bare floor in the same
// run: 10,000 messages through the import beside SQLite copying the same rows itself (ATTACH
// and INSERT ... SELECT), and 1,000 sessions with 100,000 messages beside bare INSERTs through
// the sqlite3 C API with and without one enclosing transaction. The import runs as one database
// job per piece (as the application runs it) and, for comparison, as one job for the whole run.
// Meanwhile unrelated database jobs are queued one after the other, a millisecond apart, and
// their waits measured (longest and mean): that wait is what a chat turn's checkpoint would see.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_database.h"
#include "core/runtime.h"
#include "core/task.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/legacy_import/legacy_run.h"

namespace legacy_import_bench {
namespace {

using corvane::Runtime;
namespace fs = std::filesystem;
namespace db = corvane::services::db;
namespace legacy = corvane::services::legacy_import;
using Clock = std::chrono::steady_clock;

void check(int rc, sqlite3* c, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(c));
    std::abort();
  }
}

// An older database in the chat layout, written in one transaction.
fs::path make_legacy(const fs::path& dir, int sessions, int per_session) {
  const fs::path file = dir / "chat.db";
  sqlite3* c = nullptr;
  check(sqlite3_open(file.c_str(), &c), c, "open legacy");
  check(sqlite3_exec(c,
                     "BEGIN; CREATE TABLE chat_sessions (id TEXT, title TEXT, created_at, updated_at);"
                     "CREATE TABLE chat_messages (id TEXT, session_id TEXT, role TEXT, content TEXT, created_at);",
                     nullptr, nullptr, nullptr),
        c, "schema");
  sqlite3_stmt* s = nullptr;
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO chat_sessions VALUES (?1, 'chat', 1700000000, 1700000000)", -1, &s, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO chat_messages VALUES (?1, ?2, ?3, 'some older message text of a typical length', ?4)",
                     -1, &m, nullptr);
  for (int i = 0; i < sessions; ++i) {
    const std::string sid = "s" + std::to_string(i);
    sqlite3_bind_text(s, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(s), c, "session");
    sqlite3_reset(s);
    for (int j = 0; j < per_session; ++j) {
      const std::string mid = sid + "-m" + std::to_string(j);
      sqlite3_bind_text(m, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 3, j % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
      sqlite3_bind_int64(m, 4, 1700000000 + j);
      check(sqlite3_step(m), c, "message");
      sqlite3_reset(m);
    }
  }
  sqlite3_finalize(s);
  sqlite3_finalize(m);
  check(sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr), c, "commit");
  sqlite3_close(c);
  return file;
}

struct Fixture {
  explicit Fixture(int sessions, int per_session) {
    std::string tmpl = (fs::temp_directory_path() / "legacy-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = make_legacy(dir, sessions, per_session);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, file;
};

struct Waits {
  double longest_ms = 0, total_ms = 0;
  int jobs = 0;
};

// Unrelated jobs, one at a time a millisecond apart, until `done`.
corvane::Task<Waits> probe_waits(corvane::services::Database& database, std::shared_ptr<std::atomic<bool>> done) {
  Waits w;
  while (!done->load()) {
    const auto queued = Clock::now();
    auto waited = co_await database.run([queued](db::Connection&) -> corvane::Result<double> {
      return std::chrono::duration<double, std::milli>(Clock::now() - queued).count();
    });
    if (waited) {
      w.longest_ms = std::max(w.longest_ms, *waited);
      w.total_ms += *waited;
      ++w.jobs;
    }
    co_await corvane::sleep(std::chrono::milliseconds(1));
  }
  co_return w;
}

enum class Jobs { per_piece, one_for_the_run };

void import_through_the_run(benchmark::State& state, int sessions, int per_session, Jobs jobs) {
  Fixture fx(sessions, per_session);
  for (auto _ : state) {
    Runtime rt;
    corvane::bench::BenchDatabase bench(rt, "legacy-import");
    auto& database = bench.db();
    auto codec = database->credentials_ptr();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto prober = corvane::spawn(rt.executor(), probe_waits(*database, done));
    const auto started = Clock::now();
    corvane::Result<legacy::LegacySyncReport> report =
        jobs == Jobs::per_piece
            ? rt.block_on(legacy::run_legacy_import_in_jobs(rt, *database, {fx.file}, {}, false))
            : rt.block_on(database->run([file = fx.file, codec](db::Connection& c) {
                return legacy::run_legacy_import(c, {file}, {}, false, legacy::LegacyTfsImport{codec.get(), {}});
              }));
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    done->store(true);
    auto probed = rt.block_on(prober.join());
    const Waits waits = probed ? *probed : Waits{};
    if (!report || report->messages.imported != sessions * per_session) {
      state.SkipWithError("the import did not bring every message");
      return;
    }
    state.SetIterationTime(total);
    state.counters["unrelated_job_longest_wait_ms"] = waits.longest_ms;
    state.counters["unrelated_job_mean_wait_ms"] = waits.jobs ? waits.total_ms / waits.jobs : -1;
    state.counters["unrelated_jobs"] = waits.jobs;
  }
}

void bare_attach_copy(benchmark::State& state, int sessions, int per_session) {
  Fixture fx(sessions, per_session);
  for (auto _ : state) {
    Runtime rt;
    corvane::bench::BenchDatabase bench(rt, "legacy-bare");
    sqlite3* c = bench.open_bare(SQLITE_OPEN_READWRITE);
    const std::string sql = "ATTACH '" + fx.file.string() +
                            "' AS old; BEGIN;"
                            "INSERT INTO sessions (id, title, model, created_at, updated_at) SELECT id, title, "
                            "'claude-sonnet-4-6', datetime(created_at, 'unixepoch'), datetime(updated_at, 'unixepoch') "
                            "FROM old.chat_sessions;"
                            "INSERT INTO messages (id, session_id, role, content, created_at) SELECT id, session_id, "
                            "role, content, datetime(created_at, 'unixepoch') FROM old.chat_messages;"
                            "COMMIT; DETACH old;";
    const auto started = Clock::now();
    check(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), c, "attach copy");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

// `scale`: the measured time is reported multiplied by it, for a floor timed on a slice of the
// rows whose cost per row does not depend on how many rows came before (a commit per row).
void bare_inserts(benchmark::State& state, int sessions, int per_session, bool one_transaction, int scale = 1) {
  for (auto _ : state) {
    Runtime rt;
    corvane::bench::BenchDatabase bench(rt, "legacy-inserts");
    sqlite3* c = bench.open_bare(SQLITE_OPEN_READWRITE);
    sqlite3_stmt* s = nullptr;
    sqlite3_stmt* m = nullptr;
    sqlite3_prepare_v2(c, "INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES (?1, 'chat', 'm', "
                          "'2023-11-14 22:13:20', '2023-11-14 22:13:20')", -1, &s, nullptr);
    sqlite3_prepare_v2(c, "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', "
                          "'some older message text of a typical length', '2023-11-14 22:13:20')", -1, &m, nullptr);
    const auto started = Clock::now();
    if (one_transaction) sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < sessions; ++i) {
      const std::string sid = "s" + std::to_string(i);
      sqlite3_bind_text(s, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(s), c, "session");
      sqlite3_reset(s);
      for (int j = 0; j < per_session; ++j) {
        const std::string mid = sid + "-m" + std::to_string(j);
        sqlite3_bind_text(m, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(m, 2, sid.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(m), c, "message");
        sqlite3_reset(m);
      }
    }
    if (one_transaction) sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds * scale);
    state.counters["rows_timed"] = static_cast<double>(sessions * (per_session + 1));
    state.counters["timed_ms"] = seconds * 1e3;
    sqlite3_finalize(s);
    sqlite3_finalize(m);
  }
}

void BM_LegacyImport_10kMessages(benchmark::State& state) { import_through_the_run(state, 100, 100, Jobs::per_piece); }
void BM_LegacyImport_10kMessages_BareAttachCopy(benchmark::State& state) { bare_attach_copy(state, 100, 100); }
void BM_LegacyImport_100kMessages(benchmark::State& state) { import_through_the_run(state, 1000, 100, Jobs::per_piece); }
void BM_LegacyImport_100kMessages_OneJob(benchmark::State& state) {
  import_through_the_run(state, 1000, 100, Jobs::one_for_the_run);
}
void BM_LegacyImport_100kMessages_BareInsertsOneTransaction(benchmark::State& state) { bare_inserts(state, 1000, 100, true); }
// Each INSERT its own durable commit, the floor of an import that commits every message: the
// commit's sync is nearly all of a row's cost, so one of the 1,000 sessions is timed and the
// figure scaled to all of them (the whole run took close to a minute).
void BM_LegacyImport_100kMessages_BareInsertsEach(benchmark::State& state) { bare_inserts(state, 1, 100, false, 1000); }

}  // namespace

BENCHMARK(BM_LegacyImport_10kMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyImport_10kMessages_BareAttachCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyImport_100kMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyImport_100kMessages_OneJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyImport_100kMessages_BareInsertsOneTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyImport_100kMessages_BareInsertsEach)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace legacy_import_bench
