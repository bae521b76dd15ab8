// The ACP client against the ACP test agent as a real child process: the exact forms of every
// request (read back from the agent's record file), answers and errors, requests from the
// agent, and how pending requests end when the stream goes wrong.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <set>

#include "acp_agent_fixture.h"
#include "core/logging.h"
#include "core/sync.h"

namespace corvane::acp::testing {
namespace {

using protocol::AcpClient;
using protocol::ClientHandlers;
using protocol::ClientOptions;
using protocol::InboxItem;
using jsonrpc::LocalFailure;
using jsonrpc::PendingResponse;
using jsonrpc::Responder;
using jsonrpc::RpcError;
using jsonrpc::RpcResult;

// The text of a content chunk update (user, agent or thought chunk).
std::string chunk_text(const protocol::SessionUpdate& update) {
  std::string out;
  std::visit(
      [&out](const auto& u) {
        if constexpr (std::is_base_of_v<protocol::ContentChunk, std::decay_t<decltype(u)>>)
          if (const auto* t = u.content.text()) out = *t;
      },
      update);
  return out;
}

constexpr const char* kInitializeLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false},"session":{"compaction":{}},"_meta":{"corvaneQuestions":1,"corvaneCompaction":1,"corvaneInputAck":1,"corvaneSteering":1,"jetbrains":{"air":{"version":1,"capabilities":["sessionFailure"]}}}}}})";
constexpr const char* kInitializeWithGatewayLine =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"auth":{"terminal":false,"_meta":{"gateway":true}},"session":{"compaction":{}},"_meta":{"corvaneQuestions":1,"corvaneCompaction":1,"corvaneInputAck":1,"corvaneSteering":1,"jetbrains":{"air":{"version":1,"capabilities":["sessionFailure"]}}}}}})";

const json kAnnouncingAgent = {
    {"initialize",
     {{"result",
       {{"protocolVersion", 1},
        {"agentCapabilities",
         {{"loadSession", true},
          {"sessionCapabilities", {{"close", json::object()}}},
          {"_meta",
           {{"corvaneSteering", {{"v", 1}, {"handoff", true}, {"finalBoundary", "native_idle"}}},
            {"corvaneInputAck", {{"v", 1}}},
            {"corvaneCompaction",
             {{"v", 1}, {"lifecycle", true}, {"manual", true}, {"fence", "native_idle"},
              {"skipWithoutBoundary", "manual_only"}}}}}}},
        {"authMethods", json::array({{{"id", "gateway"}, {"name", "Gateway"}}})}}}}}};

TEST_F(AcpAgentTest, InitializeSendsTheClientCapabilitiesAndReadsTheAnswer) {
  struct Case {
    bool credentials;
    json scenario;
    const char* line;
    bool announced;
  };
  const Case cases[] = {{false, json::object(), kInitializeLine, false},
                        {true, kAnnouncingAgent, kInitializeWithGatewayLine, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TearDown();
    fs::remove(record_);
    auto& client = start(c.scenario);
    auto r = await(client.initialize(c.credentials));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(recorded_lines(1).at(0), c.line);
    EXPECT_EQ(r->protocol_version, 1);
    const auto& caps = r->agent_capabilities;
    EXPECT_EQ(caps.load_session, c.announced);
    EXPECT_EQ(caps.session_close(), c.announced);
    EXPECT_EQ(caps.corvane.steering, c.announced);
    EXPECT_EQ(caps.corvane.input_ack, c.announced);
    EXPECT_EQ(caps.corvane.compaction, c.announced);
    EXPECT_EQ(caps.corvane.missing_text(),
              c.announced ? "" : "none of corvaneSteering, corvaneInputAck, corvaneCompaction");
    EXPECT_EQ(r->offers_auth_method("gateway"), c.announced);
  }
}

TEST_F(AcpAgentTest, InitializeRefusesAProtocolVersionThisClientDoesNotSpeak) {
  auto& client = start({{"initialize", {{"result", {{"protocolVersion", 2}}}}}});
  auto r = await(client.initialize(false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, jsonrpc::kInternalError);
  EXPECT_EQ(r.error().data_text(), "ACP protocol version 2 is not supported");
}

TEST_F(AcpAgentTest, AgentErrorsComeBackUnchanged) {
  auto& refusing = start({{"initialize", {{"fail", {{"code", -32042}, {"message", "nope"}}}}}});
  auto init = await(refusing.initialize(false));
  ASSERT_FALSE(init.ok());
  EXPECT_EQ(init.error().code, -32042);
  EXPECT_EQ(init.error().message, "nope");
  EXPECT_TRUE(init.error().from_agent());

  TearDown();
  auto& client = start({{"newSession", {{"fail", {{"code", -32000}, {"message", "Authentication required"}, {"data", {{"x", 1}}}}}}}});
  ASSERT_TRUE(await(client.initialize(false)).ok());
  auto s = await(client.new_session("/p", ordered_json::array(), {}, std::nullopt));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error() == (RpcError{-32000, "Authentication required", json{{"x", 1}}})) << s.error().text();
  EXPECT_EQ(s.error().text(), R"(Authentication required: {"x":1})");
}

TEST_F(AcpAgentTest, AuthenticateSendsTheGatewayKeyThatNoObserverOrLogSees) {
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  std::vector<std::shared_ptr<spdlog::logger>> loggers = {
      log_target("corvane::acp::jsonrpc"), log_target("corvane::acp::protocol")};
  std::vector<spdlog::level::level_enum> levels;
  for (auto& l : loggers) {
    levels.push_back(l->level());
    l->sinks().push_back(sink);
    l->set_level(spdlog::level::trace);
  }

  auto& client = start(kAnnouncingAgent);
  ASSERT_TRUE(await(client.initialize(true)).ok());
  auto auth = await(client.authenticate("gateway", protocol::GatewayCredentials{"https://gw.example/v1", key}));
  ASSERT_TRUE(auth.ok()) << auth.error().text();

  for (std::size_t i = 0; i < loggers.size(); ++i) {
    loggers[i]->sinks().pop_back();
    loggers[i]->set_level(levels[i]);
  }
  const auto lines = recorded_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"gateway","_meta":{"gateway":{"baseUrl":"https://gw.example/v1","headers":{"x-api-key":")" +
                          key + R"("}}}}})");
  const auto seen = observed_.of(agent_transport::LineDirection::Stdin);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("authenticate"), std::string::npos) << seen[1];
  for (const auto& l : seen) EXPECT_EQ(l.find(key.substr(0, 20)), std::string::npos) << l;
  const auto logged = sink->last_formatted();
  EXPECT_FALSE(logged.empty());
  for (const auto& l : logged) EXPECT_EQ(l.find(key.substr(0, 20)), std::string::npos) << l;
}

TEST_F(AcpAgentTest, SessionRequestsRoundTripWithTheirExactForms) {
  const json model_option = {{"id", "model"}, {"name", "Model"}, {"type", "select"}, {"currentValue", "sonnet"},
                             {"options", json::array({{{"value", "sonnet"}, {"name", "Sonnet"}}})}};
  auto& client = start(
      {{"initialize", kAnnouncingAgent["initialize"]},
       {"newSession", {{"result", {{"sessionId", "s-1"}, {"configOptions", json::array({model_option})},
                                   {"modes", {{"currentModeId", "default"}, {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}}})}}}}}}},
       {"loadSession",
        {{"replay", json::array({{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "earlier"}}}},
                                 {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "reply"}}}}})},
         {"result", {{"configOptions", json::array({model_option})}}}}},
       {"inspectContext", {{"result", {{"model", "sonnet"}, {"totalTokens", 5}}}}},
       {"prompts", json::array({json::array({{{"text", "hello"}}, {{"result", {{"stopReason", "end_turn"}, {"usage", {{"totalTokens", 3}, {"inputTokens", 2}, {"outputTokens", 1}}}}}}})})}});
  ASSERT_TRUE(await(client.initialize(false)).ok());

  ordered_json meta;
  meta["corvaneRuntime"] = ordered_json{{"v", 1}};
  auto created = await(client.new_session("/work/p", ordered_json::array(), {}, meta));
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created->session_id, "s-1");
  ASSERT_TRUE(created->config_options.has_value());
  EXPECT_EQ(created->config_options->at(0).current_value, "sonnet");
  ASSERT_TRUE(created->modes.has_value());
  EXPECT_EQ(created->modes->current_mode_id, "default");

  auto loaded = await(client.load_session("old-1", "/work/p", ordered_json::array(), {}, std::nullopt));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->session_id, "old-1");
  for (const char* text : {"earlier", "reply"}) {
    auto item = next_item();
    ASSERT_TRUE(item.is_update());
    EXPECT_EQ(chunk_text(item.update->update), text);
  }

  auto set = await(client.set_config_option("s-1", "model", "opus"));
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->config_options.at(0).current_value, "opus");

  ordered_json pmeta;
  pmeta["corvaneTrace"] = ordered_json{{"v", 1}, {"turnId", "T1"}, {"turnNo", 1}, {"stepNo", 1}};
  auto prompt = await(client.prompt("s-1", ordered_json::array({protocol::text_block("hi")}), pmeta));
  ASSERT_TRUE(prompt.ok()) << prompt.error().text();
  EXPECT_EQ(prompt->stop_reason, protocol::StopReason::EndTurn);
  ASSERT_TRUE(prompt->usage.has_value());
  EXPECT_EQ(prompt->usage->input_tokens, 2u);
  auto hello = next_item();
  ASSERT_TRUE(hello.is_update());
  EXPECT_EQ(protocol::session_update_kind(hello.update->update), "agent_message_chunk");

  ASSERT_TRUE(client.cancel("s-1").ok());
  ASSERT_TRUE(await(client.close_session("s-1")).ok());
  ASSERT_TRUE(await(client.check_context_capacity("s-1", 64000)).ok());
  auto facts = await(client.inspect_context("s-1"));
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(*facts, (json{{"model", "sonnet"}, {"totalTokens", 5}}));

  const auto lines = recorded_lines(10);
  const std::vector<std::string> want = {
      kInitializeLine,
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/work/p","mcpServers":[],"_meta":{"corvaneRuntime":{"v":1}}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{"sessionId":"old-1","cwd":"/work/p","mcpServers":[]}})",
      R"({"jsonrpc":"2.0","id":4,"method":"session/set_config_option","params":{"sessionId":"s-1","configId":"model","value":"opus"}})",
      R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"hi"}],"_meta":{"corvaneTrace":{"v":1,"turnId":"T1","turnNo":1,"stepNo":1}}}})",
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})",
      R"({"jsonrpc":"2.0","id":6,"method":"session/close","params":{"sessionId":"s-1"}})",
      R"({"jsonrpc":"2.0","id":7,"method":"corvane/check_context_capacity","params":{"sessionId":"s-1","capacity":64000}})",
      R"({"jsonrpc":"2.0","id":8,"method":"corvane/inspect_context","params":{"sessionId":"s-1"}})",
  };
  ASSERT_EQ(lines.size(), want.size() + 0) << "record: " << lines.size();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
}

TEST_F(AcpAgentTest, SeveralPromptsInFlightGetTheirOwnAnswers) {
  const fs::path go = dir_.path() / "go";
  auto& client = start({{"prompts", json::array({json::array({{{"hold", {{"file", go.string()}}}},
                                                              {{"result", {{"stopReason", "refusal"}}}}}),
                                                 json::array({{{"stopReason", "max_tokens"}}})})}});
  ASSERT_TRUE(await(client.initialize(false)).ok());
  auto first = client.send_prompt("s", ordered_json::array({protocol::text_block("one")}), std::nullopt);
  auto second = client.send_prompt("s", ordered_json::array({protocol::text_block("two")}), std::nullopt);
  EXPECT_EQ(second.id(), first.id() + 1);
  auto two = await(second.wait());
  EXPECT_FALSE(first.try_take().has_value());
  std::ofstream(go).put('x');
  // The answer wakes the consumer that polls its sources (earlier wake-ups may still be
  // stored, so it polls after each one).
  std::optional<RpcResult<json>> one;
  for (int i = 0; i < 20 && !one; ++i) {
    await(wake_->notified());
    one = first.try_take();
  }
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(AcpClient::read_prompt_response(std::move(*one))->stop_reason, protocol::StopReason::Refusal);
  EXPECT_EQ(AcpClient::read_prompt_response(std::move(two))->stop_reason, protocol::StopReason::MaxTokens);
}

// Two permission requests handled at once: the first waits for the second, which is answered
// first; both answers reach the agent and both turns finish.
TEST_F(AcpAgentTest, IncomingRequestsRunConcurrentlyAndMayBeAnsweredInReverseOrder) {
  struct Shared {
    std::atomic<int> arrived{0};
    Notify second;
  };
  auto shared = std::make_shared<Shared>();
  ClientHandlers h;
  h.permission = [shared](protocol::RequestPermissionRequest req, Responder r) -> Task<void> {
    const int n = ++shared->arrived;
    if (n == 1) {
      co_await shared->second.notified();
      (void)r.respond(protocol::permission_selected("allow", std::nullopt));
    } else {
      (void)r.respond(protocol::permission_cancelled(std::nullopt));
      shared->second.notify_one();
    }
  };
  const json asks = json::array({{{"permission", {{"toolCall", {{"toolCallId", "c1"}, {"title", "first"}}}, {"allow", json::array({{{"stopReason", "end_turn"}}})}, {"cancel", json::array({{{"stopReason", "cancelled"}}})}}}}});
  auto& client = start({{"prompts", json::array({asks, asks})}}, std::move(h));
  ASSERT_TRUE(await(client.initialize(false)).ok());
  auto a = client.send_prompt("s", ordered_json::array(), std::nullopt);
  auto b = client.send_prompt("s", ordered_json::array(), std::nullopt);
  auto ra = AcpClient::read_prompt_response(await(a.wait()));
  auto rb = AcpClient::read_prompt_response(await(b.wait()));
  ASSERT_TRUE(ra.ok() && rb.ok());
  // The first request got "allow", the second "cancelled": each turn took its own branch.
  EXPECT_EQ(ra->stop_reason, protocol::StopReason::EndTurn);
  EXPECT_EQ(rb->stop_reason, protocol::StopReason::Cancelled);
  const auto answers = recorded_answers(2);
  ASSERT_EQ(answers.size(), 2u);
  // The later request's answer was written first.
  EXPECT_EQ(answers[0]["result"]["outcome"]["outcome"], "cancelled");
  EXPECT_EQ(answers[1]["result"]["outcome"]["outcome"], "selected");
  EXPECT_NE(answers[0]["id"], answers[1]["id"]);
}

TEST_F(AcpAgentTest, RequestsFromTheAgentGetAnAnswerEvenWithoutAHandler) {
  ClientHandlers h;
  h.permission = [](protocol::RequestPermissionRequest, Responder) -> Task<void> { co_return; };
  std::optional<protocol::HostActionRequest> host;
  h.host_action = [&host](protocol::HostActionRequest req, Responder r) -> Task<void> {
    host = req;
    ordered_json out;
    out["version"] = 1;
    out["status"] = "displayed";
    (void)r.respond(out);
    co_return;
  };
  auto& client = start(
      {{"prompts",
        json::array({json::array({
            {{"raw", {{"jsonrpc", "2.0"}, {"id", "x-1"}, {"method", "fs/read_text_file"}, {"params", {{"path", "/etc/passwd"}}}}}},
            {{"raw", {{"jsonrpc", "2.0"}, {"id", 77}, {"method", "session/request_permission"}, {"params", {{"sessionId", "s"}}}}}},
            {{"raw", {{"jsonrpc", "2.0"}, {"id", 78}, {"method", "_corvane/host_action"}, {"params", {{"version", 1}, {"action", "open_file"}, {"arguments", {{"path", "a"}}}, {"extra", 1}}}}}},
            {{"hostAction", {{"action", "open_file"}, {"arguments", {{"path", "README.md"}}}}}},
            {{"permission", json::object()}},
        })})}},
      std::move(h));
  ASSERT_TRUE(await(client.initialize(false)).ok());
  // The agent's permission request fails (its answer is an error), and with it the turn.
  auto r = await(client.prompt("s", ordered_json::array(), std::nullopt));
  EXPECT_FALSE(r.ok());
  const auto answers = recorded_answers(5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], (json{{"jsonrpc", "2.0"}, {"id", "x-1"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  EXPECT_EQ(answers[1]["id"], 77);
  EXPECT_EQ(answers[1]["error"]["code"], -32602);
  EXPECT_EQ(answers[1]["error"]["data"], "missing field `toolCall`");
  EXPECT_EQ(answers[2]["id"], 78);
  EXPECT_EQ(answers[2]["error"]["code"], -32602);
  EXPECT_EQ(answers[2]["error"]["data"], "unknown field `extra`, expected one of `version`, `action`, `arguments`");
  EXPECT_EQ(answers[3]["result"]["status"], "displayed");
  // A handler that returned without answering: internal error.
  EXPECT_EQ(answers[4]["error"]["code"], -32603);
  EXPECT_EQ(answers[4]["error"]["message"], "Internal error");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->action, protocol::HostActionName::OpenFile);
  EXPECT_EQ(host->arguments, (json{{"path", "README.md"}}));
}

// A lone surrogate as Node's JSON writes it for a text cut inside an emoji.
constexpr const char* kCutEmojiLine =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"cut \ud83d"}}}})";

TEST_F(AcpAgentTest, OneBadLineLeavesThePendingRequestsAndTheLinesAfterIt) {
  struct Case {
    const char* name;
    json action;
    // What the inbox holds before the update sent after the bad line: "error" or a chunk text.
    std::vector<std::string> before;
  };
  const Case cases[] = {
      {"not JSON", {{"garbage", "(node:123) ExperimentalWarning: something"}}, {"error"}},
      {"JSON but no JSON-RPC message", {{"raw", {{"jsonrpc", "1.0"}, {"method", "x"}}}}, {"error"}},
      {"a cut emoji", {{"raw", kCutEmojiLine}}, {"cut \xEF\xBF\xBD"}},
      {"an answer to an id never sent", {{"raw", {{"jsonrpc", "2.0"}, {"id", 9999}, {"result", json::object()}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    auto& client = start({{"prompts", json::array({json::array({c.action, {{"text", "after"}}, {{"stopReason", "end_turn"}}})})}});
    ASSERT_TRUE(await(client.initialize(false)).ok());
    auto r = await(client.prompt("s", ordered_json::array(), std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->stop_reason, protocol::StopReason::EndTurn);
    std::vector<std::string> got;
    for (std::size_t i = 0; i <= c.before.size(); ++i) {
      auto item = next_item();
      if (item.kind == InboxItem::Kind::Error) {
        EXPECT_EQ(item.error->local, LocalFailure::Malformed);
        EXPECT_TRUE(item.error->data_text()->starts_with("Malformed message from the agent: invalid JSON-RPC message: "))
            << item.error->text();
        got.push_back("error");
      } else {
        ASSERT_TRUE(item.is_update());
        got.push_back(chunk_text(item.update->update));
      }
    }
    std::vector<std::string> expected = c.before;
    expected.push_back("after");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(client.inbox().size(), 0u);
    EXPECT_FALSE(client.connection().is_closed());
  }
}

TEST_F(AcpAgentTest, AgentExitFailsPendingAndLaterRequests) {
  struct Case {
    const char* name;
    json action;
  };
  const Case cases[] = {{"exit", {{"exit", 3}}}, {"crash", {{"crash", true}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    auto& client = start({{"prompts", json::array({json::array({{{"text", "partial"}}, c.action})})}});
    ASSERT_TRUE(await(client.initialize(false)).ok());
    auto r = await(client.prompt("s", ordered_json::array(), std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().local, LocalFailure::Closed);
    EXPECT_EQ(r.error().data_text(), "ACP connection closed: the agent's output ended");
    // The update sent before the end is still delivered, then the inbox ends.
    auto item = next_item();
    EXPECT_TRUE(item.is_update());
    EXPECT_FALSE(await(client.inbox().recv()).has_value());
    EXPECT_TRUE(client.inbox().ended());
    auto later = await(client.set_config_option("s", "model", "x"));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().data_text(), "ACP connection closed: the agent's output ended");
    EXPECT_FALSE(client.cancel("s").ok());
    EXPECT_TRUE(await(client.finished()).ok());
  }
}

TEST_F(AcpAgentTest, RequestsFailAtTheirTimeLimits) {
  auto timeouts = std::make_shared<Timeouts>();
  timeouts->set(protocol::kSessionCloseTimeoutName, 100ms);
  timeouts->set(protocol::kExtensionTimeoutName, 150ms);
  ClientOptions o;
  o.timeouts = timeouts;
  auto& client = start({{"setConfigOption", json::array({json::array({{{"stall", true}}})})},
                        {"closeSession", json::array({json::array({{{"stall", true}}})})},
                        {"checkContextCapacity", json::array({json::array({{{"stall", true}}})})}},
                       {}, o);
  ASSERT_TRUE(await(client.initialize(false)).ok());
  const auto started = std::chrono::steady_clock::now();
  auto set = await(client.set_config_option("s", "model", "x", 120ms));
  auto close = await(client.close_session("s"));
  auto check = await(client.check_context_capacity("s", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (const auto* e : {&set.error(), &close.error(), &check.error()}) EXPECT_EQ(e->local, LocalFailure::TimedOut);
  EXPECT_EQ(set.error().data_text(), "ACP request session/set_config_option timed out after 120 ms");
  EXPECT_EQ(close.error().data_text(), "ACP request session/close timed out after 100 ms");
  EXPECT_EQ(check.error().data_text(), "ACP request corvane/check_context_capacity timed out after 150 ms");
  EXPECT_EQ(client.connection().pending_count(), 0u);
  // The connection is still usable.
  EXPECT_TRUE(await(client.inspect_context("s")).error().from_agent());
}

// An agent that stops reading its input: what is sent to it queues only up to the limit, a
// send past it fails at once with a clear error while the connection goes on, and close()
// ends the writer waiting on the full pipe, so the connection finishes.
TEST_F(AcpAgentTest, AnAgentThatStopsReadingMeetsTheQueueLimitAndCloseEndsTheWriter) {
  auto timeouts = std::make_shared<Timeouts>();
  timeouts->set(protocol::kCloseDrainTimeoutName, 100ms);
  ClientOptions o;
  o.timeouts = timeouts;
  o.max_outgoing_bytes = 4u << 20;
  auto& client = start({{"prompts", json::array({json::array({{{"stopReading", true}}, {{"hang", true}}})})}},
                       {}, o);
  ASSERT_TRUE(await(client.initialize(false)).ok());
  PendingResponse prompt = client.connection().send_request(
      "session/prompt", {{"sessionId", "s"}, {"prompt", ordered_json::array()}});
  recorded_lines(2);  // the prompt arrived; the agent stops reading as it handles it

  const ordered_json padding = {{"pad", std::string(1u << 20, 'x')}};
  std::optional<Error> refused;
  int sent = 0;
  for (; sent < 64 && !refused; ++sent)
    if (auto s = client.connection().notify("x/padding", padding); !s) refused = s.error();
  ASSERT_TRUE(refused) << "64 MiB queued for an agent that does not read";
  EXPECT_TRUE(refused->message.starts_with(jsonrpc::kQueueFullText)) << refused->message;
  EXPECT_GE(sent, 4);
  EXPECT_FALSE(client.connection().is_closed());
  // A request that does not fit fails alone, at once.
  PendingResponse big = client.connection().send_request("x/padding", padding);
  auto request = big.try_take();
  ASSERT_TRUE(request.has_value());
  ASSERT_FALSE(request->ok());
  EXPECT_EQ(request->error().local, LocalFailure::Overloaded);
  EXPECT_TRUE(request->error().data_text()->starts_with(jsonrpc::kQueueFullText));

  client.close();
  EXPECT_TRUE(await(client.finished()).ok());
  EXPECT_EQ(await(prompt.wait()).error().local, LocalFailure::Closed);
}

TEST_F(AcpAgentTest, TheReaderNeverWaitsForASlowConsumer) {
  json many = json::array();
  for (int i = 0; i < 2000; ++i) many.push_back({{"text", std::to_string(i)}});
  auto& client = start({{"setConfigOption", json::array({many})}});
  ASSERT_TRUE(await(client.initialize(false)).ok());
  // Nobody takes the updates while the request waits for its answer behind them.
  auto set = await(client.set_config_option("s", "model", "opus"));
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(client.inbox().size(), 2000u);
  EXPECT_GT(client.inbox().queued_bytes(), 0u);
  for (int i = 0; i < 2000; ++i) {
    auto item = client.inbox().try_pop();
    ASSERT_TRUE(item && item->is_update()) << i;
    const auto& chunk = std::get<protocol::AgentMessageChunk>(item->update->update);
    ASSERT_EQ(*chunk.content.text(), std::to_string(i));
  }
  EXPECT_EQ(client.inbox().queued_bytes(), 0u);
}

// As the session's connection task runs it: the client started from its consumer's own task,
// so the reader shares that task's strand. The task waits inline for an answer that comes
// behind a burst of updates, which the reader must deliver meanwhile; then it takes them all.
TEST_F(AcpAgentTest, AClientStartedFromItsConsumersTaskDeliversWhileThatTaskWaits) {
  json many = json::array();
  for (int i = 0; i < 2000; ++i) many.push_back({{"text", std::to_string(i)}});
  agent_transport::TransportOptions t;
  t.stderr_log_name.clear();
  t.terminate_grace = 2s;
  auto p = rt_.block_on(agent_transport::AgentProcess::launch(rt_, agent_launch({{"setConfigOption", json::array({many})}}), t));
  ASSERT_TRUE(p.ok()) << p.error().message;
  process_ = *p;
  auto consume = [this]() -> Task<std::vector<std::string>> {
    ClientOptions o;
    o.wake = wake_;
    client_ = protocol::AcpClient::start(co_await boost::asio::this_coro::executor, process_, {}, o);
    std::vector<std::string> texts;
    if (!(co_await client_->initialize(false)).ok()) co_return texts;
    auto set = co_await client_->set_config_option("s", "model", "opus");
    if (!set.ok()) co_return texts;
    while (auto item = client_->inbox().try_pop())
      if (item->is_update())
        texts.push_back(*std::get<protocol::AgentMessageChunk>(item->update->update).content.text());
    co_return texts;
  };
  auto texts = await(consume());
  ASSERT_EQ(texts.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(texts[i], std::to_string(i));
}

TEST_F(AcpAgentTest, AnInboxPastItsByteCapEndsTheConnection) {
  json many = json::array();
  for (int i = 0; i < 200; ++i) many.push_back({{"text", std::string(100, 'x')}});
  many.push_back({{"stall", true}});
  ClientOptions o;
  o.max_inbox_bytes = 4096;
  auto& client = start({{"prompts", json::array({many})}}, {}, o);
  ASSERT_TRUE(await(client.initialize(false)).ok());
  auto r = await(client.prompt("s", ordered_json::array(), std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().local, LocalFailure::Overloaded);
  EXPECT_EQ(r.error().data_text(), "ACP session inbox holds more than 4096 bytes the session has not taken");
  auto done = await(client.finished());
  EXPECT_FALSE(done.ok());
  EXPECT_LE(client.inbox().queued_bytes(), 4096u);
}

TEST_F(AcpAgentTest, EveryUpdateKindArrivesDecodedInOrder) {
  const json updates = json::array({
      {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "u"}}}},
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}}}},
      {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "t"}}}},
      {{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "Read a"}, {"kind", "read"}},
      {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}, {"status", "completed"}},
      {{"sessionUpdate", "plan"}, {"entries", json::array({{{"content", "x"}, {"priority", "low"}, {"status", "completed"}}})}},
      {{"sessionUpdate", "plan_update"}, {"plan", {{"type", "markdown"}, {"planId", "p"}, {"content", "# plan"}}}},
      {{"sessionUpdate", "plan_removed"}, {"planId", "p"}},
      {{"sessionUpdate", "available_commands_update"}, {"availableCommands", json::array({{{"name", "c"}, {"description", "d"}}})}},
      {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}},
      {{"sessionUpdate", "config_option_update"}, {"configOptions", json::array()}},
      {{"sessionUpdate", "session_info_update"}, {"title", "T"}},
      {{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}},
      {{"sessionUpdate", "notice"}, {"severity", "info"}, {"title", "n"}},
      {{"sessionUpdate", "compaction_update"}, {"compactionId", "k"}, {"status", "in_progress"}},
      {{"sessionUpdate", "compaction_summary_chunk"}, {"compactionId", "k"}, {"content", {{"type", "text"}, {"text", "s"}}}},
      {{"sessionUpdate", "subagent_update"}, {"sessionId", "child"}},
      {{"sessionUpdate", "session_message"}, {"messageId", "m"}},
      {{"sessionUpdate", "session_message_chunk"}, {"messageId", "m"}, {"content", {{"type", "text"}, {"text", "c"}}}},
  });
  json actions = json::array();
  for (const auto& u : updates)
    actions.push_back({{"raw", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", u}}}}}});
  actions.push_back({{"raw", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", {{"sessionUpdate", "cursor_update"}, {"line", 4}}}}}}}});
  actions.push_back({{"raw", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", {{"sessionUpdate", "tool_call"}}}}}}}});
  actions.push_back({{"raw", {{"jsonrpc", "2.0"}, {"method", "_vendor/notice"}, {"params", {{"a", 1}}}}}});
  auto& client = start({{"prompts", json::array({actions})}});
  ASSERT_TRUE(await(client.initialize(false)).ok());
  ASSERT_TRUE(await(client.prompt("s", ordered_json::array(), std::nullopt)).ok());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    auto item = next_item();
    ASSERT_TRUE(item.is_update()) << i << ": " << (item.update_error ? item.update_error->message : "");
    EXPECT_EQ(item.update->update.index(), i);
    EXPECT_EQ(protocol::session_update_kind(item.update->update), protocol::kSessionUpdateKinds[i]);
  }
  auto unknown = next_item();
  ASSERT_TRUE(unknown.is_update());
  const auto& raw = std::get<protocol::UnknownUpdate>(unknown.update->update);
  EXPECT_EQ(raw.kind, "cursor_update");
  EXPECT_EQ(raw.raw, (json{{"sessionUpdate", "cursor_update"}, {"line", 4}}));
  auto unreadable = next_item();
  EXPECT_EQ(unreadable.method, "session/update");
  EXPECT_FALSE(unreadable.is_update());
  EXPECT_EQ(unreadable.update_error->message, "missing field `toolCallId`");
  auto other = next_item();
  EXPECT_EQ(other.method, "_vendor/notice");
  EXPECT_EQ(other.params, (json{{"a", 1}}));
}

TEST_F(AcpAgentTest, LinesFromManyTasksAtOnceNeverInterleave) {
  auto& client = start(json::object());
  ASSERT_TRUE(await(client.initialize(false)).ok());
  const std::string big(20000, 'z');  // several pipe writes per line
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&client, &big, t] {
      for (int i = 0; i < 10; ++i) (void)client.cancel(std::to_string(t * 10 + i) + big);
    });
  for (auto& th : threads) th.join();
  const auto lines = recorded_lines(101);
  ASSERT_EQ(lines.size(), 101u);
  std::set<std::string> ids;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto m = json::parse(lines[i]);
    EXPECT_EQ(m["method"], "session/cancel");
    ids.insert(m["params"]["sessionId"].get<std::string>().substr(0, 2));
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace corvane::acp::testing
