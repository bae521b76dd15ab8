// The MCP initialize handshake against real servers (tests/peers/mcp-test-server.mjs on the
// official SDK, and the misbehaving servers of the same peer): every failure text of the
// standard-I/O and HTTP probes, the time limit ending a stalled server's whole process tree,
// an abandoned probe leaving nothing behind, and the configured headers never reaching
// another origin.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_transport/mcp_stdio_probe.h"
#include "core/runtime.h"
#include "core/select.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "platform/process_group.h"
#include "services/extensions/mcp_http_probe.h"
#include "support/node_peer.h"
#include "support/test_util.h"

namespace corvane::agent_transport {
namespace mcp_probe_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string peer_script() { return corvane::source_dir() + "/tests/peers/mcp-test-server.mjs"; }

std::string node() {
  auto n = platform::find_program("node");
  return n ? n->string() : "node";
}

json stdio_server(std::vector<std::string> args) {
  json a = json::array({peer_script()});
  for (auto& s : args) a.push_back(s);
  return {{"command", node()}, {"args", a}};
}

std::vector<int> read_pids(const fs::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Running, that is not gone and not a zombie waiting for its parent's wait.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class McpStdioProbe : public ::testing::Test {
 protected:
  std::string probe(json server) {
    StdioProbeOptions o{&timeouts, {}};
    Status s = rt.block_on(probe_stdio_server(rt, std::move(server), o));
    return s ? "ok" : s.error().text();
  }

  Runtime rt;
  Timeouts timeouts;
  corvane::test::TempDir dir;
};

TEST_F(McpStdioProbe, SdkServerAndScriptedAnswers) {
  timeouts.set(kProbeExitCheckName, 50ms);
  timeouts.set(kProbeStdioWaitName, 20s);
  EXPECT_EQ(probe(stdio_server({})), "ok");

  const fs::path requests = dir.path() / "requests";
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  // Banners, another message and a notification before the answer are skipped.
  EXPECT_EQ(probe(stdio_server({"--mode", "lines", "--record", requests.string(), "--reply", "starting up",
                                "--reply", R"({"jsonrpc":"2.0","id":2,"result":{}})", "--reply",
                                R"({"jsonrpc":"2.0","method":"notifications/message"})", "--reply", answer})),
            "ok");
  // What the server read: initialize as 15.206 gives it, then the notification.
  std::vector<json> lines;
  {
    std::ifstream in(requests);
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(json::parse(l).get<std::string>()));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)") +
                                  R"("protocolVersion":"2025-06-18","capabilities":{},)" +
                                  R"("clientInfo":{"name":"corvane-mcp-probe","version":")" + CORVANE_VERSION +
                                  R"("}}})"));
  EXPECT_EQ(lines[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));

  // An empty result object is enough over standard I/O.
  EXPECT_EQ(probe(stdio_server({"--mode", "lines", "--reply", R"({"id":1,"result":{}})"})), "ok");
}

TEST_F(McpStdioProbe, FailureTexts) {
  timeouts.set(kProbeExitCheckName, 50ms);
  timeouts.set(kProbeStdioWaitName, 20s);
  timeouts.set(kProbeTerminateGraceName, 2s);
  const fs::path missing = dir.path() / "no-such-server";
  EXPECT_EQ(probe({{"command", missing.string()}}), "command not found: " + missing.string());
  // A folder is no program either.
  EXPECT_EQ(probe({{"command", dir.path().string()}}), "command not found: " + dir.path().string());
  EXPECT_EQ(probe({{"command", "corvane-no-such-program-xyz"}}), "spawn failed for corvane-no-such-program-xyz");

  // The answers end in the suffix with the status the probe's kill left and the stderr text.
  const std::string killed = "; process_status=signal: 15; stderr=";
  struct Row {
    std::vector<std::string> reply;
    std::string expected;
  } rows[] = {
      {{R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})"},
       R"(MCP initialize returned error: {"code":-32603,"message":"boom"})" + killed},
      {{R"({"jsonrpc":"2.0","id":1,"result":null})"}, "MCP initialize response is missing result" + killed},
      {{R"({"jsonrpc":"2.0","id":1})"}, "MCP initialize response is missing result" + killed},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = {"--mode", "lines"};
    for (const auto& line : r.reply) {
      args.push_back("--reply");
      args.push_back(line);
    }
    // The server may end by itself when its input closes before the probe's kill reaches it.
    std::string got = probe(stdio_server(args));
    const std::string ended_itself = "; process_status=exit code: 0; stderr=";
    if (const auto at = got.rfind(ended_itself); at != std::string::npos && at + ended_itself.size() == got.size())
      got = got.substr(0, at) + killed;
    EXPECT_EQ(got, r.expected);
  }

  // Standard output ends before the answer: the server's own exit status and stderr.
  EXPECT_EQ(probe(stdio_server({"--mode", "lines", "--reply", R"({"jsonrpc":"2.0","id":"1","result":{}})",
                                "--then", "exit"})),
            "stdout closed before initialize response; process_status=exit code: 0; stderr=");
  EXPECT_EQ(probe(stdio_server({"--mode", "exit", "--code", "3", "--stderr", "bye", "--after", "400"})),
            "stdout closed before initialize response; process_status=exit code: 3; stderr=bye");
}

TEST_F(McpStdioProbe, ServerThatEndsAtOnce) {
  // The grace is an upper bound here: the probe reports as soon as the server has ended.
  timeouts.set(kProbeExitCheckName, 20s);
  const auto started = std::chrono::steady_clock::now();
  const std::string secret = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string text =
      probe(stdio_server({"--mode", "exit", "--code", "1", "--stderr", "cannot start: key " + secret}));
  EXPECT_TRUE(text.starts_with("stdio MCP exited before initialize: status=exit code: 1; stderr=cannot start: key "))
      << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(McpStdioProbe, TimeLimitEndsTheWholeTree) {
  timeouts.set(kProbeExitCheckName, 50ms);
  timeouts.set(kProbeTerminateGraceName, 100ms);
  const fs::path pid_file = dir.path() / "pids";
  // The server ignores SIGTERM and has a grandchild in a session of its own. The limit must
  // outlast the server's start (on a loaded machine Node takes a while), so it grows until the
  // server got to write its pids.
  for (auto limit : {500ms, 2000ms, 8000ms}) {
    fs::remove(pid_file);
    timeouts.set(kProbeStdioWaitName, limit);
    const std::string text =
        probe(stdio_server({"--mode", "silent", "--child", "--pid-file", pid_file.string()}));
    EXPECT_TRUE(text.starts_with("MCP initialize timed out after 10 seconds; process_status=signal: ")) << text;
    EXPECT_TRUE(text.ends_with("; stderr=")) << text;
    auto pids = read_pids(pid_file);
    if (pids.size() < 2) continue;
    for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
    return;
  }
  ADD_FAILURE() << "the server never started within the limits";
}

TEST_F(McpStdioProbe, AbandonedProbeLeavesNothing) {
  timeouts.set(kProbeExitCheckName, 50ms);
  timeouts.set(kProbeStdioWaitName, 60s);
  timeouts.set(kProbeTerminateGraceName, 100ms);
  const fs::path pid_file = dir.path() / "pids";
  auto server = stdio_server({"--mode", "silent", "--child", "--pid-file", pid_file.string()});
  StdioProbeOptions o{&timeouts, {}};
  // The caller stops waiting once the server (and its grandchild) run.
  auto abandon = [&]() -> Task<void> {
    auto running = [&]() -> Task<void> {
      while (read_pids(pid_file).size() < 2) co_await sleep(10ms);
    };
    auto r = co_await select_biased(probe_stdio_server(rt, server, o), running());
    EXPECT_EQ(r.index(), 1u);
  };
  rt.block_on(abandon());
  auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (int pid : pids) {
    while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

TEST_F(McpStdioProbe, ArgumentsWorkingFolderAndEnvironment) {
  timeouts.set(kProbeExitCheckName, 20s);
  // The server reports what it got through its exit: a script that fails unless all three hold.
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  const std::string script =
      "if (process.cwd() !== process.argv[1] || process.env.PROBE_VALUE !== 'v' ||"
      " process.env.PROBE_NUMBER !== undefined || process.argv.length !== 2) {"
      " process.stderr.write('bad ' + process.cwd() + ' ' + process.argv.length + '\\n'); process.exit(9); }"
      " process.stderr.write('good\\n'); process.exit(4);";
  json server = {{"command", node()},
                 {"args", json::array({"-e", script, 7, work.string()})},
                 {"cwd", work.string()},
                 {"env", {{"PROBE_VALUE", "v"}, {"PROBE_NUMBER", 5}}}};
  EXPECT_EQ(probe(server), "stdio MCP exited before initialize: status=exit code: 4; stderr=good");
  // A blank folder leaves ours.
  server["cwd"] = "   ";
  server["args"] = json::array({"-e", script, fs::current_path().string()});
  EXPECT_EQ(probe(server), "stdio MCP exited before initialize: status=exit code: 4; stderr=good");
}

// ---- HTTP ------------------------------------------------------------------------------------

class McpHttpProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.running()); }

  std::string probe(const std::string& path, json headers = json::object()) {
    json server = {{"url", peer.base() + path}, {"headers", std::move(headers)}};
    Status s = rt.block_on(services::extensions::probe_http_server(std::move(server), &timeouts));
    return s ? "ok" : s.error().text();
  }

  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }

  corvane::test::TempDir dir;
  fs::path record = dir.path() / "requests";
  corvane::test::NodePeer peer{"mcp-test-server.mjs", {"--mode", "http", "--record", record.string()}};
  Runtime rt;
  Timeouts timeouts;
};

TEST_F(McpHttpProbe, Transports) {
  EXPECT_EQ(probe("/json"), "ok");
  EXPECT_EQ(probe("/stream"), "ok");
  EXPECT_EQ(probe("/sse"), "ok");
  EXPECT_EQ(probe("/legacy-inline"), "ok");
  EXPECT_EQ(probe("/mixed-case"), "ok");

  // The JSON answer took one POST, announcing 2025-03-26 with the probe's own client name.
  auto seen = requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/json");
  EXPECT_EQ(seen[0]["headers"]["accept"], "application/json, text/event-stream");
  EXPECT_EQ(seen[1]["path"], "/stream");
  // The older transport: POST refused, GET, then the announced endpoint with its query.
  std::vector<std::string> legacy;
  for (const auto& r : seen)
    if (r["path"].get<std::string>().starts_with("/legacy-inline"))
      legacy.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(legacy, (std::vector<std::string>{"POST /legacy-inline", "GET /legacy-inline",
                                              "POST /legacy-inline/post?token=1"}));
}

TEST_F(McpHttpProbe, FailureTexts) {
  struct Row {
    std::string path;
    std::string expected;
  } rows[] = {
      {"/status/500", "HTTP 500 Internal Server Error"},
      {"/status/404", "HTTP 404 Not Found"},  // the GET after the refused POST
      {"/rpc-error", "MCP 错误: JSON-RPC error"},
      {"/rpc-error-msg", "MCP 错误: bad request"},
      {"/stream-ends", std::string(services::extensions::kSseStreamEnded)},
      {"/bad-utf8", "stream did not contain valid UTF-8"},
      {"/not-sse", "非 SSE 端点 (content-type: application/json)"},
      {"/mixed-case?refuse", "非 SSE 端点 (content-type: Text/Event-Stream; charset=UTF-8)"},
      {"/no-endpoint", std::string(services::extensions::kSseStreamEnded)},
      {"/endpoint-500", "SSE endpoint 初始化失败 (HTTP 500 Internal Server Error)"},
      {"/other-origin", std::string(services::extensions::kSseEndpointOtherOrigin)},
  };
  for (const auto& r : rows) EXPECT_EQ(probe(r.path), r.expected) << r.path;

  // An endpoint that is no URL fails with the parser's text, before anything is posted.
  const std::string bad = probe("/endpoint-bad");
  EXPECT_FALSE(bad.empty());
  EXPECT_EQ(bad.find("HTTP"), std::string::npos) << bad;
  for (const auto& r : requests()) EXPECT_NE(r["path"], "http://[::1") << r.dump();
}

TEST_F(McpHttpProbe, HeadersNeverReachAnotherOrigin) {
  EXPECT_EQ(probe("/other-origin", {{"Authorization", "Bearer secret-token"}, {"X-Number", 5}}),
            std::string(services::extensions::kSseEndpointOtherOrigin));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);  // the refused POST and the GET, both to the configured server
  for (const auto& r : seen) {
    EXPECT_EQ(r["listener"], "main");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer secret-token");
    EXPECT_FALSE(r["headers"].contains("x-number"));
  }
}

TEST_F(McpHttpProbe, TimeLimitAndConnectionErrors) {
  timeouts.set(services::extensions::kProbeHttpName, 300ms);
  const std::string stalled = probe("/stall");
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;

  // A port nobody listens on any more: the client's own text.
  std::string url;
  {
    corvane::test::NodePeer gone{"mcp-test-server.mjs", {"--mode", "http"}};
    ASSERT_TRUE(gone.running());
    url = gone.base();
  }
  Status s = rt.block_on(services::extensions::probe_http_server({{"url", url + "/json"}}, &timeouts));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text().empty());
  EXPECT_EQ(s.error().text().find("MCP"), std::string::npos) << s.error().text();
}

TEST(McpHttpOrigin, SchemeHostAndPort) {
  using services::extensions::same_origin;
  EXPECT_TRUE(same_origin("http://127.0.0.1:8080/sse", "http://127.0.0.1:8080/messages?x=1"));
  EXPECT_TRUE(same_origin("http://Example.com/sse", "HTTP://example.com:80/m"));
  EXPECT_TRUE(same_origin("https://example.com/sse", "https://example.com:443/m"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:8080/sse", "http://127.0.0.1:8081/m"));
  EXPECT_FALSE(same_origin("http://example.com/sse", "https://example.com/m"));
  EXPECT_FALSE(same_origin("http://example.com/sse", "http://example.com.evil.org/m"));
  EXPECT_FALSE(same_origin("http://example.com/sse", "http://user@evil.org/m"));
}

}  // namespace mcp_probe_test
}  // namespace corvane::agent_transport
