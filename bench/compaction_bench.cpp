// An automatic compaction notice inside a turn, from the handler's call to the emitted window
// event (the notice checked, the operation and the run checkpoint written in one transaction on
// the database thread, the trace record queued, `compaction_update` emitted), next to its floor:
// one bare UPDATE of the same operation row on the store's connection on the database thread
// (the text to store prepared beforehand, outside the timing). The disk's sync latency moves a
// lot between runs, so the interleaved entry alternates the two and reports both means and their
// ratio (notice_us, bare_us, ratio), and beside it the same UPDATE timed from a task on the
// runtime as the notice is, its trip to the database thread included (bare_trip_us, ratio_trip).
// Times are measured inside the task (manual time). The
// run-bound recording alone (record_run_compaction: the run's lease check, the operation's checked
// load, merge and revisioned UPDATE, the open-operation query and the run checkpoint's
// compare-and-set save, in one transaction) is set beside the same bare UPDATE the same way
// (record_us, bare_us, ratio).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "acp/compaction/notifications.h"
#include "bench_database.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "services/compaction/operation_store.h"
#include "services/db/database.h"
#include "services/run_store/managed_run.h"
#include "services/run_store/run_store.h"

namespace compaction_bench {
namespace {

using corvane::Runtime;
using corvane::Status;
using corvane::Task;
using nlohmann::json;
namespace db = corvane::services::db;
namespace rs = corvane::services::run_store;
namespace cs = corvane::services::compaction;
namespace ac = corvane::acp::compaction;

constexpr const char* kOperation = "auto-bench";
constexpr const char* kStoreOperation = "auto-store-bench";
const char* kBareSql =
    "UPDATE session_compaction_operations SET revision=?1,checkpoint_json=?2,updated_at=datetime('now') "
    "WHERE operation_id=?3 AND revision=?4";

[[noreturn]] void die(const char* what, const corvane::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
  std::abort();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts what would go to the window.
struct CountingSink final : corvane::EventSink {
  void emit(std::string_view, const nlohmann::json&) override { ++events; }
  std::atomic<std::uint64_t> events{0};
};

struct Fixture {
  Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-compactionbench"};
  std::shared_ptr<corvane::services::Database> database = data.db();
  CountingSink sink;
  ac::CompactionReporting reporting;
  corvane::acp::events::AcpSharedState state = corvane::acp::events::AcpSharedState::create(17);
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
      if (auto r = c.execute("INSERT INTO sessions (id, title) VALUES ('s-compacting', 'compacting')"); !r)
        return std::move(r).error();
      return rs::insert_run_checkpoint(c, run);
    };
    if (Status s = rt.block_on(database->run(std::move(seed))); !s) die("seed", s.error());
    state.managed_run = rs::ManagedRun::create(*run.event_context());
    reporting.events = &sink;
    reporting.db = database;
    // The first notice opens the operation; each later one is the next step of it. The
    // store's own operation stays open the same way.
    notice_once();
    record(cs::CompactionEventKind::Kind::started);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  json notice() {
    return {{"v", 1},
            {"operationId", kOperation},
            {"generation", 1},
            {"mode", "auto"},
            {"sourceSequence", ++sequence},
            {"observedAt", "2026-12-19T10:00:00Z"},
            {"event", {{"kind", "started"}}}};
  }

  double notice_once() {
    const std::uint64_t before = sink.events.load();
    auto task = [](Fixture& f, json n) -> Task<double> {
      auto start = std::chrono::steady_clock::now();
      co_await ac::handle_compaction_notification(f.reporting, f.state, "s-compacting", std::move(n),
                                                  json{{"v", 1}, {"turnId", "run-compacting"}, {"turnNo", 1}});
      co_return seconds_since(start);
    };
    const double t = rt.block_on(task(*this, notice()));
    if (sink.events.load() == before) die("notice", corvane::Error::plain("no compaction_update was emitted"));
    return t;
  }

  double record(cs::CompactionEventKind::Kind kind) {
    cs::CompactionObservation o;
    o.event.kind = kind;
    o.event.before_tokens = 180000;
    o.event.after_tokens = 24000;
    o.operation_id = kStoreOperation;
    o.session_id = "s-compacting";
    o.instance_id = lease.instance_id;
    o.observed_at = "2024-01-01T00:00:00.125+00:00";
    o.run_id = lease.run_id;
    o.generation = 2;  // the notice's operation is generation 1 of this instance
    o.source_sequence = ++sequence;
    const auto start = std::chrono::steady_clock::now();
    auto stored = rt.block_on(cs::record_run_compaction(database, std::move(o), lease, false));
    const double t = seconds_since(start);
    if (!stored) die("record_run_compaction", stored.error());
    return t;
  }

  cs::CompactionOperation load(const char* operation) {
    auto job = [operation](db::Connection& c) { return cs::load_compaction_operation(c, operation); };
    auto op = rt.block_on(database->run(std::move(job)));
    if (!op || !*op) die("load", op ? corvane::Error::plain("no operation") : op.error());
    return **op;
  }

  // The row's stored revision and the text of its next one, built outside the timing.
  std::pair<std::int64_t, std::string> next_revision(const char* operation) {
    cs::CompactionOperation op = load(operation);
    const auto revision = static_cast<std::int64_t>(op.revision);
    op.revision += 1;
    op.source_sequence = ++sequence;
    return {revision, op.to_json_text()};
  }

  // The floor: the same row's next revision written as one statement.
  double bare_update_on_db_thread(const char* operation = kOperation) {
    auto next = next_revision(operation);
    const std::int64_t revision = next.first;
    std::string text = std::move(next.second);
    auto job = [text = std::move(text), revision, operation](db::Connection& c) -> corvane::Result<double> {
      auto start = std::chrono::steady_clock::now();
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(c.raw(), kBareSql, -1, &stmt, nullptr);
      sqlite3_bind_int64(stmt, 1, revision + 1);
      sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, operation, -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, revision);
      const int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      const double t = seconds_since(start);
      if (rc != SQLITE_DONE || sqlite3_changes(c.raw()) != 1) return corvane::Error::plain(sqlite3_errmsg(c.raw()));
      return t;
    };
    auto t = rt.block_on(database->run(std::move(job)));
    if (!t) die("bare update on the database thread", t.error());
    return *t;
  }

  // The same update timed as the notice is, from a task on the runtime: with the trip to the
  // database thread and back that every store write of the product makes (SQLite runs only
  // there), and the statement prepared once, as the store's are.
  double bare_update_with_trip(const char* operation = kOperation) {
    auto next = next_revision(operation);
    const std::int64_t revision = next.first;
    std::string text = std::move(next.second);
    auto task = [](Fixture& f, std::string text, std::int64_t revision, const char* operation) -> Task<double> {
      auto start = std::chrono::steady_clock::now();
      auto job = [&](db::Connection& c) -> Status {
        auto changed = c.execute(kBareSql, {revision + 1, text, operation, revision});
        if (!changed) return std::move(changed).error();
        if (*changed != 1) return corvane::Error::plain("the bare update changed no row");
        return {};
      };
      Status s = co_await f.database->run(std::move(job));
      if (!s) die("bare update with its trip", s.error());
      co_return seconds_since(start);
    };
    return rt.block_on(task(*this, std::move(text), revision, operation));
  }
};

void BM_CompactionNotice_RunBound(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) st.SetIterationTime(f.notice_once());
}

void BM_CompactionNotice_BareUpdateOnDbThread(benchmark::State& st) {
  auto& f = Fixture::get();
  for (auto _ : st) st.SetIterationTime(f.bare_update_on_db_thread());
}

// Both alternately, so that the disk's changing sync latency weighs on both alike.
void BM_CompactionNotice_VsBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double noticed = 0, bare = 0;
  std::int64_t n = 0;
  double tripped = 0;
  for (auto _ : st) {
    const double a = f.notice_once();
    const double b = f.bare_update_on_db_thread();
    const double c = f.bare_update_with_trip();
    noticed += a;
    bare += b;
    tripped += c;
    ++n;
    st.SetIterationTime(a + b + c);
  }
  if (n == 0) return;
  st.counters["notice_us"] = noticed / n * 1e6;
  st.counters["bare_us"] = bare / n * 1e6;
  st.counters["ratio"] = noticed / bare;
  st.counters["bare_trip_us"] = tripped / n * 1e6;
  st.counters["ratio_trip"] = noticed / tripped;
}

void BM_RunCompactionRecording_VsBareInterleaved(benchmark::State& st) {
  auto& f = Fixture::get();
  double recorded = 0, bare = 0;
  std::int64_t n = 0;
  for (auto _ : st) {
    const double r = f.record(cs::CompactionEventKind::Kind::boundary);
    const double b = f.bare_update_on_db_thread(kStoreOperation);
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

BENCHMARK(BM_RunCompactionRecording_VsBareInterleaved)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompactionNotice_RunBound)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompactionNotice_BareUpdateOnDbThread)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompactionNotice_VsBareInterleaved)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace compaction_bench
