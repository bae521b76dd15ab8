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
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_rig.h"
#include "latency.h"
#include "../tests/support/agent_runtime_layout.h"
#include "../tests/support/window_client.h"
#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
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
#include "support/pool_test_peer.h"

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

using corvane::bench::now_us;
using corvane::bench::Percentiles;
using corvane::bench::percentiles;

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

// One page of the window: its /ipc connection and its request numbers.
struct PageClient {
  corvane::test::IpcPage page;
  std::uint64_t id = 0;
  int turn = 0;
  std::string prefix = "m";  // of the input ids it saves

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

  // One turn of `session`; the chunk latencies it saw appended. False when the road failed;
  // with `refusal`, a send the pool refused (its error text) is left there instead of failing.
  bool one_turn(const std::string& session, const std::string& project, std::vector<double>& latencies,
                std::string* refusal = nullptr) {
    const std::string mid = prefix + std::to_string(++turn);
    json message = {{"id", mid},         {"sessionId", session}, {"role", "user"},    {"content", "go"},
                    {"tokensUsed", 0},   {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                    {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    json saved = ipc("chat_save_message", {{"message", message},
                                           {"input_selection", {{"endpointId", "e1"}, {"modelId", "sonnet"}, {"auto", false}}}});
    if (!saved.is_null()) return fail("save", saved);
    json receipt = ipc("chat_send", {{"session_id", session}, {"project_path", project}, {"content", ""},
                                     {"model_id", "sonnet"}, {"endpoint_id", "e1"}, {"user_message_id", mid}});
    if (!receipt.contains("execution")) {
      if (refusal && receipt.contains("error") && receipt["error"].is_string()) {
        *refusal = receipt["error"].get<std::string>();
        return true;
      }
      return fail("send", receipt);
    }
    // The end of this run's turn (every page sees every session's events).
    const json run_id = receipt["execution"]["lease"]["runId"];
    auto take = [&](const json& f) -> std::optional<json> {
      if (f.value("event", "") != "acp://event") return std::nullopt;
      const json& p = f["payload"];
      if (p.value("type", "") != "turn_complete") return std::nullopt;
      if (p.contains("execution") && p["execution"]["lease"]["runId"] != run_id) return std::nullopt;
      return p;
    };
    std::optional<json> done;
    for (auto& f : page.events)
      if (!done) done = take(f);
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
    json closed = ipc("chat_run_finalize", {{"session_id", session},
                                            {"lease", receipt["execution"]["lease"]},
                                            {"terminal_event_id", (*done)["execution"]["terminalEventId"]}});
    if (!closed.is_object() || closed.value("phase", "") != "closed") return fail("finalize", closed);
    return true;
  }
};

json send_scenario(int chunks) {
  json turns = json::array();
  for (int i = 0; i < 64; ++i)
    turns.push_back(json::array({{{"stamped", chunks}, {"delayMs", kDelayMs}}, {{"stopReason", "end_turn"}}}));
  json init = {{"result",
                {{"protocolVersion", 1},
                 {"agentCapabilities", {{"loadSession", true}}},
                 {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};
  return {{"initialize", init}, {"prompts", turns}};
}

struct AppBench : corvane::bench::AppRig {
  PageClient client;

  // `chunks` per turn, each 2 ms after the last.
  explicit AppBench(int chunks = kChunks) : AppRig("chat-send", send_scenario(chunks)) {
    if (ok) ok = open_page(client);
  }

  bool open_page(PageClient& c) { return !c.page.open(server.port(), server.token()); }

  bool one_turn(std::vector<double>& latencies) { return client.one_turn("s1", project(), latencies); }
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

// ---- the pool lock beside another session's database work ------------------------------------
//
// What any other session's pool user (a send, a preheat, a reload status poll) waits for the
// pool lock while the database is busy with a job that has nothing to do with the pool. A
// flooding thread keeps one 200 ms job after another on the database; a prober takes and drops
// the lock every millisecond and records each wait. Idle row: no session sends. Sending row:
// session s1 runs whole turns meanwhile (save, send, stream, save answer, finalise). Both print
// the longest wait and the number of waits above 20 ms; a sending pool that waits no longer
// than an idle one keeps no database work under its lock.

constexpr auto kFloodJob = std::chrono::milliseconds(200);

struct LockProbe {
  AppBench& app;
  std::atomic<bool> stop{false};
  std::vector<double> waits_ms;
  std::thread flood;
  std::thread prober;

  explicit LockProbe(AppBench& a) : app(a) {
    flood = std::thread([this] {
      while (!stop.load()) {
        auto job = [](services::db::Connection&) -> Status {
          std::this_thread::sleep_for(kFloodJob);
          return Status{};
        };
        (void)app.rt.block_on(app.state.db->run(job));
      }
    });
    prober = std::thread([this] {
      auto pool = app.state.acp_pool;
      auto probe = [pool]() -> Task<double> {
        const auto t0 = std::chrono::steady_clock::now();
        auto lock = co_await pool->lock();
        co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      };
      while (!stop.load()) {
        waits_ms.push_back(app.rt.block_on(probe()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void finish(benchmark::State& state) {
    stop = true;
    prober.join();
    flood.join();
    double longest = 0;
    int over = 0;
    for (double w : waits_ms) {
      longest = std::max(longest, w);
      if (w > 20.0) ++over;
    }
    state.counters["max_wait_ms"] = longest;
    state.counters["p99_wait_ms"] = percentiles(waits_ms).p99;
    state.counters["waits_over_20ms"] = over;
    state.counters["probes"] = static_cast<double>(waits_ms.size());
  }
};

constexpr int kLockTurns = 15;
constexpr int kLockChunks = 20;

// An app whose agent has run one turn, or none (the run marked skipped).
std::unique_ptr<AppBench> warm_app(benchmark::State& state) {
  auto app = std::make_unique<AppBench>(kLockChunks);
  if (!app->ok) {
    state.SkipWithError(("set-up failed at step " + std::to_string(app->stage)).c_str());
    return nullptr;
  }
  std::vector<double> warm;
  if (!app->one_turn(warm)) {
    state.SkipWithError("warm-up turn failed");
    return nullptr;
  }
  return app;
}

void BM_PoolLockWaitIdle(benchmark::State& state) {
  auto app = warm_app(state);
  if (!app) return;
  for (auto _ : state) {
    LockProbe probe(*app);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    probe.finish(state);
  }
}
BENCHMARK(BM_PoolLockWaitIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PoolLockWaitWhileSending(benchmark::State& state) {
  auto app = warm_app(state);
  if (!app) return;
  for (auto _ : state) {
    LockProbe probe(*app);
    std::vector<double> latencies;
    bool turned = true;
    for (int i = 0; i < kLockTurns && turned; ++i) turned = app->one_turn(latencies);
    probe.finish(state);
    if (!turned) return state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_PoolLockWaitWhileSending)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- a small pool under load ------------------------------------------------------------------
//
// A pool of three: eight sessions run four whole turns each at once, then six pages each
// create, use and delete five sessions. A send the full pool refuses ("all busy") is sent again
// as a new input. The run fails when the pool ever held more than three agents, when a send
// was refused for any other reason, or when an agent process outlives the deletion of its
// session. Prints the turns, the refusals, the most agents pooled and the processes left.

constexpr std::size_t kSmallPool = 3;
constexpr int kLoadSessions = 8;
constexpr int kLoadTurns = 4;
constexpr int kChurnPages = 6;
constexpr int kChurnSessions = 5;

// Processes whose command line names `dir` (the agents the bench installed there).
int processes_under(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(dir.string()) != std::string::npos) ++n;
  }
  return n;
}

void BM_PoolOfThreeUnderLoad(benchmark::State& state) {
  ::setenv("CORVANE_ACP_MAX_POOL_SIZE", std::to_string(kSmallPool).c_str(), 1);
  AppBench app(kLockChunks);
  ::unsetenv("CORVANE_ACP_MAX_POOL_SIZE");
  if (!app.ok) return state.SkipWithError(("set-up failed at step " + std::to_string(app.stage)).c_str());
  for (int i = 2; i <= kLoadSessions; ++i)
    if (!app.add_session("s" + std::to_string(i))) return state.SkipWithError("session set-up failed");
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> most{0};
  std::atomic<int> turns{0}, busy{0}, failures{0};
  std::mutex other_mu;
  std::vector<std::string> other;  // refusals other than "all busy"
  auto pool = app.state.acp_pool;

  // One whole turn of `session` on `c`, sent again while the pool is full.
  auto turn_until_sent = [&](PageClient& c, const std::string& session) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      std::vector<double> unused;
      std::string refusal;
      if (!c.one_turn(session, app.project(), unused, &refusal)) return false;
      if (refusal.empty()) {
        ++turns;
        return true;
      }
      if (refusal.find(acp::kIdleAllBusy) == std::string::npos) {
        std::lock_guard l(other_mu);
        other.push_back(refusal);
        return false;
      }
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  for (auto _ : state) {
    std::thread sampler([&] {
      auto count = [pool]() -> Task<std::size_t> {
        auto lock = co_await pool->lock();
        co_return corvane::AcpPoolTestPeer::manager(pool).runtimes().size();
      };
      while (!stop.load()) {
        const std::size_t n = app.rt.block_on(count());
        std::size_t seen = most.load();
        while (n > seen && !most.compare_exchange_weak(seen, n)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    int opened = 0;  // pages so far, for input ids of their own
    auto run_pages = [&](int pages, const std::function<void(PageClient&, int)>& body) {
      std::vector<std::thread> threads;
      for (int p = 0; p < pages; ++p)
        threads.emplace_back([&, p, page = ++opened] {
          PageClient c;
          c.prefix = "p" + std::to_string(page) + "-";
          if (!app.open_page(c)) {
            ++failures;
            return;
          }
          body(c, p);
        });
      for (auto& t : threads) t.join();
    };
    run_pages(kLoadSessions, [&](PageClient& c, int p) {
      for (int t = 0; t < kLoadTurns; ++t)
        if (!turn_until_sent(c, "s" + std::to_string(p + 1))) {
          ++failures;
          return;
        }
    });
    run_pages(kChurnPages, [&](PageClient& c, int) {
      for (int i = 0; i < kChurnSessions; ++i) {
        json made = c.ipc("session_create", {{"title", "churn"}, {"project_path", app.project()},
                                              {"model", "sonnet"}, {"endpoint_id", "e1"}});
        if (!made.is_object() || !made.contains("id")) {
          PageClient::fail("session_create", made);
          ++failures;
          return;
        }
        const std::string id = made["id"].get<std::string>();
        if (!turn_until_sent(c, id) || !c.ipc("session_delete", {{"id", id}}).is_null()) {
          ++failures;
          return;
        }
      }
    });
    // The first eight go as well; then no agent may be left.
    run_pages(1, [&](PageClient& c, int) {
      for (int i = 1; i <= kLoadSessions; ++i)
        if (!c.ipc("session_delete", {{"id", "s" + std::to_string(i)}}).is_null()) ++failures;
    });
    stop = true;
    sampler.join();
  }
  int left = processes_under(app.dir);
  for (int i = 0; i < 2000 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = processes_under(app.dir);
  }
  auto pooled = [pool]() -> Task<std::size_t> {
    auto lock = co_await pool->lock();
    co_return corvane::AcpPoolTestPeer::manager(pool).runtimes().size();
  };
  const std::size_t pooled_after = app.rt.block_on(pooled());
  state.counters["turns"] = turns.load();
  state.counters["busy_refusals"] = busy.load();
  state.counters["max_pooled"] = static_cast<double>(most.load());
  state.counters["pooled_after"] = static_cast<double>(pooled_after);
  state.counters["processes_left"] = left;
  for (const auto& o : other) std::fprintf(stderr, "pool load bench: refused: %s\n", o.c_str());
  if (failures.load() || !other.empty()) return state.SkipWithError("a turn, a refusal or a deletion failed");
  if (most.load() > kSmallPool) return state.SkipWithError("the pool held more agents than its limit");
  if (pooled_after || left) return state.SkipWithError("agents were left after their sessions were deleted");
}
BENCHMARK(BM_PoolOfThreeUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

}  // namespace chat_send_bench
