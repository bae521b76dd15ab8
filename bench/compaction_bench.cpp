// The recording of an automatic compaction inside a run, next to its floor, in one run on a
// temporary database with the application's pragmas: record_run_compaction per agent notice
// (one transaction: the run's lease check, the operation's checked load, merge and revisioned
// UPDATE, the open-operation query and the run checkpoint's compare-and-set save) against the
// bare UPDATE of the same operation row on the store's connection on the database thread (its
// text prepared beforehand, outside the timing). The two alternate, one write each per
// iteration, so that the disk's changing sync latency weighs on both alike; the counters are the
// mean of each and their ratio (record_us, bare_us, ratio).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "bench_database.h"
#include "core/runtime.h"
#include "services/compaction/operation_store.h"
#include "services/db/database.h"
#include "services/run_store/run_store.h"

namespace compaction_bench {

namespace {

using corvane::Runtime;
using corvane::Status;
using corvane::services::Database;
namespace db = corvane::services::db;
namespace rs = corvane::services::run_store;
namespace cs = corvane::services::compaction;

const char* kBareSql =
    "UPDATE session_compaction_operations SET revision=?1,checkpoint_json=?2,"
    "updated_at=datetime('now') WHERE operation_id=?3 AND revision=?4";

[[noreturn]] void die(const char* what, const corvane::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::abort();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Fixture {
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-compactionbench"};
  std::shared_ptr<Database> database = data.db();
  rs::RunLease lease;
  std::uint64_t sequence = 0;

  Fixture() {
    rs::RunCheckpoint run;
    run.run_id = "run-compacting";
    run.session_id = "s-compacting";
    run.input_id = "in-compacting";
    run.endpoint_id = "endpoint-1";
    run.admission_model_id = "claude-sonnet-4-6";
    run.model_id = "claude-sonnet-4-6";
    run.phase = rs::RunPhase::running;
    rs::RunLeg leg;
    leg.leg_id = rs::new_record_id();
    leg.input_id = run.input_id;
    leg.instance_id = "17";
    leg.model_id = run.model_id;
    leg.dispatched = true;
    run.legs.push_back(leg);
    lease = rs::RunLease{run.run_id, leg.leg_id, leg.instance_id};
    auto seed = [run](db::Connection& c) -> Status {
      if (auto r = c.execute("INSERT INTO sessions (id, title) VALUES ('s-compacting', 'c')"); !r)
        return std::move(r).error();
      return rs::insert_run_checkpoint(c, run);
    };
    if (Status s = rt.block_on(database->run(std::move(seed))); !s) die("seed", s.error());
    // The operation stays open: every later notice changes it and saves the run again.
    record(cs::CompactionEventKind::Kind::started);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  cs::CompactionObservation notice(cs::CompactionEventKind::Kind kind) {
    cs::CompactionObservation o;
    o.event.kind = kind;
    o.event.before_tokens = 180000;
    o.event.after_tokens = 24000;
    o.operation_id = "op-auto";
    o.session_id = "s-compacting";
    o.instance_id = lease.instance_id;
    o.observed_at = "2024-01-01T00:00:00.125+00:00";
    o.run_id = lease.run_id;
    o.generation = 1;
    o.source_sequence = ++sequence;
    return o;
  }

  double record(cs::CompactionEventKind::Kind kind) {
    const auto start = std::chrono::steady_clock::now();
    auto stored = rt.block_on(cs::record_run_compaction(database, notice(kind), lease, false));
    const double t = seconds_since(start);
    if (!stored) die("record_run_compaction", stored.error());
    return t;
  }

  // The same row written bare, one revision on, with the text the store would write.
  double bare_update() {
    auto loaded = rt.block_on(database->run(
        [](db::Connection& c) { return cs::load_compaction_operation(c, "op-auto"); }));
    if (!loaded || !*loaded) die("load", loaded ? corvane::Error::plain("no row") : loaded.error());
    cs::CompactionOperation next = **loaded;
    next.revision += 1;
    next.source_sequence = ++sequence;
    auto job = [text = next.to_json_text(), revision = static_cast<std::int64_t>(next.revision)](
                   db::Connection& c) -> corvane::Result<double> {
      const auto start = std::chrono::steady_clock::now();
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(c.raw(), kBareSql, -1, &stmt, nullptr);
      sqlite3_bind_int64(stmt, 1, revision);
      sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, "op-auto", -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, revision - 1);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      const double t = seconds_since(start);
      if (rc != SQLITE_DONE || sqlite3_changes(c.raw()) != 1) {
        return corvane::Error::plain(sqlite3_errmsg(c.raw()));
      }
      return t;
    };
    auto t = rt.block_on(database->run(std::move(job)));
    if (!t) die("bare update on the database thread", t.error());
    return *t;
  }
};

void BM_RunCompactionRecording_VsBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double recorded = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    const double r = f.record(cs::CompactionEventKind::Kind::boundary);
    const double b = f.bare_update();
    recorded += r;
    bare += b;
    ++n;
    st.SetIterationTime(r + b);
  }
  if (n == 0) return;
  st.counters["record_us"] = recorded / n * 1e6;
  st.counters["bare_us"] = bare / n * 1e6;
  st.counters["ratio"] = recorded / bare;
}

}  // namespace

BENCHMARK(BM_RunCompactionRecording_VsBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace compaction_bench
