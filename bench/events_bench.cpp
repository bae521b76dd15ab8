// Agent event stream figures, side by side in one run: one `agent_message_chunk` line from the
// agent's standard output to its "acp://event" frame on a WebSocket page of the window server,
// against a bare pipe read + one JSON parse + one JSON write of the same line (goal: within
// 2x), and the updates per second one session sustains that way.
//
// The "agent" is `cat FILE` with 100k update lines in both rows, so both read the same bytes
// from a child's pipe. The product row runs the transport, the ACP client's reader (framing,
// strict parse, typed decode, inbox), the session worker's notification handler (sequence
// number, trace projection, mapping, envelope text, emission) and the window server's push to
// one connected page, which reads every message with Beast in a thread of its own and counts
// the frames in it (events that waited together come as one array message); the clock stops
// when the page has read the last frame. The page's write queue is raised above 100k frames for
// the run (the default closes a page that falls that far behind). A third row pushes the same
// number of already written envelopes through the window server alone. Both WebSocket rows
// report the frames per message the server managed to batch.
// Two in-memory rows split off the CPU work per line: parse + write against decode + handler.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "acp/events/acp_event.h"
#include "acp/events/emission.h"
#include "acp/events/notification_handler.h"
#include "acp/jsonrpc/message.h"
#include "acp/protocol/inbox_item.h"
#include "acp/protocol/client.h"
#include "agent_transport/agent_process.h"
#include "app/server_events.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "platform/shell/window_server.h"
#include "counting_page.h"

namespace events_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::CountingPage;

constexpr int kLines = 100'000;

struct ChunkFile {
  fs::path path = fs::temp_directory_path() / ("corvane-bench-events-" + std::to_string(::getpid()));
  ChunkFile() {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kLines; ++i)
      out << R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"5f0e9d4a-2c1b-4e8f-9a7d-3b6c1e2f4a5d","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Chunk )"
          << i << R"(: the agent explains the change it is making to src/main.cpp and why."}}}})" << "\n";
  }
  ~ChunkFile() { fs::remove(path); }
};

ChunkFile& chunk_file() {
  static ChunkFile f;
  return f;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double g_bare_ns = 0;
double g_bare_cpu_ns = 0;

void BM_EventsBarePipeParseWrite(benchmark::State& state) {
  const auto& f = chunk_file();
  double total = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int from[2];
    if (::pipe(from) != 0) return state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(from[1], 1);
      ::close(from[0]);
      ::execlp("cat", "cat", f.path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(from[1]);
    int lines = 0;
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(from[0], buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto v = nlohmann::json::parse(std::string_view(pending).substr(start, nl - start), nullptr, false);
        std::string out = v.dump();
        benchmark::DoNotOptimize(out);
        ++lines;
      }
      pending.erase(0, start);
    }
    ::close(from[0]);
    ::waitpid(pid, nullptr, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (lines != kLines) state.SkipWithError("lines lost");
  }
  const double n = static_cast<double>(state.iterations()) * kLines;
  g_bare_ns = total * 1e9 / n;
  g_bare_cpu_ns = (cpu_seconds() - cpu0) * 1e9 / n;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["ns_per_line"] = g_bare_ns;
  state.counters["cpu_ns_per_line"] = g_bare_cpu_ns;
}
BENCHMARK(BM_EventsBarePipeParseWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session worker's part: every update through the notification handler, as it runs them.
Task<int> handle_updates(std::shared_ptr<acp::protocol::AcpClient> client, std::shared_ptr<Notify> wake,
                         const acp::events::NotificationContext& context,
                         const acp::events::AcpSharedState& state) {
  int handled = 0;
  auto& inbox = client->inbox();
  for (;;) {
    while (auto item = inbox.try_pop()) {
      if (!item->is_update()) continue;
      co_await acp::events::handle_session_notification(context, state, "session-1", nullptr,
                                                        *item->update);
      ++handled;
    }
    if (inbox.ended()) co_return handled;
    co_await wake->notified();
  }
}

void BM_EventsUpdateToWebSocketFrame(benchmark::State& state) {
  const auto& f = chunk_file();
  static Runtime rt;
  shell::WindowServerOptions options;
  options.max_queue_frames = 4 * kLines;
  options.max_queue_bytes = 1u << 30;
  shell::WindowServer server(options);
  if (!server.start().ok()) return state.SkipWithError("window server");
  server.set_handler([](shell::IpcRequest, shell::Responder r) { r.ok(nullptr); });
  server.set_ready();
  app::ServerEventSink sink(server);
  CountingPage page(server.port(), server.token());
  while (server.connection_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  acp::events::NotificationContext context;
  context.events = &sink;
  acp::events::AcpSharedState shared = acp::events::AcpSharedState::create(1);

  double total = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    page.reset();
    const auto t0 = std::chrono::steady_clock::now();
    agent_transport::AgentLaunch launch;
    launch.command = "cat";
    launch.args = {f.path.string()};
    agent_transport::TransportOptions transport;
    transport.stderr_log_name.clear();
    auto process = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(launch), transport));
    if (!process.ok()) return state.SkipWithError(process.error().message.c_str());
    acp::protocol::ClientOptions client_options;
    client_options.wake = std::make_shared<Notify>();
    auto client = acp::protocol::AcpClient::start(rt.executor(), *process, {}, client_options);
    const int handled = rt.block_on(handle_updates(client, client_options.wake, context, shared));
    const bool all = page.wait_for(kLines);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client->close();
    (void)rt.block_on((*process)->close());
    if (handled != kLines || !all) state.SkipWithError("frames lost");
  }
  const double n = static_cast<double>(state.iterations()) * kLines;
  const double ns = total * 1e9 / n;
  const double cpu_ns = (cpu_seconds() - cpu0) * 1e9 / n;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["ns_per_line"] = ns;
  state.counters["cpu_ns_per_line"] = cpu_ns;
  state.counters["updates_per_s"] = 1e9 / ns;
  state.counters["frames_per_message"] = page.frames_per_message();
  if (g_bare_ns > 0) {
    state.counters["x_bare"] = ns / g_bare_ns;
    state.counters["x_bare_cpu"] = cpu_ns / g_bare_cpu_ns;
  }
  server.stop();
}
BENCHMARK(BM_EventsUpdateToWebSocketFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window server's share alone: the same number of envelope texts, already written, pushed
// to one page (no agent, no parsing).
void BM_EventsWindowServerPushOnly(benchmark::State& state) {
  shell::WindowServerOptions options;
  options.max_queue_frames = 4 * kLines;
  options.max_queue_bytes = 1u << 30;
  shell::WindowServer server(options);
  if (!server.start().ok()) return state.SkipWithError("window server");
  server.set_handler([](shell::IpcRequest, shell::Responder r) { r.ok(nullptr); });
  server.set_ready();
  CountingPage page(server.port(), server.token());
  while (server.connection_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto shared = acp::events::AcpSharedState::create(1);
  std::vector<std::string> texts;
  for (int i = 0; i < kLines; ++i)
    texts.push_back(acp::events::make_event_envelope(
                        shared, "session-1", static_cast<std::uint64_t>(i),
                        {acp::events::AcpEvent::ContentDelta{
                            "Chunk " + std::to_string(i) +
                            ": the agent explains the change it is making to src/main.cpp and why."}})
                        .to_json());
  double total = 0;
  for (auto _ : state) {
    page.reset();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& t : texts) (void)server.emit_text(acp::events::kAcpEventName, t);
    const bool all = page.wait_for(kLines);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!all) state.SkipWithError("frames lost");
  }
  const double n = static_cast<double>(state.iterations()) * kLines;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["ns_per_line"] = total * 1e9 / n;
  state.counters["frames_per_message"] = page.frames_per_message();
  if (g_bare_ns > 0) state.counters["x_bare"] = total * 1e9 / n / g_bare_ns;
  server.stop();
}
BENCHMARK(BM_EventsWindowServerPushOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The same per-line work in memory, without pipes, threads or sockets: one parse and one write
// of each line, against the client's decoding plus the handler into a sink that takes the text.
std::vector<std::string> chunk_lines() {
  std::vector<std::string> lines;
  std::ifstream in(chunk_file().path);
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  return lines;
}

struct TextSink : EventSink {
  std::size_t bytes = 0;
  void emit(std::string_view, const nlohmann::json&) override {}
  Status emit_text(std::string_view, std::string payload) override {
    bytes += payload.size();
    return Status();
  }
};

void BM_EventsInMemoryParseWrite(benchmark::State& state) {
  static const auto lines = chunk_lines();
  for (auto _ : state)
    for (const auto& l : lines) {
      std::string out = nlohmann::json::parse(l, nullptr, false).dump();
      benchmark::DoNotOptimize(out);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventsInMemoryParseWrite)->Unit(benchmark::kMillisecond);

Task<void> handle_lines(const std::vector<std::string>& lines,
                        const acp::events::NotificationContext& context,
                        const acp::events::AcpSharedState& state) {
  for (const auto& l : lines) {
    auto m = acp::jsonrpc::decode_line(l);
    auto item = acp::protocol::inbox_item_of(std::get<acp::jsonrpc::IncomingNotification>(std::move(*m)));
    co_await acp::events::handle_session_notification(context, state, "session-1", nullptr, *item.update);
  }
}

void BM_EventsInMemoryDecodeAndHandle(benchmark::State& state) {
  static const auto lines = chunk_lines();
  static Runtime rt;
  TextSink sink;
  acp::events::NotificationContext context;
  context.events = &sink;
  const auto shared = acp::events::AcpSharedState::create(1);
  for (auto _ : state) rt.block_on(handle_lines(lines, context, shared));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_EventsInMemoryDecodeAndHandle)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace events_bench
