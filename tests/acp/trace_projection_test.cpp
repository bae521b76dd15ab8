// The trace records of agent updates and of the worker's own moments: built in memory as
// (update, hint) -> records, then through a real trace store on a real database file.
#include "acp/events/trace_projection.h"

#include <gtest/gtest.h>

#include "core/json_write.h"
#include "core/text.h"
#include "services/db/db_test_util.h"
#include "services/run_store/managed_run.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"

namespace corvane::acp::events {
namespace trace_projection_test {

using nlohmann::json;
using services::TraceRecord;

// Takes JSON text so that the cases below read like messages on the wire. `json::parse` throws on
// malformed text, whereas well-formed JSON of the wrong shape is reported here and gives a default
// update.
protocol::SessionUpdate update_of(const std::string& text) {
  auto u = protocol::read_session_update(json::parse(text));
  EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().text());
  return u.ok() ? std::move(*u) : protocol::SessionUpdate{};
}

// Goes through the real reader, so the hints in these tests have to satisfy its rules too.
CorvaneTraceMetaV1 hint_of(const std::string& text) {
  auto h = read_json<CorvaneTraceMetaV1>(json::parse(text));
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().text());
  return h.ok() ? std::move(*h) : CorvaneTraceMetaV1{};
}

// A fixed time passed to the builders. It lies far from the hints' 1234, so `occurred_at_ms` shows
// which of the two was used.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Gives no record of its own, so whatever a test gets with it comes from the hint.
constexpr const char* kMessageChunk =
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})";
constexpr const char* kToolCall =
    R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Read a.cpp","kind":"read","rawInput":{"path":"a.cpp"}})";

// The fixture's numbers return in the expected keys: 9 from the shared state, 17 as the default
// sequence number and 4 as the turn number. The turn is shared by the calls within a test, so a
// step moved by one call is seen by the next.
class TraceProjection : public ::testing::Test {
 protected:
  TraceProjection() {
    turn.turn_id = "turn-1";
    turn.turn_no = 4;
  }
  std::vector<TraceRecord> project(const std::string& update,
                                   const std::optional<std::string>& hint = std::nullopt,
                                   std::uint64_t seq = 17) {
    // The builder takes the hint by pointer, with null for none. `h` must therefore outlive the
    // call, which a local of this function does.
    std::optional<CorvaneTraceMetaV1> h;
    if (hint) h = hint_of(*hint);
    return build_update_trace(state, "s1", seq, &turn, h ? &*h : nullptr, update_of(update), kNow);
  }
  static std::vector<std::string> types(const std::vector<TraceRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.event_type);
    return out;
  }

  AcpSharedState state = AcpSharedState::create(9);
  TurnTraceState turn;
};

// `extra` is pasted in right after `turnNo` and so has to begin with its own comma. An empty
// `semantic` leaves that key out, giving a hint with context such as a step number or a parent but
// no event of its own.
std::string hint(const std::string& semantic, const std::string& extra = "") {
  return R"({"v":1,"occurredAtMs":1234,"turnId":"turn-1","turnNo":4)" + extra +
         (semantic.empty() ? "" : R"(,"semantic":)" + semantic) + "}";
}

// Without a turn even a tool call with a meaningful hint is dropped. With a turn, a plain text
// chunk and a usage update still give nothing.
TEST_F(TraceProjection, NothingWithoutATurnOrForPlainChunks) {
  auto h = hint_of(hint(R"({"type":"step_started"})"));
  EXPECT_TRUE(build_update_trace(state, "s1", 1, nullptr, &h, update_of(kToolCall), kNow).empty());
  EXPECT_TRUE(project(kMessageChunk).empty());
  EXPECT_TRUE(project(R"({"sessionUpdate":"usage_update","used":1,"size":2})").empty());
}

TEST_F(TraceProjection, AssistantCompletedHintKeepsAPreviewAndTheWholeText) {
  // 600 characters but 900 bytes, as every second one takes two bytes. The preview must count
  // characters: 512 of them are 768 bytes here, and a cut at 512 bytes would come out shorter.
  std::string text;
  for (int i = 0; i < 600; ++i) text += (i % 2 ? "é" : "a");
  const auto records = project(
      kMessageChunk, hint(R"({"type":"assistant_completed","text":")" + text + R"(","model":"m"})"));
  ASSERT_EQ(records.size(), 1u);
  const TraceRecord& r = records[0];
  EXPECT_EQ(r.event_type, "assistant/message");
  EXPECT_EQ(r.status, "completed");
  // The key is instance, sequence number and slot. Slot 0 belongs to the record made from the
  // hint, slot 1 to the one made from the update itself.
  EXPECT_EQ(r.source_key, "9:17:0");
  EXPECT_EQ(char_count(r.summary["preview"].get<std::string>()), 512u);
  EXPECT_EQ(r.summary["model"], "m");
  // The hint gave neither usage nor a first token time; the summary must still carry both keys,
  // since `r` is const and `operator[]` can't add them.
  EXPECT_TRUE(r.summary["usage"].is_null());
  EXPECT_TRUE(r.summary["firstTokenAtMs"].is_null());
  EXPECT_EQ(r.summary["source"], "claude-agent-acp");
  // The payload holds all 600 characters, unlike the preview.
  EXPECT_EQ(r.payload, (json{{"text", text}}));
  EXPECT_EQ(r.time_source, "sidecar_observed");
  // The hint's own time wins over the `kNow` passed in.
  EXPECT_EQ(r.occurred_at_ms, 1234);
  EXPECT_EQ(r.source_seq, 17);
  EXPECT_EQ(r.runtime_instance_id, "9");
  EXPECT_EQ(r.turn_id, "turn-1");
  EXPECT_EQ(r.turn_no, 4);
}

TEST_F(TraceProjection, HintedStepMovesTheTurnForwardOnly) {
  // The turn starts at step 1 and the hint says 3. That ends step 1 and starts step 3, with no
  // records for the skipped step 2. The third record is the hint's own `step_started`, which has
  // the same event type but a key of the other form.
  auto first = project(kMessageChunk, hint(R"({"type":"step_started"})", R"(,"stepNo":3,"source":"sdk")"));
  ASSERT_EQ(types(first), (std::vector<std::string>{"step/end", "step/start", "step/start"}));
  EXPECT_EQ(first[0].source_key, "sidecar:9:turn:4:step:1:end");
  EXPECT_EQ(first[0].step_no, 1);
  EXPECT_EQ(first[0].status, "completed");
  // The end record names the step that follows it, so the jump from 1 to 3 can be read from the
  // trace.
  EXPECT_EQ(first[0].summary, (json{{"nextStep", 3}, {"source", "sdk"}}));
  EXPECT_EQ(first[0].time_source, "native_observed");
  EXPECT_EQ(first[1].source_key, "sidecar:9:turn:4:step:3:start");
  EXPECT_EQ(first[1].summary, (json{{"label", "Step 3"}, {"source", "sdk"}}));
  EXPECT_EQ(first[1].status, "running");
  EXPECT_EQ(first[2].source_key, "9:17:0");
  // The move happens before the hint's record is made, so that record already belongs to step 3.
  EXPECT_EQ(first[2].step_no, 3);
  EXPECT_EQ(turn.current_step(), 3);

  // A lower step number, 2 after 3, is ignored: no step records appear, and the tool call is filed
  // under the current step 3.
  auto later = project(kToolCall, hint("", R"(,"stepNo":2)"), 18);
  ASSERT_EQ(types(later), (std::vector<std::string>{"tool/call"}));
  EXPECT_EQ(later[0].step_no, 3);
  EXPECT_EQ(turn.current_step(), 3);

  // A hint without a step number and one with 0 both leave the turn where it is.
  for (const char* no_step : {"", R"(,"stepNo":0)"}) {
    auto r = project(kToolCall, hint("", no_step), 19);
    ASSERT_EQ(types(r), (std::vector<std::string>{"tool/call"})) << no_step;
    EXPECT_EQ(r[0].step_no, 3);
  }
}

TEST_F(TraceProjection, ToolCallsAndTheirUpdates) {
  auto call = project(kToolCall);
  ASSERT_EQ(call.size(), 1u);
  EXPECT_EQ(call[0].event_type, "tool/call");
  EXPECT_EQ(call[0].status, "pending");
  EXPECT_EQ(call[0].call_id, "call-1");
  // Slot 1 even though no hint record came first. The slot is fixed by the kind of record, so the
  // key is the same with or without a hint.
  EXPECT_EQ(call[0].source_key, "9:17:1");
  EXPECT_EQ(call[0].payload, (json{{"input", {{"path", "a.cpp"}}}}));
  EXPECT_EQ(call[0].summary["toolKind"], "read");
  EXPECT_EQ(call[0].summary["source"], "standard_acp_at_native_boundary");
  EXPECT_EQ(call[0].time_source, "standard_acp_at_native_boundary");
  // Without a hint the caller's time is used, and `time_source` names another origin than for
  // hinted records.
  EXPECT_EQ(call[0].occurred_at_ms, kNow);

  // The unknown key `extra` does no harm. As the hint has no step number, the only step record is
  // its own, and the turn stays at step 1.
  auto with_step = project(kToolCall, hint(R"({"type":"step_started","extra":1})"));
  ASSERT_EQ(types(with_step), (std::vector<std::string>{"step/start", "tool/call"}));
  EXPECT_EQ(with_step[0].source_key, "9:17:0");
  EXPECT_EQ(with_step[1].source_key, "9:17:1");

  // The cases follow an order of choice. Completed or failed gives a result; otherwise output or
  // content gives progress, with status unknown if none was sent; otherwise a kind or a non-empty
  // input gives a refined call. A title alone, or an input of {} or an empty string, gives no
  // record.
  struct Case {
    const char* update;
    std::vector<std::string> types;
    const char* status;
  } cases[] = {
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed"})", {"tool/result"}, "completed"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"failed","content":[]})", {"tool/result"}, "failed"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"in_progress","rawOutput":"x"})", {"tool/progress"}, "in_progress"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","content":[{"type":"content","content":{"type":"text","text":"t"}}]})", {"tool/progress"}, "unknown"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","title":"Only a title"})", {}, ""},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","kind":"edit"})", {"tool/call"}, "pending"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","rawInput":{}})", {}, ""},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","rawInput":""})", {}, ""},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","rawInput":{"a":1},"title":"T","kind":"execute"})", {"tool/call"}, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    auto r = project(c.update);
    ASSERT_EQ(types(r), c.types);
    // Rows that expect no record end here, since `r[0]` would read past the end of an empty
    // vector.
    if (r.empty()) continue;
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].call_id, "call-1");
  }

  // The tool's name is taken from the agent's meta, and the raw output goes whole into the payload
  // under `output`.
  auto result = project(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed","rawOutput":{"ok":1},"_meta":{"claudeCode":{"toolName":"Read"}}})");
  EXPECT_EQ(result[0].summary["toolName"], "Read");
  EXPECT_EQ(result[0].summary["status"], "completed");
  EXPECT_EQ(result[0].summary["hasOutput"], true);
  EXPECT_EQ(result[0].payload, (json{{"output", {{"ok", 1}}}}));

  // The whole summary is compared: a kind without input must bring no preview or title with it,
  // and the record has no payload at all.
  auto kind_only = project(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","kind":"edit"})");
  EXPECT_EQ(kind_only[0].summary,
            (json{{"source", "standard_acp_at_native_boundary"}, {"toolKind", "edit"}, {"refinement", true}}));
  EXPECT_FALSE(kind_only[0].payload.has_value());

  // With input present the refinement looks like a first call, with preview, title and payload;
  // `refinement` marks it as a later addition.
  auto refined = project(R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","rawInput":{"a":1},"title":"T","kind":"execute"})");
  EXPECT_EQ(refined[0].summary["inputPreview"], R"({"a":1})");
  EXPECT_EQ(refined[0].summary["title"], "T");
  EXPECT_EQ(refined[0].summary["toolKind"], "execute");
  EXPECT_EQ(refined[0].summary["refinement"], true);
  EXPECT_TRUE(refined[0].summary["inputDiagnostic"].is_null());
  EXPECT_EQ(refined[0].payload, (json{{"input", {{"a", 1}}}}));
}

TEST_F(TraceProjection, PlansAndModelConfiguration) {
  // The three entries stay whole in the payload, an entry's own `_meta` included, while the
  // summary holds just their count.
  auto plan = project(R"({"sessionUpdate":"plan","entries":[
      {"content":"a","priority":"high","status":"pending","_meta":{"k":1}},
      {"content":"b","priority":"medium","status":"in_progress"},
      {"content":"c","priority":"low","status":"completed"}]})");
  ASSERT_EQ(types(plan), (std::vector<std::string>{"plan/update"}));
  EXPECT_EQ(plan[0].summary["entryCount"], 3);
  EXPECT_EQ(plan[0].payload->at("entries").size(), 3u);
  EXPECT_EQ(plan[0].payload->at("entries")[0],
            (json{{"content", "a"}, {"priority", "high"}, {"status", "pending"}, {"_meta", {{"k", 1}}}}));

  EXPECT_TRUE(project(R"({"sessionUpdate":"config_option_update","configOptions":[]})").empty());
  // The current value is looked up among the option's choices: "opus[1m]" is the choice named
  // Opus, which becomes `modelName`. An update without options, as above, has no model to tell and
  // gives no record.
  auto config = project(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model","type":"select","currentValue":"opus[1m]","options":[{"value":"opus[1m]","name":"Opus"}]}]})");
  ASSERT_EQ(types(config), (std::vector<std::string>{"session/config"}));
  EXPECT_EQ(config[0].summary,
            (json{{"source", "standard_acp_at_native_boundary"}, {"configSource", "config_option_update"},
                  {"model", "opus[1m]"}, {"modelName", "Opus"}}));
  EXPECT_FALSE(config[0].status.has_value());
}

// The agent's meta names task-1 as the parent. A hint that names task-9 overrides it, and a call
// with neither has no parent instead of an empty string.
TEST_F(TraceProjection, ParentCallIdComesFromTheHintBeforeTheAgentsMeta) {
  const std::string sub =
      R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Grep","_meta":{"claudeCode":{"parentToolUseId":"task-1"}}})";
  EXPECT_EQ(project(sub)[0].parent_call_id, "task-1");
  EXPECT_EQ(project(sub, hint("", R"(,"parentToolCallId":"task-9")"))[0].parent_call_id, "task-9");
  EXPECT_FALSE(project(kToolCall)[0].parent_call_id.has_value());
}

TEST_F(TraceProjection, OtherHintMeanings) {
  // The hint's record comes first and doesn't replace the one for the update, so a single message
  // gives two records.
  auto context = project(kToolCall, hint(R"({"type":"context","contextSource":"memory","text":"ctx"})"));
  ASSERT_EQ(types(context), (std::vector<std::string>{"context/message", "tool/call"}));
  EXPECT_EQ(context[0].summary,
            (json{{"contextSource", "memory"}, {"preview", "ctx"}, {"source", "claude-agent-acp"}}));
  EXPECT_FALSE(context[0].status.has_value());
  auto config = project(kToolCall, hint(R"({"type":"session_config","model":{"id":"m"},"tools":[1]})"));
  EXPECT_EQ(config[0].event_type, "session/config");
  // Parts of the descriptor that the hint leaves out are written as null, so the three keys are
  // there either way.
  EXPECT_EQ(config[0].summary["descriptor"],
            (json{{"systemPrompt", nullptr}, {"tools", {1}}, {"mcp", nullptr}}));
  EXPECT_EQ(config[0].summary["model"], (json{{"id", "m"}}));
}

TEST_F(TraceProjection, WorkerRecords) {
  // A model switch may come between turns, so the turn pointer may be null; turn and step then
  // stay unset. The key has no sequence number to use and is built from the time and the model
  // instead.
  auto idle = build_session_config_trace(state, "s1", nullptr, "claude-opus", kModelSwitchSource, kNow);
  EXPECT_EQ(idle.event_type, "session/config");
  EXPECT_EQ(idle.source_key, "native:9:model-config:" + std::to_string(kNow) + ":claude-opus");
  EXPECT_FALSE(idle.turn_id.has_value());
  EXPECT_FALSE(idle.turn_no.has_value());
  EXPECT_FALSE(idle.step_no.has_value());
  EXPECT_EQ(idle.summary,
            (json{{"source", "corvane_model_switch"}, {"model", "claude-opus"}, {"modelName", "claude-opus"}}));
  EXPECT_EQ(idle.time_source, "native_observed");
  // The step lives behind a pointer and is set directly here, in place of a hint that moves the
  // turn. The builders below read it as the current step.
  turn.step->store(5);
  auto in_turn = build_session_config_trace(state, "s1", &turn, "m", kModelSwitchSource, kNow);
  EXPECT_EQ(in_turn.step_no, 5);

  // Ending a turn also ends its open step, and the step's record comes first. Both get the given
  // summary plus a `source`, but the turn's record names no step.
  auto completed = build_turn_end_trace(state, "s1", turn, "completed", json{{"stopReason", "endturn"}}, kNow);
  ASSERT_EQ(completed.records.size(), 2u);
  EXPECT_EQ(completed.records[0].event_type, "step/end");
  EXPECT_EQ(completed.records[0].source_key, "native:9:turn:4:step:5:end");
  EXPECT_EQ(completed.records[0].step_no, 5);
  EXPECT_EQ(completed.records[1].event_type, "turn/end");
  EXPECT_EQ(completed.records[1].source_key, "native:9:turn:4:end");
  EXPECT_FALSE(completed.records[1].step_no.has_value());
  for (const auto& r : completed.records) {
    EXPECT_EQ(r.summary, (json{{"stopReason", "endturn"}, {"source", "corvane_turn_boundary"}}));
    EXPECT_EQ(r.status, "completed");
  }
  EXPECT_FALSE(completed.unsettled);
  // `unsettled` tells whether calls may have been left open: false for a completed turn, true for
  // an interrupted one.
  EXPECT_TRUE(build_turn_end_trace(state, "s1", turn, "interrupted", json::object(), kNow).unsettled);

  services::run_store::RunEventContext context;
  context.lease = {"run-1", "leg-1", "9"};
  auto run = services::run_store::ManagedRun::create(context);
  AcpSharedState managed = state.for_turn("input-1", run);
  // For a managed run whose outcome is unknown and which has no terminal event yet, the step is
  // closed but the turn is not, and nothing is reported as unsettled.
  auto unknown = build_turn_end_trace(managed, "s1", turn, "outcome_unknown", json::object(), kNow);
  ASSERT_EQ(unknown.records.size(), 1u);
  EXPECT_EQ(unknown.records[0].event_type, "step/end");
  EXPECT_FALSE(unknown.unsettled);
  context.terminal_event_id = "ev-1";
  // `managed` is not built again: it shares the run, so the next call sees the new context and its
  // terminal event id.
  run->replace_event_context(context);
  auto terminal = build_turn_end_trace(managed, "s1", turn, "outcome_unknown", json::object(), kNow);
  ASSERT_EQ(terminal.records.size(), 2u);
  // The turn's end is now keyed by the run and its terminal event, not by instance and turn number
  // as above.
  EXPECT_EQ(terminal.records[1].source_key, "run:run-1:terminal:ev-1");
  EXPECT_TRUE(terminal.unsettled);
}

// The same records through the trace store into SQLite.
class TraceProjectionStore : public services::test::DbTest {
 protected:
  // The base class goes first, as the session row and the store need the database. The session has
  // the id s1 that the records below carry.
  void SetUp() override {
    DbTest::SetUp();
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = services::TraceStore::create(rt.executor(), db, sink);
    turn.turn_id = "turn-1";
    turn.turn_no = 4;
  }
  // The recorder has to be taken before `reset`, which leaves the pointer empty. Waiting for it
  // here means that the task has ended before the fixture's members are destroyed.
  void TearDown() override {
    auto task = store->recorder();
    store.reset();
    (void)await(task.join());
  }
  // The condition is pasted into the SQL as it stands, so it must be a literal written in the
  // test.
  std::int64_t rows(const std::string& where) {
    return sql_i64("SELECT COUNT(*) FROM session_trace_events WHERE " + where);
  }

  // Declared before `store`, so that it is destroyed after it: the store was created with this
  // sink.
  test::RecordingSink sink;
  std::shared_ptr<services::TraceStore> store;
  AcpSharedState state = AcpSharedState::create(9);
  TurnTraceState turn;
};

TEST_F(TraceProjectionStore, RecordsAreStoredOnceAndTheWorkerRepairClosesOpenCalls) {
  auto call = update_of(kToolCall);
  // Sent twice with the same sequence number, so both records have the key 9:3:1 and one row must
  // remain. The third call differs in having no turn and must leave no row under 9:4.
  project_update_trace(store.get(), state, "s1", 3, &turn, nullptr, call);
  project_update_trace(store.get(), state, "s1", 3, &turn, nullptr, call);
  project_update_trace(store.get(), state, "s1", 4, nullptr, nullptr, call);
  emit_session_config_trace(store.get(), state, "s1", &turn, "sonnet");
  // Records are written by a separate task, so the rows can be counted only after the flush has
  // finished.
  ASSERT_TRUE(await(store->flush()));
  EXPECT_EQ(rows("source_key = '9:3:1' AND event_type = 'tool/call' AND call_id = 'call-1' AND "
                 "time_source = 'standard_acp_at_native_boundary' AND source_seq = 3"),
            1);
  EXPECT_EQ(rows("source_key LIKE '9:4:%'"), 0);
  // The emitter takes no time as an argument, so that part of the key is matched with a wildcard.
  EXPECT_EQ(rows("event_type = 'session/config' AND source_key LIKE 'native:9:model-config:%:sonnet'"), 1);

  // An interrupted turn closes what it left open through the worker event.
  emit_turn_end_trace(store.get(), state, "s1", turn, "interrupted", json::object());
  ASSERT_TRUE(await(store->flush()));
  EXPECT_EQ(rows("source_key = 'native:9:turn:4:end' AND status = 'interrupted'"), 1);
  // Nothing moved the turn in this test, so it is step 1 that gets closed, with the turn's status.
  EXPECT_EQ(rows("source_key = 'native:9:turn:4:step:1:end' AND status = 'interrupted'"), 1);
  // call-1 was reported as pending and got no result. The end of the interrupted turn therefore
  // adds a closing record for it, with its outcome marked unknown, under a key built from the
  // instance and the call id.
  EXPECT_EQ(sql_text("SELECT status || ':' || json_extract(summary_json, '$.reason') FROM "
                     "session_trace_events WHERE source_key = 'repair:9:tool:call-1'"),
            "outcome_unknown:turn_finished_without_complete_outcomes");
  // Counted before the connection is reported lost: that event runs into calls already closed, and
  // the number of repairs must stay the same.
  const std::int64_t repairs = rows("source_key LIKE 'repair:%'");
  emit_worker_trace(store.get(), state, "s1", "prompt_connection_lost");
  ASSERT_TRUE(await(store->flush()));
  EXPECT_EQ(rows("source_key LIKE 'repair:%'"), repairs);
}

}  // namespace trace_projection_test
}  // namespace corvane::acp::events
