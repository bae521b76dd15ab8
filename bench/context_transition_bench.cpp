// A context transition on the same runtime (a session at 150k of a 200k window moved to a 100k
// model: measured, "/compact" as its own turn, measured again, the model switched, measured on
// the target, applied), through the real dispatcher with the ACP test agent, beside the same
// agent round trips made bare in the same run: three inspections, one compaction turn and one
// session/set_config_option written straight to an agent's stdin. Argument 0: an agent that
// serves Corvane's inspection; 1: one that answers it "Method not found" and reports its context
// in the standard usage_update, as the installed agent does (a turn before each transition
// reports 150k, the compaction 40k; that turn is not timed; the first transition, before the
// agent ran a turn, is measured by the stored usage of the last answer). The difference is what the
// transition adds: its store steps, the pool sections, the worker hand-offs and the wait for the
// compaction's confirmation, which wakes on the record's writes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "app_rig.h"
#include "bare_agent.h"
#include "acp/ledger/pool.h"
#include "chat/context_transition/transition_drive.h"
#include "commands/context/dispatcher.h"
#include "latency.h"
#include "support/steering_agent.h"
#include "support/pool_test_peer.h"

namespace {

using nlohmann::json;
using corvane::bench::now_us;
using corvane::bench::percentiles;

constexpr int kTransitions = 15;

json facts(const std::string& model, std::uint64_t capacity, std::uint64_t total) {
  return {{"model", model},          {"providerCapacity", capacity}, {"totalTokens", total},
          {"nativeCapacity", capacity}, {"effectiveCapacity", capacity}, {"threshold", nullptr},
          {"outputReserve", 32000},   {"maintenanceReserve", 13000}};
}

// Each compaction of one agent has a generation of its own.
json notice(const std::string& op, int generation, int seq, json event) {
  return {{"compaction",
           {{"v", 1}, {"operationId", op}, {"generation", generation}, {"mode", "manual"}, {"sourceSequence", seq},
            {"observedAt", "2026-12-19T10:00:00Z"}, {"event", std::move(event)}}}};
}
json compact_turn(const std::string& op, int g) {
  return json::array({notice(op, g, 1, {{"kind", "started"}}), notice(op, g, 2, {{"kind", "succeeded"}}),
                      notice(op, g, 3, {{"kind", "boundary"}, {"before_tokens", 150000}, {"after_tokens", 40000}}),
                      notice(op, g, 4, {{"kind", "fence"}, {"verified_skip", false}}), {{"stopReason", "end_turn"}}});
}

json usage(std::uint64_t used) {
  return {{"usage", {{"used", used}, {"size", 200000}, {"_meta", {{"_claude/model", "sonnet"}}}}}};
}

// `turns` transitions: three inspections and one "/compact" each, prompt k naming its own
// operation (templated for Corvane's requests, fixed for the bare ones). With `reports` the
// inspections are left unanswered and every transition's compaction is preceded by a turn that
// reports the context at 150k; the compaction reports 40k.
json scenario(int turns, bool templated, bool reports) {
  json inspect = json::array(), prompts = json::array();
  for (int k = 1; k <= turns; ++k) {
    if (!reports)
      for (const json& f : {facts("sonnet", 200000, 150000), facts("sonnet", 200000, 40000), facts("haiku", 100000, 40000)})
        inspect.push_back(json::array({{{"result", f}}}));
    // Corvane's prompts: the first compaction, then a report and a compaction per transition.
    const int number = reports && templated ? 2 * k - 1 : k;
    json compact = compact_turn(templated ? "$prompt[" + std::to_string(number) + "].compactionOperationId"
                                          : "bare-" + std::to_string(k),
                                k);
    if (reports) {
      if (templated && k > 1) prompts.push_back(json::array({usage(150000), {{"stopReason", "end_turn"}}}));
      compact.insert(compact.end() - 1, usage(40000));
    }
    prompts.push_back(std::move(compact));
  }
  json init = {{"result",
                {{"protocolVersion", 1},
                 {"agentCapabilities",
                  {{"loadSession", true},
                   {"_meta",
                    {{"corvaneCompaction",
                      {{"v", 1}, {"lifecycle", true}, {"manual", true}, {"fence", "native_idle"},
                       {"skipWithoutBoundary", "manual_only"}}}}}}},
                 {"authMethods", corvane::test::gateway_auth()}}}};
  json out = {{"initialize", init}, {"prompts", prompts}};
  if (!reports) out["inspectContext"] = inspect;
  return out;
}

struct TransitionRig : corvane::bench::AppRig {
  std::string failure;
  bool reports;
  explicit TransitionRig(bool with_reports)
      : AppRig("context-transition", scenario(kTransitions + 1, true, with_reports)), reports(with_reports) {
    if (!ok) return;
    corvane::services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    e.api_key = state.db->credentials().encode("bench-key");
    for (auto [id, window] : {std::pair<const char*, std::uint64_t>{"sonnet", 200000}, {"haiku", 100000}}) {
      corvane::services::ApiModel m;
      m.id = id;
      m.is_active = true;
      m.context_window = window;
      e.models.push_back(m);
    }
    e.default_model = "sonnet";
    ok = rt.block_on(state.db->run([e](corvane::services::db::Connection& c) -> corvane::Status {
               if (auto s = corvane::services::db::save_endpoint_row(c, e); !s) return s;
               auto r = c.execute("UPDATE sessions SET endpoint_id='e1', acp_session_id='native-1' WHERE id='s1'", {});
               if (!r) return std::move(r).error();
               // What an agent that reports only its usage is first measured by: the last answer's usage.
               r = c.execute("INSERT INTO messages (id, session_id, role, content, model, usage) VALUES "
                             "('a1', 's1', 'assistant', 'answer', 'sonnet', '{\"inputTokens\":150000,\"outputTokens\":0}')",
                             {});
               if (!r) return std::move(r).error();
               return {};
             }))
             .ok();
  }
  corvane::Result<json> set_model(const std::string& model) {
    const json args = {{"session_id", "s1"}, {"project_path", project()}, {"model_id", model}, {"endpoint_id", "e1"}};
    const auto* entry = corvane::commands::find_command(corvane::commands::command_table(), "chat_set_model");
    if (!entry || !entry->handler) return corvane::Error::plain("no chat_set_model");
    return rt.block_on(entry->handler(state, corvane::commands::CommandContext{"main"}, args));
  }
  // The turn that reports 150k, ended (an agent that reports its usage only).
  bool fill() {
    std::shared_ptr<corvane::acp::RuntimeControl> control;
    std::shared_ptr<std::atomic<bool>> turn;
    auto find = [&]() -> corvane::Task<void> {
      auto lock = co_await state.acp_pool->lock();
      if (const auto* e = corvane::AcpPoolTestPeer::manager(state.acp_pool).session_entry("s1")) {
        control = e->control;
        turn = e->turn_active;
      }
    };
    rt.block_on(find());
    if (!control || !control->shared_state()) return (failure = "fill: no runtime"), false;
    if (!rt.block_on(control->send_prompt("fill", std::nullopt, std::nullopt, std::nullopt)))
      return (failure = "fill: not sent"), false;
    const auto& figure = *control->shared_state()->context_usage;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto f = figure.fresh();
      if (f && f->used == 150000 && !(turn && turn->load())) return true;
      if (std::chrono::steady_clock::now() > until) return (failure = "fill: no report"), false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // One transition to haiku (timed by the caller), then back to sonnet the ordinary way. The
  // first one starts the agent, which is measured by the stored answer.
  bool started = false;
  bool there(double& us) {
    if (reports && started && !fill()) return false;
    started = true;
    const double t0 = now_us();
    auto moved = set_model("haiku");
    us = now_us() - t0;
    if (!moved) return (failure = "transition: " + moved.error().text()), false;
    auto back = set_model("sonnet");
    if (!back) return (failure = "switch back: " + back.error().text()), false;
    return true;
  }
};

struct BareRig {
  corvane::bench::BareAgent agent;
  std::string dir;
  int id = 1;
  bool ok = false;
  bool reports = false;
  explicit BareRig(bool with_reports) : reports(with_reports) {
    std::string tmpl = "/tmp/corvane-bare-transition-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string file = dir + "/scenario.json";
    std::ofstream(file) << scenario(kTransitions, false, with_reports).dump();
    ok = agent.start(file) && agent.initialize() &&
         round(R"("method":"session/new","params":{"cwd":"/tmp","mcpServers":[]})");
  }
  ~BareRig() {
    if (agent.pid > 0) agent.kill_and_wait();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // An agent that reports only its usage answers the inspection with an error: still a round trip.
  bool round(const std::string& body, bool errors_too = false) {
    const int n = ++id;
    return agent.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(n) + "," + body + "}") &&
           agent.await_answer(n, errors_too);
  }
  // The transition's agent round trips, each timed.
  bool trips(double& inspect, double& compact, double& set_model) {
    const std::string inspect_body = R"("method":"corvane/inspect_context","params":{"sessionId":"test-session-1"})";
    double t = now_us();
    if (!round(inspect_body, reports)) return false;
    inspect = now_us() - t;
    t = now_us();
    if (!round(R"("method":"session/prompt","params":{"sessionId":"test-session-1","prompt":[{"type":"text","text":"/compact"}]})"))
      return false;
    compact = now_us() - t;
    t = now_us();
    if (!round(inspect_body, reports)) return false;
    inspect += now_us() - t;
    t = now_us();
    if (!round(R"("method":"session/set_config_option","params":{"sessionId":"test-session-1","configId":"model","value":"haiku"})"))
      return false;
    set_model = now_us() - t;
    t = now_us();
    if (!round(inspect_body, reports)) return false;
    inspect += now_us() - t;
    return true;
  }
};

// Interleaved: one bare sequence, then one transition, so both see the same machine.
void BM_SameRuntimeTransitionVsBareRoundTrips(benchmark::State& state) {
  TransitionRig rig(state.range(0) == 1);
  if (!rig.ok) return state.SkipWithError(("set-up failed at step " + std::to_string(rig.stage)).c_str());
  BareRig bare(state.range(0) == 1);
  if (!bare.ok) return state.SkipWithError("the bare agent did not start");
  // Warm-up: the session's agent started and the first transition made (not counted).
  double warm = 0;
  if (!rig.there(warm)) return state.SkipWithError(rig.failure.c_str());
  std::vector<double> transition, sum, inspect3, compact, set_model;
  for (auto _ : state) {
    double i = 0, c = 0, m = 0, t = 0;
    if (!bare.trips(i, c, m)) return state.SkipWithError("a bare round trip failed");
    if (!rig.there(t)) return state.SkipWithError(rig.failure.c_str());
    transition.push_back(t);
    sum.push_back(i + c + m);
    inspect3.push_back(i);
    compact.push_back(c);
    set_model.push_back(m);
  }
  const auto tp = percentiles(transition), sp = percentiles(sum);
  state.counters["transition_p50_ms"] = tp.p50 / 1000;
  state.counters["transition_p99_ms"] = tp.p99 / 1000;
  state.counters["bare_sum_p50_ms"] = sp.p50 / 1000;
  state.counters["bare_sum_p99_ms"] = sp.p99 / 1000;
  state.counters["bare_inspect3_p50_ms"] = percentiles(inspect3).p50 / 1000;
  state.counters["bare_compact_p50_ms"] = percentiles(compact).p50 / 1000;
  state.counters["bare_set_model_p50_ms"] = percentiles(set_model).p50 / 1000;
  if (sp.p50 > 0) state.counters["transition_x_bare"] = tp.p50 / sp.p50;
}
BENCHMARK(BM_SameRuntimeTransitionVsBareRoundTrips)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kTransitions - 1);

}  // namespace
