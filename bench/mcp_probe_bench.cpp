// The standard-I/O MCP probe beside a bare client, side by side in one run, both against the SDK
// test server (tests/peers/mcp-test-server.mjs):
//   - bare: fork/exec node on the server, write one initialize line, read lines until the one
//     with id 1, close its input and reap it;
//   - probe: probe_stdio_server (agent guard, own group, stderr tail, exit check, handshake,
//     initialized notification, verified end of the tree).
// The probe row's x_bare is its median over the bare row's median (rounds of both alternate in
// the probe row, so both see the same machine load). Node's own start dominates both.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_transport/mcp_stdio_probe.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "platform/process_group.h"

namespace mcp_probe_bench {

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

std::string node_path() {
  auto n = platform::find_program("node");
  return n ? n->string() : "node";
}

std::string server_script() { return source_dir() + "/tests/peers/mcp-test-server.mjs"; }

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

// One bare handshake; false when the server did not answer.
bool bare_handshake() {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  const std::string node = node_path(), script = server_script();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(node.c_str(), node.c_str(), script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  bool answered = ::write(in[1], kInitialize.data(), kInitialize.size()) == static_cast<ssize_t>(kInitialize.size());
  std::string buffer;
  char chunk[8192];
  while (answered) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      auto message = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (message.is_object() && message.contains("id") && message["id"] == 1) break;
      continue;
    }
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) answered = false;
    else buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answered;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

void BM_BareStdioInitialize(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_handshake()) state.SkipWithError("the server did not answer");
  }
}
BENCHMARK(BM_BareStdioInitialize)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_McpStdioProbe(benchmark::State& state) {
  Runtime rt;
  Timeouts timeouts;
  // The exit check is a fixed grace of the product; it is part of the figure.
  nlohmann::json server = {{"command", node_path()}, {"args", nlohmann::json::array({server_script()})}};
  std::vector<double> probe, bare;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Status s = rt.block_on(agent_transport::probe_stdio_server(rt, server, {&timeouts, {}}));
    probe.push_back(seconds_since(t0));
    if (!s) state.SkipWithError(s.error().text().c_str());
    state.PauseTiming();
    t0 = Clock::now();
    (void)bare_handshake();
    bare.push_back(seconds_since(t0));
    state.ResumeTiming();
  }
  state.counters["probe_ms"] = median(probe) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["x_bare"] = median(probe) / std::max(median(bare), 1e-9);
}
BENCHMARK(BM_McpStdioProbe)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace mcp_probe_bench
