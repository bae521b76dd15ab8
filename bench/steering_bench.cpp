// Steer latency, timed where the user sees it, beside a bare line echoed through the transport.
//
// Product rows: a page of the real window server starts a turn with chat_send and, while the
// agent holds it, sends one chat_steer after another through /ipc and the real dispatcher into
// the same run (real database file, the ACP test agent as a real child in the Corvane form:
// each steering input goes out as a further session/prompt, which the agent acknowledges at once
// and then hands the turn on to). The agent appends every line it reads to its record file
// before it parses it; an inotify watch on that file gives the moment the line arrived. Per steer:
//   command_to_line: the page sends chat_steer to the agent's line arriving (the command through
//     the dispatcher, the store's registration, the worker's claim and the line written);
//   line_to_frame: that line to the page reading the chat://steering frame that shows the input
//     delivered (the agent's parse and acknowledgement, the acknowledgement's store write and
//     the frame);
//   steer_round: both, the page's own clock from sending to the delivered frame.
// Bare rows: AgentProcess with `cat` as its child, one line written and the same line read back:
// two pipe hops through the transport and nothing else; and the two durable commits that a steer
// makes before its line may leave (the registration, then the worker's claim), as bare writes:
// two appends of three WAL-sized frames to a file in /tmp (the benchmark's databases live there
// too), each followed by fdatasync, which is what a commit costs on this disk with the database's
// synchronous=FULL at the least. The steer rows print their medians and 99th percentiles in
// microseconds and the ratios of their medians to the bare echo's and to the two syncs'.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/steering_agent.h"
#include "../tests/support/window_client.h"
#include "agent_transport/agent_process.h"
#include "app_rig.h"
#include "latency.h"

namespace steering_bench {

namespace {

using namespace corvane;
using nlohmann::json;

// Steers per run of the steering rows: the run keeps one leg per delivered input.
constexpr int kSteers = 100;

using corvane::bench::now_us;
using corvane::bench::percentiles;

double g_bare_echo_p50 = 0;
double g_bare_syncs_p50 = 0;

// ---- bare: one line through the transport and back ---------------------------------------------

Task<Result<std::optional<std::string>>> echo_once(std::shared_ptr<agent_transport::AgentProcess> p,
                                                   const std::string& line) {
  if (Status s = co_await p->write_line(line); !s) co_return std::move(s).error();
  if (auto buffered = p->next_buffered_line()) co_return std::optional<std::string>(std::string(*buffered));
  co_return co_await p->read_line();
}

void BM_BareLineEchoThroughTransport(benchmark::State& state) {
  Runtime rt;
  agent_transport::AgentLaunch l;
  l.command = "cat";
  agent_transport::TransportOptions o;
  o.stderr_log_name.clear();
  auto p = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(l), o));
  if (!p.ok()) return state.SkipWithError(p.error().message.c_str());
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"s"}})";
  std::vector<double> rounds;
  for (auto _ : state) {
    const double t0 = now_us();
    auto got = rt.block_on(echo_once(*p, line));
    rounds.push_back(now_us() - t0);
    if (!got.ok() || !*got || **got != line) return state.SkipWithError("the line did not come back");
  }
  (void)rt.block_on((*p)->close());
  const auto s = percentiles(rounds);
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  g_bare_echo_p50 = s.p50;
}
BENCHMARK(BM_BareLineEchoThroughTransport)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// ---- bare: the road's two synced commits ------------------------------------------------------

void BM_BareTwoSyncedWalAppends(benchmark::State& state) {
  std::string path = "/tmp/corvane-steering-sync-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return state.SkipWithError("no file for the sync row");
  ::unlink(path.c_str());
  // A WAL frame is a 24-byte header and one 4 KiB page; a steer's commit writes a few.
  const std::string frames(3 * (24 + 4096), 'w');
  off_t end = 0;
  std::vector<double> rounds;
  for (auto _ : state) {
    const double t0 = now_us();
    for (int commit = 0; commit < 2; ++commit) {
      if (::pwrite(fd, frames.data(), frames.size(), end) != static_cast<ssize_t>(frames.size()) ||
          ::fdatasync(fd) != 0) {
        ::close(fd);
        return state.SkipWithError("the bare write failed");
      }
      end += static_cast<off_t>(frames.size());
    }
    rounds.push_back(now_us() - t0);
  }
  ::close(fd);
  const auto s = percentiles(rounds);
  state.counters["p50_us"] = s.p50;
  state.counters["p99_us"] = s.p99;
  g_bare_syncs_p50 = s.p50;
}
BENCHMARK(BM_BareTwoSyncedWalAppends)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// ---- product: chat_steer through /ipc into a held turn ------------------------------------------

// The first prompt waits for the first steer; every steering prompt acknowledges itself at once
// and waits for the next; the last one ends the turn.
json steering_scenario(int steers) {
  json prompts = json::array();
  prompts.push_back(json::array({{{"awaitPrompt", 2}}, corvane::test::steering_boundary(1, "handoff", 2)}));
  for (int n = 2; n <= steers + 1; ++n) {
    json actions = json::array({{{"inputAck", "$prompt[" + std::to_string(n) + "].inputId"}}});
    if (n <= steers) {
      actions.push_back({{"awaitPrompt", n + 1}});
      actions.push_back(corvane::test::steering_boundary(n, "handoff", n + 1));
    } else {
      actions.push_back(corvane::test::steering_boundary(n, "final"));
    }
    prompts.push_back(std::move(actions));
  }
  return {{"initialize", corvane::test::corvane_steering_init()}, {"prompts", prompts}};
}

// The times at which a file was written to, from a thread of its own.
class WriteWatch {
 public:
  explicit WriteWatch(const std::string& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_MODIFY) < 0 || ::pipe(stop_) != 0) return;
    thread_ = std::thread([this] {
      alignas(inotify_event) char buf[4096];
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A blocked read() is not woken by closing its descriptor: the stop pipe ends the wait.
      while (::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
        if (::read(fd_, buf, sizeof buf) <= 0) return;
        const double at = corvane::bench::now_us();
        std::lock_guard lock(mu_);
        times_.push_back(at);
      }
    });
  }
  ~WriteWatch() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return thread_.joinable(); }
  // The first write at or after `since`.
  std::optional<double> first_after(double since) {
    std::lock_guard lock(mu_);
    for (double t : times_)
      if (t >= since) return t;
    return std::nullopt;
  }

 private:
  int fd_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<double> times_;
  std::thread thread_;
};

struct SteerBench : corvane::bench::AppRig {
  corvane::test::IpcPage page;
  std::uint64_t id = 0;
  std::string run_id;
  std::string failure;

  SteerBench() : AppRig("steering", steering_scenario(kSteers)) {
    if (ok) ok = !page.open(server.port(), server.token());
  }

  // The next frame and the page's clock when it was read; none when the page read nothing.
  std::optional<std::pair<json, double>> frame() {
    auto text = page.next_frame_text();
    if (!text) return std::nullopt;
    return std::make_pair(json::parse(*text, nullptr, false), now_us());
  }

  json call(const std::string& cmd, json args) {
    json answer = page.result_of(++id, cmd, std::move(args));
    page.events.clear();
    return answer;
  }

  bool fail(const std::string& step, const json& detail) {
    failure = step + ": " + detail.dump();
    return false;
  }

  // The first turn started and running, with steering offered.
  bool start_turn() {
    json message = {{"id", "m1"},       {"sessionId", "s1"},  {"role", "user"},  {"content", "go"},
                    {"tokensUsed", 0},  {"createdAt", "2026-12-17T07:00:00+00:00"}, {"model", nullptr},
                    {"durationMs", nullptr}, {"timing", nullptr}, {"usage", nullptr}, {"blocks", nullptr}};
    json saved = call("chat_save_message", {{"message", message},
                                            {"input_selection", {{"endpointId", "e1"}, {"modelId", "sonnet"}, {"auto", false}}}});
    if (!saved.is_null()) return fail("save", saved);
    json receipt = call("chat_send", {{"session_id", "s1"}, {"project_path", project()}, {"content", "go"},
                                      {"model_id", "sonnet"}, {"endpoint_id", "e1"}, {"user_message_id", "m1"}});
    if (!receipt.contains("execution")) return fail("send", receipt);
    run_id = receipt["execution"]["lease"]["runId"].get<std::string>();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end)
      if (call("chat_steering_supported", {{"session_id", "s1"}}) == json(true)) return true;
    return fail("steering never offered", json());
  }

  // One steer; its two latencies appended.
  bool steer(WriteWatch& lines, int n, std::vector<double>& to_line, std::vector<double>& to_frame) {
    const std::string input = "5e5e5e5e-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                              std::to_string(n);
    const json request = {{"sessionId", "s1"}, {"inputId", input}, {"projectPath", project()},
                          {"content", "steer " + std::to_string(n)}, {"endpointId", "e1"}, {"modelId", "sonnet"},
                          {"auto", false}};
    const std::uint64_t rid = ++id;
    const double sent = now_us();
    if (!page.send(rid, "chat_steer", {{"expected_run_id", run_id}, {"request", request}}))
      return fail("write", json());
    bool answered = false;
    std::optional<double> delivered_at;
    while (!answered || !delivered_at) {
      auto f = frame();
      if (!f) return fail("no frame", json());
      const json& m = f->first;
      if (!m.is_object()) continue;
      if (m.value("id", json()) == json(rid)) {
        if (!m.value("ok", false)) return fail("chat_steer", m);
        answered = true;
        continue;
      }
      const json& p = m.value("payload", json());
      if (m.value("event", "") == "chat://steering" && p["run"].value("runId", "") == run_id)
        for (const json& in : p["inputs"])
          if (in["draft"].value("inputId", "") == input && in.value("status", "") == "delivered") delivered_at = f->second;
    }
    // The agent reads nothing else meanwhile: the first line after the send is the steering prompt.
    // The watch's thread may not have read the write yet when the frame is already here (it
    // stamps the write when it reads it): it is given a moment.
    std::optional<double> line_at = lines.first_after(sent);
    for (int wait = 0; !line_at && wait < 200; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      line_at = lines.first_after(sent);
    }
    if (!line_at) return fail("no line reached the agent", json());
    to_line.push_back(*line_at - sent);
    to_frame.push_back(*delivered_at - *line_at);
    return true;
  }
};

void report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  const auto s = percentiles(v);
  state.counters[name + "_p50_us"] = s.p50;
  state.counters[name + "_p99_us"] = s.p99;
  if (g_bare_echo_p50 > 0) state.counters[name + "_x_bare_echo"] = s.p50 / g_bare_echo_p50;
  if (g_bare_syncs_p50 > 0) state.counters[name + "_x_two_syncs"] = s.p50 / g_bare_syncs_p50;
}

void BM_SteerCommandToLineToFrame(benchmark::State& state) {
  SteerBench b;
  if (!b.ok) return state.SkipWithError(("set-up failed at step " + std::to_string(b.stage)).c_str());
  if (!b.start_turn()) return state.SkipWithError(b.failure.c_str());
  WriteWatch lines((b.dir / "record.jsonl").string());
  if (!lines.ok()) return state.SkipWithError("no watch on the agent's record file");
  std::vector<double> to_line, to_frame;
  int n = 0;
  for (auto _ : state)
    if (!b.steer(lines, ++n, to_line, to_frame)) return state.SkipWithError(b.failure.c_str());
  report(state, "command_to_line", to_line);
  report(state, "line_to_frame", to_frame);
  std::vector<double> both;
  for (std::size_t i = 0; i < to_line.size(); ++i) both.push_back(to_line[i] + to_frame[i]);
  report(state, "steer_round", both);
}
BENCHMARK(BM_SteerCommandToLineToFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(kSteers);

}  // namespace

}  // namespace steering_bench
