// Window-server figures, side by side in one run:
//   - /ipc round trip of a trivial command vs a bare Beast WebSocket echo (goal: within 1.5x;
//     the two are separate benchmarks of one run, so compare them within one run),
//   - commands through the real dispatcher and a cached tree listing's frame, each beside the
//     bare Beast server answering the same frame,
//   - event fan-out rate to two pages vs a bare Beast server writing the same frames to two,
//   - process start to the CORVANE_URL line of `corvane --headless` vs `corvane --version`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "core/runtime.h"
#include "generated_tree.h"
#include "platform/shell/window_server.h"
#include "services/project_files/project_file_state.h"

extern char** environ;

namespace ipc_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

struct IoThreads {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  explicit IoThreads(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// The baseline: the least a Beast WebSocket server can do per message. With a `reply`, every
// message is answered with that text instead of itself, in one frame.
class BareEcho {
 public:
  explicit BareEcho(asio::io_context& io, std::string reply = {})
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      tcp::socket s(acceptor_.get_executor());
      acceptor_.accept(s);
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      if (!reply.empty()) ws.auto_fragment(false);
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        ws.read(buf, ec);
        if (ec) return;
        ws.text(true);
        if (reply.empty()) ws.write(buf.data(), ec);
        else ws.write(asio::buffer(reply), ec);
        if (ec) return;
        buf.consume(buf.size());
      }
    });
  }
  ~BareEcho() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Client {
  asio::io_context ctx;
  websocket::stream<tcp::socket> ws{ctx};
  void connect(unsigned short port, const std::string& token) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
      if (!token.empty()) r.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc");
  }
  void round_trip(const std::string& frame, beast::flat_buffer& buf) {
    ws.text(true);
    ws.write(asio::buffer(frame));
    ws.read(buf);
    buf.consume(buf.size());
  }
};

const std::string kRequest = R"({"id":1,"cmd":"plugin:app|name","args":{}})";

void BM_BareBeastEcho(benchmark::State& state) {
  IoThreads io(1);
  BareEcho echo(io.io);
  Client c;
  c.connect(echo.port(), "");
  beast::flat_buffer buf;
  for (auto _ : state) c.round_trip(kRequest, buf);
  c.ws.close(websocket::close_code::normal);
}
BENCHMARK(BM_BareBeastEcho)->UseRealTime();

// The server runs its sockets on its own network thread, as in the application.
void BM_IpcRoundTrip(benchmark::State& state) {
  corvane::shell::WindowServer server;
  server.set_handler([](corvane::shell::IpcRequest, corvane::shell::Responder r) { r.ok("Corvane"); });
  (void)server.start();
  server.set_ready();
  Client c;
  c.connect(server.port(), server.token());
  beast::flat_buffer buf;
  for (auto _ : state) c.round_trip(kRequest, buf);
  server.stop();
}
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

// Round trips of one command through the real dispatcher over an application state that has an
// empty pool and no database.
void dispatcher_round_trips(benchmark::State& state, const std::string& request) {
  corvane::Runtime rt;
  corvane::commands::AppState app;
  app.runtime = &rt;
  app.acp_pool = corvane::acp::AcpPool::create(rt.executor());
  corvane::commands::Dispatcher dispatcher(app, corvane::commands::command_table());
  corvane::shell::WindowServer server;
  server.set_handler([&dispatcher](corvane::shell::IpcRequest req, corvane::shell::Responder r) {
    dispatcher.dispatch(std::move(req), std::move(r));
  });
  (void)server.start();
  server.set_ready();
  Client c;
  c.connect(server.port(), server.token());
  beast::flat_buffer buf;
  for (auto _ : state) c.round_trip(request, buf);
  server.stop();
}

// The steering support poll the window sends every 500 ms during a turn: a task command taking
// the pool's lock for an in-memory lookup, no database job (the state has no database at all).
// Read beside BM_IpcRoundTrip, and beside BM_IpcDispatcherSyncCommand for the dispatcher's own
// share (a command answered on the io thread).
void BM_IpcSteeringSupported(benchmark::State& state) {
  dispatcher_round_trips(state, R"({"id":1,"cmd":"chat_steering_supported","args":{"session_id":"s1"}})");
}
BENCHMARK(BM_IpcSteeringSupported)->UseRealTime();
void BM_IpcDispatcherSyncCommand(benchmark::State& state) {
  dispatcher_round_trips(state, R"({"id":1,"cmd":"chat_session_features","args":{}})");
}
BENCHMARK(BM_IpcDispatcherSyncCommand)->UseRealTime();

namespace pf = corvane::services::project_files;

// The four-level listing of the 100,000-file project, the deepest the window asks for.
struct GeneratedListing {
  const std::filesystem::path& root = generated_tree();
  pf::ProjectFileState files;
  pf::TreeListing listing;
  GeneratedListing() { listing.depth = 4; }
  auto text() { return pf::project_tree_listing_text(files, root, root, listing); }
};

// Requests the listing over `c` once per iteration and reads each answer frame whole.
void read_listing_frames(benchmark::State& state, Client& c) {
  c.ws.read_message_max(0);
  beast::flat_buffer buf;
  std::size_t bytes = 0;
  for (auto _ : state) {
    c.ws.text(true);
    c.ws.write(asio::buffer(kRequest));
    bytes = c.ws.read(buf);
    buf.consume(buf.size());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

// A cached listing as the window receives it: the cache lookup, the stored text written into
// the answer frame, and the frame read whole by the client.
void BM_IpcTreeListingCacheHit(benchmark::State& state) {
  GeneratedListing g;
  (void)g.text();
  corvane::shell::WindowServer server;
  server.set_handler([&](corvane::shell::IpcRequest, corvane::shell::Responder r) {
    auto text = g.text();
    if (text) r.ok_text(**text);
    else r.fail(text.error().text());
  });
  (void)server.start();
  server.set_ready();
  Client c;
  c.connect(server.port(), server.token());
  read_listing_frames(state, c);
  server.stop();
}
BENCHMARK(BM_IpcTreeListingCacheHit)->UseRealTime()->Unit(benchmark::kMillisecond);

// Its floor: the bare server answering every request with the same listing text, already made.
void BM_BareBeastListingFrame(benchmark::State& state) {
  GeneratedListing g;
  auto text = g.text();
  if (!text) return state.SkipWithError(text.error().text().c_str());
  IoThreads io(1);
  BareEcho server(io.io, std::string(**text));
  Client c;
  c.connect(server.port(), "");
  read_listing_frames(state, c);
  c.ws.close(websocket::close_code::normal);
}
BENCHMARK(BM_BareBeastListingFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both, in alternating blocks of back-to-back round trips, so that the shared machine's changing
// load weighs on both alike (each block still pays whatever work follows an answer): the
// counters are the mean round trip of each and their ratio.
void BM_IpcVsBareEchoAlternating(benchmark::State& state) {
  IoThreads io(1);
  BareEcho echo(io.io);
  Client bare;
  bare.connect(echo.port(), "");
  corvane::shell::WindowServer server;
  server.set_handler([](corvane::shell::IpcRequest, corvane::shell::Responder r) { r.ok("Corvane"); });
  (void)server.start();
  server.set_ready();
  Client ours;
  ours.connect(server.port(), server.token());
  constexpr int kBlock = 200;
  beast::flat_buffer buf;
  auto block = [&](Client& c) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) c.round_trip(kRequest, buf);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double bare_s = 0, ours_s = 0;
  for (auto _ : state) {
    const double b = block(bare);
    const double o = block(ours);
    bare_s += b;
    ours_s += o;
    state.SetIterationTime(b + o);
  }
  const double n = static_cast<double>(state.iterations()) * kBlock;
  state.counters["bare_ns"] = bare_s / n * 1e9;
  state.counters["ipc_ns"] = ours_s / n * 1e9;
  state.counters["ratio"] = ours_s / bare_s;
  bare.ws.close(websocket::close_code::normal);
  server.stop();
}
BENCHMARK(BM_IpcVsBareEchoAlternating)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kFanOutBatch = 1000;

// Reads messages until `frames` event frames have come (events waiting together come as one
// message, an array of their frames).
void read_frames(Client& c, int frames, beast::flat_buffer& buf) {
  for (int seen = 0; seen < frames;) {
    c.ws.read(buf);
    const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    for (auto at = text.find("{\"event\""); at != std::string_view::npos; at = text.find("{\"event\"", at + 1))
      ++seen;
    buf.consume(buf.size());
  }
}

void BM_EventFanOutTwoPages(benchmark::State& state) {
  corvane::shell::WindowServer server;
  (void)server.start();
  server.set_ready();
  Client a, b;
  a.connect(server.port(), server.token());
  b.connect(server.port(), server.token());
  while (server.connection_count() < 2) std::this_thread::yield();
  const json payload = {{"type", "content_delta"}, {"sessionId", "s-1"}, {"text", "hello world"}};
  for (auto _ : state) {
    for (int i = 0; i < kFanOutBatch; ++i) server.emit("acp://event", payload);
    beast::flat_buffer buf;
    for (Client* c : {&a, &b}) read_frames(*c, kFanOutBatch, buf);
  }
  state.SetItemsProcessed(state.iterations() * kFanOutBatch * 2);
  server.stop();
}
BENCHMARK(BM_EventFanOutTwoPages)->UseRealTime()->Unit(benchmark::kMillisecond);

// Its floor: a bare Beast server with two pages that, on a word from the first, writes the text
// of each of the same events and sends them to both pages as one message (an array of the
// frames, as events that waited together go), the least a server can do with them.
void BM_BareBeastFanOutTwoPages(benchmark::State& state) {
  IoThreads io(1);
  tcp::acceptor acceptor(io.io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  const json payload = {{"type", "content_delta"}, {"sessionId", "s-1"}, {"text", "hello world"}};
  std::thread writer([&] {
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> pages;
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(acceptor.get_executor());
      acceptor.accept(s);
      s.set_option(tcp::no_delay(true));
      pages.push_back(std::make_unique<websocket::stream<tcp::socket>>(std::move(s)));
      pages.back()->auto_fragment(false);
      pages.back()->accept();
    }
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      pages[0]->read(buf, ec);
      if (ec) return;
      buf.consume(buf.size());
      std::string message = "[";
      for (int i = 0; i < kFanOutBatch; ++i) {
        if (i) message += ',';
        message += json{{"event", "acp://event"}, {"payload", payload}}.dump();
      }
      message += ']';
      for (auto& p : pages) {
        p->text(true);
        p->write(asio::buffer(message), ec);
        if (ec) return;
      }
    }
  });
  Client a, b;
  a.connect(port, "");
  b.connect(port, "");
  beast::flat_buffer buf;
  for (auto _ : state) {
    a.ws.text(true);
    a.ws.write(asio::buffer(std::string_view("go")));
    for (Client* c : {&a, &b}) read_frames(*c, kFanOutBatch, buf);
  }
  state.SetItemsProcessed(state.iterations() * kFanOutBatch * 2);
  a.ws.close(websocket::close_code::normal);
  writer.join();
}
BENCHMARK(BM_BareBeastFanOutTwoPages)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string corvane_binary() {
  if (const char* b = std::getenv("CORVANE_BIN")) return b;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "corvane").string();
}

// Wall time from spawn to the CORVANE_URL line (warm: the binary is in the page cache).
void BM_StartToUrl(benchmark::State& state) {
  std::string bin = corvane_binary();
  if (!std::filesystem::exists(bin)) {
    state.SkipWithError(("no corvane binary at " + bin).c_str());
    return;
  }
  auto tmp = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string home = "HOME=" + tmp.string(), data = "XDG_DATA_HOME=" + (tmp / "data").string();
    std::string path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin");
    const char* argv[] = {bin.c_str(), "--headless", nullptr};
    const char* envp[] = {home.c_str(), data.c_str(), path.c_str(), nullptr};
    pid_t pid;
    auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv),
                    const_cast<char**>(envp)) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    bool got = false;
    while (fgets(line, sizeof line, f))
      if (std::string_view(line).starts_with("CORVANE_URL=")) {
        got = true;
        break;
      }
    auto elapsed = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    fclose(f);
    posix_spawn_file_actions_destroy(&fa);
    if (!got) {
      state.SkipWithError("no CORVANE_URL line");
      break;
    }
  }
  std::filesystem::remove_all(tmp);
}
BENCHMARK(BM_StartToUrl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Its floor: the same executable loading its libraries and exiting (`corvane --version`),
// from spawn to its end.
void BM_BareStartVersion(benchmark::State& state) {
  std::string bin = corvane_binary();
  if (!std::filesystem::exists(bin)) {
    state.SkipWithError(("no corvane binary at " + bin).c_str());
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {bin.c_str(), "--version", nullptr};
  for (auto _ : state) {
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("corvane --version failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_BareStartVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

}  // namespace ipc_bench

BENCHMARK_MAIN();
