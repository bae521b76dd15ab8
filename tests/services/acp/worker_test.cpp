// The session worker against the ACP test agent as a real child process: start-up (new and
// restored sessions), turns with text, tools, diffs and plans, stops, the no-data and drain
// limits, a crashing, hanging or garbling agent, the close, and two sessions at once. Each
// checks the window's acp://event sequence and, for managed runs, the stored checkpoint.
#include <algorithm>

#include "core/source_dir.h"
#include "services/acp/worker_fixture.h"
#include "services/endpoints/session_selection.h"
#include "services/db/sqlite.h"
#include "services/trace_store/trace_store.h"

namespace corvane::acp::testing {
namespace worker_test {

using services::run_store::RunPhase;
using services::run_store::RunTerminalReason;
using worker::WorkerParams;

json model_config(const std::string& current) {
  return json::array({{{"id", "model"},
                       {"name", "Model"},
                       {"type", "select"},
                       {"currentValue", current},
                       {"options", json::array({{{"value", "default"}, {"name", "Default"}},
                                                {{"value", "claude-x"}, {"name", "Claude X"}}})}}});
}

// ---- start-up ------------------------------------------------------------------------------

TEST_F(WorkerTest, NewSessionThenATextTurnStreamedInChunks) {
  RunCheckpoint run = add_run();
  start_worker(
      {{"newSession",
        {{"result", {{"sessionId", "agent-1"}, {"configOptions", model_config("default")}}}}},
       {"prompts",
        json::array({json::array({{{"chunks", {"Hel", "lo", " world"}}, {"delayMs", 5}}})})}});
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(w_.connection->acp_session_id(), "agent-1");
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"status_changed:connected", "model_list_ready"}));
  EXPECT_EQ(acp_events()[1]["currentModel"], "default");

  ASSERT_TRUE(prompt("hi", run).ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{"status_changed:prompting", "content_delta", "content_delta",
                                      "content_delta", "turn_complete:end_turn"}));
  expect_seq_rising();
  std::string text;
  for (const json& e : acp_events())
    if (e["type"] == "content_delta") text += e["text"].get<std::string>();
  EXPECT_EQ(text, "Hello world");
  // Every turn event names the input and carries the run's context.
  const json last = acp_events().back();
  EXPECT_EQ(last["inputId"], "in-r1");
  EXPECT_EQ(last["execution"]["lease"]["runId"], "r1");

  // The dispatch was stored before the prompt went out, and the turn ended as completed.
  auto prompts = recorded_calls("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const json meta = prompts[0]["params"]["_meta"];
  EXPECT_EQ(meta["corvaneTrace"]["turnId"], "r1");
  EXPECT_EQ(meta["corvaneTrace"]["stepNo"], 1);
  EXPECT_EQ(meta["corvaneInput"], (json{{"v", 1}, {"id", "in-r1"}, {"retry", false}}));
  RunCheckpoint stored = load_run();
  EXPECT_EQ(stored.phase, RunPhase::finalizing);
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::completed);
  EXPECT_TRUE(stored.legs.back().dispatched);
  EXPECT_TRUE(stored.has_output);
  EXPECT_EQ(stored.result_message_ids, std::vector<std::string>{"msg-r1"});
  EXPECT_FALSE(w_.connection->turn_active());
}

TEST_F(WorkerTest, RestoredSessionDrainsTheReplayBeforeReady) {
  json replay = json::array();
  for (int i = 0; i < 10; ++i)
    replay.push_back({{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", "old " + std::to_string(i)}}}});
  start_worker(
      {{"initialize",
        {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
       {"loadSession", {{"replay", replay}, {"gapMs", 5}}}},
      [](WorkerParams& p) { p.startup.history = std::optional<std::string>("stored-1"); });
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(w_.connection->acp_session_id(), "stored-1");
  auto loads = recorded_calls("session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["params"]["sessionId"], "stored-1");
  EXPECT_EQ(loads[0]["params"]["cwd"], project_.string());
  EXPECT_TRUE(recorded_calls("session/new").empty());
  // Not one replayed update reached the window.
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"status_changed:connected"});

  ASSERT_TRUE(prompt("next").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                                    "turn_complete:end_turn"}));
  EXPECT_EQ(acp_events().back()["inputId"], "input-1");
  expect_seq_rising();
}
// The installed agent starts a session in the mode in which it decides its permissions itself
// (the recorded answer of its session/new); Corvane asks the user, so the worker switches such a
// session to the asking mode before it is ready. A mode the agent did not choose by itself
// stays, and a switch the agent refuses ends the start-up.
TEST_F(WorkerTest, ASessionTheAgentStartsInItsOwnDecidingModeIsSwitchedToAsking) {
  const json recorded = json::parse(test::read_file(fs::path(corvane::source_dir()) /
                                                    "tests/fixtures/installed-agent/new-session.json"));
  ASSERT_EQ(recorded["modes"]["currentModeId"], "auto") << "the recording shows the agent's own choice";
  auto answer_in = [&](const std::string& mode) {
    json a = recorded;
    a["sessionId"] = "agent-1";
    a["modes"]["currentModeId"] = mode;
    return a;
  };
  json without_asking = answer_in("auto");
  json& modes = without_asking["modes"]["availableModes"];
  modes.erase(std::remove_if(modes.begin(), modes.end(), [](const json& m) { return m["id"] == "default"; }),
              modes.end());
  struct Case {
    const char* name;
    json scenario;
    std::vector<std::string> switches;  // the modes asked for, in order
    bool ready;
  };
  const Case cases[] = {
      {"the agent's own choice", {{"newSession", {{"result", answer_in("auto")}}}}, {"default"}, true},
      {"a mode the project chose", {{"newSession", {{"result", answer_in("acceptEdits")}}}}, {}, true},
      {"no asking mode offered", {{"newSession", {{"result", without_asking}}}}, {}, true},
      {"a switch the agent refuses",
       {{"newSession", {{"result", answer_in("auto")}}},
        {"setMode", {{"fail", {{"code", -32000}, {"message", "no such mode"}}}}}},
       {"default"},
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = dir_.path() / ("record-mode-" + std::to_string(++n) + ".jsonl");
    w_ = WorkerUnderTest{};
    start_worker(c.scenario);
    if (c.ready) {
      ASSERT_TRUE(wait_ready());
      w_.connection.reset();  // the pool lets go: the idle worker closes
      EXPECT_TRUE(join_worker().ok());
    } else {
      EXPECT_FALSE(join_worker().ok());
      EXPECT_FALSE(w_.cells->ready());
    }
    std::vector<std::string> switches;
    for (const json& call : recorded_calls("session/set_mode")) {
      EXPECT_EQ(call["params"]["sessionId"], "agent-1");
      switches.push_back(call["params"]["modeId"].get<std::string>());
    }
    EXPECT_EQ(switches, c.switches);
    client_->close();
    (void)rt_.block_on(process_->close());
    sink_.clear();
  }
}

TEST_F(WorkerTest, StartupFailures) {
  struct Case {
    const char* name;
    json scenario;
    std::function<void(WorkerParams&)> adjust;
    std::string data;  // the worker error's data text
  };
  const std::string unavailable = worker::kHistoryUnavailable;
  const Case cases[] = {
      {"project folder gone", json::object(),
       [](WorkerParams& p) { p.startup.project_dir = "/nonexistent/corvane-project"; },
       worker::kProjectDirectoryUnavailable},
      {"restore without loadSession", json::object(),
       [](WorkerParams& p) { p.startup.history = std::optional<std::string>("stored-1"); },
       worker::kRestoreUnsupported},
      {"restore refused",
       {{"initialize",
         {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
        {"loadSession", {{"fail", {{"code", -32000}, {"message", "no such session"}}}}}},
       [](WorkerParams& p) { p.startup.history = std::optional<std::string>("stored-1"); },
       unavailable + " 原始错误: no such session"},
      {"restore refused for billing",
       {{"initialize",
         {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
        {"loadSession", {{"fail", {{"code", -32000}, {"message", "API Error: 402 balance"}}}}}},
       [](WorkerParams& p) { p.startup.history = std::optional<std::string>("stored-1"); },
       "API Error: 402 balance"},
      {"initialize too slow",
       {{"initialize", {{"sleepMs", 2000}}}},
       [this](WorkerParams&) { timeouts_->set(protocol::kInitializeTimeoutName, 100ms); },
       worker::kInitializeTimedOut},
      // A preheated session has nobody waiting: each start-up request ends at the limit.
      {"session/new never answers", {{"newSession", {{"stall", true}}}},
       [this](WorkerParams&) { timeouts_->set(protocol::kSessionSetupTimeoutName, 100ms); },
       "ACP request session/new timed out after 100 ms"},
      {"session/load never answers",
       {{"initialize",
         {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
        {"loadSession", {{"actions", {{{"stall", true}}}}}}},
       [this](WorkerParams& p) {
         p.startup.history = std::optional<std::string>("stored-1");
         timeouts_->set(protocol::kSessionSetupTimeoutName, 100ms);
       },
       unavailable + " 原始错误: Internal error: ACP request session/load timed out after 100 ms"},
      {"authenticate never answers",
       {{"initialize",
         {{"result", {{"protocolVersion", 1}, {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}}},
        {"authenticate", {{"stall", true}}}},
       [this](WorkerParams& p) {
         p.startup.gateway_credentials = protocol::GatewayCredentials{"http://127.0.0.1:9", "k"};
         timeouts_->set(protocol::kSessionSetupTimeoutName, 100ms);
       },
       "ACP request authenticate timed out after 100 ms"},
      {"model override never answers",
       {{"newSession",
         {{"result", {{"sessionId", "agent-1"}, {"configOptions", model_config("default")}}}}},
        {"setConfigOption", {{"stall", true}}}},
       [this](WorkerParams& p) {
         p.startup.model_override = "claude-x";
         timeouts_->set(protocol::kSessionSetupTimeoutName, 100ms);
       },
       "ACP request session/set_config_option timed out after 100 ms"},
      {"credentials nobody takes", json::object(),
       [](WorkerParams& p) {
         p.startup.gateway_credentials = protocol::GatewayCredentials{"http://127.0.0.1:9", "k"};
       },
       worker::kGatewayAuthUnavailable},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = dir_.path() / ("record-" + std::to_string(++n) + ".jsonl");
    start_worker(c.scenario, c.adjust);
    auto result = join_worker();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().data_text(), c.data);
    EXPECT_FALSE(w_.cells->ready());
    EXPECT_TRUE(recorded_calls("session/prompt").empty());
    client_->close();
    (void)rt_.block_on(process_->close());
    timeouts_->clear(protocol::kInitializeTimeoutName);
    timeouts_->clear(protocol::kSessionSetupTimeoutName);
    sink_.clear();
  }
}

// ---- turns -----------------------------------------------------------------------------------

TEST_F(WorkerTest, ToolTurnWithUpdatesADiffAndAPlan) {
  start_worker(
      {{"prompts", json::array({json::array(
                       {{{"plan", json::array({{{"content", "read"},
                                                {"priority", "high"},
                                                {"status", "in_progress"}}})}},
                        {{"toolCall",
                          {{"toolCallId", "t1"},
                           {"title", "Edit a.txt"},
                           {"kind", "edit"},
                           {"status", "pending"},
                           {"rawInput", {{"path", "a.txt"}}}}}},
                        {{"toolUpdate", {{"toolCallId", "t1"}, {"status", "in_progress"}}}},
                        {{"diff",
                          {{"toolCallId", "t1"},
                           {"path", "/p/a.txt"},
                           {"oldText", "a"},
                           {"newText", "b"},
                           {"status", "completed"}}}},
                        {{"text", "done"}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("edit").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{"status_changed:prompting", "plan_update", "tool_call",
                                      "tool_call_update", "tool_call_update", "content_delta",
                                      "turn_complete:end_turn"}));
  expect_seq_rising();
  auto events = acp_events();
  const json plan = events[events.size() - 6];
  EXPECT_EQ(plan["entries"][0]["content"], "read");
  const json tool = events[events.size() - 5];
  EXPECT_EQ(tool["toolCallId"], "t1");
  const json diff = events[events.size() - 3];
  EXPECT_EQ(diff["toolStatus"], "completed");
  EXPECT_EQ(diff["toolCallId"], "t1");
}

TEST_F(WorkerTest, StopDuringATurnCancelsOnceAndRecordsCancelled) {
  RunCheckpoint run = add_run();
  start_worker(
      {{"prompts", json::array({json::array({{{"text", "working"}}, {{"awaitCancel", true}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(wait_event("content_delta"));
  ASSERT_TRUE(await(w_.connection->stop()).ok());
  ASSERT_TRUE(await(w_.connection->stop()).ok());
  ASSERT_TRUE(wait_event("turn_complete:cancelled"));
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                                    "turn_complete:cancelled"}));
  EXPECT_EQ(recorded_calls("session/cancel").size(), 1u);
  EXPECT_EQ(recorded_calls("session/cancel")[0]["params"], (json{{"sessionId", "test-session-1"}}));
  RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::cancelled);
  EXPECT_EQ(stored.phase, RunPhase::finalizing);
  // The connection stays usable: the next prompt clears the stop and runs.
  ASSERT_TRUE(prompt("again").ok());
  ASSERT_TRUE(wait_until([&] { return recorded_calls("session/prompt").size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return !w_.connection->turn_active(); }));
}

TEST_F(WorkerTest, SecondPromptWhileStreamingIsRefused) {
  start_worker({{"prompts", json::array({json::array({{{"awaitCancel", true}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("one").ok());
  Status second = prompt("two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), worker::kAlreadyStreaming);
  ASSERT_TRUE(await(w_.connection->stop()).ok());
  ASSERT_TRUE(wait_event("turn_complete:cancelled"));
}

// ---- limits ----------------------------------------------------------------------------------

TEST_F(WorkerTest, HangingAgentEndsTheTurnAfterTheNoDataAndDrainLimits) {
  timeouts_->set(worker::kPromptIdleName, 400ms);  // the agent's first text comes in well before
  timeouts_->set(worker::kPromptDrainName, 150ms);
  struct Case {
    const char* name;
    bool managed;
    std::string error;
  };
  const Case cases[] = {
      {"managed run: the outcome is unknown", true, worker::kDrainUnconfirmed},
      {"plain turn: the idle text", false, worker::kIdleTimeoutText},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = dir_.path() / ("record-" + std::to_string(++n) + ".jsonl");
    std::optional<RunCheckpoint> run;
    if (c.managed) run = add_run();
    start_worker(
        {{"prompts", json::array({json::array({{{"text", "thinking"}}, {{"hang", true}}})})}});
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(prompt("go", run).ok());
    auto result = join_worker();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(turn_kinds(),
              (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                        "status_changed:disconnected", "error:" + c.error}));
    expect_seq_rising();
    EXPECT_FALSE(w_.connection->turn_active());
    if (c.managed) {
      RunCheckpoint stored = load_run();
      EXPECT_EQ(stored.phase, RunPhase::running);  // recovery decides, not a guess
      EXPECT_FALSE(stored.terminal.has_value());
    }
    client_->close();
    (void)rt_.block_on(process_->close());
    sink_.clear();
  }
}

TEST_F(WorkerTest, AnswerWithinTheDrainStillEndsTheTurnWithTheIdleText) {
  timeouts_->set(worker::kPromptIdleName, 100ms);
  timeouts_->set(worker::kPromptDrainName, 5s);
  RunCheckpoint run = add_run();
  start_worker({{"prompts",
                 json::array({json::array({{{"sleepMs", 400}}, {{"stopReason", "end_turn"}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  EXPECT_TRUE(join_worker().ok());
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{"status_changed:prompting", "status_changed:disconnected",
                                      std::string("error:") + worker::kIdleTimeoutText}));
  RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::error);
}

TEST_F(WorkerTest, PendingPermissionKeepsTheTurnAlive) {
  timeouts_->set(worker::kPromptIdleName, 50ms);
  auto pending = std::make_shared<std::atomic<bool>>(true);
  start_worker(
      {{"prompts", json::array({json::array(
                       {{{"sleepMs", 400}}, {{"text", "late"}}, {{"stopReason", "end_turn"}}})})}},
      [pending](WorkerParams& p) {
        p.services.neighbours.has_pending_permissions = [pending] { return pending->load(); };
      });
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                                    "turn_complete:end_turn"}));
}

// ---- a failing agent -------------------------------------------------------------------------

TEST_F(WorkerTest, CrashMidTurnEndsTheTurnAndTheWorker) {
  RunCheckpoint run = add_run();
  start_worker({{"prompts", json::array({json::array(
                                {{{"text", "partial"}}, {{"sleepMs", 50}}, {{"crash", true}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  EXPECT_TRUE(join_worker().ok());
  auto kinds = turn_kinds();
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], "status_changed:prompting");
  EXPECT_EQ(kinds[1], "content_delta");
  // The run's end is told before the loss.
  EXPECT_EQ(kinds[kinds.size() - 2].rfind("error:", 0), 0u) << kinds[kinds.size() - 2];
  EXPECT_EQ(kinds.back(), "status_changed:disconnected");
  expect_seq_rising();
  EXPECT_FALSE(w_.connection->turn_active());
  // A turn its agent's death cut short is recorded as such, its output kept.
  RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::disconnected);
  EXPECT_EQ(stored.result_message_ids, std::vector<std::string>{"msg-r1"});
  // The next prompt is refused: the worker is gone and the caller must start a new one.
  Status next = prompt("again");
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(worker::is_prompt_not_dispatched(next.error()));
  EXPECT_FALSE(w_.connection->turn_active());
}

// A line that is no JSON-RPC message: a warning a library printed to the agent's stdout.
const json kStray = {{"garbage", "(node:123) ExperimentalWarning: something"}};
const std::string kStrayError =
    "Internal error: Malformed message from the agent: invalid JSON-RPC message: expected value at line 1 column 1";

json strays(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back(kStray);
  return out;
}

// The action list `parts` joined in order (lists are spliced, objects appended).
json actions(std::initializer_list<json> parts) {
  json out = json::array();
  for (const json& p : parts) {
    if (p.is_array()) {
      for (const json& a : p) out.push_back(a);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

TEST_F(WorkerTest, StrayLinesMidTurnAreDroppedUntilTheFifthInARow) {
  timeouts_->set(worker::kPromptDrainName, 150ms);
  // Node's JSON for a text cut inside an emoji: a lone surrogate.
  const std::string cut =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"test-session-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"cut \ud83d"}}}})";
  start_worker({{"prompts",
                 json::array({actions({{{"text", "a"}}, kStray, {{"raw", cut}}, {{"text", "after"}},
                                       {{"stopReason", "end_turn"}}}),
                              actions({strays(4), {{"text", "x"}}, strays(4), {{"text", "y"}},
                                       {{"stopReason", "end_turn"}}}),
                              actions({strays(5), {{"stall", true}}})})}});
  ASSERT_TRUE(wait_ready());
  auto texts = [this] {
    std::vector<std::string> out;
    for (const json& e : acp_events())
      if (e["type"] == "content_delta") out.push_back(e["text"].get<std::string>());
    return out;
  };

  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta", "content_delta",
                                                    "content_delta", "turn_complete:end_turn"}));
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "cut \xEF\xBF\xBD", "after"}));

  // Four in a row, an update, four more: the count starts again at the update.
  ASSERT_TRUE(prompt("again").ok());
  ASSERT_TRUE(wait_until([&] { return turn_kinds().size() == 4; }));
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "content_delta", "content_delta",
                                                    "turn_complete:end_turn"}));
  EXPECT_EQ(texts().size(), 5u);

  // The fifth in a row is a lost connection, told after the turn's end.
  ASSERT_TRUE(prompt("last").ok());
  EXPECT_TRUE(join_worker().ok());
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{"status_changed:prompting",
                                      "error:Connection lost after 5 consecutive errors: " + kStrayError,
                                      "status_changed:disconnected"}));
  expect_seq_rising();
}

TEST_F(WorkerTest, StreamErrorsWhileIdleEndTheWorkerOnlyAtTheFifthInARow) {
  // The agent writes the lines before it answers a model switch, so they wait in the inbox
  // until the idle loop takes them, in order.
  start_worker({{"newSession",
                 {{"result", {{"sessionId", "agent-1"}, {"configOptions", model_config("default")}}}}},
                {"setConfigOption", json::array({actions({strays(4), {{"text", "late"}}, strays(4)}),
                                                 actions({kStray})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));

  ASSERT_TRUE(await(w_.connection->set_model("claude-x")).ok());
  // The text between prompts is the agent's own cycle: background work.
  ASSERT_TRUE(wait_until([&] { return client_->inbox().size() == 0 && !background_events().empty(); }));
  EXPECT_EQ(background_events().back()["text"], "late");
  EXPECT_FALSE(has_event("status_changed:disconnected"));

  // Four since the update; the command in between does not reset the count.
  ASSERT_TRUE(await(w_.connection->set_model("claude-y")).ok());
  EXPECT_TRUE(join_worker().ok());
  auto kinds = event_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "status_changed:disconnected");
  EXPECT_EQ(kinds.back(), "error:Connection lost in idle: 5 consecutive errors: " + kStrayError);
  EXPECT_TRUE(recorded_calls("session/close").empty());
}

// The agent answered: its connection stands. The turn ends in the agent's error (a model API
// that kept failing through the agent's own retries), and the next prompt goes to the same agent.
TEST_F(WorkerTest, RefusedPromptEndsTheTurnWithTheAgentsErrorAndKeepsTheConnection) {
  RunCheckpoint run = add_run();
  start_worker({{"prompts",
                 json::array({json::array({{{"text", "API Error: 529 Overloaded"}},
                                           {{"fail",
                                             {{"code", -32603},
                                              {"message", "Internal error: API Error: 529 Overloaded"},
                                              {"data", {{"errorKind", "server_error"}}}}}}}),
                              json::array({{{"text", "fine"}}, {{"stopReason", "end_turn"}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(wait_event("turn_complete:unknown"));
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{
                "status_changed:prompting", "content_delta",
                R"(error:Internal error: API Error: 529 Overloaded: {"errorKind":"server_error"})",
                "turn_complete:unknown"}));
  EXPECT_FALSE(has_event("status_changed:disconnected"));
  EXPECT_FALSE(w_.connection->turn_active());
  RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::error);

  sink_.clear();
  ASSERT_TRUE(prompt("again").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_EQ(recorded_calls("session/prompt").size(), 2u);
  EXPECT_FALSE(has_event("status_changed:disconnected"));
}

// The installed agent gives up on a model API that keeps answering 529 (recorded): its retries
// come as the window's retry status, and its answer, a plain "end_turn" with its failure report
// beside it, ends the turn in the failure's text. The connection stands.
TEST_F(WorkerTest, AFailureReportOnThePromptAnswerEndsTheTurnInThatFailure) {
  const json recorded = json::parse(test::read_file(fs::path(corvane::source_dir()) /
                                                    "tests/fixtures/installed-agent/failures.json"))["overloaded"];
  json actions = json::array();
  for (const json& params : recorded["updates"]) actions.push_back({{"update", params["update"]}});
  actions.push_back({{"result", recorded["answer"]}});
  RunCheckpoint run = add_run();
  start_worker({{"prompts", json::array({actions, json::array({{{"text", "fine"}}, {{"stopReason", "end_turn"}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go", run).ok());
  ASSERT_TRUE(wait_event("turn_complete:unknown"));
  const std::string title =
      recorded["answer"]["_meta"]["jetbrains"]["air"]["sessionFailure"]["title"].get<std::string>();
  EXPECT_EQ(turn_kinds(), (std::vector<std::string>{"status_changed:prompting", "api_retry", "api_retry",
                                                    "error:MODEL_SERVICE_FAILED: " + title,
                                                    "turn_complete:unknown"}));
  EXPECT_FALSE(has_event("status_changed:disconnected"));
  RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  EXPECT_EQ(stored.terminal->reason, RunTerminalReason::error);

  sink_.clear();
  ASSERT_TRUE(prompt("again").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  EXPECT_FALSE(has_event("status_changed:disconnected"));
}

// The agent answered, but the session it answered for is gone: the installed adapter's
// answer when its native program died mid-turn, or its answer to a prompt for a session it
// evicted while idle. The connection cannot carry another turn: the turn fails with the
// window's text and the worker ends, so the pool starts a fresh agent for the next send.
class SessionGoneTest : public WorkerTest {
 protected:
  // `turn`: the agent's actions for the prompt, the last of them its error answer.
  // What the turn left waiting for the user is cancelled before the run's end is told (a run
  // still blocked by it could not be closed), and the end is told before the loss (the window
  // closes its turn at the loss and finalises only a run whose end it has seen).
  void expect_session_lost(const json& turn) {
    RunCheckpoint run = add_run();
    auto told_at_cancel = std::make_shared<std::optional<std::size_t>>();
    start_worker({{"prompts", json::array({turn})}}, [this, told_at_cancel](WorkerParams& p) {
      p.services.neighbours.cancel_all_permissions = [this, told_at_cancel]() -> Task<void> {
        if (!*told_at_cancel) *told_at_cancel = event_kinds().size();
        co_return;
      };
    });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(prompt("go", run).ok());
    EXPECT_TRUE(join_worker().ok());
    auto kinds = event_kinds();
    const auto error = std::find(kinds.begin(), kinds.end(), std::string("error:") + worker::kAgentSessionLost);
    const auto lost = std::find(kinds.begin(), kinds.end(), "status_changed:disconnected");
    ASSERT_NE(error, kinds.end());
    ASSERT_NE(lost, kinds.end());
    EXPECT_LT(error, lost) << "the loss was told before the run's end";
    const json loss = acp_events()[static_cast<std::size_t>(lost - kinds.begin())];
    EXPECT_TRUE(loss["execution"]["terminalEventId"].is_string()) << loss.dump();
    ASSERT_TRUE(told_at_cancel->has_value());
    EXPECT_LE(**told_at_cancel, static_cast<std::size_t>(error - kinds.begin())) << "pending requests outlived the run's end";
    EXPECT_FALSE(has_event("turn_complete:unknown"));
    EXPECT_FALSE(w_.connection->turn_active());
    RunCheckpoint stored = load_run();
    ASSERT_TRUE(stored.terminal.has_value());
    EXPECT_EQ(stored.terminal->reason, RunTerminalReason::disconnected);
    Status next = prompt("again");
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(worker::is_prompt_not_dispatched(next.error()));
  }
};

TEST_F(SessionGoneTest, NativeProgramDiedMidTurn) {
  expect_session_lost(json::array(
      {{{"text", "partial"}},
       {{"fail",
         {{"code", -32603}, {"message", "The Claude Agent process exited unexpectedly. Please start a new session."}}}}}));
}

// Told the agent's failure reports, the adapter answers a turn whose native program died with
// "end_turn" and a lost connection beside it (its transport_lost failure, in the form its
// source gives it), then drops the session.
TEST_F(SessionGoneTest, NativeProgramDiedMidTurnAsAFailureReport) {
  const json failure = {{"id", "turn-1:error"}, {"revision", 1}, {"category", "connection"},
                        {"severity", "error"}, {"title", "The connection to Claude was lost."},
                        {"actions", json::array({"new_session"})}};
  expect_session_lost(json::array(
      {{{"text", "partial"}},
       {{"result",
         {{"stopReason", "end_turn"},
          {"_meta", {{"jetbrains", {{"air", {{"version", 1}, {"sessionFailure", failure}}}}}}}}}}}));
}

TEST_F(SessionGoneTest, SessionEvictedBeforeThePrompt) {
  expect_session_lost(json::array(
      {{{"fail", {{"code", -32002}, {"message", "Resource not found"}, {"data", {{"sessionId", "s1"}}}}}}}));
}

// ---- the end of the worker ------------------------------------------------------------------

TEST_F(WorkerTest, DisconnectWhileIdleClosesTheAgentSession) {
  struct Case {
    const char* name;
    bool close_capability;
    json close_answer;
    std::size_t closes;
  };
  const Case cases[] = {
      {"agent offers close", true, json::object(), 1},
      {"agent does not offer close", false, json::object(), 0},
      {"close stalls", true, {{"stall", true}}, 1},
      {"close fails", true, {{"fail", {{"code", -32000}, {"message", "nope"}}}}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Short only where the close stalls: an agent that answers may take longer than that on a
    // busy machine, and the close would be counted as stalled.
    const bool stalls = c.close_answer.contains("stall");
    timeouts_->set(protocol::kSessionCloseTimeoutName, stalls ? Duration(100ms) : Duration(10s));
    record_ = dir_.path() / ("record-" + std::to_string(++n) + ".jsonl");
    json caps = c.close_capability ? json{{"sessionCapabilities", {{"close", json::object()}}}}
                                   : json::object();
    json scenario = {
        {"initialize", {{"result", {{"protocolVersion", 1}, {"agentCapabilities", caps}}}}}};
    if (!c.close_answer.empty()) scenario["closeSession"] = c.close_answer;
    auto cancelled = std::make_shared<int>(0);
    start_worker(scenario, [cancelled](WorkerParams& p) {
      p.services.neighbours.cancel_all_permissions = [cancelled]() -> Task<void> {
        ++*cancelled;
        co_return;
      };
    });
    ASSERT_TRUE(wait_ready());
    w_.connection->try_disconnect();
    EXPECT_TRUE(join_worker().ok());
    EXPECT_EQ(*cancelled, 1);
    const auto closes = recorded_calls("session/close");
    EXPECT_EQ(closes.size(), c.closes);
    if (c.closes && !closes.empty()) {
      EXPECT_EQ(closes[0]["params"], (json{{"sessionId", "test-session-1"}}));
    }
    // Nothing is shown for a close; later commands fail at once.
    EXPECT_EQ(event_kinds(), std::vector<std::string>{"status_changed:connected"});
    Status stop = await(w_.connection->stop());
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().text(), "Failed to stop: channel closed");
    Status model = await(w_.connection->set_model("claude-x"));
    EXPECT_EQ(model.error().text(), "Failed to send set_model: channel closed");
    client_->close();
    (void)rt_.block_on(process_->close());
    sink_.clear();
  }
}

TEST_F(WorkerTest, PoolLettingGoMidTurnReportsTheInterruptedTurn) {
  start_worker(
      {{"prompts", json::array({json::array({{{"text", "a"}}, {{"awaitCancel", true}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("content_delta"));
  w_.connection.reset();
  EXPECT_TRUE(join_worker().ok());
  EXPECT_EQ(turn_kinds(),
            (std::vector<std::string>{"status_changed:prompting", "content_delta",
                                      std::string("error:") + worker::kTurnInterrupted,
                                      "status_changed:disconnected"}));
  EXPECT_TRUE(recorded_calls("session/close").empty());
}

TEST_F(WorkerTest, ModelSwitchesWhileIdle) {
  start_worker(
      {{"newSession",
        {{"result", {{"sessionId", "agent-1"}, {"configOptions", model_config("default")}}}}},
       {"setConfigOption",
        json::array({json::array(),
                     json::array({{{"fail", {{"code", -32000}, {"message", "unknown model"}}}}}),
                     json::array({{{"stall", true}}})})}});
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(await(w_.connection->set_model("claude-x")).ok());
  ASSERT_TRUE(wait_event("model_changed"));
  EXPECT_EQ(acp_events().back()["modelId"], "claude-x");
  auto calls = recorded_calls("session/set_config_option");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["params"],
            (json{{"sessionId", "agent-1"}, {"configId", "model"}, {"value", "claude-x"}}));

  Status refused = await(w_.connection->set_model("nope"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "MODEL_CONFIRMATION_FAILED");
  // The model it runs already: nothing is asked of the agent.
  ASSERT_TRUE(await(w_.connection->set_model("claude-x")).ok());
  EXPECT_EQ(recorded_calls("session/set_config_option").size(), 2u);

  // A switch the agent never answers is bounded, and the worker goes on serving.
  timeouts_->set(services::endpoints::kLiveSwitchTimeoutName, 100ms);
  Status stalled = await(w_.connection->set_model("claude-y"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().code, "MODEL_CONFIRMATION_FAILED");
  ASSERT_TRUE(prompt("still there").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
}

TEST_F(WorkerTest, ModeSwitchesReachTheAgentAndComeBackWithItsAnswer) {
  start_worker({{"setMode",
                 json::array({json::array(),
                              json::array({{{"fail", {{"code", -32602}, {"message", "Mode x is not available"}}}}}),
                              json::array({{{"stall", true}}})})}});
  ASSERT_TRUE(wait_ready());
  const auto before = recorded_calls("session/set_mode").size();
  ASSERT_TRUE(await(w_.connection->set_mode("default")).ok());
  auto calls = recorded_calls("session/set_mode");
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back()["params"]["modeId"], "default");

  Status refused = await(w_.connection->set_mode("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "MODE_SWITCH_FAILED");
  EXPECT_NE(refused.error().text().find("Mode x is not available"), std::string::npos) << refused.error().text();

  // A switch the agent never answers is bounded, and the worker goes on serving.
  timeouts_->set(services::endpoints::kLiveSwitchTimeoutName, 100ms);
  Status stalled = await(w_.connection->set_mode("default"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().text(), worker::kModeSwitchTimedOut);
  ASSERT_TRUE(prompt("still there").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
}

// ---- several connections ---------------------------------------------------------------------

TEST_F(WorkerTest, TwoSessionsAtOnceKeepTheirOwnStreams) {
  start_worker({{"prompts",
                 json::array({json::array({{{"chunks", {"a1", "a2", "a3"}}, {"delayMs", 5}}})})}});
  // A second agent with its own client, worker and connection.
  const fs::path record2 = dir_.path() / "record2.jsonl";
  json scenario2 = {
      {"sessionId", "agent-b"},
      {"prompts", json::array({json::array({{{"chunks", {"b1", "b2"}}, {"delayMs", 5}}})})}};
  const fs::path file2 = dir_.path() / "scenario2.json";
  std::ofstream(file2) << scenario2.dump();
  agent_transport::AgentLaunch l;
  l.name = "acp-test-agent";
  l.command = "node";
  l.args = {corvane::source_dir() + "/tests/peers/acp-test-agent.mjs", "--scenario", file2.string(),
            "--record", record2.string()};
  agent_transport::TransportOptions t;
  t.stderr_log_name.clear();
  auto p2 = rt_.block_on(agent_transport::AgentProcess::launch(rt_, l, t));
  ASSERT_TRUE(p2.ok());
  auto wake2 = std::make_shared<Notify>();
  protocol::ClientOptions o2;
  o2.wake = wake2;
  o2.timeouts = timeouts_;
  auto client2 = protocol::AcpClient::start(rt_.executor(), *p2, {}, o2);
  WorkerUnderTest w2;
  w2.shared = events::AcpSharedState::create(7);
  w2.task = spawn_worker(client2, wake2, w2, {}, "s2");

  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(wait_ready(w2));
  ASSERT_TRUE(prompt("a").ok());
  ASSERT_TRUE(prompt("b", std::nullopt, &w2).ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn", "s1"));
  ASSERT_TRUE(wait_event("turn_complete:end_turn", "s2"));
  EXPECT_EQ(turn_kinds("s1"),
            (std::vector<std::string>{"status_changed:prompting", "content_delta", "content_delta",
                                      "content_delta", "turn_complete:end_turn"}));
  EXPECT_EQ(turn_kinds("s2"),
            (std::vector<std::string>{"status_changed:prompting", "content_delta", "content_delta",
                                      "turn_complete:end_turn"}));
  expect_seq_rising("s1");
  expect_seq_rising("s2");

  w2.connection.reset();
  EXPECT_TRUE(join_worker(w2).ok());
  client2->close();
  (void)rt_.block_on((*p2)->close());
}

}  // namespace worker_test
}  // namespace corvane::acp::testing

namespace corvane::acp::testing {
namespace worker_test {

TEST_F(WorkerTest, ContextRequestsIdleAndDuringATurn) {
  const json facts = {{"model", "claude-x"},         {"providerCapacity", 200000},
                      {"totalTokens", 1000},         {"nativeCapacity", 200000},
                      {"effectiveCapacity", 180000}, {"threshold", nullptr},
                      {"outputReserve", 8000},       {"maintenanceReserve", 4000}};
  start_worker(
      {{"inspectContext", {{"result", facts}}},
       {"checkContextCapacity",
        json::array({json::array(),
                     json::array({{{"fail", {{"code", -32000}, {"message", "too big"}}}}})})},
       {"prompts", json::array({json::array({{{"awaitCancel", true}}})})}});
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(w_.connection->ready());
  auto inspected = await(w_.connection->inspect_context());
  ASSERT_TRUE(inspected.value.ok()) << inspected.value.error().text();
  EXPECT_EQ((*inspected.value)["effectiveCapacity"], 180000);
  auto fits = await(w_.connection->check_context_capacity(100000));
  EXPECT_TRUE(fits.value.ok());
  auto too_big = await(w_.connection->check_context_capacity(10));
  ASSERT_FALSE(too_big.value.ok());
  EXPECT_EQ(too_big.value.error().text(), "too big");
  EXPECT_EQ(recorded_calls("corvane/check_context_capacity")[0]["params"],
            (json{{"sessionId", "test-session-1"}, {"capacity", 100000}}));

  // During a turn both are refused at once, and the turn goes on.
  ASSERT_TRUE(prompt("go").ok());
  ASSERT_TRUE(wait_event("status_changed:prompting"));
  auto during = await(w_.connection->inspect_context());
  EXPECT_EQ(during.value.error().text(), worker::kInspectDuringTurn);
  auto capacity = await(w_.connection->check_context_capacity(5));
  EXPECT_EQ(capacity.value.error().text(), worker::kCapacityDuringTurn);
  EXPECT_EQ(recorded_calls("corvane/inspect_context").size(), 1u);
  ASSERT_TRUE(await(w_.connection->stop()).ok());
  ASSERT_TRUE(wait_event("turn_complete:cancelled"));
}

}  // namespace worker_test
}  // namespace corvane::acp::testing

namespace corvane::acp::testing {
namespace worker_test {

// The turn's own records reach a real trace store: opened, stepped, closed under the run's
// terminal event, and a second session's turn keyed by its own instance.
TEST_F(WorkerTest, ATurnLeavesItsTraceRows) {
  RunCheckpoint run = add_run();
  auto trace = services::TraceStore::create(rt_.executor(), db_, sink_);
  start_worker({{"prompts", json::array({json::array({{{"text", "answer"}},
                                                      {{"toolCall",
                                                        {{"toolCallId", "t1"},
                                                         {"title", "Read a.txt"},
                                                         {"kind", "read"},
                                                         {"status", "pending"}}}}})})}},
               [trace](WorkerParams& p) { p.services.trace = trace; });
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(prompt("hello", run).ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  auto read_rows = [&] {
    EXPECT_TRUE(rt_.block_on(trace->flush()));
    return column_texts(
        "SELECT event_type || ' ' || source_key FROM session_trace_events ORDER BY seq");
  };
  // The worker records the turn's closing rows just after it emitted "turn_complete".
  auto rows = read_rows();
  wait_until([&] {
    if (!rows.ok()) return true;
    for (const auto& r : *rows)
      if (r.rfind("turn/end ", 0) == 0) return true;
    rows = read_rows();
    return false;
  });
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  const RunCheckpoint stored = load_run();
  ASSERT_TRUE(stored.terminal.has_value());
  std::vector<std::string> worker_rows;
  for (const auto& r : *rows)
    if (r.find("native:") != std::string::npos || r.find("run:") != std::string::npos)
      worker_rows.push_back(r);
  EXPECT_EQ(worker_rows,
            (std::vector<std::string>{
                "session/config native:7:session-config", "turn/start native:7:turn:1:start",
                "user/message native:7:turn:1:user", "step/start native:7:turn:1:step:1:start",
                "step/end native:7:turn:1:step:1:end",
                "turn/end run:r1:terminal:" + stored.terminal->event_id}));
  bool tool_row = false;
  for (const auto& r : *rows) tool_row = tool_row || r.rfind("tool/call ", 0) == 0;
  EXPECT_TRUE(tool_row);
}

}  // namespace worker_test
}  // namespace corvane::acp::testing

namespace corvane::acp::testing {
namespace worker_test {

// An agent that serves neither context request (the test agent's default for the inspection, as
// the installed agent answers both) is measured by its standard usage report: the figure of the
// last turn, with the endpoint's window for the model it names; a turn without a report leaves
// the stored usage of the session's last assistant message; with neither (a loaded conversation)
// the switch is refused with what to do. Its other errors pass as sent.
TEST_F(WorkerTest, ContextRequestsTheAgentDoesNotServeAreAnsweredFromItsUsageReport) {
  const json unserved = {{"fail", {{"code", -32601}, {"message", "Method not found"}}}};
  const json report = {{"used", 50000}, {"size", 180000}, {"_meta", {{"_claude/model", "claude-x[1m]"}}}};
  start_worker(
      {{"initialize",
        {{"result", {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}}}}}}},
       {"checkContextCapacity",
        json::array({json::array({unserved}), json::array({unserved}),
                     json::array({{{"fail", {{"code", -32602}, {"message", "Invalid params"}}}}})})},
       {"prompts", json::array({json::array({{{"usage", report}}}), json::array({{{"text", "no report"}}})})}},
      [](worker::WorkerParams& p) {
        services::ApiModel m;
        m.id = "claude-x";
        m.context_window = 200000;
        m.is_active = true;
        p.startup.endpoint_models = {m};
        p.startup.history = std::optional<std::string>("stored-1");
      });
  ASSERT_TRUE(wait_ready());
  auto facts = [&]() -> Result<services::endpoints::NativeContextFacts> {
    auto inspected = await(w_.connection->inspect_context());
    if (!inspected.value) return std::move(inspected.value).error();
    return services::endpoints::NativeContextFacts::read_json(*inspected.value);
  };

  // Nothing reported and nothing stored.
  auto none = facts();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), services::endpoints::kUsageUnknown);

  ASSERT_TRUE(prompt("report").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
  auto reported = facts();
  ASSERT_TRUE(reported.ok()) << reported.error().text();
  EXPECT_EQ(reported->model, "claude-x[1m]");
  EXPECT_EQ(reported->total_tokens, 50000u);
  EXPECT_EQ(reported->provider_capacity, 200000u);  // the endpoint's window for the model
  EXPECT_EQ(reported->native_capacity, 180000u);    // the agent's own
  // 50000 + the least reserves (32768 + 12000) fit 100000, not 90000.
  EXPECT_TRUE(await(w_.connection->check_context_capacity(100000)).value.ok());
  auto too_large = await(w_.connection->check_context_capacity(90000));
  ASSERT_FALSE(too_large.value.ok());
  EXPECT_EQ(too_large.value.error().code, "CONTEXT_WINDOW_TOO_LARGE");
  EXPECT_NE(too_large.value.error().text().find("50000"), std::string::npos);

  // A turn without a report: the figure says nothing of the context after it, the stored turn does.
  add_session("s1");
  ASSERT_TRUE(rt_.block_on(db_->run([](services::db::Connection& c) -> Status {
                auto r = c.execute(
                    "INSERT INTO messages (id, session_id, role, content, created_at, model, usage) VALUES "
                    "('m1','s1','assistant','a','2024-01-01 00:00:01','claude-x','{\"inputTokens\":70000,\"outputTokens\":1000,\"cacheTokens\":2000}'),"
                    "('m0','s1','assistant','b','2024-01-01 00:00:00','claude-x','{\"inputTokens\":1,\"outputTokens\":1}')",
                    {});
                if (!r) return std::move(r).error();
                return {};
              })).ok());
  ASSERT_TRUE(prompt("no report").ok());
  ASSERT_TRUE(wait_until([&] {
    auto kinds = event_kinds();
    return std::count(kinds.begin(), kinds.end(), "turn_complete:end_turn") == 2;
  }));
  auto stored = facts();
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(stored->total_tokens, 73000u);
  EXPECT_EQ(stored->model, "claude-x");
  EXPECT_EQ(stored->native_capacity, 200000u);

  auto refused = await(w_.connection->check_context_capacity(100000));
  ASSERT_FALSE(refused.value.ok());
  EXPECT_EQ(refused.value.error().text(), "Invalid params");
  EXPECT_EQ(recorded_calls("corvane/inspect_context").size(), 3u);
}

// A conversation the agent has just opened holds nothing: before its first report it fits any
// window, whatever the session's earlier messages that never reached an agent.
TEST_F(WorkerTest, ANewAgentConversationFitsBeforeItsFirstUsageReport) {
  const json unserved = {{"fail", {{"code", -32601}, {"message", "Method not found"}}}};
  start_worker({{"checkContextCapacity", json::array({json::array({unserved})})}});
  ASSERT_TRUE(wait_ready());
  auto inspected = await(w_.connection->inspect_context());
  ASSERT_TRUE(inspected.value.ok()) << inspected.value.error().text();
  auto facts = services::endpoints::NativeContextFacts::read_json(*inspected.value);
  ASSERT_TRUE(facts.ok()) << facts.error().text();
  EXPECT_EQ(facts->total_tokens, 0u);
  EXPECT_TRUE(await(w_.connection->check_context_capacity(100000)).value.ok());
}

TEST_F(WorkerTest, ContextRequestWhoseAgentNeverAnswersDoesNotHoldTheWorker) {
  timeouts_->set(services::endpoints::kReplyDeadlineName, 100ms);
  start_worker({{"inspectContext", {{"stall", true}}}});
  ASSERT_TRUE(wait_ready());
  auto facts = await(services::endpoints::request_native_facts(&*w_.connection, *timeouts_));
  // The requester's deadline or the request's own, whichever passes first; either way the
  // worker is free again.
  ASSERT_FALSE(facts.ok());
  ASSERT_TRUE(prompt("next").ok());
  ASSERT_TRUE(wait_event("turn_complete:end_turn"));
}

}  // namespace worker_test
}  // namespace corvane::acp::testing
