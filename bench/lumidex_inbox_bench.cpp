// The Lumidex inbox's two hot paths beside their bare baselines.
//
// A push frame: from the loopback platform's write of one "hi.created" text frame until
// "lumidex://notification-event" leaves the inbox into the event sink (the running inbox task,
// its push loop on the runtime's lone loop as in the application: the shared WebSocket
// client's read, the strict reader, the log filter, the revision lock and the envelope), beside
// a bare Beast WebSocket client's blocking read of the same frame from the same server. All
// report the median and 99th percentile of the write-to-hand-over time.
//
// The bare client is read two ways. The baseline waits on a thread of its own, parked in its
// blocking read since its last frame, as the inbox's loop thread is parked in its poll: both
// are woken by the server's write and find their caches as the other threads left them. The
// "inline" reader is the benchmark's own thread, which hands the frame to the server's thread
// and then reads: it has slept only while the server's thread woke, and wakes warm from the
// hand-over, as no idle reader does. It is printed beside the baseline as its own figure.
//
// Every iteration takes one frame through each, in turn first, so all see the same machine:
// back to back (the inbox's frame then meets the snapshot fetch its previous event woke), or
// with the inbox settled after its frame (that fetch is done first, as it would be long before
// a real next event).
//
// Dropped files: `read_dropped_files` of one 50 MiB file (lstat, open without following, fstat,
// read, base64, the record) beside a bare read of the same file and a base64 of its bytes.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "latency.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/inbox.h"
#include "services/project_files/file_read.h"
#include "support/lumidex_environments.h"
#include "support/mock_http_server.h"
#include "support/test_util.h"
#include "support/websocket_frames.h"

namespace corvane::bench {
namespace lumidex_inbox_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames handed from the benchmark's thread to the server's connection, stamped as written.
class FrameFeed {
 public:
  void put(std::string frame) {
    std::lock_guard lock(mu_);
    next_ = std::move(frame);
    cv_.notify_all();
  }
  // On the connection's thread: writes each frame put, until the server stops.
  void serve(test::MockServer::Conn& c) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 50ms, [&] { return next_.has_value(); })) {
        if (c.stopping()) return;
        continue;
      }
      const std::string bytes = test::ws_text(*next_);
      next_.reset();
      written_ = Clock::now();
      lock.unlock();
      if (!c.send(bytes)) return;
    }
  }
  Clock::time_point written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> next_;
  Clock::time_point written_;
};

// The loopback platform: sign-on exchange, an empty inbox, and the push channel fed by `push`
// (the inbox's) and by `bare` and `inline_bare` (the bare clients').
class Platform {
 public:
  Platform(FrameFeed& push, FrameFeed& bare, FrameFeed& inline_bare)
      : push_(push), bare_(bare), inline_bare_(inline_bare), server_([this](const test::MockServer::Request& r, test::MockServer::Conn& c) { serve(r, c); }) {
    nlohmann::json envs = test::lumidex_environments_json();
    envs["production"]["apiBaseUrl"] = server_.url("/api");
    envs["production"]["sso"]["exchangeUrl"] = server_.url("/exchange");
    loaded = test::load_lumidex_environments(store, dir_.path(), envs);
  }
  int port() const { return server_.port(); }

  lumidex::LumidexConfigStore store;
  bool loaded = false;

 private:
  void serve(const test::MockServer::Request& r, test::MockServer::Conn& c) {
    if (r.target == "/exchange") {
      c.send(test::MockServer::response(200, R"({"token":"cred"})"));
    } else if (r.target == "/api/me/push" || r.target == "/bare" || r.target == "/inline") {
      c.send(test::websocket_upgrade_answer(r.header("sec-websocket-key").value_or("")));
      (r.target == "/bare" ? bare_ : r.target == "/inline" ? inline_bare_ : push_).serve(c);
    } else if (r.target.starts_with("/api/me/human-interactions?")) {
      c.send(test::MockServer::response(200, R"({"data":[]})"));
    } else {
      c.send(test::MockServer::response(404, ""));
    }
  }

  FrameFeed& push_;
  FrameFeed& bare_;
  FrameFeed& inline_bare_;
  test::TempDir dir_;
  test::MockServer server_;
};

std::string frame(std::size_t n) {
  return R"({"type":"hi.created","eventId":"ev-)" + std::to_string(n) +
         R"(","occurredAt":"2026-01-02T03:04:05Z","payload":{"interactionId":"hi-)" + std::to_string(n) +
         R"(","projectId":"p-1","kind":"confirm","status":"open","title":"支付超时排查","question":"是否回滚支付网关？","deepLinkPath":"/trace?run=r-1"}})";
}

// The time each notification event leaves into the sink.
class StampingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json&) override { stamp(event); }
  Status emit_text(std::string_view event, std::string) override {
    stamp(event);
    return {};
  }
  bool connected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return statuses_ > 0; });
  }
  std::optional<Clock::time_point> next_event(std::size_t count) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return events_ >= count; })) return std::nullopt;
    return last_;
  }
  // Waits for a snapshot published after the last event (the fetch the event woke).
  bool settled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return snapshot_after_event_; });
  }

 private:
  void stamp(std::string_view event) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (event == lumidex::kNotificationEvent) {
      ++events_;
      last_ = now;
      snapshot_after_event_ = false;
    } else if (event == lumidex::kNotificationStatusEvent) {
      ++statuses_;
    } else if (event == lumidex::kInboxSnapshotEvent) {
      snapshot_after_event_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
  std::size_t statuses_ = 0;
  bool snapshot_after_event_ = false;
  Clock::time_point last_;
};

void report(benchmark::State& state, std::vector<double>& us) {
  const auto p = percentiles(us);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// The running inbox against the platform, with the first frame through (the connected status
// comes before the push loop reads; one frame makes sure it reads).
class InboxRig {
 public:
  explicit InboxRig(Platform& platform, FrameFeed& feed) : feed_(feed) {
    spdlog::set_level(spdlog::level::warn);
    if (!platform.loaded) {
      failure_ = "the environments file did not load";
      return;
    }
    rt_.block_on(inbox_.start({&http_, &sink_, std::make_shared<Timeouts>(), &platform.store, rt_.lone_executor()},
                              lumidex::SsoIdentity{"zhangsan", "张三"}));
    if (!sink_.connected()) {
      failure_ = "the push channel did not open";
    } else if (!through() || !sink_.settled()) {
      failure_ = "no event for the first frame";
    }
  }
  ~InboxRig() {
    rt_.block_on(inbox_.shutdown(2s));
    rt_.shutdown();
  }
  // Empty once running.
  const std::string& failure() const { return failure_; }

  // One frame until its event leaves into the sink, in µs; none after 5 s.
  std::optional<double> through() {
    feed_.put(frame(n_++));
    auto at = sink_.next_event(n_);
    if (!at) return std::nullopt;
    return std::chrono::duration<double, std::micro>(*at - feed_.written()).count();
  }
  bool settled() { return sink_.settled(); }

 private:
  FrameFeed& feed_;
  Runtime rt_;
  HttpClient http_{rt_.executor()};
  StampingSink sink_;
  lumidex::LumidexInbox inbox_;
  std::size_t n_ = 0;
  std::string failure_;
};

// A bare Beast client of the platform's push channel, connected as `path`.
class BareClient {
 public:
  BareClient(Platform& platform, FrameFeed& feed, const char* path) : feed_(feed), ws_(io_) {
    ws_.next_layer().connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(platform.port())});
    ws_.handshake("127.0.0.1:" + std::to_string(platform.port()), path);
  }
  ~BareClient() {
    boost::beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 protected:
  FrameFeed& feed_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::size_t n_ = 0;
};

// Reads on the benchmark's thread right after handing the frame over.
class InlineBareReader : BareClient {
 public:
  InlineBareReader(Platform& platform, FrameFeed& feed) : BareClient(platform, feed, "/inline") {}
  // One frame until the blocking read hands it over, in µs.
  double through() {
    feed_.put(frame(n_++));
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    const auto at = Clock::now();
    benchmark::DoNotOptimize(buffer.size());
    return std::chrono::duration<double, std::micro>(at - feed_.written()).count();
  }
};

// Reads on a thread of its own, parked in the blocking read between frames.
class ParkedBareReader : BareClient {
 public:
  ParkedBareReader(Platform& platform, FrameFeed& feed)
      : BareClient(platform, feed, "/bare"), reader_([this] { read_all(); }) {}
  ~ParkedBareReader() {
    // Ends the parked read; the socket itself is closed once the thread is gone.
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::socket_base::shutdown_both, ec);
    reader_.join();
  }
  // One frame until the parked read hands it over, in µs; none after 5 s.
  std::optional<double> through() {
    feed_.put(frame(n_++));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return read_ >= n_; })) return std::nullopt;
    return std::chrono::duration<double, std::micro>(last_ - feed_.written()).count();
  }

 private:
  void read_all() {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      const auto at = Clock::now();
      if (ec) return;
      benchmark::DoNotOptimize(buffer.size());
      buffer.consume(buffer.size());
      std::lock_guard lock(mu_);
      ++read_;
      last_ = at;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t read_ = 0;
  Clock::time_point last_;
  std::thread reader_;  // last: starts once the rest is built
};

// Both entries take one frame through the inbox and one through each bare reader in every
// iteration. `settle`: wait for the snapshot the inbox's event woke before the next frame.
void push_frame_vs_bare(benchmark::State& state, bool settle) {
  FrameFeed push_feed;
  FrameFeed bare_feed;
  FrameFeed inline_feed;
  Platform platform(push_feed, bare_feed, inline_feed);
  InboxRig inbox(platform, push_feed);
  if (!inbox.failure().empty()) return state.SkipWithError(inbox.failure().c_str());
  ParkedBareReader bare_reader(platform, bare_feed);
  InlineBareReader inline_reader(platform, inline_feed);
  std::vector<double> ours;
  std::vector<double> bare;
  std::vector<double> inline_bare;
  for (auto _ : state) {
    // Each goes first in turn, so that none always follows another's wake-ups.
    const std::size_t first = ours.size() % 3;
    for (std::size_t k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto took = inbox.through();
          if (!took || (settle && !inbox.settled()))
            return state.SkipWithError("no event or no snapshot within 5 s");
          ours.push_back(*took);
          state.SetIterationTime(*took / 1e6);
          break;
        }
        case 1: {
          auto took = bare_reader.through();
          if (!took) return state.SkipWithError("the bare reader got no frame within 5 s");
          bare.push_back(*took);
          break;
        }
        default: inline_bare.push_back(inline_reader.through());
      }
    }
  }
  const auto o = percentiles(ours);
  const auto b = percentiles(bare);
  const auto i = percentiles(inline_bare);
  state.counters["p50_us"] = o.p50;
  state.counters["p99_us"] = o.p99;
  state.counters["bare_p50_us"] = b.p50;
  state.counters["bare_p99_us"] = b.p99;
  state.counters["p50_ratio"] = b.p50 > 0 ? o.p50 / b.p50 : 0;
  state.counters["inline_bare_p50_us"] = i.p50;
  state.counters["inline_bare_p99_us"] = i.p99;
  state.counters["inline_p50_ratio"] = i.p50 > 0 ? o.p50 / i.p50 : 0;
}

// Frames back to back: each meets the snapshot fetch the previous event woke.
void BM_LumidexPushFrame_BackToBack_VsBare(benchmark::State& state) { push_frame_vs_bare(state, false); }
BENCHMARK(BM_LumidexPushFrame_BackToBack_VsBare)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The inbox settled between frames, as it is long before a real next event: every thread
// involved is idle, and colder, for longer.
void BM_LumidexPushFrame_Settled_VsBare(benchmark::State& state) { push_frame_vs_bare(state, true); }
BENCHMARK(BM_LumidexPushFrame_Settled_VsBare)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One 50 MiB file of random bytes, made once.
const fs::path& dropped_file() {
  static test::TempDir dir;
  static const fs::path file = [] {
    const fs::path p = dir.path() / "大文件.bin";
    std::string bytes(services::project_files::kMaxDropBytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return file;
}

void BM_LumidexReadDroppedFiles50MiB(benchmark::State& state) {
  const std::vector<std::string> paths{dropped_file().string()};
  // Untimed: the file was just written, and the first read of it would pay for that.
  benchmark::DoNotOptimize(services::project_files::read_dropped_files(paths));
  for (auto _ : state) {
    auto files = services::project_files::read_dropped_files(paths);
    if (!files) return state.SkipWithError(files.error().text().c_str());
    benchmark::DoNotOptimize(files->at(0).base64.size());
  }
}
BENCHMARK(BM_LumidexReadDroppedFiles50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LumidexReadDroppedFiles50MiB_BareReadAndBase64(benchmark::State& state) {
  const std::string path = dropped_file().string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes(fs::file_size(path), '\0');
    std::size_t at = 0;
    for (ssize_t n; at < bytes.size() && (n = ::read(fd, bytes.data() + at, bytes.size() - at)) > 0;)
      at += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(base64_encode(bytes).size());
  }
}
BENCHMARK(BM_LumidexReadDroppedFiles50MiB_BareReadAndBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace lumidex_inbox_bench
}  // namespace corvane::bench
