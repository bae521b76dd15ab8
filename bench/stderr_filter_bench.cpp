// Standard-error throughput of one agent with the connection's line filter (the SDK diagnostic
// ingestion and the SDK debug log mention, as the launcher installs it) against the same
// transport without a filter, rounds of each interleaved in one run (goal: within 10 %).
//
// The ACP test agent writes 100 000 ordinary numbered lines to standard error in one go; a
// round is timed from the first line the observer sees to the last, so the agent's start-up is
// left out and both rows pay the same redaction, tail and rotated log. Ordinary lines are what
// the filter meets nearly always: a marked line is rare and bounded by its own limits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_runtime_layout.h"
#include "agent_transport/agent_process.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timer.h"
#include "services/diagnostics/sdk_diagnostics.h"

namespace stderr_filter_bench {
namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kLines = 100000;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("corvane-stderr-bench-" + std::to_string(::getpid()));
  fs::path scenario = dir / "scenario.json";
  Runtime rt;
  Fixture() {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    std::ofstream(scenario) << nlohmann::json{
        {"onStart", nlohmann::json::array({{{"stderrLines", {{"count", kLines}}}}, {{"exit", 0}}})}}
                                   .dump();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }
};

// One round: seconds from the first observed line to the last; negative when lines were lost.
double round(Fixture& f, bool filtered) {
  std::atomic<int> seen{0};
  Clock::time_point first, last;
  agent_transport::AgentLaunch l;
  l.name = "bench-agent";
  l.command = corvane::test::machine_node();
  l.args = {corvane::source_dir() + "/tests/peers/acp-test-agent.mjs", "--scenario", f.scenario.string()};
  l.line_observer = [&](std::string_view, agent_transport::LineDirection) {
    const auto now = Clock::now();
    if (seen.fetch_add(1) == 0) first = now;
    last = now;
  };
  l.observed_lines = agent_transport::LineDirections::only(agent_transport::LineDirection::Stderr);
  agent_transport::TransportOptions o;
  o.stderr_log_name = "bench-stderr.log";
  if (filtered) {
    const services::DiagnosticContext context{std::nullopt, 1, 1};
    o.stderr_line_filter = [context](std::string_view line) { return services::filter_agent_stderr_line(context, line); };
  }
  auto p = f.rt.block_on(agent_transport::AgentProcess::launch(f.rt, std::move(l), o));
  if (!p.ok()) return -1;
  auto exit = f.rt.block_on(timeout(std::chrono::seconds(60), (*p)->wait_exit()));
  // The exit report waits only briefly for standard error: the capture may still be reading.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (seen.load() < kLines && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)f.rt.block_on((*p)->close());
  std::error_code ec;
  fs::remove(f.dir / "run" / "corvane" / "bench-stderr.log", ec);
  if (!exit.ok() || seen.load() != kLines) {
    std::fprintf(stderr, "round: exit %s, %d of %d lines seen\n", exit.ok() ? "ok" : exit.error().message.c_str(),
                 seen.load(), kLines);
    return -1;
  }
  return std::chrono::duration<double>(last - first).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StderrLinesWithFilterAgainstWithoutInterleaved(benchmark::State& state) {
  auto& f = Fixture::get();
  if (corvane::test::machine_node().empty()) {
    state.SkipWithError("no node");
    return;
  }
  std::vector<double> with, without;
  for (auto _ : state) {
    const double a = round(f, true);
    const double b = round(f, false);
    if (a < 0 || b < 0) {
      state.SkipWithError("the agent's lines were not all seen");
      return;
    }
    with.push_back(a);
    without.push_back(b);
    state.SetIterationTime(a + b);
  }
  state.counters["with_filter_ms"] = median(with) * 1e3;
  state.counters["without_filter_ms"] = median(without) * 1e3;
  state.counters["with_ns_per_line"] = median(with) * 1e9 / kLines;
  state.counters["without_ns_per_line"] = median(without) * 1e9 / kLines;
  state.counters["filter_overhead_pct"] = (median(with) / median(without) - 1) * 100;
}

BENCHMARK(BM_StderrLinesWithFilterAgainstWithoutInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace
}  // namespace stderr_filter_bench
