// The diagnostics export with a full agent log and full database sources, side by side with
// their bare floors:
//   - the timeline over a 50 MiB log against a bare split of the same lines with a strict
//     parse of each (peak memory reported as the resident-set growth while it ran);
//   - the database sample (10 001 trace rows, 1 001 sessions, inputs and runs): how long it
//     holds the database thread;
//   - the archive (timeline, report and zip of that log and sample) against libarchive
//     writing the same bytes with Deflate into a bare zip, round by round beside it and beside
//     the sample, each stage of the archive timed as it ends.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_database.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/uuid.h"
#include "services/diagnostics_export/archive.h"
#include "services/diagnostics_export/db_sources.h"
#include "services/diagnostics_export/timeline.h"

namespace diagnostics_export_bench {
namespace {

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

// A 50 MiB agent log: diagnostic records and agent lines, one in four an error line.
const std::string& big_log() {
  static const std::string log = [] {
    std::string s = "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"corvane-acp-stderr.log\",\"status\":\"ok\"}}\n";
    for (std::uint64_t i = 0; s.size() < services::kLogCollectionBudget; ++i) {
      if (i % 2 == 0)
        s += dump_compact(json{{"event", "connection_diagnostic"}, {"kind", "stage"}, {"run_id", "5f0c"},
                               {"timestamp_ms", 1700000000000 + i}, {"context", {{"instance", i % 7}, {"batch", nullptr}, {"generation", 1}}},
                               {"fields", {{"phase", "ready_wait"}, {"elapsedMs", i % 1000}, {"status", "ok"}}}}) + "\n";
      else if (i % 4 == 1)
        s += "2026-01-01T00:00:00Z error: request failed with status 503 request_id=req_" + std::to_string(i) + "\n";
      else
        s += "[agent] streaming chunk " + std::to_string(i) + " of the reply, nothing of note here at all\n";
    }
    return s;
  }();
  return log;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// The peak resident set starts again from the current one, so that each repetition reports its
// own growth (getrusage's maximum is the process's whole life); memory an earlier repetition
// freed is handed back first, so no repetition starts with room the one before left.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_Timeline50MiB(benchmark::State& state) {
  const std::string& log = big_log();
  reset_peak_rss();
  const long before = status_kib("VmRSS");
  for (auto _ : state) {
    auto built = services::build_diagnostics_timeline(log, services::LogCollectionStatus::ok);
    benchmark::DoNotOptimize(built.redacted_log.data());
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  state.counters["input_MiB"] = static_cast<double>(log.size()) / 1048576.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Timeline50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Timeline50MiB_BareSplitAndStrictParse(benchmark::State& state) {
  const std::string& log = big_log();
  for (auto _ : state) {
    std::size_t objects = 0;
    std::size_t pos = 0;
    while (pos < log.size()) {
      const auto lf = log.find('\n', pos);
      auto v = parse_json_strict(std::string_view(log).substr(pos, lf - pos));
      objects += v && v->is_object();
      pos = lf + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Timeline50MiB_BareSplitAndStrictParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Sample {
  Runtime rt;
  bench::BenchDatabase db{rt, "corvane-bench-diag"};
  Sample() {
    auto fill = [](services::db::Connection& c) -> Status {
      std::string sql = "BEGIN;";
      for (int i = 0; i < 1001; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES ('s" + n + "', 't', 'm', '2024', '2024');"
               "INSERT INTO session_inputs (input_id, session_id, status, draft_json) VALUES ('i" + n + "', 's" + n +
               "', 'delivered', '{\"inputId\":\"i" + n + "\",\"sessionId\":\"s" + n + "\",\"config\":{\"modelId\":\"m\"}}');"
               "INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json) VALUES ('r" + n + "', 's" + n +
               "', 'i" + n + "', 'closed', '{\"runId\":\"r" + n + "\",\"sessionId\":\"s" + n + "\",\"inputId\":\"i" + n +
               "\",\"phase\":\"closed\",\"revision\":0,\"legs\":[{\"legId\":\"l\",\"ended\":true}]}');";
      }
      for (int i = 0; i < 10001; ++i)
        sql += "INSERT INTO session_trace_events (session_id, source_key, runtime_instance_id, event_type, occurred_at_ms, time_source, turn_id, call_id, status, summary_json) VALUES ('s" +
               std::to_string(i % 1001) + "', 'k" + std::to_string(i) + "', '1', '" + (i % 2 ? "tool/result" : "tool/call") + "', " +
               std::to_string(i) + ", 'native_observed', 't', 'c" + std::to_string(i / 2) + "', 'completed', '{\"toolName\":\"Read\",\"source\":\"acp\",\"outputPreview\":\"some text\"}');";
      return c.execute_batch(sql + "COMMIT;");
    };
    if (!rt.block_on(db.db()->run(fill))) std::abort();
  }
  services::DiagnosticsSources collect() {
    auto sources = rt.block_on(db.db()->run([](services::db::Connection& c) -> Result<services::DiagnosticsSources> {
      return services::collect_diagnostics_sources(c);
    }));
    if (!sources) std::abort();
    return std::move(*sources);
  }
};

Sample& sample() {
  static Sample s;
  return s;
}

void BM_ExportSampleHoldsTheDatabaseThread(benchmark::State& state) {
  Sample& s = sample();
  for (auto _ : state) benchmark::DoNotOptimize(s.collect().calls.size());
}
BENCHMARK(BM_ExportSampleHoldsTheDatabaseThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

struct OutDir {
  fs::path path = fs::temp_directory_path() / ("corvane-bench-diag-out-" + new_uuid_v4());
  ~OutDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The floor: libarchive writing the log and the sample's JSON with Deflate, as entries of one
// zip.
void write_bare_zip(const fs::path& zip, const std::vector<std::string>& bodies) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", "deflate");
  archive_write_open_filename(a, zip.c_str());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, ("e" + std::to_string(i)).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bodies[i].size()));
    archive_write_header(a, e);
    archive_write_data(a, bodies[i].data(), bodies[i].size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  fs::remove(zip);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The whole export side by side with its floor: each round takes the sample, writes the
// archive (its stages timed as they end on the caller's thread) and the bare zip, so the load
// of the moment weighs on both alike. The counters are the medians of the rounds; the reported
// time is the archive's.
void BM_ExportArchive(benchmark::State& state) {
  Sample& s = sample();
  services::DiagnosticsSources sources = s.collect();
  // Made before the clock starts, whichever benchmark runs first.
  const std::vector<std::string> bodies = {big_log(), dump_pretty(sources.calls), dump_pretty(sources.facts)};
  OutDir out;
  fs::create_directories(out.path);
  std::uint64_t size = 0;
  std::vector<double> sample_ms, archive_ms, bare_ms;
  std::map<std::string, std::vector<double>, std::less<>> stage_ms;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    sources = s.collect();
    sample_ms.push_back(ms_since(t));

    services::ArchiveInput in;
    in.output_dir = out.path;
    in.version = "3.3.4";
    in.log_text = big_log();
    in.log_status = services::LogCollectionStatus::ok;
    in.sources = &sources;
    services::ArchiveHooks hooks;
    t = std::chrono::steady_clock::now();
    auto stage_start = t;
    hooks.stage_done = [&](std::string_view stage) {
      stage_ms[std::string(stage) + "_ms"].push_back(ms_since(stage_start));
      stage_start = std::chrono::steady_clock::now();
    };
    auto written = services::write_diagnostics_zip(in, hooks);
    const double archive = ms_since(t);
    if (!written) std::abort();
    archive_ms.push_back(archive);
    state.SetIterationTime(archive / 1e3);
    size = written->size_bytes;
    fs::remove(written->zip_path);

    t = std::chrono::steady_clock::now();
    write_bare_zip(out.path / "bare.zip", bodies);
    bare_ms.push_back(ms_since(t));
  }
  const double sample = median(sample_ms), archive = median(archive_ms), bare = median(bare_ms);
  state.counters["sample_ms"] = sample;
  for (const auto& [name, times] : stage_ms) state.counters[name] = median(times);
  state.counters["archive_ms"] = archive;
  state.counters["bare_zip_ms"] = bare;
  state.counters["x_bare_zip"] = archive / bare;
  // The goal: the sample and the archive within the sample and twice the bare zip.
  state.counters["x_goal"] = (sample + archive) / (sample + 2 * bare);
  state.counters["zip_MiB"] = static_cast<double>(size) / 1048576.0;
}
BENCHMARK(BM_ExportArchive)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_ExportArchive_BareDeflateZip(benchmark::State& state) {
  services::DiagnosticsSources sources = sample().collect();
  const std::vector<std::string> bodies = {big_log(), dump_pretty(sources.calls), dump_pretty(sources.facts)};
  OutDir out;
  fs::create_directories(out.path);
  for (auto _ : state) write_bare_zip(out.path / "bare.zip", bodies);
}
BENCHMARK(BM_ExportArchive_BareDeflateZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace diagnostics_export_bench
