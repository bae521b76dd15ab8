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
#include "launcher_rig.h"
#include "acp/connection/connection_task.h"
#include "acp/runtime_prep/extension_views.h"
#include "acp/connection/launch_preparation.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"

namespace launch_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

const json kGatewayInit = {
    {"result",
     {{"protocolVersion", 1}, {"agentCapabilities", json::object()}, {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

struct LaunchBench : corvane::bench::LauncherRig {
  std::uint64_t next = 0;
  bool ok = false;

  // With `views`: the runtime preparation with the extension registry's views (the general view
  // of an empty registry and each run's own view), under the rig's folder as HOME.
  explicit LaunchBench(bool views = false) {
    if (views) {
      make_preparer = [](LauncherRig& rig) {
        ::setenv("HOME", (rig.dir / "home").c_str(), 1);
        acp::PreparationServices p;
        p.db = rig.db;
        p.runtime = &rig.rt;
        p.claude_dir = rig.dir / "home" / ".corvane" / ".claude";
        p.extensions = std::make_shared<acp::ExtensionViews>(rig.db, rig.rt, rig.timeouts, p.claude_dir, nullptr);
        p.projects = std::make_shared<acp::ProjectPreparations>(rig.rt.executor(), p.extensions->project_consumer(),
                                                                rig.timeouts);
        return acp::snapshot_runtime_preparer(std::move(p));
      };
    }
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    ok = open(views ? "launch-views" : "launch", {{"initialize", kGatewayInit}}, e);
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
    locked([&](acp::AcpConnectionManager& m) {
      m.set_session_endpoint(session, "e1");
      return 0;
    });
    auto st = rt.block_on(launcher->preheat(session, acp::ProjectPath{dir.string(), false}, std::nullopt));
    if (!st) return "";
    acp::AcpRuntimeHandlePtr h = locked([&](acp::AcpConnectionManager& m) { return m.connection(session); });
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

LaunchBench& bench_with_views() {
  static LaunchBench b(true);
  return b;
}

void launch_to_ready(benchmark::State& state, LaunchBench& b) {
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
void BM_LaunchColdStartToReady(benchmark::State& state) { launch_to_ready(state, bench()); }
BENCHMARK(BM_LaunchColdStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_LaunchColdStartToReadyWithViews(benchmark::State& state) { launch_to_ready(state, bench_with_views()); }
BENCHMARK(BM_LaunchColdStartToReadyWithViews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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

}  // namespace launch_bench
