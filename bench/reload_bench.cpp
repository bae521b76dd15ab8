// Runtime switches against their bare baselines, with the ACP test agent:
//   an in-place model switch of a ready runtime (the set_config_option round trip through the
//   session worker) against the same request written to a bare agent and its answer read;
//   a full reload of a session whose conversation holds 1,000 messages (the reload worker
//   takes the runtime out, shuts it down verified, starts a new agent and waits until it has
//   loaded the conversation again) against a bare spawn of the same agent answering initialize
//   and a session/load that replays the same 1,000 messages, read in blocks. The reload keeps
//   the production replay quiet (the wait after the last replayed update that tells the end of
//   the replay): it is part of what a user waits for. The reload row prints its ratio to the bare
//   row's mean.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_runtime_layout.h"
#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "bare_agent.h"
#include "launcher_rig.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"

namespace reload_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using nlohmann::json;

constexpr int kHistoryMessages = 1000;

// The bare row's mean, for the reload row's ratio.
double g_bare_ms = 0;

// The agent's answers: gateway sign-in, session loading, and a replay of the conversation.
json scenario() {
  json replay = json::array();
  for (int i = 0; i < kHistoryMessages; ++i) {
    const bool user = i % 2 == 0;
    replay.push_back({{"sessionUpdate", user ? "user_message_chunk" : "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", "message " + std::to_string(i) + " of the earlier conversation"}}}});
  }
  return {{"initialize",
           {{"result",
             {{"protocolVersion", 1},
              {"agentCapabilities", {{"loadSession", true}}},
              {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}}},
          {"loadSession", {{"replay", replay}}}};
}

struct ReloadBench : corvane::bench::LauncherRig {
  bool ok = false;

  ReloadBench() {
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    for (const char* m : {"sonnet", "opus"}) {
      services::ApiModel model;
      model.id = m;
      model.name = m;
      model.is_active = true;
      e.models.push_back(model);
    }
    if (!open("reload", scenario(), e)) return;
    // One chat whose agent conversation is stored: every start loads it.
    auto row = rt.block_on(db->run([](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, acp_session_id) "
          "VALUES ('r1', 't', NULL, 'sonnet', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'agent-history-1')",
          {});
      if (!r) return std::move(r).error();
      return {};
    }));
    if (!row) return;
    locked([](acp::AcpConnectionManager& m) {
      m.set_session_endpoint("r1", "e1");
      return 0;
    });
    if (!rt.block_on(launcher->preheat("r1", acp::ProjectPath{dir.string(), false}, std::nullopt))) return;
    ok = wait_ready(current());
  }
  acp::AcpRuntimeHandlePtr current() {
    return locked([](acp::AcpConnectionManager& m) { return m.connection("r1"); });
  }
  bool wait_ready(const acp::AcpRuntimeHandlePtr& h) {
    return h && h->ready && rt.block_on(acp::await_connection_ready({}, *h->ready, "send", *timeouts)).ok();
  }

  // One whole switch of the session; false when it did not end ready on a new runtime.
  bool reload() {
    const auto before = current();
    locked([](acp::AcpConnectionManager& m) {
      m.request_runtime_reload(acp::ReloadScope::session("r1"), acp::kSourceSelectionChanged);
      m.ensure_reload_worker();
      return 0;
    });
    for (;;) {
      auto [phase, running] = locked([](acp::AcpConnectionManager& m) {
        return std::pair{m.runtime_reload_status("r1").status, m.reloads().worker_running()};
      });
      if (phase == acp::SessionReloadPhase::failed) return false;
      if (phase == acp::SessionReloadPhase::ready && !running) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto after = current();
    return after && after != before && after->is_ready();
  }
};

ReloadBench& bench() {
  static ReloadBench b;
  return b;
}

void BM_InPlaceModelSwitch(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("reload bench set-up failed (no node?)");
    return;
  }
  auto h = b.current();
  int i = 0;
  for (auto _ : state) {
    Status switched = b.rt.block_on(h->control->set_model(i++ % 2 ? "sonnet" : "opus"));
    if (!switched) {
      state.SkipWithError(switched.error().text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_InPlaceModelSwitch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// Its floor: the same agent spawned bare, its session made, and the same session/set_config_option
// written to its input and answered, line for line.
void BM_BareSetConfigOptionRoundTrip(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("reload bench set-up failed (no node?)");
    return;
  }
  const fs::path file = b.dir / "bare-switch-scenario.json";
  std::ofstream(file) << scenario().dump();
  corvane::bench::BareAgent a;
  const std::string made = json{{"jsonrpc", "2.0"},
                                {"id", 2},
                                {"method", "session/new"},
                                {"params", {{"cwd", b.dir.string()}, {"mcpServers", json::array()}}}}
                               .dump();
  if (!a.start(file.string()) || !a.initialize() || !a.send(made) || !a.await_answer(2)) {
    if (a.pid > 0) a.kill_and_wait();
    state.SkipWithError("bare agent failed");
    return;
  }
  int id = 2;
  for (auto _ : state) {
    ++id;
    const std::string line = json{{"jsonrpc", "2.0"},
                                  {"id", id},
                                  {"method", "session/set_config_option"},
                                  {"params",
                                   {{"sessionId", "test-session-1"},
                                    {"configId", "model"},
                                    {"value", id % 2 ? "sonnet" : "opus"}}}}
                                 .dump();
    if (!a.send(line) || !a.await_answer(id)) {
      state.SkipWithError("bare set_config_option failed");
      break;
    }
  }
  a.kill_and_wait();
}
BENCHMARK(BM_BareSetConfigOptionRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_BareSpawnInitializeAndLoad(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("reload bench set-up failed (no node?)");
    return;
  }
  const fs::path file = b.dir / "bare-scenario.json";
  std::ofstream(file) << scenario().dump();
  const std::string load =
      json{{"jsonrpc", "2.0"},
           {"id", 2},
           {"method", "session/load"},
           {"params", {{"sessionId", "agent-history-1"}, {"cwd", b.dir.string()}, {"mcpServers", json::array()}}}}
          .dump();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration paused{};
  for (auto _ : state) {
    corvane::bench::BareAgent a;
    if (!a.start(file.string()) || !a.initialize() || !a.send(load) || !a.await_answer(2)) {
      state.SkipWithError("bare agent failed");
      return;
    }
    state.PauseTiming();
    const auto kill_start = std::chrono::steady_clock::now();
    a.kill_and_wait();
    paused += std::chrono::steady_clock::now() - kill_start;
    state.ResumeTiming();
  }
  state.counters["messages"] = kHistoryMessages;
  g_bare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start - paused).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareSpawnInitializeAndLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_FullReloadWithHistoryRestore(benchmark::State& state) {
  auto& b = bench();
  if (!b.ok) {
    state.SkipWithError("reload bench set-up failed (no node?)");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!b.reload()) {
      state.SkipWithError("the switch did not end ready");
      return;
    }
  }
  state.counters["messages"] = kHistoryMessages;
  const double mean_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  if (g_bare_ms > 0) state.counters["x_bare"] = mean_ms / g_bare_ms;
}
BENCHMARK(BM_FullReloadWithHistoryRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

}  // namespace reload_bench
