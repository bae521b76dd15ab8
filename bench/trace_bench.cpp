// The trace store and the redactor under load, each next to its floor, in one run:
// - trace rows per second through TraceStore (preparation, redaction, summaries, batches of
//   32 on the database thread) into a temporary database, against the bare batched INSERT of
//   the same prepared rows through the sqlite3 C API on a connection of its own, and against
//   that insert preparing the rows itself first (the interleaved entry);
// - the text redactor over a 10 MiB corpus of agent output and tool JSON, against one RE2
//   pass of a single pattern over the same corpus.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "bench_database.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/redaction/redactor.h"
#include "services/trace_store/trace_db.h"
#include "services/trace_store/trace_prepare.h"
#include "services/trace_store/trace_store.h"

namespace trace_bench {

namespace {

using corvane::Runtime;
using corvane::services::Database;
using corvane::services::PreparedTraceRow;
using corvane::services::TraceRecord;
using corvane::services::TraceStore;
using nlohmann::json;

constexpr int kRowsPerIteration = 3200;

struct NullSink : corvane::EventSink {
  void emit(std::string_view, const json&) override {}
};

// A record as the session worker writes them: a tool progress row with a small summary and a
// payload of a few hundred bytes.
TraceRecord make_record(const std::string& session, std::int64_t i) {
  TraceRecord r = TraceRecord::native_observed(session, "sidecar:tool:" + std::to_string(i),
                                               "tool/progress", 1'700'000'000'000 + i);
  r.runtime_instance_id = "3";
  r.turn_id = "run-" + std::to_string(i / 100);
  r.turn_no = i / 100;
  r.step_no = i % 7;
  r.call_id = "toolu_" + std::to_string(i);
  r.status = "running";
  r.summary = {{"toolName", "Read"}, {"title", "Read src/main.cpp"}, {"outputPreview", "int main() {"}};
  r.payload = json{{"output", std::string(300, 'x') + " line " + std::to_string(i)},
                   {"path", "/home/user/project/src/file" + std::to_string(i) + ".cpp"}};
  return r;
}

struct Fixture {
  Runtime rt;
  corvane::bench::BenchDatabase data{rt, "corvane-trace-bench"};
  std::shared_ptr<Database> db = data.db();
  NullSink sink;
  std::shared_ptr<TraceStore> store;
  sqlite3* bare = nullptr;
  std::int64_t next = 0;

  Fixture() {
    auto seed = [](corvane::services::db::Connection& c) -> corvane::Status {
      return c.execute_batch("INSERT INTO sessions (id) VALUES ('bench'), ('bare')");
    };
    if (auto seeded = rt.block_on(db->run(seed)); !seeded)
      throw std::runtime_error(seeded.error().message);
    store = TraceStore::create(rt.executor(), db, sink);
    // The bare side: its own connection to the same file, with the same pragmas.
    bare = data.open_bare(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                          "PRAGMA busy_timeout=5000;");
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

void BM_TraceRecorderRows(benchmark::State& state) {
  Fixture& f = Fixture::get();
  for (auto _ : state) {
    for (int i = 0; i < kRowsPerIteration; ++i) f.store->record(make_record("bench", f.next++));
    // Waits until the recorder has written everything (generous time-out for the benchmark).
    bool ok = false;
    while (!ok) ok = f.rt.block_on(f.store->flush());
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

void bind_text(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
void bind_text(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  else sqlite3_bind_null(st, i);
}
void bind_int(sqlite3_stmt* st, int i, const std::optional<std::int64_t>& v) {
  if (v) sqlite3_bind_int64(st, i, *v);
  else sqlite3_bind_null(st, i);
}

// The bare side: the same rows in batches of 32 through the sqlite3 C API.
struct BareInserter {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  explicit BareInserter(sqlite3* conn) : db(conn) {
    sqlite3_prepare_v2(
        db,
        "INSERT OR IGNORE INTO session_trace_events (session_id, source_key, runtime_instance_id, "
        "source_seq, event_type, occurred_at_ms, time_source, turn_id, turn_no, step_no, call_id, "
        "parent_call_id, status, summary_json, payload_json, payload_bytes, truncated) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
        -1, &st, nullptr);
  }
  ~BareInserter() { sqlite3_finalize(st); }

  // False (with the reason in `error`) when a statement failed.
  bool insert(const std::vector<PreparedTraceRow>& rows, std::string& error) {
    for (std::size_t b = 0; b < rows.size(); b += 32) {
      sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
      for (std::size_t i = b; i < std::min(rows.size(), b + 32); ++i) {
        const PreparedTraceRow& r = rows[i];
        bind_text(st, 1, r.session_id);
        bind_text(st, 2, r.source_key);
        bind_text(st, 3, r.runtime_instance_id);
        bind_int(st, 4, r.source_seq);
        bind_text(st, 5, r.event_type);
        sqlite3_bind_int64(st, 6, r.occurred_at_ms);
        bind_text(st, 7, r.time_source);
        bind_text(st, 8, r.turn_id);
        bind_int(st, 9, r.turn_no);
        bind_int(st, 10, r.step_no);
        bind_text(st, 11, r.call_id);
        bind_text(st, 12, r.parent_call_id);
        bind_text(st, 13, r.status);
        bind_text(st, 14, r.summary_json);
        bind_text(st, 15, r.payload_json);
        sqlite3_bind_int64(st, 16, r.payload_bytes);
        sqlite3_bind_int(st, 17, r.truncated ? 1 : 0);
        if (sqlite3_step(st) != SQLITE_DONE) error = sqlite3_errmsg(db);
        sqlite3_reset(st);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
    }
    return error.empty();
  }
};

std::vector<PreparedTraceRow> bare_rows(std::int64_t& next) {
  std::vector<PreparedTraceRow> rows;
  rows.reserve(kRowsPerIteration);
  for (int i = 0; i < kRowsPerIteration; ++i)
    rows.push_back(corvane::services::prepare_trace_row(make_record("bare", next++)));
  return rows;
}

void BM_BareBatchedInsert(benchmark::State& state) {
  Fixture& f = Fixture::get();
  BareInserter bare(f.bare);
  std::int64_t next = 0;
  for (auto _ : state) {
    // The same rows the recorder writes, prepared outside the timing.
    state.PauseTiming();
    auto rows = bare_rows(next);
    state.ResumeTiming();
    std::string error;
    if (!bare.insert(rows, error)) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}

std::vector<TraceRecord> make_records(const std::string& session, std::int64_t& next) {
  std::vector<TraceRecord> records;
  records.reserve(kRowsPerIteration);
  for (int i = 0; i < kRowsPerIteration; ++i) records.push_back(make_record(session, next++));
  return records;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides taking turns, so that the disk's moods (sync times vary several-fold from one
// second to the next on a shared machine) fall on both alike: the ratios are the figures to
// read. Every side gets its input built beforehand, outside the timing: the recorder its
// records (building them is the producers' work), the bare insert its rows ready to bind, and
// the second bare side the same records, which it prepares itself (redaction, summary and
// payload texts: the work the recorder must do for every row and a bare insert does not).
void BM_RecorderAgainstBareInterleaved(benchmark::State& state) {
  Fixture& f = Fixture::get();
  BareInserter bare(f.bare);
  std::int64_t bare_next = 500'000'000;
  double recorder_s = 0, bare_s = 0, prepared_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TraceRecord> records = make_records("bench", f.next);
    std::vector<PreparedTraceRow> rows = bare_rows(bare_next);
    std::vector<TraceRecord> bare_records = make_records("bare", bare_next);
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    for (TraceRecord& r : records) f.store->record(std::move(r));
    bool ok = false;
    while (!ok) ok = f.rt.block_on(f.store->flush());
    recorder_s += seconds_since(t0);

    std::string error;
    auto t1 = std::chrono::steady_clock::now();
    if (!bare.insert(rows, error)) state.SkipWithError(error.c_str());
    bare_s += seconds_since(t1);

    auto t2 = std::chrono::steady_clock::now();
    std::vector<PreparedTraceRow> prepared;
    prepared.reserve(bare_records.size());
    for (TraceRecord& r : bare_records) prepared.push_back(corvane::services::prepare_trace_row(std::move(r)));
    if (!bare.insert(prepared, error)) state.SkipWithError(error.c_str());
    prepared_s += seconds_since(t2);
  }
  const double rows = static_cast<double>(state.iterations()) * kRowsPerIteration;
  state.counters["recorder_rows_s"] = rows / recorder_s;
  state.counters["bare_rows_s"] = rows / bare_s;
  state.counters["bare_prepared_rows_s"] = rows / prepared_s;
  state.counters["recorder_vs_bare"] = bare_s / recorder_s;
  state.counters["recorder_vs_bare_prepared"] = prepared_s / recorder_s;
}

// ---- redactor ---------------------------------------------------------------------------------

// About 10 MiB of what the redactor sees: agent prose (English and Chinese), tool JSON with
// paths and output, log lines with URLs and status codes, and now and then a credential.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::mt19937 rng(42);
    const char* prose[] = {
        ("I'll read the configuration file first and then update the handler so that the retry "
         "loop stops after three attempts. "),
        "已经检查了项目结构，接下来修改 src/main.cpp 中的错误处理逻辑，并补充单元测试。 ",
        "The build failed with exit code 2; the linker could not find the symbol. ",
        "Running the test suite now: 142 passed, 3 skipped. ",
    };
    const char* logs[] = {
        "GET https://api.example.com/v1/messages?beta=true status=200 elapsed_ms=812",
        "request failed: HTTP/1.1 503 Service Unavailable request_id=req_01HX9 retry in 2s",
        "connecting to wss://gateway.example.com/socket?device=abc&sig=Zm9vYmFy",
        "warn: Authorization: Bearer sk-ant-abcdefghijklmnopqrstuvwxyz0123456789 rejected",
        "npm notice package installed from https://user:pass@registry.example.com/pkg.tgz",
    };
    std::vector<std::string> out;
    std::size_t total = 0;
    std::size_t n = 0;
    while (total < (10u << 20)) {
      std::string t;
      switch (rng() % 3) {
        case 0:
          for (int i = 0; i < 12; ++i) t += prose[rng() % 4];
          break;
        case 1: {
          json tool = {{"toolName", "Read"},
                       {"input", {{"file_path", "/home/dev/project/src/module" + std::to_string(n) + ".ts"}}},
                       {"status", "completed"},
                       {"output", std::string(prose[rng() % 4]) + std::string(prose[rng() % 4]) +
                                      "export function handler" + std::to_string(n) + "() { return 42; }"},
                       {"durationMs", static_cast<int>(rng() % 5000)}};
          t = "tool result: " + tool.dump();
          break;
        }
        default:
          for (int i = 0; i < 6; ++i) t += std::string(logs[rng() % 5]) + "\n";
      }
      total += t.size();
      ++n;
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const auto& t : corpus()) n += t.size();
  return n;
}

void BM_RedactDiagnosticText(benchmark::State& state) {
  const auto& texts = corpus();
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(corvane::services::redact_diagnostic_text(t));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus_bytes()));
}

// One text of 1 MiB, as a long tool result or a burst of the agent's standard error reaches
// the redactor: the corpus joined, its lines kept.
const std::vector<std::string>& one_mib_text() {
  static const std::vector<std::string> texts = [] {
    std::string t;
    while (t.size() < (1u << 20))
      for (const auto& s : corpus()) t += s + "\n";
    t.resize(1u << 20);
    return std::vector<std::string>{std::move(t)};
  }();
  return texts;
}

void BM_RedactOneMiBOfText(benchmark::State& state) {
  const std::string& text = one_mib_text().front();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::services::redact_diagnostic_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The floor of a redaction pass: one RE2 pattern over the same texts.
void single_re2_pass(benchmark::State& state, const std::vector<std::string>& texts) {
  static const RE2 pattern(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{8,})");
  std::int64_t bytes = 0;
  for (const auto& t : texts) bytes += static_cast<std::int64_t>(t.size());
  for (auto _ : state) {
    std::size_t matches = 0;
    for (const auto& t : texts) {
      re2::StringPiece input(t);
      while (RE2::FindAndConsume(&input, pattern)) ++matches;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
void BM_SingleRe2Pass(benchmark::State& state) { single_re2_pass(state, corpus()); }
void BM_SingleRe2PassOverOneMiB(benchmark::State& state) { single_re2_pass(state, one_mib_text()); }

}  // namespace

BENCHMARK(BM_RedactOneMiBOfText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceRecorderRows)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareBatchedInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RecorderAgainstBareInterleaved)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_RedactDiagnosticText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SingleRe2Pass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SingleRe2PassOverOneMiB)->Unit(benchmark::kMillisecond);

namespace {
// The recorder's write step alone: batches of 32 prepared rows through Database::run.
void BM_InsertBatchesThroughDatabase(benchmark::State& state) {
  Fixture& f = Fixture::get();
  std::int64_t next = 1'000'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<PreparedTraceRow>> batches(kRowsPerIteration / 32);
    for (auto& b : batches)
      for (int i = 0; i < 32; ++i)
        b.push_back(corvane::services::prepare_trace_row(make_record("bare", next++)));
    state.ResumeTiming();
    for (auto& b : batches) {
      auto job = [rows = std::move(b)](corvane::services::db::Connection& c) mutable {
        return corvane::services::insert_trace_rows(c, std::move(rows));
      };
      benchmark::DoNotOptimize(f.rt.block_on(f.db->run(std::move(job))));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowsPerIteration);
}
}  // namespace
BENCHMARK(BM_InsertBatchesThroughDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace trace_bench
