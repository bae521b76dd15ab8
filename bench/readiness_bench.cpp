// Readiness wake-up latency, side by side in one run: the time from the moment a starting
// connection's ready flag turns true to the moment a task waiting for it resumes, against a
// thread woken through a bare std::condition_variable.
//
// Rows (each iteration: one waiter blocked, then one flip; only the flip-to-resume interval
// is timed, reported as manual time):
//   BM_WakeCondVar           a thread on std::condition_variable, notify_one (the baseline)
//   BM_WakeReadyFlag         a task in wait_for_ready_flag (the watch alone)
//   BM_WakeFlagUnderDeadline the same under core's deadline() (the select against a timer
//                            that the plain path pays for its time-out)
//   BM_WakeReadyWait         a task in wait_for_connection_ready_alt, plain path (no progress
//                            record; writes its two "ready_wait" records)
//   BM_WakeReadyWaitProgress the same with a progress record registered (the 100 ms poll
//                            path; the flip still wakes it at once)
// Each product row also reports x_condvar: its mean against the baseline's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "acp/startup/readiness_wait.h"
#include "acp/startup/runtime_progress.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/diagnostics/diagnostic_records.h"

namespace readiness_bench {

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double g_condvar_ns = 0;

// Mean, median and 99th percentile of one row's samples (ns) as counters.
double report(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double v : samples) total += v;
  const double mean = samples.empty() ? 0 : total / static_cast<double>(samples.size());
  if (!samples.empty()) {
    state.counters["ns_mean"] = mean;
    state.counters["ns_p50"] = samples[samples.size() / 2];
    state.counters["ns_p99"] = samples[samples.size() * 99 / 100];
  }
  return mean;
}

// Diagnostic records of the product rows go to a private folder of the benchmark's own.
struct PrivateLogDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-bench-ready-" + std::to_string(::getpid()));
  PrivateLogDir() {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~PrivateLogDir() {
    services::flush_diagnostics_timeline();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Runtime& runtime() {
  static PrivateLogDir logs;
  static Runtime rt;
  return rt;
}

// Lets the waiter reach its wait before the flip is timed.
void settle() { std::this_thread::sleep_for(std::chrono::microseconds(300)); }

void BM_WakeCondVar(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<Clock::rep> woke{0};
    std::thread waiter([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ready; });
      woke.store(Clock::now().time_since_epoch().count());
    });
    settle();
    const auto flipped = Clock::now();
    {
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_one();
    waiter.join();
    const double ns = static_cast<double>(woke.load() - flipped.time_since_epoch().count());
    samples.push_back(ns);
    state.SetIterationTime(ns / 1e9);
  }
  g_condvar_ns = report(state, samples);
}
BENCHMARK(BM_WakeCondVar)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

enum class Road { Flag, FlagUnderDeadline, Wait, WaitWithProgress };

Task<void> wait_on(Road road, acp::ReadyReceiver rx, services::DiagnosticContext ctx,
                   const Timeouts& timeouts, std::atomic<Clock::rep>& woke) {
  if (road == Road::Flag) {
    (void)co_await acp::wait_for_ready_flag(rx);
  } else if (road == Road::FlagUnderDeadline) {
    (void)co_await deadline(Clock::now() + std::chrono::seconds(60), acp::wait_for_ready_flag(rx));
  } else {
    (void)co_await acp::wait_for_connection_ready_alt(ctx, std::move(rx), std::chrono::seconds(60),
                                                      "send", timeouts);
  }
  woke.store(Clock::now().time_since_epoch().count());
}

void run_product_row(benchmark::State& state, Road road) {
  auto& rt = runtime();
  Timeouts timeouts;
  std::vector<double> samples;
  std::uint64_t instance = 1;
  for (auto _ : state) {
    auto flag = acp::make_ready_flag();
    services::DiagnosticContext ctx;
    acp::RuntimeProgress::Ptr progress;
    if (road == Road::WaitWithProgress) {
      ctx = services::DiagnosticContext{std::nullopt, 7'000'000 + instance++, 1};
      progress = acp::RuntimeProgress::register_for(*ctx.instance, 1, std::chrono::seconds(120));
    }
    std::atomic<Clock::rep> woke{0};
    auto waiter = spawn(rt.executor(), wait_on(road, flag.rx, ctx, timeouts, woke));
    settle();
    const auto flipped = Clock::now();
    flag.tx.set(true);
    (void)rt.block_on(waiter.join());
    const double ns = static_cast<double>(woke.load() - flipped.time_since_epoch().count());
    samples.push_back(ns);
    state.SetIterationTime(ns / 1e9);
  }
  const double mean = report(state, samples);
  if (g_condvar_ns > 0) state.counters["x_condvar"] = mean / g_condvar_ns;
}

void BM_WakeReadyFlag(benchmark::State& state) { run_product_row(state, Road::Flag); }
void BM_WakeFlagUnderDeadline(benchmark::State& state) {
  run_product_row(state, Road::FlagUnderDeadline);
}
void BM_WakeReadyWait(benchmark::State& state) { run_product_row(state, Road::Wait); }
void BM_WakeReadyWaitProgress(benchmark::State& state) {
  run_product_row(state, Road::WaitWithProgress);
}
BENCHMARK(BM_WakeReadyFlag)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_WakeFlagUnderDeadline)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_WakeReadyWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_WakeReadyWaitProgress)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

}  // namespace readiness_bench
