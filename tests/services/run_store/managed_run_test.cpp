// The managed run: question tools and effect bits of updates, the observation of a streaming
// turn with its markers, and the pending-response mark, against a real database.
#include <limits>

#include "services/run_store/managed_run.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace managed_run_test {

using nlohmann::json;

// The largest 64-bit step number. The handle test uses it as a step offset, where adding one would
// wrap around to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The title loses its leading white space, is cut at the next white space and is compared without
// regard to case. For an MCP name, the part after the last "__" is the tool and what lies between
// "mcp__" and that split is the server, which must not be empty: "mcp__a__b__ask_question" gives
// server "a__b" and tool "ask_question", while "mcp____question" leaves an empty server and is
// refused.
TEST(LegacyQuestionTool, NamesTheFirstWordOfTheTitle) {
  struct Case {
    std::string title;
    bool question;
  };
  const std::vector<Case> cases = {
      {"question", true},
      {"question: continue?", false},  // the colon stays part of the name
      {"  ASK_QUESTION about the plan", true},
      {"Question", true},
      {"\xE3\x80\x80question now", true},  // ideographic space
      {"questions", false},
      {"ask question", false},
      {"", false},
      {"   ", false},
      {"mcp__srv__question", true},
      {"mcp__a__b__ask_question", true},  // the last "__" splits
      {"MCP__Srv__QUESTION x", true},
      {"mcp____question", false},  // empty server
      {"mcp__srvquestion", false},
      {"mcp__srv__other", false},
      {"mcp_srv__question", false},
      {"mcp__", false},
      {"mcp__srv__question_x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_legacy_question_tool(c.title), c.question) << c.title;
}

TEST(LegacyQuestionTool, QuestionOfTheRawInput) {
  struct Case {
    const char* name;
    json raw;
    // No value means that the extraction must return nothing at all. The loop then skips the
    // comparison of text and options for that row.
    std::optional<std::string> text;
    std::optional<json> options;
  };
  // The raw input may be an object or a string that itself holds the JSON text of an object; other
  // shapes give no question. A "question" member that is present decides alone, so the number 5
  // there yields nothing even though "text" is usable. The text is tested for blankness but
  // returned untrimmed, as " Which one? " shows.
  const std::vector<Case> cases = {
      {"question and options", {{"question", "Go on?"}, {"options", json::array({"y", "n"})}},
       "Go on?", json::array({"y", "n"})},
      {"text member", {{"text", " Which one? "}}, " Which one? ", std::nullopt},
      {"question wins over text", {{"question", "Q"}, {"text", "T"}}, "Q", std::nullopt},
      {"question not a string does not fall back", {{"question", 5}, {"text", "T"}},
       std::nullopt, std::nullopt},
      {"blank text", {{"text", "   "}}, std::nullopt, std::nullopt},
      {"null options", {{"question", "Q"}, {"options", nullptr}}, "Q", std::nullopt},
      {"object options kept", {{"question", "Q"}, {"options", {{"a", 1}}}}, "Q",
       json{{"a", 1}}},
      {"JSON text of an object",
       json("{\"question\":\"Pick\",\"options\":[{\"label\":\"A\"}]}"), "Pick",
       json::array({{{"label", "A"}}})},
      {"text that is not JSON", json("not json"), std::nullopt, std::nullopt},
      {"JSON text of a string", json("\"question\""), std::nullopt, std::nullopt},
      {"array", json::array({"question"}), std::nullopt, std::nullopt},
      {"no members", json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = extract_legacy_question(c.raw);
    ASSERT_EQ(q.has_value(), c.text.has_value()) << c.name;
    if (!q) continue;
    EXPECT_EQ(q->text, *c.text) << c.name;
    // Compares the optionals themselves, so null options must come back as no value and not as a
    // JSON null, while options of an unexpected shape, such as an object, must come back
    // unchanged.
    EXPECT_EQ(q->options, c.options) << c.name;
  }
}

// Bit 1 is output and bit 2 is tool effects. A tool call or its update gives 1 + 2 = 3, so it
// counts as output even when no text was streamed before it. For a text chunk emptiness decides,
// not blankness: " " gives 1 and "" gives 0. An image chunk counts even with empty data.
TEST(UpdateEffects, BitsByKind) {
  auto chunk = [](const char* kind, json content) {
    return json{{"sessionUpdate", kind}, {"content", std::move(content)}};
  };
  struct Case {
    const char* name;
    json update;
    std::uint64_t bits;
  };
  const std::vector<Case> cases = {
      {"tool call", {{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}}, 3},
      {"tool call update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}}, 3},
      {"text chunk", chunk("agent_message_chunk", {{"type", "text"}, {"text", "hi"}}), 1},
      {"thought chunk", chunk("agent_thought_chunk", {{"type", "text"}, {"text", " "}}), 1},
      {"empty text chunk", chunk("agent_message_chunk", {{"type", "text"}, {"text", ""}}), 0},
      {"image chunk", chunk("agent_message_chunk", {{"type", "image"}, {"data", ""}}), 1},
      {"resource link chunk", chunk("agent_message_chunk", {{"type", "resource_link"}}), 1},
      {"user chunk", chunk("user_message_chunk", {{"type", "text"}, {"text", "x"}}), 0},
      {"plan", {{"sessionUpdate", "plan"}}, 0},
      {"mode", {{"sessionUpdate", "current_mode_update"}}, 0},
      {"no kind", json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(update_effect_bits(c.update), c.bits) << c.name;
}

TEST(ManagedRunHandle, StepCounterAndContext) {
  RunEventContext ctx;
  ctx.lease = RunLease{"r1", "l1", "i1"};
  ctx.input_id = "in1";
  ctx.step_offset = 6;
  auto run = ManagedRun::create(ctx);
  // The counter starts one past the offset, so 6 gives 7 and a new step cannot reuse a number up
  // to the offset. persisted_step still starts at 0, because it follows what this handle has
  // written and not the offset.
  EXPECT_EQ(run->next_step().load(), 7u);
  EXPECT_EQ(run->event_context(), ctx);
  EXPECT_EQ(run->persisted_step(), 0u);
  EXPECT_FALSE(run->recovery_required());

  ctx.step_offset = kMax;
  // At the upper end the start value stays at the maximum. A wrap to 0 would place new steps below
  // the persisted marker, where they are ignored.
  EXPECT_EQ(ManagedRun::create(ctx)->next_step().load(), kMax);

  RunEventContext next = ctx;
  next.lease.leg_id = "l2";
  next.handoff_from = RunLease{"r1", "l1", "i1"};
  // The replacement swaps the whole context, so lease() must follow the new leg and not keep the
  // lease given to create().
  run->replace_event_context(next);
  EXPECT_EQ(run->lease(), next.lease);
  EXPECT_EQ(run->event_context(), next);

  // The call returns the state before it: false for the caller that sets the mark, true for later
  // ones. Setting it again leaves it set.
  EXPECT_FALSE(run->mark_recovery_required());
  EXPECT_TRUE(run->mark_recovery_required());
  EXPECT_TRUE(run->recovery_required());
}

class ManagedRunTest : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone. Without this check the
    // code below would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    // Every transition of the store passes its hook once: the count is the number of step and
    // effect store calls.
    RunTransitionHooks neighbours = run_neighbour_hooks();
    RunTransitionHooks counted;
    // The neighbour hooks are captured by copy because they are a local of SetUp, while the store
    // calls this lambda later, during the test body.
    counted.before_save = [this, neighbours](db::Connection& c, const RunCheckpoint& before,
                                             const RunCheckpoint& after) -> Status {
      ++transitions;
      // The wrapped hook may be unset, and calling an empty std::function throws, so an absent
      // hook counts as success.
      return neighbours.before_save ? neighbours.before_save(c, before, after) : Status();
    };
    store = std::make_unique<RunStore>(db, counted);

    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "in1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = RunPhase::running;
    RunLeg l;
    l.leg_id = "l1";
    l.instance_id = "inst-1";
    l.model_id = "m1";
    l.dispatched = true;
    r.legs.push_back(l);
    // The checkpoint is inserted directly on the connection and not through a store transition, so
    // the tests start with a count of 0 and revision 0.
    Status s = await(db->run([r](db::Connection& c) { return insert_run_checkpoint(c, r); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The handle takes its context from the checkpoint just stored, so its lease matches the row.
    // StaleLeaseIsRefused changes the leg id on purpose to break this match.
    run = ManagedRun::create(*r.event_context());

    // The legacy store, with its calls counted.
    LegacyQuestionCalls real = legacy_question_calls(*store);
    // Counts the call before passing it on, so a registration that the store refuses is counted
    // too. The real calls are captured by value, since `real` ends with SetUp.
    legacy.register_call = [this, real](RunLease lease, std::string id, bool question) {
      ++registrations;
      return real.register_call(std::move(lease), std::move(id), question);
    };
    legacy.record_question = real.record_question;
  }

  Status observe(std::uint64_t step, const json& update) {
    return await(run->observe_update(*store, legacy, step, update));
  }

  static json text_chunk(const std::string& text) {
    return json{{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", text}}}};
  }
  // Title and raw input are left out of the update when not given, rather than sent as null. This
  // lets a test send them in separate updates of one call.
  static json tool(const char* kind, const char* id, std::optional<std::string> title = {},
                   std::optional<json> raw = {}) {
    json u{{"sessionUpdate", kind}, {"toolCallId", id}};
    if (title) u["title"] = *title;
    if (raw) u["rawInput"] = *raw;
    return u;
  }

  std::unique_ptr<RunStore> store;
  std::shared_ptr<ManagedRun> run;
  LegacyQuestionCalls legacy;
  int transitions = 0;
  int registrations = 0;
};

TEST_F(ManagedRunTest, StepsAboveTheMarkerAloneReachTheStore) {
  const json plan{{"sessionUpdate", "plan"}};
  struct Step {
    std::uint64_t step;
    int transitions;
    std::uint64_t last_step_no;
  };
  // Steps 1 and 3 lie above the marker and are written; the gap at 2 does no harm. Then 2 is below
  // the marker, 3 equals it and 0 is below it, so the count stays at 2 and the marker at 3.
  for (const Step& s : std::vector<Step>{{1, 1, 1}, {3, 2, 3}, {2, 2, 3}, {3, 2, 3}, {0, 2, 3}}) {
    Status st = observe(s.step, plan);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(transitions, s.transitions) << s.step;
    EXPECT_EQ(run->persisted_step(), s.last_step_no) << s.step;
  }
  EXPECT_EQ(load().last_step_no, 3u);
  EXPECT_EQ(load().revision, 2u);
  EXPECT_EQ(registrations, 0);
}

TEST_F(ManagedRunTest, EffectsAreWrittenOncePerNewBit) {
  struct Update {
    const char* name;
    json update;
    int transitions;
    bool has_output, has_effects;
  };
  const std::vector<Update> updates = {
      {"empty chunk", text_chunk(""), 0, false, false},
      {"first chunk", text_chunk("a"), 1, true, false},
      {"second chunk", text_chunk("b"), 1, true, false},
      {"tool call", tool("tool_call", "c1", std::string("Read file")), 2, true, true},
      {"tool call update", tool("tool_call_update", "c1"), 2, true, true},
      {"third chunk", text_chunk("c"), 2, true, true},
  };
  for (const auto& u : updates) {
    // Step 0 is never above the marker, so no step is written here and a rise in the count comes
    // from effects. The tool call carries bits 3, but output is already stored, so it costs one
    // write for the new tool bit; its update then adds nothing.
    Status st = observe(0, u.update);
    ASSERT_TRUE(st.ok()) << u.name << ": " << st.error().text();
    EXPECT_EQ(transitions, u.transitions) << u.name;
    const RunCheckpoint stored = load();
    EXPECT_EQ(stored.has_output, u.has_output) << u.name;
    EXPECT_EQ(stored.has_tool_effects, u.has_effects) << u.name;
  }
  EXPECT_EQ(run->persisted_effects(), kEffectOutput | kEffectToolEffects);
  EXPECT_EQ(registrations, 2);  // every tool call and tool call update registers
  EXPECT_FALSE(run->recovery_required());
}

TEST_F(ManagedRunTest, QuestionWhoseInputArrivesInALaterUpdate) {
  // The title names the question tool but there is no input yet, so no follow-up can be stored.
  // The run has to remember q1 as a question call for the next update.
  ASSERT_TRUE(observe(1, tool("tool_call", "q1", std::string("question"))).ok());
  EXPECT_FALSE(load().legacy_followup);
  const json raw{{"question", "Proceed?"}, {"options", json::array({"yes", "no"})}};
  // This update has no title, so it is recognised by its call id alone. Step 1 is already
  // persisted, so the new follow-up comes from the question path and not from a step write.
  Status st = observe(1, tool("tool_call_update", "q1", std::nullopt, raw));
  ASSERT_TRUE(st.ok()) << st.error().text();
  RunCheckpoint stored = load();
  ASSERT_TRUE(stored.legacy_followup);
  EXPECT_EQ(stored.legacy_followup->call_id, "q1");
  EXPECT_EQ(stored.legacy_followup->text, "Proceed?");
  EXPECT_EQ(stored.legacy_followup->options, std::optional<json>(json::array({"yes", "no"})));
  EXPECT_TRUE(stored.has_blocker(RunBlockerKind::legacy_question));

  // The same question again writes nothing.
  const std::uint64_t revision = stored.revision;
  ASSERT_TRUE(observe(1, tool("tool_call_update", "q1", std::nullopt, raw)).ok());
  EXPECT_EQ(load().revision, revision);

  // A later question call takes over; updates of the first no longer replace the follow-up.
  ASSERT_TRUE(observe(1, tool("tool_call", "q2", std::string("ask_question"))).ok());
  const json other{{"question", "Other?"}};
  ASSERT_TRUE(observe(1, tool("tool_call_update", "q1", std::nullopt, other)).ok());
  EXPECT_EQ(load().legacy_followup->text, "Proceed?");
  // An ordinary tool whose input looks like a question records nothing.
  ASSERT_TRUE(observe(1, tool("tool_call", "t1", std::string("Bash"), other)).ok());
  EXPECT_EQ(load().legacy_followup->text, "Proceed?");
}

TEST_F(ManagedRunTest, RefusedObservationSetsRecoveryAndKeepsMarkers) {
  // Stores step 2 and the output bit while the run still accepts writes, which gives the refused
  // update below non-zero markers to leave alone.
  ASSERT_TRUE(observe(2, text_chunk("a")).ok());
  ASSERT_EQ(run->persisted_step(), 2u);

  // The run left "running": the registration refuses, nothing else of the update is tried.
  sql("UPDATE session_run_checkpoints SET phase='finalizing',checkpoint_json="
      "json_set(checkpoint_json,'$.phase','finalizing')");
  const int before = transitions;
  // Step 5 is above the marker and the tool bit is new, so both would be written if the update
  // went on. The unchanged count shows that registration comes first and that its failure ends the
  // observation.
  Status st = observe(5, tool("tool_call", "c1", std::string("Read")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "LEGACY_QUESTION_CLOSED");
  EXPECT_TRUE(run->recovery_required());
  EXPECT_EQ(transitions, before);
  EXPECT_EQ(run->persisted_step(), 2u);
  EXPECT_EQ(run->persisted_effects(), kEffectOutput);

  // A step on a run that is not running is refused by the store.
  Status step = observe(6, json{{"sessionUpdate", "plan"}});
  EXPECT_EQ(step.error().text(), "RUN_NOT_RUNNING");
  EXPECT_EQ(run->persisted_step(), 2u);
}

TEST_F(ManagedRunTest, StaleLeaseIsRefused) {
  RunEventContext ctx = run->event_context();
  ctx.lease.leg_id = "l0";
  run->replace_event_context(ctx);
  Status st = observe(1, text_chunk("a"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
  EXPECT_TRUE(run->recovery_required());
  EXPECT_EQ(run->persisted_step(), 0u);
  // The stored row is untouched: neither the step nor the output bit of the chunk got in under the
  // old leg id.
  EXPECT_EQ(load().revision, 0u);
}

TEST_F(ManagedRunTest, PendingResponseMarksTheRunAndStaysMarkedOnFailure) {
  Status st = await(run->update_pending_response(*store));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(run->recovery_required());
  RunCheckpoint stored = load();
  EXPECT_TRUE(stored.recovery_pending);
  EXPECT_TRUE(stored.has_blocker(RunBlockerKind::permission));
  EXPECT_EQ(stored.incomplete_reason, std::optional<std::string>("问题或权限答复结果需要核对"));

  sql("UPDATE session_run_checkpoints SET phase='closed',checkpoint_json="
      "json_set(checkpoint_json,'$.phase','closed')");
  // A fresh handle is needed because the first one is already marked. Here the mark can come only
  // from the failing call, which shows that it is set even when the store refuses the write.
  auto other = ManagedRun::create(run->event_context());
  Status closed = await(other->update_pending_response(*store));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "RUN_CLOSED");
  EXPECT_TRUE(other->recovery_required());
}

}  // namespace managed_run_test
}  // namespace corvane::services::run_store
