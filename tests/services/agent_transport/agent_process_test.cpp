// The agent transport: launch descriptions, the allowed environment, line framing both
// ways with the ACP test agent, standard-error capture, exit reports, closing the whole group
// and the owner queries by stored identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_transport/agent_process.h"
#include "agent_transport/group_records.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "platform/log_rotation.h"
#include "platform/temp_files.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics/sdk_diagnostics.h"
#include "support/test_util.h"
#include "core/source_dir.h"

namespace corvane::agent_transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPeers = corvane::source_dir() + "/tests/peers";

// Every line the observer saw, by direction.
struct SeenLines {
  std::mutex mu;
  std::vector<std::pair<LineDirection, std::string>> lines;
  LineObserver observer() {
    return [this](std::string_view l, LineDirection d) {
      std::lock_guard lock(mu);
      lines.emplace_back(d, std::string(l));
    };
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
  std::size_t count(LineDirection d) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [d](const auto& l) { return l.first == d; }));
  }
  std::vector<std::string> of(LineDirection d) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [dir, l] : lines)
      if (dir == d) out.push_back(l);
    return out;
  }
};

TransportOptions test_options(std::string log = "") {
  TransportOptions o;
  o.stderr_log_name = std::move(log);
  o.terminate_grace = 2s;
  return o;
}

class Transport : public ::testing::Test {
 protected:
  // As in the application: orphans of the agents' descendants come to this process.
  void SetUp() override { ASSERT_TRUE(platform::become_child_subreaper().ok()); }

  // The test agent with a scenario; its raw input is recorded in record_.
  AgentLaunch test_agent(const json& scenario, const std::string& file_name = "scenario.json") {
    const fs::path file = dir_.path() / file_name;
    std::ofstream(file) << scenario.dump();
    AgentLaunch l;
    l.name = "test-agent";
    l.command = "node";
    l.args = {kPeers + "/acp-test-agent.mjs", "--scenario", file.string(), "--record",
              record_.string()};
    l.line_observer = seen_.observer();
    return l;
  }

  std::shared_ptr<AgentProcess> launch(AgentLaunch l, TransportOptions o = test_options()) {
    auto p = rt_.block_on(AgentProcess::launch(rt_, std::move(l), std::move(o)));
    EXPECT_TRUE(p.ok()) << p.error().message;
    return p.ok() ? *p : nullptr;
  }

  std::optional<std::string> line(AgentProcess& p) {
    auto r = rt_.block_on(timeout(10s, p.read_line()));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::nullopt;
  }
  json message(AgentProcess& p) {
    auto l = line(p);
    EXPECT_TRUE(l.has_value());
    return l ? json::parse(*l) : json();
  }
  void send(AgentProcess& p, const json& m) {
    auto w = rt_.block_on(p.write_line(m.dump()));
    ASSERT_TRUE(w.ok()) << w.error().message;
  }

  test::TempDir dir_;
  fs::path record_ = dir_.path() / "record.jsonl";
  SeenLines seen_;  // outlives the runtime, whose tasks may still call the observer
  Runtime rt_;
};

TEST(AgentLaunch, CommandLineTokens) {
  auto l = AgentLaunch::from_command_line({"A=1", "B=", "node", "agent.js", "--x=1", "C=2"});
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->env, (std::vector<EnvEntry>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(l->command, "node");
  EXPECT_EQ(l->args, (std::vector<std::string>{"agent.js", "--x=1", "C=2"}));
  EXPECT_EQ(l->name, "node");

  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{}, "Arguments cannot be empty"},
      {{"A=1", "_B=2"}, "No command found (only environment variables provided)"},
  };
  for (const auto& [tokens, message] : errors) {
    auto r = AgentLaunch::from_command_line(tokens);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(AgentLaunch::from_command_line({"1A=2", "x"})->command, "1A=2");
  EXPECT_EQ(AgentLaunch::from_command_line({"=x"})->command, "=x");
  EXPECT_EQ(AgentLaunch::from_command_line({"/opt/tools/.."})->name, "agent");
  EXPECT_EQ(parse_env_assignment("K=a=b"), (std::pair<std::string, std::string>{"K", "a=b"}));
  EXPECT_FALSE(parse_env_assignment("K-1=x"));
  EXPECT_FALSE(parse_env_assignment("plain"));
}

TEST_F(Transport, EnvironmentIsTheAllowListLessTheEndpointOverridesThenTheEntries) {
  // What the agent's tools need of the user's set-up passes; the endpoint, key and model
  // overrides, other programs' keys and Corvane's own configuration do not.
  const std::pair<const char*, const char*> ours[] = {
      {"ANTHROPIC_API_KEY", "from-the-shell"},     {"ANTHROPIC_BASE_URL", "https://shell.example"},
      {"CLAUDE_CODE_SUBAGENT_MODEL", "shell-model"}, {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1"},
      {"OPENAI_API_KEY", "the-users-own"},          {"CORVANE_PROVISION_CLIENT_SECRET", "provision-s3cret"},
      {"CORVANE_GATEWAY_URL", "wss://gateway.example"}, {"CLAUDE_CODE_MAX_RETRIES", "2"},
  };
  std::vector<std::unique_ptr<test::ScopedEnv>> env_guard;
  for (const auto& [name, value] : ours) env_guard.push_back(std::make_unique<test::ScopedEnv>(name, value));
  auto l = AgentLaunch::from_command_line({"ANTHROPIC_BASE_URL=https://configured.example",
                                           "CORVANE_X=1", "/usr/bin/env"});
  ASSERT_TRUE(l.ok());
  auto p = launch(std::move(*l));
  ASSERT_TRUE(p);
  std::vector<std::string> env;
  while (auto l2 = line(*p)) env.push_back(*l2);
  auto count = [&](std::string_view prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("PATH="), 1);
  EXPECT_EQ(count("ANTHROPIC_BASE_URL="), 1);
  EXPECT_EQ(count("ANTHROPIC_BASE_URL=https://configured.example"), 1);
  EXPECT_EQ(count("CORVANE_X=1"), 1);
  EXPECT_EQ(count("ANTHROPIC_API_KEY="), 0);
  EXPECT_EQ(count("CLAUDE_CODE_SUBAGENT_MODEL="), 0);
  EXPECT_EQ(count("SSH_AUTH_SOCK=/tmp/ssh-x/agent.1"), 1);
  EXPECT_EQ(count("CLAUDE_CODE_MAX_RETRIES=2"), 1);
  EXPECT_EQ(count("OPENAI_API_KEY="), 0);
  EXPECT_EQ(count("CORVANE_PROVISION_CLIENT_SECRET="), 0);
  EXPECT_EQ(count("CORVANE_GATEWAY_URL="), 0);
  auto exit = rt_.block_on(p->wait_exit());
  ASSERT_TRUE(exit.ok());
  EXPECT_TRUE(exit->success());
  EXPECT_TRUE(exit->failure.empty());
}

TEST_F(Transport, FramesLinesBothWaysWithTheTestAgent) {
  AgentLaunch l = test_agent({{"prompts", {{{{"text", "hello"}}, {{"stopReason", "end_turn"}}}}}});
  int spawned = 0;
  l.spawn_observer = [&spawned](int pid) { spawned = pid; };
  auto p = launch(std::move(l));
  ASSERT_TRUE(p);
  EXPECT_GT(p->group().pgid, 0);
  EXPECT_EQ(p->group().pgid, p->pid());
  EXPECT_EQ(spawned, p->pid());
  EXPECT_EQ(p->name(), "test-agent");

  // An unknown field survives in the raw record even if the SDK's checks drop it.
  const json init = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                     {"params", {{"protocolVersion", 1}, {"clientCapabilities", json::object()},
                                 {"corvaneProbe", "kept"}}}};
  send(*p, init);
  EXPECT_EQ(message(*p)["result"]["protocolVersion"], 1);
  send(*p, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
            {"params", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}}});
  EXPECT_EQ(message(*p)["result"]["sessionId"], "test-session-1");
  send(*p, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/prompt"},
            {"params", {{"sessionId", "test-session-1"},
                        {"prompt", {{{"type", "text"}, {"text", "hi"}}}}}}});
  json update = message(*p);
  EXPECT_EQ(update["method"], "session/update");
  EXPECT_EQ(update["params"]["update"]["content"]["text"], "hello");
  EXPECT_EQ(message(*p)["result"]["stopReason"], "end_turn");

  // Each message went out as its text and exactly one line feed.
  const std::string record = test::read_file(record_);
  EXPECT_TRUE(record.starts_with(init.dump() + "\n{")) << record;
  EXPECT_NE(record.find("\"corvaneProbe\":\"kept\""), std::string::npos);
  EXPECT_EQ(seen_.of(LineDirection::Stdin).size(), 3u);
  EXPECT_EQ(seen_.of(LineDirection::Stdout).size(), 4u);

  auto refused = rt_.block_on(p->write_line("{\"a\":1}\n{\"b\":2}"));
  EXPECT_FALSE(refused.ok());

  p->close_stdin();  // the agent ends on end of input
  EXPECT_FALSE(line(*p).has_value());
  auto exit = rt_.block_on(p->wait_exit());
  ASSERT_TRUE(exit.ok());
  EXPECT_TRUE(exit->success());
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

TEST_F(Transport, IncomingLineEndings) {
  auto l = AgentLaunch::from_command_line({"/bin/sh", "-c", "printf 'a\\r\\nb\\n\\r\\nlast'"});
  auto p = launch(std::move(*l));
  ASSERT_TRUE(p);
  std::vector<std::string> got;
  while (auto x = line(*p)) got.push_back(*x);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "last"}));
}

// The reader's road: whole lines already read are taken in place, the wait only for more. Each
// line is seen by the observer once, whichever road delivered it.
TEST_F(Transport, BufferedLinesAreTakenInPlaceAndTheRestIsAwaited) {
  AgentLaunch l = *AgentLaunch::from_command_line(
      {"/bin/sh", "-c", "printf 'a\\r\\nb\\n\\r\\n'; head -c 200000 /dev/zero | tr '\\0' x; printf '\\nlast'"});
  l.line_observer = seen_.observer();
  auto p = launch(std::move(l));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->next_buffered_line());  // nothing read yet
  std::vector<std::string> got;
  for (;;) {
    while (auto view = p->next_buffered_line()) got.emplace_back(*view);
    auto x = line(*p);
    if (!x) break;
    got.push_back(*x);
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], std::string(200000, 'x'));
  EXPECT_EQ(got[4], "last");
  EXPECT_EQ(seen_.of(LineDirection::Stdout), got);
}

// An observer that takes only the agent's standard error is handed nothing else: the lines
// written to the agent are not redacted for it, nor those read passed to it.
TEST_F(Transport, AnObserverSeesOnlyTheDirectionsItTakes) {
  AgentLaunch l = *AgentLaunch::from_command_line(
      {"/bin/sh", "-c", "read x; echo \"$x\"; echo \"warn token=abc\" >&2"});
  l.line_observer = seen_.observer();
  l.observed_lines = LineDirections::only(LineDirection::Stderr);
  auto p = launch(std::move(l));
  ASSERT_TRUE(p);
  auto w = rt_.block_on(p->write_line("password=hunter2"));
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(line(*p), "password=hunter2");
  EXPECT_FALSE(line(*p).has_value());
  ASSERT_TRUE(rt_.block_on(p->wait_exit()).ok());
  for (int i = 0; i < 500 && seen_.of(LineDirection::Stderr).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen_.of(LineDirection::Stderr), std::vector<std::string>{"warn token=[REDACTED]"});
  EXPECT_TRUE(seen_.of(LineDirection::Stdin).empty());
  EXPECT_TRUE(seen_.of(LineDirection::Stdout).empty());
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

// A line larger than the pipe goes out in parts, the line feed last, nothing lost or doubled.
TEST_F(Transport, ALineLargerThanThePipeIsWrittenWhole) {
  auto p = launch(*AgentLaunch::from_command_line({"cat"}));
  ASSERT_TRUE(p);
  std::string big(300000, 'y');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto writer = spawn(rt_.executor(), p->write_line(big));
  auto back = line(*p);
  Status written = rt_.block_on(writer.join());
  EXPECT_TRUE(written.ok()) << written.error().message;
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, big);
  auto small = spawn(rt_.executor(), p->write_line("z"));
  EXPECT_EQ(line(*p), std::optional<std::string>("z"));
  (void)rt_.block_on(small.join());
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

// Lines are queued and written together: a burst larger than the queue's limit arrives whole
// and in order, and closing standard input right after the last write_line still delivers
// every queued line before the agent sees end of stream.
TEST_F(Transport, QueuedLinesGoOutInOrderBeforeEndOfInput) {
  auto p = launch(*AgentLaunch::from_command_line({"cat"}));
  ASSERT_TRUE(p);
  constexpr int kCount = 30000;  // about 2 MiB: the writer waits for room at least once
  auto write_all = [](std::shared_ptr<AgentProcess> p) -> Task<Status> {
    const std::string pad(60, 'p');
    for (int i = 0; i < kCount; ++i) {
      if (auto w = co_await p->write_line(std::to_string(i) + pad); !w) co_return w;
    }
    p->close_stdin();
    co_return ok_status();
  };
  auto writer = spawn(rt_.executor(), write_all(p));
  int expected = 0;
  bool in_order = true;
  auto check = [&](std::string_view l) {
    in_order = in_order && l == std::to_string(expected) + std::string(60, 'p');
    ++expected;
  };
  for (;;) {
    while (auto view = p->next_buffered_line()) check(*view);
    auto l = line(*p);
    if (!l) break;
    check(*l);
  }
  Status written = rt_.block_on(writer.join());
  EXPECT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(expected, kCount);
  EXPECT_TRUE(in_order);
  auto late = rt_.block_on(p->write_line("after close"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "failed to write whole buffer: stdin is closed");
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

// Lines handed over together: a batch several pipes long arrives whole and in order, each
// line seen once by the observer; a line with a line feed in a batch is refused, the lines
// before it go out and none after it, and the transport goes on writing.
TEST_F(Transport, ABatchOfLinesGoesOutInOrderUpToALineItRefuses) {
  AgentLaunch l = *AgentLaunch::from_command_line({"cat"});
  l.line_observer = seen_.observer();
  auto p = launch(std::move(l));
  ASSERT_TRUE(p);
  // About 600 KiB, in lines of uneven length, so writes end inside lines and line feeds.
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i % 241), 'b'));
  const std::vector<std::string_view> batch(texts.begin(), texts.end());
  auto writer = spawn(rt_.executor(), p->write_lines(batch));
  std::size_t got = 0;
  bool in_order = true;
  while (got < texts.size()) {
    auto l = line(*p);
    if (!l) break;
    in_order = in_order && *l == texts[got];
    ++got;
  }
  Status written = rt_.block_on(writer.join());
  EXPECT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(got, texts.size());
  EXPECT_TRUE(in_order);
  EXPECT_EQ(seen_.of(LineDirection::Stdin), texts);

  const std::vector<std::string_view> refused{"first", "second", "th\nird", "fourth"};
  auto r = rt_.block_on(p->write_lines(refused));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "An outgoing agent message may not contain a line feed");
  ASSERT_TRUE(rt_.block_on(p->write_line("after")).ok());
  EXPECT_EQ(line(*p), std::optional<std::string>("first"));
  EXPECT_EQ(line(*p), std::optional<std::string>("second"));
  EXPECT_EQ(line(*p), std::optional<std::string>("after"));
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

// An agent that no longer reads: the failed write closes standard input and the next
// write_line reports it, instead of the loss going unnoticed.
TEST_F(Transport, AFailedWriteIsReportedByTheNextWrite) {
  auto p = launch(*AgentLaunch::from_command_line({"/bin/sh", "-c", "exec 0<&-; sleep 30"}));
  ASSERT_TRUE(p);
  Status last;
  for (int i = 0; i < 500 && last.ok(); ++i) {
    last = rt_.block_on(p->write_line("{\"a\":1}"));
    if (last.ok()) rt_.block_on(sleep(5ms));
  }
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.error().message.starts_with("failed to write whole buffer: ")) << last.error().message;
  EXPECT_NE(last.error().message, "failed to write whole buffer: stdin is closed");
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

TEST_F(Transport, AWaitCancelledByATimeoutLosesNoLine) {
  auto p = launch(test_agent({{"prompts", {{{{"sleepMs", 300}}, {{"text", "late"}}}}}}));
  ASSERT_TRUE(p);
  send(*p, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
            {"params", {{"protocolVersion", 1}, {"clientCapabilities", json::object()}}}});
  EXPECT_TRUE(message(*p).contains("result"));
  send(*p, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/new"},
            {"params", {{"cwd", "/tmp"}, {"mcpServers", json::array()}}}});
  EXPECT_TRUE(message(*p).contains("result"));
  send(*p, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "session/prompt"},
            {"params", {{"sessionId", "test-session-1"}, {"prompt", json::array()}}}});
  auto early = rt_.block_on(timeout(50ms, p->read_line()));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, kDeadlineElapsed);
  json update = message(*p);
  EXPECT_EQ(update["params"]["update"]["content"]["text"], "late") << update.dump();
  EXPECT_TRUE(rt_.block_on(p->close()).ok());
}

TEST_F(Transport, ExitReportsCarryTheCapturedStandardError) {
  struct Case {
    json on_start;
    std::string failure;
  };
  const Case cases[] = {
      {json::array({{{"stderr", "boom"}}, {{"stderr", "Authorization: Bearer abcdefgh12345"}},
                    {{"exit", 3}}}),
       "Process exited with exit code: 3: boom\nAuthorization: Bearer [REDACTED]"},
      {json::array({{{"exit", 3}}}), "Process exited with exit code: 3"},
      {json::array({{{"exit", 0}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_start.dump());
    auto p = launch(test_agent({{"onStart", c.on_start}}));
    ASSERT_TRUE(p);
    auto exit = rt_.block_on(timeout(10s, p->wait_exit()));
    ASSERT_TRUE(exit.ok()) << exit.error().message;
    EXPECT_EQ(exit->failure, c.failure);
    EXPECT_TRUE(p->has_exited());
  }
  // The observer saw the redacted line, never the token.
  for (const auto& l : seen_.of(LineDirection::Stderr))
    EXPECT_EQ(l.find("abcdefgh12345"), std::string::npos) << l;
}

// Sets the cap of every rotated log for one test.
struct ScopedLogCap {
  explicit ScopedLogCap(std::uint64_t bytes) : previous(platform::set_rotated_log_max_bytes(bytes)) {}
  ~ScopedLogCap() { platform::set_rotated_log_max_bytes(previous); }
  std::uint64_t previous;
};

TEST_F(Transport, LargeStandardErrorKeepsTheLastMebibyteAndAPrivateRotatedLog) {
  const std::string log_name = "corvane-acp-stderr-test-" + std::to_string(::getpid()) + ".log";
  TransportOptions o = test_options(log_name);
  ScopedLogCap cap(256 * 1024);
  auto p = launch(test_agent({{"onStart", json::array({{{"stderrBytes", 1536 * 1024}, {"crlf", true}},
                                                      {{"stderr", "the last line"}},
                                                      {{"exit", 0}}})}}),
                  o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(rt_.block_on(timeout(20s, p->wait_exit())).ok());
  // Let the capture task reach the end of the stream.
  for (int i = 0; i < 200 && seen_.of(LineDirection::Stderr).size() < 2; ++i)
    std::this_thread::sleep_for(5ms);
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text = p->stderr_text();
    if (text.ends_with("the last line")) break;
    std::this_thread::sleep_for(5ms);
  }
  const std::string marker = std::string(kStderrTruncatedMarker) + "\n";
  ASSERT_TRUE(text.starts_with(marker));
  EXPECT_LE(text.size(), marker.size() + kStderrTailBytes);
  EXPECT_GT(text.size(), marker.size() + kStderrTailBytes - 200);
  EXPECT_TRUE(text.ends_with("\nthe last line"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (const auto& l : seen_.of(LineDirection::Stderr)) ASSERT_EQ(l.find('\r'), std::string::npos);

  auto dir = platform::private_temp_dir();
  ASSERT_TRUE(dir.ok());
  const fs::path log = *dir / log_name;
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_size), 256u * 1024);
  EXPECT_GT(st.st_size, 0);
  // The log is written by its own task, which may still be behind the text kept in memory.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log).find("the last line") != std::string::npos; }));
  // 1.5 MiB through a 256 KiB cap: the older lines were moved to the copies, not emptied.
  for (auto suffix : platform::kRotatedLogSuffixes) {
    const fs::path copy = log.string() + std::string(suffix);
    EXPECT_GT(fs::exists(copy) ? fs::file_size(copy) : 0, 200u * 1024) << suffix;
    fs::remove(copy);
  }
  fs::remove(log);
}

// The SDK's marked lines, an SDK debug log mention, ordinary lines and a credential, with the
// line filter the launcher installs: what the filter takes reaches no observer and no tail and
// stays out of the log as a raw line; everything else is redacted as before.
TEST_F(Transport, TheLineFilterTakesMarkedLinesBeforeAnythingElseSeesThem) {
  test::TempDir run;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().string());
  const std::string query = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const json valid = {{"kind", "sdk_stderr"}, {"schema", 1},
                      {"fields", {{"queryId", query}, {"status", "line_observed"}, {"sequence", 1}}}};
  const std::string bearer = "Bearer abcdefghijklmnop0123456789";
  const json scenario = {{"onStart", json::array({
                                         {{"sdkDiagnostic", {{"envelope", valid}}}},
                                         {{"sdkDiagnostic", {{"payload", "{not json"}}}},
                                         {{"sdkDiagnostic", {{"envelope", valid}, {"padTo", 4097}}}},
                                         {{"stderr", "ordinary line one"}},
                                         {{"stderr", "request failed: Authorization: " + bearer}},
                                         {{"stderr", "ordinary last line"}},
                                         {{"exit", 0}}})}};
  TransportOptions o = test_options(std::string(services::kAgentDiagnosticLog));
  std::mutex raw_mu;
  std::vector<std::string> raw;
  o.stderr_line_filter = [&](std::string_view line) {
    {
      std::lock_guard lock(raw_mu);
      raw.emplace_back(line);
    }
    return services::ingest_sdk_diagnostic_line(services::kAgentDiagnosticLog,
                                                services::DiagnosticContext{std::nullopt, 7, 2}, line);
  };
  auto p = launch(test_agent(scenario), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(rt_.block_on(timeout(20s, p->wait_exit())).ok());
  std::string tail;
  for (int i = 0; i < 400 && !(tail = p->stderr_text()).ends_with("ordinary last line"); ++i)
    std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(raw_mu);
    ASSERT_EQ(raw.size(), 6u);  // the filter saw every line, raw: the credential unredacted
    EXPECT_NE(raw[4].find(bearer), std::string::npos);
  }
  EXPECT_EQ(tail, "ordinary line one\nrequest failed: Authorization: Bearer [REDACTED]\nordinary last line");
  EXPECT_EQ(seen_.of(LineDirection::Stderr),
            (std::vector<std::string>{"ordinary line one", "request failed: Authorization: Bearer [REDACTED]",
                                      "ordinary last line"}));

  ASSERT_TRUE(services::flush_diagnostics_timeline());
  // The plain lines reach the log through its own writer task, which may still be behind.
  const fs::path log_file = run.path() / "corvane" / std::string(services::kAgentDiagnosticLog);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(log_file).find("ordinary last line") != std::string::npos; }));
  const std::string log = test::read_file(log_file);
  EXPECT_EQ(log.find("CORVANE_SDK_DIAGNOSTIC"), std::string::npos);
  EXPECT_EQ(log.find(bearer), std::string::npos);
  std::vector<json> records;
  std::vector<std::string> plain;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("{")) records.push_back(json::parse(l));
    else plain.push_back(l);
  }
  EXPECT_EQ(plain.size(), 3u);
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& r : records) {
    kinds.push_back(r["kind"].get<std::string>());
    EXPECT_EQ(r["context"].dump(), R"({"batch":null,"generation":2,"instance":7})");
    if (r["kind"] == "sdk_diagnostic_invalid") EXPECT_TRUE(r["fields"]["sourceBytes"] == 9 || r["fields"]["sourceBytes"] == 4097);
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"sdk_diagnostic_invalid", "sdk_diagnostic_invalid", "sdk_stderr"}));
}

// Three agents and the diagnostic record writer append to the one log at once, well past its
// cap: the log was rotated, no file was emptied, and every line and record is in one of them.
TEST_F(Transport, AgentsAndTheRecordWriterShareTheRotatedLogWithoutLosingALine) {
  test::TempDir run;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", run.path().string());
  ScopedLogCap cap(128 * 1024);
  constexpr int kAgentLines = 3000;
  constexpr int kRecords = 500;
  const std::string log_name(services::kAgentDiagnosticLog);
  const std::uint64_t dropped_before = services::dropped_diagnostic_records();
  std::vector<std::shared_ptr<AgentProcess>> agents;
  for (int a = 0; a < 3; ++a) {
    auto p = launch(test_agent({{"onStart", json::array({{{"stderrLines", {{"count", kAgentLines}, {"prefix", "agent" + std::to_string(a)}}}},
                                                         {{"exit", 0}}})}},
                               "scenario-" + std::to_string(a) + ".json"),
                    test_options(log_name));
    ASSERT_TRUE(p);
    agents.push_back(p);
  }
  // The records are spread over the agents' output: record i waits for its share of their lines.
  std::jthread writer([&] {  // joined on the way out, also when an assertion below fails
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < kRecords; ++i) {
      while (seen_.count(LineDirection::Stderr) < static_cast<std::size_t>(i) * 3 * kAgentLines / kRecords &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      services::record_connection_diagnostic(services::DiagnosticContext{std::nullopt, 1, 1}, "rotation_probe",
                                             {{"n", i}, {"pad", std::string(150, 'p')}});
    }
  });
  for (auto& p : agents) {
    ASSERT_TRUE(rt_.block_on(timeout(30s, p->wait_exit())).ok());
    ASSERT_TRUE(rt_.block_on(timeout(30s, p->close())).ok());
  }
  writer.join();
  ASSERT_TRUE(services::flush_diagnostics_timeline(5s));
  EXPECT_EQ(services::dropped_diagnostic_records(), dropped_before);

  const fs::path dir = run.path() / "corvane";
  std::map<std::string, int> counts;
  for (const std::string suffix : {".old", ".3", ".2", ".1", ""}) {
    const fs::path file = dir / (log_name + suffix);
    if (!fs::exists(file)) continue;
    EXPECT_GT(fs::file_size(file), 0u) << suffix;
    std::istringstream in(test::read_file(file));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("{")) {
        if (json::parse(l).value("kind", "") == "rotation_probe") ++counts["records"];
      } else {
        ++counts[l.substr(0, l.find(' '))];
      }
    }
  }
  EXPECT_TRUE(fs::exists(dir / (log_name + ".2")));
  EXPECT_EQ(counts["records"], kRecords);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(counts["agent" + std::to_string(a)], kAgentLines) << a;
}

TEST(StderrTail, NeverSplitsACharacter) {
  StderrTail tail(10);
  tail.append_line("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // 12 bytes of é
  EXPECT_TRUE(tail.truncated());
  EXPECT_EQ(tail.buffer(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  // One line over the cap on an empty tail whose cut falls inside a character.
  StderrTail odd(9);
  odd.append_line("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_TRUE(odd.truncated());
  EXPECT_EQ(odd.buffer(), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  StderrTail euro(5);
  euro.append_line("x\xE2\x82\xAC\xE2\x82\xAC");  // 7 bytes; the cut at 2 is inside the first "€"
  EXPECT_EQ(euro.buffer(), "\xE2\x82\xAC");
  StderrTail small(8);
  small.append_line("ab");
  EXPECT_EQ(small.text(), "ab");
  small.append_line("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");  // "ab\n€€€": 12 bytes
  // The cut at byte 4 falls inside the first "€" and moves on to the next character.
  EXPECT_EQ(small.buffer(), "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(small.text(), std::string(kStderrTruncatedMarker) + "\n\xE2\x82\xAC\xE2\x82\xAC");
}

// The process's state letter from /proc ('\0' when it is gone).
char proc_state(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// Live as the transport counts it: present, and neither a zombie (a reparented child may wait a
// while for its reaper) nor a process being reaped.
bool running(int pid) {
  const char state = proc_state(pid);
  return state != '\0' && state != 'Z' && state != 'X' && state != 'x';
}

// The pid the test agent announced on standard error with `prefix`, waiting up to 5 s.
int announced_pid(SeenLines& seen, std::string_view prefix) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& l : seen.of(LineDirection::Stderr))
      if (l.starts_with(prefix)) return std::stoi(l.substr(prefix.size()));
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// Ends a process the agent left behind when a test fails.
struct StrayReaper {
  int pid = 0;
  ~StrayReaper() {
    if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
};

// A grandchild that left the agent's session and group (Node's `detached: true`) is still part
// of the agent: counted, ended by close, and close succeeds only once it is gone, even though
// the agent ends on its closed input and orphans the grandchild meanwhile.
TEST_F(Transport, CloseEndsADetachedGrandchild) {
  auto p = launch(test_agent({{"onStart", json::array({{{"forkDetached", true}}})}}));
  ASSERT_TRUE(p);
  const int detached = announced_pid(seen_, "DETACHED ");
  ASSERT_GT(detached, 0);
  StrayReaper stray{detached};
  for (int i = 0; i < 1000 && ::getsid(detached) != detached; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(::getsid(detached), detached);
  ASSERT_TRUE(running(detached));
  const auto group = p->group();
  // The guard, the agent and its detached child.
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(3));

  const Status closed = rt_.block_on(p->close());
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  EXPECT_FALSE(running(detached)) << "state " << proc_state(detached);
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(0));
}

// An agent that starts a detached child and exits at once takes the child with it: nothing
// has to have seen the child while the agent ran. Once the exit is reported the child is gone,
// and removal verifies it. Both with Node's `detached: true` (one setsid child) and with a
// double fork whose middle process ends at once, its grandchild ignoring SIGTERM.
TEST_F(Transport, DetachedGrandchildEndsWithAnAgentThatExitsAtOnce) {
  const std::string double_fork =
      "setsid sh -c '(trap \"\" TERM; exec sleep 30) & echo \"DETACHED $!\" >&2'; exit 0";
  const AgentLaunch agents[] = {
      test_agent({{"onStart", json::array({{{"forkDetached", true}}, {{"exit", 0}}})}}),
      [&] {
        auto l = *AgentLaunch::from_command_line({"/bin/sh", "-c", double_fork});
        l.line_observer = seen_.observer();
        return l;
      }(),
  };
  for (const auto& agent : agents) {
    SCOPED_TRACE(agent.command.string());
    seen_.clear();
    TransportOptions o = test_options();
    o.terminate_grace = 200ms;
    auto p = launch(agent, o);
    ASSERT_TRUE(p);
    auto exit = rt_.block_on(timeout(10s, p->wait_exit()));
    ASSERT_TRUE(exit.ok()) << exit.error().message;
    EXPECT_TRUE(exit->success());
    const int detached = announced_pid(seen_, "DETACHED ");
    ASSERT_GT(detached, 0);
    StrayReaper stray{detached};
    EXPECT_FALSE(running(detached)) << "state " << proc_state(detached);
    EXPECT_TRUE(rt_.block_on(p->close()).ok());
    EXPECT_EQ(agent_group_active_processes(p->group()).value(), std::optional<std::size_t>(0));
  }
}

// Corvane killed outright (kill -9, a crash) takes its agents with it: the agent guard sees its
// parent go and ends the whole tree, the agent's child in its group (as the adapter's `claude`)
// and a detached one included. The parent here is a shell that starts the guard as the
// transport does; it is killed with SIGKILL.
TEST_F(Transport, AKilledParentTakesTheAgentsWholeTreeWithIt) {
  const AgentLaunch agent = test_agent(
      {{"onStart", json::array({{{"forkGrandchild", true}}, {{"forkDetached", true}}})}});
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  // The shell gives a background job /dev/null as its input unless it is redirected: the agent
  // keeps the test's pipe, else it would end on its own before the kill the test is about.
  o.args = {"-c", "exec 9>/dev/null 8<&0; \"$0\" --parent $$ --grace-ms 200 --report-fd 9 -- \"$@\" <&8 & wait",
            platform::agent_guard_program().string(), platform::find_program("node")->string(), "node"};
  o.args.insert(o.args.end(), agent.args.begin(), agent.args.end());
  o.env_allow = {platform::EnvNeed::basics};
  o.stdin_mode = platform::StdioMode::Pipe;
  auto parent = platform::spawn_in_new_group(o);
  ASSERT_TRUE(parent.ok()) << parent.error().message;
  int grandchild = 0, detached = 0;
  while (grandchild == 0 || detached == 0) {
    const std::string l = test::read_line(parent->stderr_fd.get());
    ASSERT_FALSE(l.empty()) << "the agent ended before it announced its children";
    if (l.starts_with("GRANDCHILD ")) grandchild = std::stoi(l.substr(11));
    if (l.starts_with("DETACHED ")) detached = std::stoi(l.substr(9));
  }
  StrayReaper stray_grandchild{grandchild}, stray_detached{detached};
  ASSERT_TRUE(running(grandchild));
  ASSERT_TRUE(running(detached));

  ASSERT_EQ(::kill(parent->pid, SIGKILL), 0);
  ASSERT_TRUE(platform::wait_exit(parent->pid).ok());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto left = [&] {
    return running(grandchild) || running(detached) ||
           platform::count_group_members(parent->group.pgid).value_or(1) > 0;
  };
  while (left() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild)) << "state " << proc_state(grandchild);
  EXPECT_FALSE(running(detached)) << "state " << proc_state(detached);
  EXPECT_EQ(platform::count_group_members(parent->group.pgid).value(), 0u);
}

// The group is recorded while the agent runs, and the record goes with a verified removal.
TEST_F(Transport, TheGroupIsRecordedUntilItsTreeIsGone) {
  TransportOptions o = test_options();
  o.group_records = dir_.path();
  auto p = launch(*AgentLaunch::from_command_line({"/bin/sleep", "30"}), o);
  ASSERT_TRUE(p);
  const fs::path record = dir_.path() / ("agent-group-" + std::to_string(p->group().pgid) + "-" +
                                         std::to_string(p->group().leader_started_micros) + ".json");
  const json stored = json::parse(test::read_file(record));
  EXPECT_EQ(stored["group"], json(p->group()));
  EXPECT_EQ(stored["owner"]["pid"], ::getpid());
  ASSERT_TRUE(rt_.block_on(p->close()).ok());
  EXPECT_FALSE(fs::exists(record));
}

// A start after a crash ends the groups that the crashed run recorded, once their owner is
// gone; the agents of a Corvane that still runs are left alone, and an unreadable record goes.
TEST_F(Transport, AStartAfterACrashEndsWhatTheCrashedRunLeft) {
  const fs::path folder = dir_.path() / "records";
  fs::create_directory(folder);
  auto sleeper = [] {
    platform::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    return platform::spawn_in_new_group(o);
  };
  // The crashed run: a process that ran and is gone.
  platform::SpawnOptions gone;
  gone.program = "/bin/true";
  auto crashed = platform::spawn_in_new_group(gone);
  ASSERT_TRUE(crashed.ok());
  ASSERT_TRUE(platform::wait_exit(crashed->pid).ok());

  auto leftover = sleeper();
  ASSERT_TRUE(leftover.ok()) << leftover.error().message;
  auto kept = sleeper();
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  ASSERT_TRUE(write_group_record(folder, {leftover->group, crashed->pid,
                                          crashed->group.leader_started_micros}).ok());
  ASSERT_TRUE(write_group_record(folder, *own_group_record(kept->group)).ok());
  test::write_file(folder / "agent-group-1-2.json", "{\"group\":");

  const LeftoverSweep sweep = end_leftover_agents(folder, 200ms);
  EXPECT_EQ(sweep.ended, 1u);
  EXPECT_EQ(sweep.removed, 2u);
  ASSERT_EQ(sweep.errors.size(), 1u);
  EXPECT_NE(sweep.errors[0].find("agent-group-1-2.json removed"), std::string::npos) << sweep.errors[0];
  auto ended = platform::wait_exit(leftover->pid);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(platform::probe_group(kept->group).state, platform::GroupState::Alive);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"agent-group-" + std::to_string(kept->group.pgid) + "-" +
                                            std::to_string(kept->group.leader_started_micros) + ".json"});
  ASSERT_TRUE(platform::terminate_group(kept->group, 200ms, 10ms, 2s).ok());
}

TEST_F(Transport, CloseLeavesNoProcessOfTheGroupAliveGrandchildIncluded) {
  auto p = launch(test_agent({{"onStart", json::array({{{"forkGrandchild", true}}})}}));
  ASSERT_TRUE(p);
  int grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i) {
    for (const auto& l : seen_.of(LineDirection::Stderr))
      if (l.starts_with("GRANDCHILD ")) grandchild = std::stoi(l.substr(11));
    if (!grandchild) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  // The guard, the agent and its grandchild.
  EXPECT_EQ(agent_group_active_processes(p->group()).value(), std::optional<std::size_t>(3));
  const auto group = p->group();
  ASSERT_TRUE(rt_.block_on(p->close()).ok());
  EXPECT_EQ(platform::count_group_members(group.pgid).value(), 0u);
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(0));
  EXPECT_FALSE(running(grandchild));
  EXPECT_TRUE(rt_.block_on(p->close()).ok());  // again: nothing to do
}

TEST_F(Transport, WhatTheAgentLeavesRunningEndsWithIt) {
  auto p = launch(test_agent(
      {{"onStart", json::array({{{"forkGrandchild", true}}, {{"sleepMs", 100}}, {{"exit", 0}}})}}));
  ASSERT_TRUE(p);
  const auto group = p->group();
  auto exit = rt_.block_on(timeout(10s, p->wait_exit()));
  ASSERT_TRUE(exit.ok());
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(platform::count_group_members(group.pgid).value(), 0u);
  int grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    for (const auto& l : seen_.of(LineDirection::Stderr))
      if (l.starts_with("GRANDCHILD ")) grandchild = std::stoi(l.substr(11));
    if (!grandchild) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(running(grandchild));
}

TEST_F(Transport, OwnerQueriesByStoredIdentity) {
  auto l = AgentLaunch::from_command_line({"/bin/sleep", "30"});
  auto p = launch(std::move(*l));
  ASSERT_TRUE(p);
  const auto group = p->group();
  // The guard and the agent.
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(2));

  // An identity whose leader started at another time names someone else: nothing is signalled.
  auto forged = group;
  forged.leader_started_micros += 1'000'000;
  EXPECT_EQ(agent_group_active_processes(forged).value(), std::nullopt);
  EXPECT_TRUE(terminate_agent_group(forged, 200ms).ok());
  EXPECT_FALSE(p->has_exited());
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(2));

  EXPECT_TRUE(terminate_agent_group(group, 2s).ok());
  auto exit = rt_.block_on(timeout(5s, p->wait_exit()));
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->status.signal, std::optional<int>(SIGTERM));
  EXPECT_EQ(exit->failure, "Process exited with signal: 15");
  EXPECT_EQ(agent_group_active_processes(group).value(), std::optional<std::size_t>(0));
  EXPECT_TRUE(terminate_agent_group(group, 200ms).ok());
}

TEST_F(Transport, AStartFailureIsAnError) {
  AgentLaunch l;
  l.command = dir_.path() / "missing-program";
  auto p = rt_.block_on(AgentProcess::launch(rt_, std::move(l), test_options()));
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message.find("No such file or directory"), std::string::npos)
      << p.error().message;
}

}  // namespace
}  // namespace corvane::agent_transport
