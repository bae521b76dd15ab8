// The run store on the streaming path and over a whole turn, each next to its floor, in one
// run, on a temporary database with the application's pragmas:
// - ManagedRun::observe_update per tool update of a run that has reached step 1,000, through
//   the store (hop to the database thread, checked load, tool-call registration, compare-and-set
//   save), in two shapes: each update a new step (one write) and updates within one step (no
//   write); against the bare UPDATE of the same row through the sqlite3 C API, on a connection
//   of its own and on the store's connection on the database thread (the text to store prepared
//   beforehand, outside the timing). The disk's sync latency moves a lot between runs, so the
//   interleaved entry alternates a new-step observation and a bare UPDATE on the database
//   thread and reports both means and their ratio (observe_us, bare_us, ratio);
// - one run from admission to close: admission, leg dispatch, process binding, prompt sent,
//   step and effect notes, terminal event, result message, finalisation.
// Times are measured inside the task (manual time), as db_bench does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_database.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/run_store/admission.h"
#include "services/run_store/legs.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/terminal.h"

namespace run_store_bench {

namespace {

using corvane::Runtime;
using corvane::Status;
using corvane::Task;
using corvane::services::Database;
using nlohmann::json;
namespace db = corvane::services::db;
namespace rs = corvane::services::run_store;

constexpr std::uint64_t kSteps = 1000;
const char* kSaveSql =
    "UPDATE session_run_checkpoints SET phase=?1,revision=?2,checkpoint_json=?3,"
    "updated_at=datetime('now') WHERE run_id=?4 AND revision=?5";

[[noreturn]] void die(const char* what, const corvane::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::abort();
}

template <class T>
T seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<T>(std::chrono::steady_clock::now() - start).count();
}

// A tool update as the agent streams them: a progress update of a shell call with its input.
json tool_update(std::uint64_t n) {
  return json{{"sessionUpdate", "tool_call_update"},
              {"toolCallId", "toolu_" + std::to_string(n / 8)},
              {"title", "Bash"},
              {"status", "in_progress"},
              {"rawInput", {{"command", "npm test -- --watch=false"}, {"timeout", 120000}}}};
}

struct Fixture {
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-runbench"};
  std::shared_ptr<Database> database = data.db();
  std::unique_ptr<rs::RunStore> store;
  std::shared_ptr<rs::ManagedRun> managed;
  rs::LegacyQuestionCalls legacy;
  sqlite3* bare = nullptr;
  std::uint64_t step = kSteps;
  std::uint64_t update_no = 0;
  int turn = 0;

  Fixture() {
    store = std::make_unique<rs::RunStore>(database);
    legacy = rs::legacy_question_calls(*store);

    // A running run that reached step 1,000 on its first leg, with output and tool effects.
    rs::RunCheckpoint run;
    run.run_id = "run-observed";
    run.session_id = "s-observed";
    run.input_id = "in-observed";
    run.endpoint_id = "endpoint-1";
    run.admission_model_id = "claude-sonnet-4-6";
    run.model_id = "claude-sonnet-4-6";
    run.phase = rs::RunPhase::running;
    run.result_message_ids = {rs::new_record_id()};
    rs::RunLeg leg;
    leg.leg_id = rs::new_record_id();
    leg.input_id = run.input_id;
    leg.instance_id = "17";
    leg.model_id = run.model_id;
    leg.dispatched = true;
    leg.unix_process_group = rs::UnixProcessGroup{41234, "67e55044-10b1-426f-9247-bb680e5fe0c8",
                                                  1700000000000000};
    run.legs.push_back(leg);
    run.has_output = true;
    run.has_tool_effects = true;
    run.last_step_no = kSteps;
    auto seed = [run](db::Connection& c) -> Status {
      if (auto r = c.execute("INSERT INTO sessions (id, title) VALUES ('s-observed', 'observed')");
          !r)
        return std::move(r).error();
      if (auto r = c.execute("INSERT INTO sessions (id, title) VALUES ('s-turns', 'turns')"); !r)
        return std::move(r).error();
      return rs::insert_run_checkpoint(c, run);
    };
    if (Status s = rt.block_on(database->run(std::move(seed))); !s) die("seed", s.error());
    managed = rs::ManagedRun::create(*run.event_context(),
                                     rs::RunMarkers{kSteps, rs::kEffectOutput | rs::kEffectToolEffects});

    bare = data.open_bare(SQLITE_OPEN_READWRITE,
                          "PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL;");
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  // One observation, timed inside the task.
  double observe(bool new_step) {
    if (new_step) ++step;
    auto task = [](Fixture& f, std::uint64_t step, json update) -> Task<double> {
      auto start = std::chrono::steady_clock::now();
      Status s = co_await f.managed->observe_update(*f.store, f.legacy, step, update);
      const double t = seconds_since<double>(start);
      if (!s) die("observe_update", s.error());
      co_return t;
    };
    return rt.block_on(task(*this, step, tool_update(update_no++)));
  }

  // The stored run, to derive the bare writer's next text from.
  rs::RunCheckpoint load() {
    auto r = rt.block_on(store->load("run-observed"));
    if (!r) die("load", r.error());
    return *r;
  }

  // One bare UPDATE of the row: prepare, bind, step, finalize.
  double bare_update(const std::string& text, std::int64_t revision) {
    auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare, kSaveSql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "running", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, revision + 1);
    sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, "run-observed", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, revision);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    const double t = seconds_since<double>(start);
    if (rc != SQLITE_DONE || sqlite3_changes(bare) != 1) {
      std::fprintf(stderr, "bare update failed: %s\n", sqlite3_errmsg(bare));
      std::abort();
    }
    return t;
  }

  // The same UPDATE stepped on the database thread itself, on the store's own connection (timed
  // inside the job), so the comparison leaves out the other connection's WAL bookkeeping.
  double bare_update_on_db_thread(std::string text, std::int64_t revision) {
    auto job = [text = std::move(text), revision](db::Connection& c) -> corvane::Result<double> {
      auto start = std::chrono::steady_clock::now();
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(c.raw(), kSaveSql, -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, "running", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 2, revision + 1);
      sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, "run-observed", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 5, revision);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      const double t = seconds_since<double>(start);
      if (rc != SQLITE_DONE || sqlite3_changes(c.raw()) != 1) {
        return corvane::Error::plain(sqlite3_errmsg(c.raw()));
      }
      return t;
    };
    auto t = rt.block_on(database->run(std::move(job)));
    if (!t) die("bare update on the database thread", t.error());
    return *t;
  }

  // One turn from admission to close; false with `error` set when a step failed.
  double turn_once(std::string& error) {
    const int n = turn++;
    auto task = [](Fixture& f, int n, std::string& error) -> Task<double> {
      const std::string input = "turn-input-" + std::to_string(n);
      corvane::services::Message user;
      user.id = input;
      user.session_id = "s-turns";
      user.role = "user";
      user.content = "Run the tests and fix what fails.";
      user.created_at = "2026-01-01T00:00:00Z";
      if (Status s = co_await f.database->insert_message(user); !s) die("user message", s.error());

      auto start = std::chrono::steady_clock::now();
      auto fail = [&error](const char* step, const corvane::Error& e) {
        error = std::string(step) + ": " + e.text();
        return 0.0;
      };
      rs::RunAdmission admission;
      admission.session_id = "s-turns";
      admission.input_id = input;
      admission.endpoint_id = "endpoint-1";
      admission.model_id = "claude-sonnet-4-6";
      admission.user_message_id = input;
      auto run = co_await rs::admit_run(f.database, admission, /*queue_feature_on=*/true);
      if (!run) co_return fail("admit", run.error());
      auto leg = co_await rs::dispatch_run_leg(*f.store, run->run_id, run->revision, "17");
      if (!leg) co_return fail("dispatch", leg.error());
      const rs::RunLease lease = *leg->last_leg_identity();
      auto owned = co_await rs::bind_run_owner(
          *f.store, lease,
          rs::UnixProcessGroup{41234, "67e55044-10b1-426f-9247-bb680e5fe0c8", 1700000000000000});
      if (!owned) co_return fail("bind", owned.error());
      auto sent = co_await rs::advance_run_step(*f.store, lease);
      if (!sent) co_return fail("advance", sent.error());
      auto noted = co_await rs::note_run_step(*f.store, lease, 4);
      if (!noted) co_return fail("step", noted.error());
      auto effects = co_await rs::note_run_effects(*f.store, lease, true, true);
      if (!effects) co_return fail("effects", effects.error());
      const std::string event_id = rs::new_record_id();
      auto ended = co_await rs::record_run_terminal(f.database, lease, event_id,
                                                    rs::RunTerminalReason::completed, true);
      if (!ended) co_return fail("terminal", ended.error());
      for (const std::string& id : ended->result_message_ids) {
        corvane::services::Message result;
        result.id = id;
        result.session_id = "s-turns";
        result.role = "assistant";
        result.content = "All tests pass.";
        result.created_at = "2026-01-01T00:00:05Z";
        auto saved = co_await rs::save_run_result_message(f.database, lease, result);
        if (!saved) co_return fail("result message", saved.error());
      }
      auto closed = co_await rs::finalize_run(f.database, lease, event_id);
      if (!closed) co_return fail("finalize", closed.error());
      if (closed->phase != rs::RunPhase::closed) {
        error = "finalize left the run open";
        co_return 0.0;
      }
      co_return seconds_since<double>(start);
    };
    return rt.block_on(task(*this, n, error));
  }
};

void BM_ObserveToolUpdate_NewStep(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) st.SetIterationTime(f.observe(true));
  st.counters["lastStepNo"] = static_cast<double>(f.load().last_step_no);
}

void BM_ObserveToolUpdate_SameStep(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) st.SetIterationTime(f.observe(false));
}

void BM_ObserveToolUpdate_BareUpdate(benchmark::State& st) {
  auto& f = Fixture::get();
  rs::RunCheckpoint run = f.load();
  for (auto _ : st) {
    st.PauseTiming();
    run.last_step_no += 1;
    rs::RunCheckpoint next = run;
    next.revision += 1;
    const std::string text = next.to_json();
    st.ResumeTiming();
    st.SetIterationTime(f.bare_update(text, static_cast<std::int64_t>(run.revision)));
    run = std::move(next);
  }
  f.step = run.last_step_no;  // the managed run goes on from the stored step
}

void BM_ObserveToolUpdate_BareUpdateOnDbThread(benchmark::State& st) {
  auto& f = Fixture::get();
  rs::RunCheckpoint run = f.load();
  for (auto _ : st) {
    st.PauseTiming();
    run.last_step_no += 1;
    rs::RunCheckpoint next = run;
    next.revision += 1;
    std::string text = next.to_json();
    st.ResumeTiming();
    st.SetIterationTime(
        f.bare_update_on_db_thread(std::move(text), static_cast<std::int64_t>(run.revision)));
    run = std::move(next);
  }
  f.step = run.last_step_no;
}

// Both paths alternately, one write each per iteration, so that the disk's changing sync latency
// weighs on both alike: the counters are the mean of each and their ratio.
void BM_ObserveToolUpdate_VsBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double observed = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    const double o = f.observe(true);
    st.PauseTiming();
    rs::RunCheckpoint run = f.load();
    run.last_step_no += 1;
    rs::RunCheckpoint next = run;
    next.revision += 1;
    std::string text = next.to_json();
    st.ResumeTiming();
    const double b =
        f.bare_update_on_db_thread(std::move(text), static_cast<std::int64_t>(run.revision));
    f.step = next.last_step_no;
    observed += o;
    bare += b;
    ++n;
    st.SetIterationTime(o + b);
  }
  if (n == 0) return;
  st.counters["observe_us"] = observed / n * 1e6;
  st.counters["bare_us"] = bare / n * 1e6;
  st.counters["ratio"] = observed / bare;
}

void BM_RunAdmissionToClose(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) {
    std::string error;
    const double t = f.turn_once(error);
    if (!error.empty()) {
      st.SkipWithError(error.c_str());
      break;
    }
    st.SetIterationTime(t);
  }
}

}  // namespace

BENCHMARK(BM_ObserveToolUpdate_NewStep)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveToolUpdate_SameStep)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveToolUpdate_BareUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveToolUpdate_BareUpdateOnDbThread)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ObserveToolUpdate_VsBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunAdmissionToClose)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace run_store_bench
