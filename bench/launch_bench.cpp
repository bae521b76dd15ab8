// Agent launch and removal against their bare baselines, with the ACP test agent:
//   cold start to ready (preheat through the launcher: program resolution, instance number,
//   process group, ACP client, worker start-up with initialize, authenticate and session/new)
//   against a bare spawn of the same Node script answering one initialize;
//   verified-gone removal (session scope disposed, the whole tree ended and checked) against a
//   bare SIGKILL + waitpid of the same agent.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_runtime_layout.h"
#include "bare_agent.h"
#include "acp/connection/connection_task.h"
#include "acp/connection/pool.h"
#include "acp/connection/readiness_wait.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

const json kGatewayInit = {
    {"result",
     {{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

struct LaunchBench {
  fs::path dir;
  Runtime rt;
  std::unique_ptr<sidecar::SidecarService> sidecar;
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  std::shared_ptr<acp::ConnectionLauncher> launcher;
  std::shared_ptr<Timeouts> timeouts = std::make_shared<Timeouts>();
  std::uint64_t next = 0;
  bool ok = false;

  LaunchBench() {
    char tmpl[] = "/tmp/corvane-launch-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) return;
    sidecar = corvane::test::install_machine_node(dir / "res", dir / "home", node);
    if (!sidecar) return;
    corvane::test::install_test_agent(dir / "res", {{"initialize", kGatewayInit}}, dir / "record.jsonl");
    fs::create_directories(dir / "data");
    auto opened = rt.block_on(services::Database::open(dir / "data"));
    if (!opened) return;
    db = *opened;
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    if (!rt.block_on(db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); })))
      return;
    pool = acp::AcpPool::create(rt.executor());
    pool->set_timeouts(timeouts);
    rt.block_on([](std::shared_ptr<acp::AcpPool> p) -> Task<void> {
      auto lock = co_await p->lock();
      p->manager().startup_recovery_pending = false;
    }(pool));
    acp::LaunchServices s;
    s.runtime = &rt;
    s.db = db;
    s.sidecar = sidecar.get();
    s.resource_root = dir / "res";
    s.timeouts = timeouts;
    launcher = acp::ConnectionLauncher::create(pool, std::move(s));
    ok = true;
  }
  ~LaunchBench() {
    if (launcher) (void)rt.block_on(launcher->dispose_all(std::chrono::seconds(10)));
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // A new session started and ready; its id.
  std::string start_ready() {
    const std::string session = "b" + std::to_string(next++);
    // A new chat (its row, no messages): the agent opens a new session.
    auto row = rt.block_on(db->run([session](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) "
          "VALUES (?1, 't', NULL, 'm', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          {session});
      if (!r) return std::move(r).error();
      return {};
    }));
    if (!row) return "";
    rt.block_on([](std::shared_ptr<acp::AcpPool> p, std::string s) -> Task<void> {
      auto lock = co_await p->lock();
      p->manager().set_session_endpoint(s, "e1");
    }(pool, session));
    auto st = rt.block_on(launcher->preheat(session, acp::ProjectPath{dir.string(), false}, std::nullopt));
    if (!st) return "";
    acp::AcpRuntimeHandlePtr h = rt.block_on([](std::shared_ptr<acp::AcpPool> p, std::string s) -> Task<acp::AcpRuntimeHandlePtr> {
      auto lock = co_await p->lock();
      co_return p->manager().connection(s);
    }(pool, session));
    if (!h) return "";
    auto ready = rt.block_on(acp::await_connection_ready({}, *h->ready, "send", *timeouts));
    return ready ? session : "";
  }
  void remove(const std::string& session) { (void)rt.block_on(launcher->remove_session_and_dispose(session)); }
};

LaunchBench& bench() {
  static LaunchBench b;
  return b;
}

void BM_LaunchColdStartToReady(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("launch bench set-up failed (no node?)");
    return;
  }
  for (auto _ : state) {
    const std::string s = b.start_ready();
    if (s.empty()) {
      state.SkipWithError("the agent did not become ready");
      return;
    }
    state.PauseTiming();
    b.remove(s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchColdStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareSpawnToInitialize(benchmark::State& state) {
  for (auto _ : state) {
    corvane::bench::BareAgent a;
    if (!a.start() || !a.initialize()) {
      state.SkipWithError("bare agent failed");
      return;
    }
    state.PauseTiming();
    a.kill_and_wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareSpawnToInitialize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_VerifiedGoneRemoval(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("launch bench set-up failed (no node?)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string s = b.start_ready();
    state.ResumeTiming();
    if (s.empty()) {
      state.SkipWithError("the agent did not become ready");
      return;
    }
    b.remove(s);
  }
}
BENCHMARK(BM_VerifiedGoneRemoval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareKillAndWaitpid(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    corvane::bench::BareAgent a;
    if (!a.start() || !a.initialize()) {
      state.SkipWithError("bare agent failed");
      return;
    }
    state.ResumeTiming();
    a.kill_and_wait();
  }
}
BENCHMARK(BM_BareKillAndWaitpid)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
