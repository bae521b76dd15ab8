// ACP client figures, side by side in one run: one `session/update` line from the agent's
// standard output to the decoded update in the session's inbox, against a bare pipe read plus
// one JSON parse of the same line (goal: within 1.5x), and the lines per second it sustains.
//
// The "agent" is `cat FILE` with 100k agent_message_chunk lines, so both rows read the same
// bytes from a child's pipe; process start-up is included in both and is small beside 100k
// lines. Rows: bare read + nlohmann parse (the baseline), bare read + the strict reader (what
// the product's reader costs alone), and the client (transport, framing, strict parse,
// classification, typed decode, inbox hand-over, taken by a consumer task that started the
// client, as the session's connection task does; the "OtherStrand" row takes them from a task
// on a strand of its own, the hand-off crossing between io threads). Each row gives the
// wall time and the process's CPU time per line (the steadier figure on a busy machine); the
// client's rows also their ratios to bare rounds run beside their own. Two in-memory rows split
// off the decoding: one parse of each line against the client's decoding of it, without pipes
// or threads.
#include <benchmark/benchmark.h>
#include <boost/asio/this_coro.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/message.h"
#include "acp/protocol/client.h"
#include "acp/protocol/inbox_item.h"
#include "agent_transport/agent_process.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "core/sync.h"

namespace acp_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kUpdates = 100'000;

struct UpdateFile {
  fs::path path = fs::temp_directory_path() / ("corvane-bench-acp-" + std::to_string(::getpid()));
  std::size_t bytes = 0;
  UpdateFile() {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kUpdates; ++i) {
      std::string line =
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"5f0e9d4a-2c1b-4e8f-9a7d-3b6c1e2f4a5d","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Chunk )" +
          std::to_string(i) + R"(: the agent explains the change it is making to src/main.cpp and why."}}}})" + "\n";
      bytes += line.size();
      out << line;
    }
  }
  ~UpdateFile() { fs::remove(path); }
};

UpdateFile& update_file() {
  static UpdateFile f;
  return f;
}

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// Reads every line of `cat FILE` from a pipe and hands each to `parse`.
template <class Parse>
int bare_read(const fs::path& file, Parse parse) {
  int from[2];
  if (::pipe(from) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(from[1], 1);
    ::close(from[0]);
    ::execlp("cat", "cat", file.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(from[1]);
  int lines = 0;
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      parse(std::string_view(pending).substr(start, nl - start));
      ++lines;
    }
    pending.erase(0, start);
  }
  ::close(from[0]);
  ::waitpid(pid, nullptr, 0);
  return lines;
}

// CPU time of this process (all its threads, not the `cat` child) in seconds.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Wall time and CPU time per line: on a busy machine the CPU figure is the steadier one.
void report(benchmark::State& state, double seconds_per_iteration, double cpu_seconds) {
  const double lines = static_cast<double>(state.iterations()) * kUpdates;
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["ns_per_line"] = seconds_per_iteration * 1e9 / kUpdates;
  state.counters["cpu_ns_per_line"] = cpu_seconds * 1e9 / lines;
}

void BM_BarePipeReadAndJsonParse(benchmark::State& state) {
  auto& f = update_file();
  double total = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int lines = bare_read(f.path, [](std::string_view line) {
      auto v = nlohmann::json::parse(line, nullptr, false);
      benchmark::DoNotOptimize(v);
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (lines != kUpdates) state.SkipWithError("lines lost");
  }
  report(state, total / static_cast<double>(state.iterations()), process_cpu_seconds() - cpu0);
}
BENCHMARK(BM_BarePipeReadAndJsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePipeReadAndStrictParse(benchmark::State& state) {
  auto& f = update_file();
  double total = 0;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int lines = bare_read(f.path, [](std::string_view line) {
      auto v = parse_json_strict(line);
      benchmark::DoNotOptimize(v);
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (lines != kUpdates) state.SkipWithError("lines lost");
  }
  report(state, total / static_cast<double>(state.iterations()), process_cpu_seconds() - cpu0);
}
BENCHMARK(BM_BarePipeReadAndStrictParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes updates as the session worker does: everything queued, then one wait for the wake-up.
Task<int> take_updates(std::shared_ptr<acp::protocol::AcpClient> client,
                       std::shared_ptr<Notify> wake) {
  int got = 0;
  auto& inbox = client->inbox();
  for (;;) {
    while (auto item = inbox.try_pop())
      if (item->is_update()) ++got;
    if (inbox.ended()) co_return got;
    co_await wake->notified();
  }
}

// The client started from its consumer's own task, as the session's connection task does: the
// reader and the consumer share one strand, so the hand-off stays on one thread.
Task<int> start_and_take(std::shared_ptr<agent_transport::AgentProcess> process,
                         std::shared_ptr<acp::protocol::AcpClient>& client) {
  acp::protocol::ClientOptions co;
  co.wake = std::make_shared<Notify>();
  client = acp::protocol::AcpClient::start(co_await boost::asio::this_coro::executor, process, {}, co);
  co_return co_await take_updates(client, co.wake);
}

// One bare round of BM_BarePipeReadAndJsonParse: wall and CPU seconds.
std::pair<double, double> bare_round(const fs::path& file) {
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  bare_read(file, [](std::string_view line) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    benchmark::DoNotOptimize(v);
  });
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          process_cpu_seconds() - cpu0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One row: `same_strand` starts the client from the consumer's task, else the consumer runs
// on a strand of its own (the hand-off then crosses between the io threads). A bare round runs
// after each measured round, outside the timed part, and x_bare / x_bare_cpu are the ratios of
// the medians of those side-by-side rounds: on a shared machine the load drifts between rows
// and repetitions, so a ratio against another row's figure says little.
void update_to_inbox(benchmark::State& state, bool same_strand) {
  auto& f = update_file();
  auto& rt = runtime();
  double total = 0;
  std::vector<double> ours, ours_cpu, bare, bare_cpu;
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    const double round_cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    agent_transport::AgentLaunch l;
    l.command = "cat";
    l.args = {f.path.string()};
    agent_transport::TransportOptions o;
    o.stderr_log_name.clear();
    auto p = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(l), o));
    if (!p.ok()) {
      state.SkipWithError(p.error().message.c_str());
      return;
    }
    std::shared_ptr<acp::protocol::AcpClient> client;
    int got = 0;
    if (same_strand) {
      got = rt.block_on(start_and_take(*p, client));
    } else {
      acp::protocol::ClientOptions co;
      co.wake = std::make_shared<Notify>();
      client = acp::protocol::AcpClient::start(rt.executor(), *p, {}, co);
      got = rt.block_on(take_updates(client, co.wake));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += seconds;
    ours.push_back(seconds);
    ours_cpu.push_back(process_cpu_seconds() - round_cpu0);
    client->close();
    (void)rt.block_on((*p)->close());
    if (got != kUpdates) state.SkipWithError("updates lost");
    state.PauseTiming();
    const auto [wall, cpu] = bare_round(f.path);
    bare.push_back(wall);
    bare_cpu.push_back(cpu);
    state.ResumeTiming();
  }
  // The CPU of the bare rounds is not this row's.
  const double cpu = process_cpu_seconds() - cpu0 -
                     std::accumulate(bare_cpu.begin(), bare_cpu.end(), 0.0);
  report(state, total / static_cast<double>(state.iterations()), cpu);
  if (!ours.empty()) {
    state.counters["bare_ns_per_line"] = median(bare) * 1e9 / kUpdates;
    state.counters["x_bare"] = median(ours) / median(bare);
    state.counters["x_bare_cpu"] = median(ours_cpu) / median(bare_cpu);
  }
}

void BM_AcpUpdateToInbox(benchmark::State& state) { update_to_inbox(state, true); }
BENCHMARK(BM_AcpUpdateToInbox)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcpUpdateToInboxOtherStrand(benchmark::State& state) { update_to_inbox(state, false); }
BENCHMARK(BM_AcpUpdateToInboxOtherStrand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The same work without pipes or threads: the reader's per-line decoding against one parse.
std::vector<std::string> update_lines() {
  std::vector<std::string> lines;
  std::ifstream in(update_file().path);
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  return lines;
}

void BM_InMemoryJsonParse(benchmark::State& state) {
  static const auto lines = update_lines();
  for (auto _ : state)
    for (const auto& l : lines) {
      auto v = nlohmann::json::parse(l, nullptr, false);
      benchmark::DoNotOptimize(v);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_InMemoryJsonParse)->Unit(benchmark::kMillisecond);

void BM_InMemoryAcpDecode(benchmark::State& state) {
  static const auto lines = update_lines();
  for (auto _ : state)
    for (const auto& l : lines) {
      auto m = acp::jsonrpc::decode_line(l);
      auto item = acp::protocol::inbox_item_of(std::get<acp::jsonrpc::IncomingNotification>(std::move(*m)));
      benchmark::DoNotOptimize(item);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_InMemoryAcpDecode)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace acp_bench
