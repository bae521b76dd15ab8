// The connection pool's admission path of one session, next to its floor, in one run. Each
// benchmark iteration is a batch of 1,000 rounds of admission + reservation + release; the
// ns_per_round counter is the figure to compare:
// - pool: the pool's lock taken by a task (its asynchronous mutex), then admit_session_work,
//   check_run_reservation and finish_run (which releases the gate and signals the gate and
//   queue notifications), then the lock released;
// - record: the same three operations on the record alone, the lock left out;
// - bare: a std::mutex with an unordered_set of admitted sessions and an unordered_map of
//   reservations, the same insert, check and erase steps; once on the calling thread and once
//   inside a task on the runtime, measured as the pool is (the pair to compare the pool with).
// Batches inside a task use manual time, so the runtime's hand-off is not measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "support/pool_test_peer.h"

namespace pool_bench {

namespace {

using corvane::Runtime;
using corvane::Task;
using corvane::acp::AcpConnectionManager;
using corvane::acp::AcpPool;
using corvane::acp::AcpPoolConfig;

constexpr std::int64_t kRounds = 1000;
const std::string kSession = "session-0001";
const std::string kRun = "run-0001";

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void round_on(AcpConnectionManager& m) {
  if (!m.admit_session_work(kSession).ok() || !m.check_run_reservation(kSession, kRun).ok() ||
      !m.finish_run(kSession, kRun))
    std::abort();
}

void report(benchmark::State& state) {
  state.counters["ns_per_round"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRounds), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

Task<double> pool_batch(std::shared_ptr<AcpPool> pool) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kRounds; ++i) {
    auto lock = co_await pool->lock();
    round_on(corvane::AcpPoolTestPeer::manager(pool));
  }
  co_return since(start);
}

void BM_PoolAdmitReserveRelease(benchmark::State& state) {
  Runtime rt;
  auto pool = AcpPool::create(rt.executor(), AcpPoolConfig{});
  {
    auto lock = rt.block_on(pool->lock());
    (void)pool->reconcile_startup_reservations({}, {});
  }
  for (auto _ : state) state.SetIterationTime(rt.block_on(pool_batch(pool)));
  report(state);
}
BENCHMARK(BM_PoolAdmitReserveRelease)->UseManualTime();

void BM_RecordAdmitReserveRelease(benchmark::State& state) {
  AcpConnectionManager m(AcpPoolConfig{});
  for (auto _ : state)
    for (std::int64_t i = 0; i < kRounds; ++i) round_on(m);
  report(state);
}
BENCHMARK(BM_RecordAdmitReserveRelease);

struct Bare {
  std::mutex mu;
  std::unordered_set<std::string> admitted;
  std::unordered_map<std::string, std::string> reservations;

  void round() {
    std::lock_guard lock(mu);
    if (admitted.count(kSession) || !admitted.insert(kSession).second) std::abort();
    auto [it, inserted] = reservations.try_emplace(kSession, kRun);
    if (!inserted && it->second != kRun) std::abort();
    auto found = reservations.find(kSession);
    if (found == reservations.end() || found->second != kRun) std::abort();
    reservations.erase(found);
    admitted.erase(kSession);
    benchmark::DoNotOptimize(admitted);
  }
};

void BM_BareMutexMapAdmitReserveRelease(benchmark::State& state) {
  Bare bare;
  for (auto _ : state)
    for (std::int64_t i = 0; i < kRounds; ++i) bare.round();
  report(state);
}
BENCHMARK(BM_BareMutexMapAdmitReserveRelease);

Task<double> bare_batch(Bare& bare) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < kRounds; ++i) bare.round();
  co_return since(start);
}

void BM_BareMutexMapInTaskAdmitReserveRelease(benchmark::State& state) {
  Runtime rt;
  Bare bare;
  for (auto _ : state) state.SetIterationTime(rt.block_on(bare_batch(bare)));
  report(state);
}
BENCHMARK(BM_BareMutexMapInTaskAdmitReserveRelease)->UseManualTime();

}  // namespace

}  // namespace pool_bench
