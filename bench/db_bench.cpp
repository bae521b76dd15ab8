// The session store at scale: 10,000 sessions and 1,000,000 messages in a temporary database.
// Each read is measured twice in the same run: through the command path (the command handler
// or the Database operation, with the hop to the database thread, row mapping and JSON), and as
// the bare statement stepped through the sqlite3 C API on a connection of its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "commands/context/app_state.h"
#include "bench_database.h"
#include "commands/session.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/run_store/admission.h"

namespace db_bench {

namespace {

using corvane::Runtime;
using corvane::services::Database;
namespace db = corvane::services::db;

// No row is given an archived_at value, so a full list is expected to hold exactly this many rows,
// and the list benchmarks reject any other count. It is also the modulus that wraps ids in the
// history benchmarks.
constexpr int kSessions = 10'000;
constexpr int kMessagesPerSession = 100;
// Titles end in "topic " plus i % 97, so this matches i = 42, 139, 236 and so on: 103 of the
// 10,000 sessions, more than the search's limit of 50.
const char* kSearchKeyword = "topic 42";

// The statements the store runs, stepped bare.
const char* kListSql =
    "SELECT id, title, project_path, model, created_at, updated_at, pinned, pinned_at, "
    "archived_at FROM sessions WHERE archived_at IS NULL ORDER BY pinned DESC, "
    "julianday(pinned_at) DESC, julianday(updated_at) DESC, rowid DESC";
// The pattern begins with a wildcard, so an ordinary index on title cannot narrow the search and
// each unarchived title has to be tested.
const char* kSearchSql =
    "SELECT id, title, project_path, model, created_at, updated_at, pinned, pinned_at, "
    "archived_at FROM sessions WHERE archived_at IS NULL AND title LIKE '%' || ?1 || '%' "
    "ORDER BY julianday(updated_at) DESC, rowid DESC LIMIT 50";
// julianday() puts the two stored timestamp forms on one scale. Compared as text, a space sorts
// before 'T', so two stamps of the same day could come out in the wrong order; rowid settles ties.
const char* kPageSql =
    "SELECT role, content, created_at FROM messages WHERE session_id = ?1 "
    "ORDER BY julianday(created_at) DESC, rowid DESC LIMIT ?2";
const char* kPageCountSql = "SELECT COUNT(*) FROM messages WHERE session_id = ?1";

// populate() stores these ids and the benchmarks look sessions up by them, so both must go through
// this function.
std::string session_id(int i) { return "session-" + std::to_string(i); }

// Timestamps in both stored forms, as real files hold them.
std::string stamp(long seconds, bool rfc) {
  // The longer form takes 29 characters and the terminator, as in 2023-11-14T22:13:20.250+00:00
  // for stamp(0, true); stamp(0, false) gives 2023-11-14 22:13:20.
  char buf[64];
  std::time_t t = 1'700'000'000 + seconds;
  std::tm tm{};
  // The conversion has to be to UTC, because the offset +00:00 is fixed text in the format below,
  // as is the .250 fraction.
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, rfc ? "%Y-%m-%dT%H:%M:%S.250+00:00" : "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Fills both tables through two statements that are prepared once and reset before each reuse. The
// first failure ends the fill and is returned; success is reported only through the commit at the
// end.
corvane::Status populate(db::Connection& c) {
  // One transaction spans all 1,010,000 inserts, so the cost of a commit is paid once and not per
  // row.
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::move(tx).error();
  auto sessions = c.prepare(
      "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, pinned, "
      "pinned_at) VALUES (?1, ?2, ?3, 'claude-sonnet-4-6', ?4, ?5, ?6, ?7)");
  auto messages = c.prepare(
      "INSERT INTO messages (id, session_id, role, content, tokens_used, created_at, model, "
      "duration_ms, timing, usage) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!sessions) return std::move(sessions).error();
  if (!messages) return std::move(messages).error();
  const std::string content(180, 'x');
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = session_id(i);
    // Pins sessions 0, 500, 1000 up to 9500, which makes 20; the others get a NULL pinned_at. This
    // gives the list's leading sort keys something to order.
    const bool pinned = i % 500 == 0;
    (void)sessions->reset();
    // The updated_at offset i * 7 % 10000 shuffles the sessions: i = 1 gives 7 and i = 1429 gives
    // 3. As 7 and 10,000 share no factor, no offset repeats, and the sort by update time cannot
    // profit from insertion order.
    auto b = sessions->bind_all(
        {id, "Session " + std::to_string(i) + " topic " + std::to_string(i % 97),
         "/home/user/projects/p" + std::to_string(i % 50), stamp(i, true),
         stamp(i * 7 % kSessions, i % 2 == 0), pinned ? 1 : 0,
         pinned ? std::optional<std::string>(stamp(i, true)) : std::optional<std::string>()});
    if (!b) return b;
    if (auto r = sessions->step(); !r) return std::move(r).error();
    // Even k is a user message and odd k an assistant one, so each session gets 50 of each.
    for (int k = 0; k < kMessagesPerSession; ++k) {
      const bool assistant = k % 2 == 1;
      (void)messages->reset();
      // Messages lie 3 seconds apart and sessions 1000 apart: i = 2, k = 5 gives offset 2015. A
      // session's messages span 297 seconds, so sessions do not overlap in time. The model,
      // duration, timing and usage columns stay NULL for user messages.
      auto mb = messages->bind_all(
          {id + "-m" + std::to_string(k), id, assistant ? "assistant" : "user", content,
           assistant ? 120 : 0, stamp(i * 1000 + k * 3, k % 3 == 0),
           assistant ? std::optional<std::string>("claude-sonnet-4-6")
                     : std::optional<std::string>(),
           assistant ? std::optional<std::int64_t>(1500) : std::optional<std::int64_t>(),
           assistant ? std::optional<std::string>(
                           R"({"ttftMs":300,"toolMs":40,"saveMs":5,"acpReadyMs":1,"dispatchMs":2})")
                     : std::optional<std::string>(),
           assistant ? std::optional<std::string>(
                           R"({"inputTokens":1000,"outputTokens":200,"cacheTokens":null})")
                     : std::optional<std::string>()});
      if (!mb) return mb;
      if (auto r = messages->step(); !r) return std::move(r).error();
    }
  }
  return tx->commit();
}

// The temporary database, built once for all benchmarks of this file.
struct Fixture {
  // Must stay declared before data, which is constructed from it; members are destroyed in reverse
  // order, so the runtime also outlives data.
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-dbbench"};
  corvane::commands::AppState state;
  sqlite3* bare = nullptr;

  Fixture() {
    state.runtime = &rt;
    state.db = data.db();
    auto fill = [](db::Connection& c) { return populate(c); };
    // Blocks until the whole fill has ended, so no benchmark can read a half-filled database.
    auto filled = rt.block_on(state.db->run(std::move(fill)));
    if (!filled) {
      std::fprintf(stderr, "populate failed: %s\n", filled.error().message.c_str());
      // Without the expected rows no figure below would mean anything, so the process ends here.
      std::abort();
    }
    // Opened after the fill has committed, and read-only, so the bare statements cannot change
    // what the command path reads.
    bare = data.open_bare(SQLITE_OPEN_READONLY);
  }

  static Fixture& get() {
    // Built on the first call. The benchmarks call get() ahead of their timing loops, so the long
    // fill is not counted in any result.
    static Fixture f;
    return f;
  }

  using Handler = corvane::commands::CommandTask (*)(corvane::commands::AppState&,
                                                const corvane::commands::CommandContext&,
                                                const nlohmann::json&);

  // Runs one command as the dispatcher runs it (a task on the runtime) and returns the time
  // from the call to its answer, measured inside the task, and the answer's size. The answer
  // is destroyed after the span, as the dispatcher destroys it after sending it.
  struct Timed {
    double seconds = 0;
    std::size_t size = 0;
    // Callers test this first; size stays 0 when the call failed.
    bool ok = false;
  };
  Timed command(Handler handler, const nlohmann::json& args) {
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine's frame
    // keeps parameters but not the captures of its lambda. The two references stay valid since
    // block_on does not return before the task has ended.
    auto task = [](corvane::commands::AppState& state, Handler h,
                   const nlohmann::json& args) -> corvane::Task<Timed> {
      corvane::commands::CommandContext ctx{"main"};
      Timed t;
      auto start = std::chrono::steady_clock::now();
      auto r = co_await h(state, ctx, args);
      // The clock is read before the result is inspected, so the checks below add nothing to the
      // span.
      t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t.ok = r.ok();
      if (r) t.size = r->size();
      co_return t;
    };
    return rt.block_on(task(state, handler, args));
  }

  // The same for one Database operation.
  template <class MakeTask>
  Timed operation(MakeTask make) {
    // make is moved into the coroutine's frame, so whatever it captured, such as the database
    // pointer and the id, lives across the suspension.
    auto task = [](MakeTask make) -> corvane::Task<Timed> {
      Timed t;
      auto start = std::chrono::steady_clock::now();
      auto r = co_await make();
      t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      t.ok = r.ok();
      // Counts the entries under "messages", so this helper fits operations whose result has that
      // key.
      if (r) t.size = (*r)["messages"].size();
      co_return t;
    };
    return rt.block_on(task(std::move(make)));
  }

  // Steps a statement to its end, reading every column as the store does.
  std::size_t step_bare(const char* sql, const std::vector<std::string>& texts,
                        std::optional<std::int64_t> number = {}) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare, sql, -1, &stmt, nullptr);
    // SQLite numbers parameters from 1. After the texts, index points at the next free one: with
    // {id} and 50, the id goes to ?1 and 50 to ?2.
    int index = 1;
    for (const auto& t : texts)
      sqlite3_bind_text(stmt, index++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    if (number) sqlite3_bind_int64(stmt, index, *number);
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
        // The type is checked first so that integers are not converted to text; a NULL takes the
        // other branch and reads as 0.
        if (sqlite3_column_type(stmt, col) == SQLITE_TEXT) {
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
          benchmark::DoNotOptimize(sqlite3_column_text(stmt, col));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_int64(stmt, col));
        }
      }
    }
    // The statement is prepared and finalized in each call, so the bare figures include compiling
    // the SQL.
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
    return rows;
  }
};

void BM_SessionList_Command(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) {
    auto t = f.command(&corvane::commands::session_list, nlohmann::json::object());
    if (!t.ok || t.size != kSessions) st.SkipWithError("session_list failed");
    st.SetIterationTime(t.seconds);
  }
}
void BM_SessionList_BareSql(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) {
    if (f.step_bare(kListSql, {}) != kSessions) st.SkipWithError("bare list failed");
  }
}

// Both in turn in every iteration, so that a machine whose load changes during the run slows
// both alike; the counters are the two mean times and their ratio (command / bare).
void BM_SessionList_CommandAgainstBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double command_s = 0, bare_s = 0;
  for (auto _ : st) {
    auto t = f.command(&corvane::commands::session_list, nlohmann::json::object());
    if (!t.ok || t.size != kSessions) st.SkipWithError("session_list failed");
    const auto start = std::chrono::steady_clock::now();
    if (f.step_bare(kListSql, {}) != kSessions) st.SkipWithError("bare list failed");
    const double bare =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    command_s += t.seconds;
    bare_s += bare;
    // The reported time is the sum of both halves, so the comparison itself has to be read from
    // the counters.
    st.SetIterationTime(t.seconds + bare);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["command_ms"] = command_s / n * 1e3;
  st.counters["bare_ms"] = bare_s / n * 1e3;
  // Dividing the totals equals dividing the means, since both have the same n: 60 ms against 40 ms
  // gives 1.5.
  st.counters["command_vs_bare"] = command_s / bare_s;
}

void BM_HistoryPage_Command(benchmark::State& st) {
  auto& f = Fixture::get();
  int i = 0;
  for (auto _ : st) {
    // Each iteration takes the next session and starts over after the last, so the figure is not
    // that of one page read again and again.
    std::string id = session_id(i++ % kSessions);
    auto t = f.operation(
        [db = f.state.db, id] { return db->load_message_history_page(id, 50, std::nullopt); });
    // Each session holds 100 messages, so a page of 50 must come back full.
    if (!t.ok || t.size != 50) st.SkipWithError("history page failed");
    st.SetIterationTime(t.seconds);
  }
}
void BM_HistoryPage_BareSql(benchmark::State& st) {
  auto& f = Fixture::get();
  int i = 0;
  for (auto _ : st) {
    const std::string id = session_id(i++ % kSessions);
    if (f.step_bare(kPageSql, {id}, 50) != 50) st.SkipWithError("bare page failed");
    // The page is paired with a count of the session's messages, and both fall within the measured
    // time.
    f.step_bare(kPageCountSql, {id});
  }
}

// The same bare statements, stepped on the database thread itself (timed inside the job), so
// the comparison with the command path leaves out the thread's wake-up and cache warmth.
void BM_HistoryPage_BareSqlOnDbThread(benchmark::State& st) {
  auto& f = Fixture::get();
  int i = 0;
  for (auto _ : st) {
    // The job owns its id, as it runs on another thread, and hands the measured seconds back as
    // its result.
    auto job = [id = session_id(i++ % kSessions)](db::Connection& c) -> corvane::Result<double> {
      auto start = std::chrono::steady_clock::now();
      for (const char* sql : {kPageSql, kPageCountSql}) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(c.raw(), sql, -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        // Comparing pointers is enough, because the loop variable is a copy of one of the two
        // constants. The count statement has no ?2 to bind.
        if (sql == kPageSql) sqlite3_bind_int64(stmt, 2, 50);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          for (int col = 0; col < sqlite3_column_count(stmt); ++col)
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, col));
        }
        sqlite3_finalize(stmt);
      }
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto r = f.rt.block_on(f.state.db->run(std::move(job)));
    st.SetIterationTime(*r);
  }
}

void BM_SessionSearch_Command(benchmark::State& st) {
  auto& f = Fixture::get();
  const nlohmann::json args = {{"keyword", kSearchKeyword}};
  for (auto _ : st) {
    auto t = f.command(&corvane::commands::session_search, args);
    if (!t.ok || t.size == 0) st.SkipWithError("session_search failed");
    st.SetIterationTime(t.seconds);
  }
}
void BM_SessionSearch_BareSql(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) {
    if (f.step_bare(kSearchSql, {kSearchKeyword}) == 0) st.SkipWithError("bare search failed");
  }
}

// What the hop to the database thread and back costs by itself.
void BM_DatabaseRoundTrip_EmptyJob(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) {
    auto task = [](std::shared_ptr<Database> db) -> corvane::Task<double> {
      // Started inside the task, so the span runs from handing over the job to resuming with its
      // answer and leaves out block_on's own start and finish.
      auto start = std::chrono::steady_clock::now();
      auto job = [](db::Connection&) -> corvane::Result<int> { return 1; };
      auto r = co_await db->run(std::move(job));
      benchmark::DoNotOptimize(r);
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    st.SetIterationTime(f.rt.block_on(task(f.state.db)));
  }
}

// The check every new prompt passes, on a quiet session of the 10 000: three existence tests
// and the queue's admission in one database job, beside the bare hop above.
void BM_PromptAdmission(benchmark::State& st) {
  auto& f = Fixture::get();
  const std::string session = session_id(1);
  for (auto _ : st) {
    auto task = [](std::shared_ptr<Database> db, std::string session) -> corvane::Task<double> {
      auto start = std::chrono::steady_clock::now();
      corvane::Status admitted =
          co_await corvane::services::run_store::check_prompt_admission(db, std::move(session), true);
      benchmark::DoNotOptimize(admitted);
      // A duration cannot be negative, so -1.0 can stand for a refusal without a second return
      // value.
      co_return admitted ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1.0;
    };
    const double seconds = f.rt.block_on(task(f.state.db, session));
    if (seconds < 0) {
      st.SkipWithError("prompt admission refused a quiet session");
      // Leaves the loop before the -1.0 marker could be recorded as an iteration time.
      break;
    }
    st.SetIterationTime(seconds);
  }
}

// Manual time takes the spans passed to SetIterationTime. The bare variants run entirely on the
// calling thread and use the wall clock around the loop, so both kinds report elapsed time and not
// CPU time.
BENCHMARK(BM_SessionList_Command)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionList_BareSql)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each iteration runs both sides, so the two-second minimum applies to their summed time.
BENCHMARK(BM_SessionList_CommandAgainstBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_HistoryPage_Command)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryPage_BareSql)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryPage_BareSqlOnDbThread)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionSearch_Command)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionSearch_BareSql)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseRoundTrip_EmptyJob)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptAdmission)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace db_bench
