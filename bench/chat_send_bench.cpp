// The road of one prompt, timed where the user sees it: the agent writes a text chunk, and the
// window's page reads its acp://event frame.
//
// Product row: a page of the real window server saves a user message and calls chat_send
// through /ipc and the real dispatcher; the pool starts the ACP test agent (real child, real
// database file) and its prompt streams chunks whose text is the wall-clock time at which the
// agent handed them to its SDK. The page reads every frame; each content_delta's latency is the
// page's clock minus that time. Between turns the run is finalised, so every iteration is a
// fresh send to the same ready agent.
// Bare row: a Node child writes the same JSON-RPC lines with the same spacing; one C++ thread
// reads its pipe, parses each line, writes an event frame as JSON to a bare Beast WebSocket,
// and the client thread reads it and takes the same difference.
// Bare, same agent: the ACP test agent itself (its chunks go through the ACP SDK's writer)
// driven by hand and read the bare way, to tell the agent's own share from ours.
// All report the median and the 99th percentile in microseconds; the product row its ratio of
// medians to both bare rows.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/agent_pool_setup.h"
#include "../tests/support/agent_runtime_layout.h"
#include "../tests/support/window_client.h"
#include "acp/connection/connection_task.h"
#include "acp/connection/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "app/server_events.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/run_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/trace_store/trace_store.h"

namespace chat_send_bench {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace corvane;
using nlohmann::json;

constexpr int kChunks = 400;
constexpr int kDelayMs = 2;

double now_us() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99)};
}

double g_bare_p50 = 0;
double g_bare_sdk_p50 = 0;

// ---- bare: pipe + one parse + one JSON write to a bare Beast socket --------------------------

const char* kBareAgent = R"JS(
const n = Number(process.argv[2]), d = Number(process.argv[3]);
let i = 0;
function next() {
  if (i++ >= n) return;
  const us = Math.round((performance.timeOrigin + performance.now()) * 1000);
  process.stdout.write(JSON.stringify({jsonrpc: '2.0', method: 'session/update', params: {sessionId: 's',
    update: {sessionUpdate: 'agent_message_chunk', content: {type: 'text', text: String(us)}}}}) + '\n');
  setTimeout(next, d);
}
next();
)JS";

// One bare round: `serve` writes frames to the accepted WebSocket from a thread of its own,
// while this thread reads them as the page does and appends each chunk's latency.
void bare_round(const std::function<void(websocket::stream<tcp::socket>&)>& serve, std::vector<double>& latencies) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket s(io);
    acceptor.accept(s);
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept();
    serve(ws);
    ws.close(websocket::close_code::normal);
  });
  websocket::stream<tcp::socket> client(io);
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  client.handshake("127.0.0.1:" + std::to_string(port), "/");
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    client.read(buf, ec);
    if (ec) break;
    const double at = now_us();
    json frame = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    buf.consume(buf.size());
    if (frame.is_object()) latencies.push_back(at - std::stod(frame["payload"]["text"].get<std::string>()));
  }
  server.join();
}

// The frame of one parsed session/update line, written the bare way.
void write_chunk_frame(websocket::stream<tcp::socket>& ws, std::uint64_t seq, const json& update) {
  json frame = {{"event", "acp://event"},
                {"payload", {{"seq", seq}, {"type", "content_delta"}, {"text", update["params"]["update"]["content"]["text"]}}}};
  ws.text(true);
  ws.write(asio::buffer(frame.dump()));
}

Percentiles report_latencies(benchmark::State& state, const std::vector<double>& latencies) {
  const auto p = percentiles(latencies);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
  state.counters["chunks"] = static_cast<double>(latencies.size());
  return p;
}

void BM_BareChunkToFrame(benchmark::State& state) {
  const std::string node = corvane::test::machine_node();
  if (node.empty()) return state.SkipWithError("no node on this machine");
  std::vector<double> latencies;
  const fs::path script = fs::temp_directory_path() / ("corvane-bench-agent-" + std::to_string(::getpid()) + ".js");
  { std::FILE* f = std::fopen(script.c_str(), "w"); std::fputs(kBareAgent, f); std::fclose(f); }
  const std::string cmd = node + " " + script.string() + " " + std::to_string(kChunks) + " " + std::to_string(kDelayMs);
  auto serve = [&](websocket::stream<tcp::socket>& ws) {
    std::FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[4096];
    std::uint64_t seq = 0;
    while (pipe && std::fgets(line, sizeof line, pipe)) {
      json update = json::parse(line, nullptr, false);
      if (update.is_object()) write_chunk_frame(ws, seq++, update);
    }
    if (pipe) ::pclose(pipe);
  };
  for (auto _ : state) bare_round(serve, latencies);
  fs::remove(script);
  g_bare_p50 = report_latencies(state, latencies).p50;
}
BENCHMARK(BM_BareChunkToFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- bare, same agent: the ACP test agent's own output read by the bare path ---------------
// The bare row above writes its lines straight to stdout; the test agent hands each chunk to the
// ACP SDK, whose own queueing is part of every product latency. This row drives the same agent
// program with the same scenario (initialize, session/new, session/prompt written by hand) and
// reads its output the bare way, so the product row can be set against the same agent.

void BM_BareSdkAgentChunkToFrame(benchmark::State& state) {
  const std::string node = corvane::test::machine_node();
  if (node.empty()) return state.SkipWithError("no node on this machine");
  const fs::path agent = fs::path(corvane::source_dir()) / "tests/peers/acp-test-agent.mjs";
  const fs::path scenario = fs::temp_directory_path() / ("corvane-bench-scenario-" + std::to_string(::getpid()) + ".json");
  {
    json turns = json::array();
    for (int i = 0; i < 8; ++i)
      turns.push_back(json::array({{{"stamped", kChunks}, {"delayMs", kDelayMs}}, {{"stopReason", "end_turn"}}}));
    std::FILE* f = std::fopen(scenario.c_str(), "w");
    std::fputs(json{{"prompts", turns}}.dump().c_str(), f);
    std::fclose(f);
  }
  auto serve = [&](websocket::stream<tcp::socket>& ws) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(node.c_str(), node.c_str(), agent.c_str(), "--scenario", scenario.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    auto put = [&](const json& m) {
      const std::string line = m.dump() + "\n";
      (void)!::write(to[1], line.data(), line.size());
    };
    std::string pending;
    char buf[65536];
    std::uint64_t seq = 0;
    bool done = false;
    put({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
         {"params", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}}});
    while (!done) {
      const ssize_t n = ::read(from[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        json m = json::parse(std::string_view(pending).substr(start, nl - start), nullptr, false);
        if (!m.is_object()) continue;
        if (m.value("method", "") == "session/update") {
          write_chunk_frame(ws, seq++, m);
          continue;
        }
        const json id = m.value("id", json());
        if (id == 1)
          put({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
               {"params", {{"cwd", fs::temp_directory_path().string()}, {"mcpServers", json::array()}}}});
        if (id == 2)
          put({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/prompt"},
               {"params", {{"sessionId", m["result"]["sessionId"]},
                           {"prompt", json::array({{{"type", "text"}, {"text", "go"}}})}}}});
        if (id == 3) done = true;
      }
      pending.erase(0, start);
    }
    ::close(to[1]);
    ::close(from[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  std::vector<double> latencies;
  for (auto _ : state) bare_round(serve, latencies);
  fs::remove(scenario);
  g_bare_sdk_p50 = report_latencies(state, latencies).p50;
}
BENCHMARK(BM_BareSdkAgentChunkToFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- product: chat_send through /ipc to the real agent ---------------------------------------

struct AppBench {
  fs::path dir;
  Runtime rt;
  commands::AppState state;
  shell::WindowServer server;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  corvane::test::IpcPage page;
  std::uint64_t id = 0;
  int turn = 0;
  bool ok = false;
  int stage = 0;  // where the set-up stopped

  AppBench() {
    char tmpl[] = "/tmp/corvane-chat-send-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) { stage = 1; return; }
    dir = tmpl;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) { stage = 2; return; }
    const fs::path res = dir / "resources";
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "data");
    auto db = rt.block_on(services::Database::open(dir / "data", {}));
    if (!db) { stage = 3; return; }
    state.runtime = &rt;
    state.db = *db;
    state.sidecar = corvane::test::install_machine_node(res, dir / "home", node);
    if (!state.sidecar) { stage = 4; return; }
    state.resource_root = res;
    state.timeouts = std::make_shared<Timeouts>();
    if (!server.start().ok()) { stage = 5; return; }
    server.set_ready();
    state.events = std::make_unique<app::ServerEventSink>(server);
    state.run_store = std::make_shared<services::run_store::RunStore>(state.db);
    state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
    state.trace_store->start();
    if (!corvane::test::install_agent_pool(rt, state, res)) { stage = 6; return; }
    dispatcher = std::make_unique<commands::Dispatcher>(state, commands::command_table());
    server.set_handler([this](shell::IpcRequest req, shell::Responder r) {
      dispatcher->dispatch(std::move(req), std::move(r));
    });

    json turns = json::array();
    for (int i = 0; i < 64; ++i)
      turns.push_back(json::array({{{"stamped", kChunks}, {"delayMs", kDelayMs}}, {{"stopReason", "end_turn"}}}));
    json init = {{"result",
                  {{"protocolVersion", 1},
                   {"agentCapabilities", json::object()},
                   {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
    corvane::test::install_test_agent(res, {{"initialize", init}, {"prompts", turns}}, dir / "record.jsonl");
    const std::string project = (dir / "project").string();
    auto session = rt.block_on(state.db->run([project](services::db::Connection& c) -> Status {
      return c.execute_batch("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES "
                             "('s1', 't', '" + project + "', 'sonnet', '2024-01-01', '2024-01-01')");
    }));
    if (!session) { stage = 7; return; }
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    e.api_key = state.db->credentials().encode("bench-key");
    services::ApiModel m;
    m.id = "sonnet";
    m.is_active = true;
    m.context_window = 200000;
    e.models = {m};
    e.default_model = "sonnet";
    if (!rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); })))
      { stage = 8; return; }
    ok = !page.open(server.port(), server.token());
  }
  ~AppBench() {
    if (state.acp_launcher) (void)rt.block_on(timeout(std::chrono::seconds(10), state.acp_launcher->dispose_all(std::chrono::seconds(5))));
    state.acp_launcher.reset();
    state.trace_store.reset();
    server.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json ipc(const std::string& cmd, json args) {
    json answer = page.call(++id, cmd, std::move(args));
    // A first send starts the agent, which on a loaded machine can outlast one read's limit:
    // the answer is read again (events meanwhile kept) before it counts as missing.
    for (int i = 0; i < 12 && !answer.is_object(); ++i) {
      json f = page.next_frame();
      if (f.is_object() && f.contains("event")) {
        page.events.push_back(std::move(f));
        continue;
      }
      answer = std::move(f);
    }
    if (!answer.is_object()) return json{{"error", "no answer"}};
    return answer.value("ok", false) ? answer["result"] : json{{"error", answer.value("error", json("no answer"))}};
  }

  static bool fail(const char* step, const json& answer) {
    std::fprintf(stderr, "chat_send bench: %s failed: %s\n", step, answer.dump().c_str());
    return false;
  }

  // One turn; the chunk latencies it saw appended. False when the road failed.
  bool one_turn(std::vector<double>& latencies) {
    const std::string mid = "m" + std::to_string(++turn);
    json message = {{"id", mid},         {"sessionId", "s1"},   {"role", "user"},    {"content", "go"},
                    {"tokensUsed", 0},   {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                    {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    json saved = ipc("chat_save_message", {{"message", message},
                                           {"input_selection", {{"endpointId", "e1"}, {"modelId", "sonnet"}, {"auto", false}}}});
    if (!saved.is_null()) return fail("save", saved);
    json receipt = ipc("chat_send", {{"session_id", "s1"}, {"project_path", (dir / "project").string()}, {"content", ""},
                                     {"model_id", "sonnet"}, {"endpoint_id", "e1"}, {"user_message_id", mid}});
    if (!receipt.contains("execution")) return fail("send", receipt);
    auto take = [&](const json& f) -> std::optional<json> {
      if (f.value("event", "") != "acp://event") return std::nullopt;
      const json& p = f["payload"];
      if (p.value("type", "") == "turn_complete") return p;
      return std::nullopt;
    };
    std::optional<json> done;
    for (auto& f : page.events) done = take(f);
    page.events.clear();
    while (!done) {
      auto text = page.next_frame_text();
      if (!text) return fail("stream", json());
      const double at = now_us();
      json f = json::parse(*text, nullptr, false);
      if (!f.is_object()) continue;
      if (f.value("event", "") == "acp://event" && f["payload"].value("type", "") == "content_delta")
        latencies.push_back(at - std::stod(f["payload"]["text"].get<std::string>()));
      done = take(f);
    }
    const json& ids = (*done)["execution"]["resultMessageIds"];
    if (!ids.is_array() || ids.empty()) return fail("result", *done);
    json result = message;
    result["id"] = ids[0];
    result["role"] = "assistant";
    json kept = ipc("chat_save_message", {{"message", result}, {"run_lease", receipt["execution"]["lease"]}});
    if (!kept.is_null()) return fail("save result", kept);
    json closed = ipc("chat_run_finalize", {{"session_id", "s1"},
                                            {"lease", receipt["execution"]["lease"]},
                                            {"terminal_event_id", (*done)["execution"]["terminalEventId"]}});
    if (!closed.is_object() || closed.value("phase", "") != "closed") return fail("finalize", closed);
    return true;
  }
};

void BM_ChatSendChunkToFrame(benchmark::State& state) {
  AppBench app;
  if (!app.ok) return state.SkipWithError(("set-up failed at step " + std::to_string(app.stage)).c_str());
  std::vector<double> warm;
  if (!app.one_turn(warm)) return state.SkipWithError("warm-up turn failed");
  std::vector<double> latencies;
  for (auto _ : state)
    if (!app.one_turn(latencies)) return state.SkipWithError("turn failed");
  const auto p = report_latencies(state, latencies);
  if (g_bare_p50 > 0) state.counters["x_bare_p50"] = p.p50 / g_bare_p50;
  if (g_bare_sdk_p50 > 0) state.counters["x_bare_sdk_p50"] = p.p50 / g_bare_sdk_p50;
}
BENCHMARK(BM_ChatSendChunkToFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

}  // namespace chat_send_bench
