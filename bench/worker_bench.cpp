// Session worker figures: the sustained agent updates per second of one session, from the
// agent's standard output through the transport, the ACP reader, the worker's prompt loop and
// the notification handler to the written acp://event payload text (goal: at least 20,000/s),
// beside the ACP client alone taking the same lines into its inbox.
//
// The "agent" is a small Python program that answers initialize and session/new and then
// writes 100k agent_message_chunk updates followed by the prompt's answer in one go, so the
// agent itself is never the bottleneck. The event sink counts the texts and keeps none.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "acp/events/shared_state.h"
#include "acp/protocol/client.h"
#include "acp/worker/commands.h"
#include "acp/worker/worker.h"
#include "agent_transport/agent_process.h"
#include "core/event_sink.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/timer.h"

namespace worker_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kTurnUpdates = 100'000;

struct FakeAgent {
  fs::path dir = fs::temp_directory_path() / ("corvane-bench-worker-" + std::to_string(::getpid()));
  fs::path updates = dir / "updates.jsonl";
  fs::path script = dir / "agent.py";
  fs::path project = dir / "project";
  FakeAgent() {
    fs::create_directories(project);
    std::ofstream out(updates, std::ios::binary);
    for (int i = 0; i < kTurnUpdates; ++i) {
      out << R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Chunk )"
          << i << R"(: the agent explains the change it is making to src/main.cpp and why."}}}})"
          << "\n";
    }
    std::ofstream py(script);
    py << R"(import json, sys
updates = open(sys.argv[1], 'rb').read()
out = sys.stdout.buffer
def answer(msg, result):
    out.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}).encode() + b"\n")
    out.flush()
for line in sys.stdin:
    msg = json.loads(line)
    m = msg.get("method")
    if m == "initialize":
        answer(msg, {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": []})
    elif m == "session/new":
        answer(msg, {"sessionId": "bench-1"})
    elif m == "session/prompt":
        out.write(updates)
        answer(msg, {"stopReason": "end_turn"})
)";
  }
  ~FakeAgent() { fs::remove_all(dir); }
};

FakeAgent& fake_agent() {
  static FakeAgent a;
  return a;
}

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// Counts the agent events; remembers when the turn completed.
struct CountingSink : EventSink {
  std::atomic<std::uint64_t> events{0};
  std::atomic<bool> completed{false};
  void emit(std::string_view, const nlohmann::json&) override {}
  Status emit_text(std::string_view event, std::string payload) override {
    if (event == "acp://event") {
      events.fetch_add(1, std::memory_order_relaxed);
      if (payload.find("\"turn_complete\"") != std::string::npos) completed.store(true);
    }
    return Status();
  }
};

void BM_WorkerSustainedUpdates(benchmark::State& state) {
  auto& agent = fake_agent();
  auto& rt = runtime();
  double turn_seconds = 0;
  for (auto _ : state) {
    agent_transport::AgentLaunch l;
    l.command = "python3";
    l.args = {agent.script.string(), agent.updates.string()};
    agent_transport::TransportOptions o;
    o.stderr_log_name.clear();
    auto p = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(l), o));
    if (!p.ok()) {
      state.SkipWithError(p.error().message.c_str());
      return;
    }
    auto wake = std::make_shared<Notify>();
    acp::protocol::ClientOptions co;
    co.wake = wake;
    auto client = acp::protocol::AcpClient::start(rt.executor(), *p, {}, co);
    CountingSink sink;
    auto channel = acp::worker::make_command_channel(wake);
    auto shared = acp::events::AcpSharedState::create(1);
    auto cells = std::make_shared<acp::worker::ConnectionCells>();
    acp::worker::AcpConnection connection(channel.tx, shared, cells);
    acp::worker::WorkerParams params;
    params.client = client;
    params.session_id = "s1";
    params.shared = shared;
    params.cells = cells;
    params.commands = std::move(channel.rx);
    params.wake = wake;
    params.startup.project_dir = agent.project.string();
    params.services.events = &sink;
    channel.tx = {};
    auto worker = spawn(rt.executor(), acp::worker::run_conversation(std::move(params)));
    while (!cells->ready() && !worker.is_finished())
      rt.block_on(sleep(std::chrono::milliseconds(1)));

    const auto t0 = std::chrono::steady_clock::now();
    Status sent = rt.block_on(connection.send_chat_prompt("go", std::nullopt, std::nullopt));
    while (sent.ok() && !sink.completed.load() && !worker.is_finished()) {
      rt.block_on(sleep(std::chrono::microseconds(200)));
    }
    turn_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::uint64_t events = sink.events.load();
    connection.try_disconnect();
    (void)rt.block_on(worker.join());
    client->close();
    (void)rt.block_on((*p)->close());
    // prompting + the updates + turn_complete (the connected status came before).
    if (!sink.completed.load() || events < kTurnUpdates + 2) state.SkipWithError("events lost");
  }
  const double updates = static_cast<double>(state.iterations()) * kTurnUpdates;
  state.SetItemsProcessed(static_cast<int64_t>(updates));
  state.counters["updates_per_s"] = updates / turn_seconds;
  state.counters["us_per_update"] = turn_seconds * 1e6 / updates;
}
BENCHMARK(BM_WorkerSustainedUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

}  // namespace worker_bench
