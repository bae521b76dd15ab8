// The notification handler's paths: ordinary updates (sequence, trace, sub-agent filter,
// observation), input acknowledgements, background results and compaction notices.
#include "acp/events/notification_handler.h"

#include <gtest/gtest.h>

#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"

namespace corvane::acp::events {
namespace notification_handler_test {

using nlohmann::json;
using services::run_store::ManagedRun;
using services::run_store::RunEventContext;

// The lease's third value, "5", matches the number the fixture's state is created with. The leg
// can be chosen so that a test can tell a replaced context from the one the run started with.
services::run_store::RunEventContext run_context(const std::string& leg = "leg-1") {
  RunEventContext c;
  c.lease = {"run-1", leg, "5"};
  c.input_id = "input-1";
  return c;
}

// Gives each test its own database, trace store and recording sink, so sequence numbers and source
// keys start afresh. The context holds plain pointers to the sink and the trace store, both owned
// by the fixture.
class NotificationHandler : public services::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    trace = services::TraceStore::create(rt.executor(), db, sink);
    context.events = &sink;
    context.trace = trace.get();
    turn.turn_id = "turn-1";
    turn.turn_no = 2;
  }
  // The recorder's task is fetched first because trace is null after reset(). The join comes after
  // the fixture has given up its reference to the store.
  void TearDown() override {
    auto task = trace->recorder();
    trace.reset();
    (void)await(task.join());
  }

  // Without t the update arrives while no turn runs; without s it uses the fixture's state, which
  // has no run tied to it. The await finishes before handle() returns, so a test can look at the
  // sink straight away. A failed ASSERT here leaves this helper, not the test that called it.
  void handle(const std::string& params, const TurnTraceState* t = nullptr,
              const AcpSharedState* s = nullptr) {
    auto n = protocol::SessionNotification::read_json(json::parse(params));
    ASSERT_TRUE(n.ok()) << n.error().text();
    await(handle_session_notification(context, s ? *s : state, "s1", t, *n));
  }
  // The acp://event payloads so far.
  std::vector<json> events() { return sink.payloads("acp://event"); }
  // Trace rows are written by the recorder, so they are flushed before counting; otherwise a count
  // of 0 could just mean not yet written. The text is pasted into the SQL as it stands, so "1"
  // counts every row.
  std::int64_t rows(const std::string& where) {
    EXPECT_TRUE(await(trace->flush()));
    return sql_i64("SELECT COUNT(*) FROM session_trace_events WHERE " + where);
  }

  test::RecordingSink sink;
  std::shared_ptr<services::TraceStore> trace;
  NotificationContext context;
  // The 5 returns as the first part of the source keys the tests look for, such as '5:0:1'.
  AcpSharedState state = AcpSharedState::create(5);
  TurnTraceState turn;
};

// Pastes raw JSON, so both arguments must already be valid JSON text. The meta lands beside the
// update, at the level of the params; a `_meta` of the update itself has to be part of the update
// text.
std::string notification(const std::string& update, const std::string& meta = "") {
  return R"({"sessionId":"agent-s","update":)" + update + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}";
}

// The extra text goes inside the update object and must start with its own comma.
std::string tool_call(const std::string& extra = "") {
  return R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read a")" + extra + "}";
}

// The extra text is added inside corvaneTrace, after turnNo, and must start with a comma. With
// "turn-1" and 2 the hint names the fixture's running turn; other values make a hint for a
// different turn.
std::string trace_hint(const std::string& turn_id, int turn_no, const std::string& extra = "") {
  return R"({"corvaneTrace":{"v":1,"occurredAtMs":99,"turnId":")" + turn_id + R"(","turnNo":)" +
         std::to_string(turn_no) + extra + "}}";
}

TEST_F(NotificationHandler, EachUpdateTakesOneNumberForItsTraceAndItsEvent) {
  handle(notification(tool_call()), &turn);
  handle(notification(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"), &turn);
  const auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["seq"], 0);
  EXPECT_EQ(e[0]["type"], "tool_call");
  EXPECT_EQ(e[1]["seq"], 1);
  // The row carries source_seq 0, the same number as the first event's seq, so a trace row can be
  // matched to what was shown.
  EXPECT_EQ(rows("source_key = '5:0:1' AND source_seq = 0 AND event_type = 'tool/call'"), 1);
  // Idle: shown, not traced.
  handle(notification(tool_call()));
  EXPECT_EQ(events().size(), 3u);
  // The idle update is the third, so its number would be 2; no row with that number means it left
  // no trace.
  EXPECT_EQ(rows("source_seq = 2"), 0);
}

// A parent tool call, named in the update's own meta or in the trace hint, keeps tool calls and
// chunks away from the chat while the trace still records the call under its parent.
TEST_F(NotificationHandler, SubAgentOutputIsTracedButNotShown) {
  handle(notification(tool_call(R"(,"_meta":{"claudeCode":{"parentToolUseId":"task-1"}})")), &turn);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("source_key = '5:0:1' AND parent_call_id = 'task-1'"), 1);
  // An empty parent id counts as no parent, so this call is shown. Its seq is 1 because the hidden
  // call before it already used 0.
  handle(notification(tool_call(R"(,"_meta":{"claudeCode":{"parentToolUseId":""}})")), &turn);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["seq"], 1);
  // A hint's parent hides a chunk, but a plan is always shown.
  handle(notification(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"x"}})",
                      trace_hint("other", 9, R"(,"parentToolCallId":"task-2")")),
         &turn);
  // The hint names turn "other" number 9, not the running turn, and its parent still hides the
  // chunk. The match with the turn matters for step and time, not for the parent.
  EXPECT_EQ(events().size(), 1u);
  handle(notification(R"({"sessionUpdate":"plan","entries":[]})", trace_hint("turn-1", 2, R"(,"parentToolCallId":"task-2")")),
         &turn);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1]["type"], "plan_update");
}

// A hint's step is relative: with offset 10, step 3 is stored as 10 + 3 = 13 and becomes the
// turn's current step. The time source tells whether the hint was accepted.
TEST_F(NotificationHandler, HintsCountOnlyForTheRunningTurnWithTheStepOffset) {
  turn.step_offset = 10;
  handle(notification(tool_call(), trace_hint("turn-1", 2, R"(,"stepNo":3)")), &turn);
  EXPECT_EQ(rows("source_key = '5:0:1' AND step_no = 13 AND time_source = 'sidecar_observed'"), 1);
  EXPECT_EQ(turn.current_step(), 13);
  TurnTraceState other = turn;
  // Copying the turn copies the shared pointer to its step, so the copy gets a counter of its own
  // at 1; otherwise it would still read 13.
  other.step = std::make_shared<std::atomic<std::int64_t>>(1);
  handle(notification(tool_call(), trace_hint("turn-1", 3, R"(,"stepNo":7)")), &other);
  handle(notification(tool_call(), trace_hint("turn-X", 2, R"(,"stepNo":7)")), &other);
  // The first hint has the wrong turn number and the second the wrong turn id. Either mismatch is
  // enough to drop both step 7 and the hint's time, leaving the step at 1.
  EXPECT_EQ(rows("source_seq IN (1, 2) AND step_no = 1 AND time_source = "
                 "'standard_acp_at_native_boundary'"),
            2);
  // Adding 7 to the largest offset would overflow. The step then stays at 1, but the hint matches
  // the turn, so its time is still used.
  other.step_offset = std::numeric_limits<std::int64_t>::max();
  handle(notification(tool_call(), trace_hint("turn-1", 2, R"(,"stepNo":7)")), &other);
  EXPECT_EQ(rows("source_seq = 3 AND step_no = 1 AND time_source = 'sidecar_observed'"), 1);
}

TEST_F(NotificationHandler, AFailedObservationDropsTheUpdateWithAFixedText) {
  services::run_store::RunStore store(db);
  context.run_store = &store;
  // Makes the observation of the tool call fail. This error's code must not reach the chat, which
  // gets the fixed text instead.
  context.legacy.register_call = [](services::run_store::RunLease, std::string,
                                    bool) -> Task<Result<bool>> {
    co_return Error("LEGACY_QUESTION_CLOSED", "");
  };
  auto run = ManagedRun::create(run_context(), {1000, 3});
  // The state and the test share the run, so the test can read afterwards whether the handler
  // marked it for recovery.
  AcpSharedState managed = state.for_turn("input-1", run);
  handle(notification(tool_call()), &turn, &managed);
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["type"], "error");
  EXPECT_EQ(e[0]["error"], std::string(kObservationSaveFailed));
  EXPECT_EQ(e[0]["inputId"], "input-1");
  EXPECT_TRUE(run->recovery_required());
  EXPECT_EQ(rows("1"), 0);
  // Nothing to store (step and effects already known): shown with the run's context.
  handle(notification(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})"),
         &turn, &managed);
  e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1]["type"], "content_delta");
  // The dropped tool call had already taken number 0, so the next update gets 1.
  EXPECT_EQ(e[1]["seq"], 1);
  EXPECT_EQ(e[1]["execution"]["lease"]["runId"], "run-1");
}

TEST_F(NotificationHandler, AcknowledgementsAreCheckedBeforeAnythingIsSettled) {
  // This acknowledgement has a wrong version and an empty id, yet no error appears: without a run
  // it is passed over before its shape matters.
  handle(notification(tool_call(), R"({"corvaneInputAck":{"v":2,"id":""}})"));
  EXPECT_TRUE(events().empty());  // no run recorded: ignored

  int queue_calls = 0;
  context.seams.acknowledge_queue = [&](std::string, RunEventContext, std::string id) -> Task<Result<bool>> {
    ++queue_calls;
    EXPECT_EQ(id.size(), 128u);
    co_return true;
  };
  // Accepted is the integer 1 as version with a string id of 1 to 128 characters. The cases step
  // just outside that: 129 characters, an empty id, 1.0 instead of 1, a missing version, a number
  // as id, and a string where the object belongs.
  const std::string refused[] = {
      R"({"v":1,"id":""})", R"({"v":1,"id":")" + std::string(129, 'a') + R"("})",
      R"({"v":2,"id":"a"})", R"({"v":1.0,"id":"a"})", R"({"v":-1,"id":"a"})", R"({"id":"a"})",
      R"({"v":1,"id":7})",  R"("a")",
  };
  for (const auto& ack : refused) {
    SCOPED_TRACE(ack);
    sink.clear();
    // A new run for each case, so that a recovery mark left by one cannot make the next one pass.
    auto run = ManagedRun::create(run_context());
    AcpSharedState managed = state.for_turn("input-1", run);
    handle(notification(tool_call(), R"({"corvaneInputAck":)" + ack + "}"), &turn, &managed);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["error"], "STEER_ACK_INVALID");
    EXPECT_TRUE(run->recovery_required());
  }
  EXPECT_EQ(queue_calls, 0);

  sink.clear();
  auto run = ManagedRun::create(run_context());
  AcpSharedState managed = state.for_turn("input-1", run);
  // 128 characters is the longest id accepted, and the unknown key "x" does no harm.
  handle(notification(tool_call(), R"({"corvaneInputAck":{"v":1,"id":")" + std::string(128, 'a') + R"(","x":1}})"),
         &turn, &managed);
  EXPECT_EQ(queue_calls, 1);
  EXPECT_TRUE(events().empty());  // the update itself is not shown
  EXPECT_FALSE(run->recovery_required());
  EXPECT_EQ(rows("1"), 0);
}

// Steering is asked first. A settlement or a failure there ends the matter, while an empty answer
// or a missing seam passes the id on to the queue. A queue that answers false does not know the
// input, which is no error.
TEST_F(NotificationHandler, AcknowledgementSettlementsAndTheirFailures) {
  struct Case {
    const char* name;
    std::function<Result<std::optional<SteeringSettlement>>()> steering;  // empty: no seam
    std::optional<Result<bool>> queue;                                     // none: no seam
    const char* error;                                                     // "" : none shown
    bool recovery;
    bool published;
    bool queued;
  };
  bool published = false;
  int queued = 0;
  std::vector<Case> cases = {
      {"steering settled", [&] { return std::optional<SteeringSettlement>(SteeringSettlement{run_context("leg-2"), [&] { published = true; }}); },
       true, "", false, true, false},
      {"steering without context", [] { return std::optional<SteeringSettlement>(SteeringSettlement{}); },
       true, "RUN_INSTANCE_REQUIRED", true, false, false},
      {"steering store failed", [] { return Result<std::optional<SteeringSettlement>>(Error("RUN_STALE", "owner")); },
       true, "STEER_ACK_SAVE_FAILED: 引导交付确认尚未保存，请保留当前会话", true, false, false},
      {"queued input", [] { return std::optional<SteeringSettlement>(); }, true, "", false, false, true},
      {"no steering neighbour", {}, true, "", false, false, true},
      {"queue store failed", {}, Result<bool>(Error("QUEUE_OWNER", "x")),
       "QUEUE_ACK_SAVE_FAILED: 输入交付确认尚未保存，请保留当前会话", true, false, true},
      {"unknown input", {}, false, "", false, false, true},
      {"no neighbours", {}, std::nullopt, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    published = false;
    queued = 0;
    // The context outlives the loop's rounds, so both seams are cleared; a case without a seam
    // would otherwise run with the one set by an earlier case.
    context.seams.acknowledge_steering = nullptr;
    context.seams.acknowledge_queue = nullptr;
    if (c.steering)
      context.seams.acknowledge_steering = [&](std::string, RunEventContext, std::string)
          -> Task<Result<std::optional<SteeringSettlement>>> { co_return c.steering(); };
    if (c.queue)
      context.seams.acknowledge_queue = [&](std::string session, RunEventContext ctx,
                                            std::string id) -> Task<Result<bool>> {
        ++queued;
        EXPECT_EQ(session, "s1");
        EXPECT_EQ(ctx, run_context());
        EXPECT_EQ(id, "in-2");
        co_return *c.queue;
      };
    auto run = ManagedRun::create(run_context());
    AcpSharedState managed = state.for_turn("input-1", run);
    handle(notification(tool_call(), R"({"corvaneInputAck":{"v":1,"id":"in-2"}})"), &turn, &managed);
    const auto e = events();
    if (*c.error) {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0]["error"], c.error);
    } else {
      EXPECT_TRUE(e.empty());
    }
    EXPECT_EQ(run->recovery_required(), c.recovery);
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(queued, c.queued ? 1 : 0);
    // The run began on leg-1; settling steering replaces its context with the settlement's.
    if (c.published) EXPECT_EQ(run->event_context().lease.leg_id, "leg-2");
  }
}

TEST_F(NotificationHandler, BackgroundResultsWinOverAcknowledgementsAndReportFailures) {
  handle(notification(tool_call(), R"({"corvaneBackground":{"v":1},"corvaneInputAck":{"v":1,"id":"a"}})"));
  // No seam can store the result here, so the failure is reported with the session id as its
  // payload, even without a run.
  EXPECT_EQ(sink.payloads("chat://background-error"), (std::vector<json>{"s1"}));
  EXPECT_TRUE(events().empty());

  int acks = 0;
  context.seams.acknowledge_queue = [&](std::string, RunEventContext, std::string) -> Task<Result<bool>> {
    ++acks;
    co_return true;
  };
  // The returned id is built from both arguments, so "background:s1:u1" proves that the session
  // and the value arrived and that the stored result is what gets published.
  context.seams.store_background_result = [](std::string session, json value) -> Task<Result<json>> {
    co_return json{{"id", "background:" + session + ":" + value["id"].get<std::string>()}};
  };
  auto run = ManagedRun::create(run_context());
  AcpSharedState managed = state.for_turn("input-1", run);
  // The acknowledgement is valid and its seam is set, so a count of 0 shows that the background
  // result takes precedence.
  handle(notification(tool_call(), R"({"corvaneBackground":{"id":"u1"},"corvaneInputAck":{"v":1,"id":"a"}})"),
         &turn, &managed);
  EXPECT_EQ(sink.payloads("chat://background-result"), (std::vector<json>{{{"id", "background:s1:u1"}}}));
  EXPECT_EQ(acks, 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("1"), 0);
}

TEST_F(NotificationHandler, CompactionNoticesGoOnWithTheRawTraceValue) {
  std::optional<json> seen_trace;
  json seen_notice;
  context.seams.compaction_notice = [&](AcpSharedState, std::string, json notice,
                                        std::optional<json> trace_value) -> Task<void> {
    seen_notice = std::move(notice);
    seen_trace = std::move(trace_value);
    co_return;
  };
  // The hint's version is a string, which is no usable hint, but the seam must still receive it
  // unchanged. A turn is running, and even so the notice is neither shown nor traced.
  handle(notification(tool_call(), R"({"corvaneCompaction":{"phase":"started"},"corvaneTrace":{"v":"bad"}})"), &turn);
  EXPECT_EQ(seen_notice, (json{{"phase", "started"}}));
  EXPECT_EQ(seen_trace, (json{{"v", "bad"}}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(rows("1"), 0);
}

// The agent reports a server of the session's that did not start as a line of the answer, marked
// in its `_meta` (the shape its notice fallback builds for a client without notices): the chat
// keeps it as a Chinese notice of its own, and the answer never shows it.
TEST_F(NotificationHandler, AnAgentsServerReportIsTheChatsNoticeNotTheAnswer) {
  std::vector<std::pair<std::string, std::string>> notices;
  context.seams.chat_notice = [&](std::string session, std::string text) -> Task<void> {
    notices.emplace_back(std::move(session), std::move(text));
    co_return;
  };
  // The marker sits in the update's own `_meta`, not beside the update. The text is pasted into
  // JSON, so quotes in it must come already escaped.
  auto report = [](const std::string& text, const std::string& server, const std::string& status) {
    return notification(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text +
                        R"("},"_meta":{"claudeCode":{"kind":"mcpServerStatus","server":")" + server +
                        R"(","status":")" + status + R"("}}})");
  };
  handle(report(R"(**MCP server \"tfs\" failed to start:** Its tools are unavailable in this session. Run /mcp for the error.)", "tfs", "failed"), &turn);
  handle(report(R"(**MCP server \"docs\" needs authentication:** Its tools are unavailable until the server is authenticated.)", "docs", "needs-auth"), &turn);
  // Another line the agent marks is still its answer.
  handle(notification(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"},"_meta":{"claudeCode":{"kind":"informational"}}})"), &turn);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (std::pair<std::string, std::string>{"s1", "MCP 服务器“tfs”未能启动，本会话中无法使用它的工具，可在扩展中心查看它的设置"}));
  EXPECT_EQ(notices[1].second, "MCP 服务器“docs”需要身份验证，验证之前本会话无法使用它的工具");
  const auto e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["type"], "content_delta");
  EXPECT_EQ(e[0]["text"], "hi");
}

// Every usage report is the connection's latest figure, whichever path the notification takes,
// with the model it names or the one named before; a turn begun since makes it stale, a model
// switch does not.
TEST_F(NotificationHandler, UsageReportsAreTheConnectionsLatestFigure) {
  // Refers to the figure held by the fixture's state, which handle() uses by default, so reports
  // show up here at once.
  LatestContextUsage& usage = *state.context_usage;
  EXPECT_FALSE(usage.fresh());
  handle(notification(R"({"sessionUpdate":"usage_update","used":122000,"size":200000,"_meta":{"_claude/model":"sonnet"}})"), &turn);
  EXPECT_EQ(usage.fresh(), (ContextUsageFigure{122000, 200000, "sonnet", 0}));
  EXPECT_EQ(events().size(), 1u);  // shown as before
  usage.turn_began();
  EXPECT_FALSE(usage.fresh());
  EXPECT_EQ(usage.latest()->used, 122000u);
  // After a compaction: no model named, and a 0 that tells nothing is not a figure.
  handle(notification(R"({"sessionUpdate":"usage_update","used":0,"size":200000})"));
  EXPECT_FALSE(usage.fresh());
  handle(notification(R"({"sessionUpdate":"usage_update","used":2643,"size":200000})"));
  // The model is the one named by the first report. The last field went from 0 to 1 with the one
  // turn_began() above.
  EXPECT_EQ(usage.fresh(), (ContextUsageFigure{2643, 200000, "sonnet", 1}));
  usage.model_confirmed("haiku");
  EXPECT_EQ(usage.fresh(), (ContextUsageFigure{2643, 200000, "haiku", 1}));
}

}  // namespace notification_handler_test
}  // namespace corvane::acp::events
