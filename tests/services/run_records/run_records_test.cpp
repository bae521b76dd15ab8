// The run checkpoint and its parts as JSON: the stored text form, strict reading with the
// reader's own error texts, and the views derived from a record (current lease, event context).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "services/run_records/input_records.h"
#include "services/run_records/run_records.h"

namespace corvane::services::run_store {
namespace {

// The 17 members without which a checkpoint is unreadable.
const std::string kRequiredOnly =
    R"({"runId":"r1","sessionId":"s1","inputId":"i1","origin":"local_ui","endpointId":"e1",)"
    R"("admissionModelId":"m1","modelId":"m1","auto":false,"phase":"running","revision":4,)"
    R"("legs":[],"resultMessageIds":[],"blockers":[],"hasOutput":false,"hasToolEffects":false,)"
    R"("retryUsed":false,"recoveryPending":false})";

// Changes the first match only. Text that is not found fails the test, because the case would
// otherwise go on with an unchanged document and prove nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

template <class T>
Result<T> read_text(const std::string& text) {
  return read_json_text<T>(text);
}

template <class T>
std::string written(const T& record) {
  return dump_compact(record.serialize());
}

// ended is left to the caller, and it matters: close_unsent treats a run in preparation
// differently when its last leg is still live.
RunLeg leg(std::string id, std::string instance, bool dispatched, std::uint64_t offset = 0) {
  RunLeg l;
  l.leg_id = std::move(id);
  l.instance_id = std::move(instance);
  l.model_id = "m1";
  l.dispatched = dispatched;
  l.step_offset = offset;
  return l;
}

// A record with every optional part present, so a round trip exercises all of them.
RunCheckpoint full_record() {
  RunCheckpoint r;
  r.run_id = "r1";
  r.session_id = "s1";
  r.input_id = "i1";
  r.user_message_id = "u1";
  r.origin = RunOrigin::gateway;
  r.endpoint_id = "e1";
  r.admission_model_id = "m1";
  r.model_id = "m2";
  r.auto_model = true;
  r.phase = RunPhase::closed;
  // This is 2^64 - 1, the top of the field's range. A path through a double or a signed integer
  // would change it.
  r.revision = 18446744073709551615ull;
  RunLeg first = leg("l1", "inst1", true, 0);
  first.input_id = "i1";
  first.ended = true;
  // The name holds a single backslash in memory, so the writer has to escape it and the reader has
  // to undo that for the round trip to match.
  first.windows_job_name = "Global\\CorvaneACP-0123456789abcdef0123456789ABCDEF";
  RunLeg second = leg("l2", "inst2", false, 3);
  second.unix_process_group = UnixProcessGroup{4294967295u, "b00t", 77};
  r.legs = {first, second};
  r.result_message_ids = {"a1", "a2"};
  r.terminal = RunTerminal{"t1", RunTerminalReason::interrupted_incomplete};
  r.host_failure = RunHostFailure{RunPreparationStage::auto_retry_prepare, 9};
  r.blockers = {RunBlockerKind::legacy_question, RunBlockerKind::question};
  r.has_output = true;
  r.has_tool_effects = true;
  r.retry_used = true;
  r.retry_offer = true;
  r.auto_policy = RunAutoPolicy{{"m1", "m2"}, "coder", true};
  r.retry_decision = RunRetryDecision{RunLease{"r1", "l1", "inst1"}, "m2"};
  r.last_step_no = 12;
  r.recovery_pending = true;
  r.incomplete_reason = "结果保存不完整";
  r.legacy_followup = LegacyFollowup{
      "c1", "Pick \"one\"\n\t\x01\x1f", nlohmann::json::parse(R"(["Yes",{"id":"n","label":"No"}])"),
      3, LegacyQuestionState::claimed, "r9"};
  r.legacy_call_order = {"c0", "c1"};
  r.legacy_parent = LegacyQuestionRef{"r0", "c7", 2};
  return r;
}

TEST(RunCheckpointCodec, RequiredMembersOnlyReadWithDefaultsAndWriteTwentyFourMembers) {
  auto r = RunCheckpoint::from_json(kRequiredOnly);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->user_message_id || r->terminal || r->host_failure || r->auto_policy ||
               r->retry_decision || r->incomplete_reason || r->legacy_followup ||
               r->legacy_parent);
  EXPECT_FALSE(r->retry_offer);
  EXPECT_EQ(r->last_step_no, 0u);
  EXPECT_TRUE(r->legacy_call_order.empty());
  // The 17 required members are joined by seven more. Five of those are null when unset:
  // userMessageId, terminal, autoPolicy, retryDecision and incompleteReason. The other two,
  // retryOffer and lastStepNo, show their defaults. hostFailure and the three legacy members are
  // left out when they hold nothing, which is why the count is 24.
  EXPECT_EQ(r->to_json(),
            R"({"runId":"r1","sessionId":"s1","inputId":"i1","userMessageId":null,)"
            R"("origin":"local_ui","endpointId":"e1","admissionModelId":"m1","modelId":"m1",)"
            R"("auto":false,"phase":"running","revision":4,"legs":[],"resultMessageIds":[],)"
            R"("terminal":null,"blockers":[],"hasOutput":false,"hasToolEffects":false,)"
            R"("retryUsed":false,"retryOffer":false,"autoPolicy":null,"retryDecision":null,)"
            R"("lastStepNo":0,"recoveryPending":false,"incompleteReason":null})");
  EXPECT_EQ(r->serialize().size(), 24u);
}

TEST(RunCheckpointCodec, FullRecordSurvivesWriteAndRead) {
  const RunCheckpoint original = full_record();
  const std::string text = original.to_json();
  auto back = RunCheckpoint::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << text;
  EXPECT_EQ(*back, original);
  // Equality ignores how the blockers were ordered, so the text is compared as well: writing a
  // record that was read back must give the same bytes.
  EXPECT_EQ(back->to_json(), text);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
  EXPECT_EQ(text.rfind(R"({"runId":"r1",)", 0), 0u);
  // Escapes only what JSON needs; Chinese stays as UTF-8; lower-case hex for other controls.
  EXPECT_NE(text.find(R"("Pick \"one\"\n\t\u0001\u001f")"), std::string::npos) << text;
  EXPECT_NE(text.find("结果保存不完整"), std::string::npos);
  EXPECT_NE(text.find(R"("blockers":["question","legacy_question"])"), std::string::npos);
  EXPECT_NE(text.find(R"("revision":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("unixProcessGroup":{"pgid":4294967295,"bootId":"b00t",)"
                      R"("leaderStartedMicros":77})"),
            std::string::npos);
}

TEST(RunCheckpointCodec, LenientWhereTheFormAllowsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string rewritten_contains;  // a piece of the text written back
  };
  // substr(1) drops the opening brace so that white space can go on both sides of it. Repeated
  // blockers collapse: reload, question, reload is written back as question, reload. A retry
  // decision without modelId is read as having none and is written with an explicit null. In the
  // last row the closing brace right after incompleteReason shows that no legacyCallOrder follows
  // it.
  const std::vector<Case> cases = {
      {"white space between tokens", "\n {\t" + kRequiredOnly.substr(1) + " \r\n", "{\"runId\""},
      {"unknown members are skipped, case-different keys too",
       replaced(kRequiredOnly, R"("runId":"r1",)", R"("RunId":"x","extra":{"a":[1,2]},"runId":"r1",)"),
       R"({"runId":"r1","sessionId")"},
      {"hostFailure null is none and left out",
       replaced(kRequiredOnly, R"("hasOutput")", R"("hostFailure":null,"hasOutput")"),
       R"("blockers":[],"hasOutput")"},
      {"blockers are a set written in kind order",
       replaced(kRequiredOnly, R"("blockers":[])", R"("blockers":["reload","question","reload"])"),
       R"("blockers":["question","reload"])"},
      {"a retry decision without a model is a declined retry",
       replaced(kRequiredOnly, R"("hasOutput")",
                R"("retryDecision":{"from":{"runId":"r1","legId":"l","instanceId":"i"}},"hasOutput")"),
       R"("retryDecision":{"from":{"runId":"r1","legId":"l","instanceId":"i"},"modelId":null})"},
      {"the largest revision",
       replaced(kRequiredOnly, R"("revision":4)", R"("revision":18446744073709551615)"),
       R"("revision":18446744073709551615)"},
      {"empty legacy call order is left out",
       replaced(kRequiredOnly, R"("hasOutput")", R"("legacyCallOrder":[],"hasOutput")"),
       R"("incompleteReason":null})"},
  };
  for (const auto& c : cases) {
    auto r = RunCheckpoint::from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_NE(r->to_json().find(c.rewritten_contains), std::string::npos)
        << c.name << ": " << r->to_json();
  }
}

TEST(RunCheckpointCodec, RefusesBadTextsWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Has one closing brace, at its end, so replacing the first "}" appends a member to the leg.
  const std::string leg_base = R"({"legId":"l","instanceId":"i","modelId":"m","ended":false})";
  // Puts the member in front of hasOutput, a name that occurs once in the required text and is
  // needed for reading, so the added member is the one thing wrong.
  auto with_member = [](const std::string& member) {
    return replaced(kRequiredOnly, R"("hasOutput")", member + R"(,"hasOutput")");
  };
  auto with_leg = [&](const std::string& leg_text) {
    return replaced(kRequiredOnly, R"("legs":[])", R"("legs":[)" + leg_text + "]");
  };
  // Columns count from 1 and point at the last character read. The required text has 296
  // characters, so after a space the x is at 298; the repeated runId ends at column 21. A negative
  // integer is an invalid value, but 1.0 and 1e3 are an invalid type, and 2^64 is past the integer
  // range and is reported as a floating point number. retryOffer, lastStepNo and legacyCallOrder
  // may be absent, yet null is refused for them. The pgid 4294967296 is one above the 32-bit
  // limit.
  const std::vector<Case> cases = {
      {replaced(kRequiredOnly, R"("hasToolEffects":false,)", ""),
       "missing field `hasToolEffects`"},
      {replaced(kRequiredOnly, R"("runId":"r1")", R"("RunId":"r1")"), "missing field `runId`"},
      {replaced(kRequiredOnly, R"("sessionId")", R"("runId":"r2","sessionId")"),
       "duplicate field `runId` at line 1 column 21"},
      {kRequiredOnly + " x", "trailing characters at line 1 column 298"},
      {"[]", "invalid type: sequence, expected struct RunCheckpoint"},
      {replaced(kRequiredOnly, R"("origin":"local_ui")", R"("origin":null)"),
       "invalid type: null, expected variant identifier"},
      {replaced(kRequiredOnly, R"("phase":"running")", R"("phase":"Running")"),
       "unknown variant `Running`, expected one of `preparing`, `running`, `awaiting_retry`, "
       "`finalizing`, `closed`"},
      {replaced(kRequiredOnly, R"("phase":"running")", R"("phase":{"running":null})"),
       "invalid type: map, expected variant identifier"},
      {replaced(kRequiredOnly, R"("revision":4)", R"("revision":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {replaced(kRequiredOnly, R"("revision":4)", R"("revision":1.0)"),
       "invalid type: floating point `1.0`, expected u64"},
      {replaced(kRequiredOnly, R"("revision":4)", R"("revision":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {replaced(kRequiredOnly, R"("revision":4)", R"("revision":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {replaced(kRequiredOnly, R"("blockers":[])", R"("blockers":["paused"])"),
       "unknown variant `paused`, expected one of `question`, `permission`, `compaction`, "
       "`reload`, `legacy_question`"},
      {with_member(R"("retryOffer":null)"), "invalid type: null, expected a boolean"},
      {with_member(R"("lastStepNo":null)"), "invalid type: null, expected u64"},
      {with_member(R"("legacyCallOrder":null)"), "invalid type: null, expected a sequence"},
      {with_member(R"("terminal":{"eventId":"t"})"), "missing field `reason`"},
      {with_member(R"("legacyFollowup":{"callId":"c","text":"q","revision":0,"state":"Pending"})"),
       "unknown variant `Pending`, expected one of `pending`, `claimed`, `settled`, `cancelled`"},
      {with_member(R"("legacyParent":{"runId":"r","callId":"c","questionRevision":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_leg(R"({"legId":"l","instanceId":"i","modelId":"m"})"), "missing field `ended`"},
      {with_leg(R"({"legId":"l","instanceId":"i","modelId":"m","ended":null})"),
       "invalid type: null, expected a boolean"},
      {with_leg(replaced(leg_base, "}", R"(,"stepOffset":-1})")),
       "invalid value: integer `-1`, expected u64"},
      {with_leg(replaced(leg_base, "}", R"(,"stepOffset":1e2})")),
       "invalid type: floating point `100.0`, expected u64"},
      {with_leg(replaced(leg_base, "}",
                         R"(,"unixProcessGroup":{"pgid":4294967296,"bootId":"b","leaderStartedMicros":1}})")),
       "invalid value: integer `4294967296`, expected u32"},
      {with_leg(replaced(leg_base, "}",
                         R"(,"unixProcessGroup":{"pgid":2,"bootId":"b","leaderStartedMicros":1,"x":0}})")),
       "unknown field `x`, expected one of `pgid`, `bootId`, `leaderStartedMicros`"},
  };
  for (const auto& c : cases) {
    auto r = RunCheckpoint::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(RunLegCodec, DefaultsAndOmissions) {
  auto l = read_text<RunLeg>(R"({"legId":"l","instanceId":"i","modelId":"m","ended":true,)"
                             R"("windowsJobName":null})");
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_FALSE(l->dispatched || l->input_id || l->windows_job_name || l->unix_process_group);
  EXPECT_EQ(l->step_offset, 0u);
  // A null windowsJobName is read as none and then left out, just like the absent inputId and
  // unixProcessGroup. dispatched and stepOffset are written even when they hold their defaults.
  EXPECT_EQ(written(*l),
            R"({"legId":"l","instanceId":"i","modelId":"m","ended":true,"dispatched":false,)"
            R"("stepOffset":0})");
  auto big = read_text<RunLeg>(
      R"({"legId":"l","instanceId":"i","modelId":"m","ended":true,"stepOffset":18446744073709551615})");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->step_offset, 18446744073709551615ull);
}

TEST(RunLeaseCodec, SkipsUnknownMembersButNeedsAllThree) {
  // The sessionId is skipped without an error and is lost when the lease is written again.
  auto lease = read_text<RunLease>(R"({"sessionId":"s","runId":"r","legId":"l","instanceId":"i"})");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(written(*lease), R"({"runId":"r","legId":"l","instanceId":"i"})");

  // The column is that of the closing quote of the second runId. It is 20 here and 21 in the
  // checkpoint case because the value before it, "r", is one character shorter than "r1".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"runId":"r","instanceId":"i"})", "missing field `legId`"},
      {R"({"runId":"r","runId":"r","legId":"l","instanceId":"i"})",
       "duplicate field `runId` at line 1 column 20"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_text<RunLease>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), error);
  }
}

TEST(ContextTransitionParentCodec, RefusesUnknownMembers) {
  auto ok = read_text<ContextTransitionParent>(R"({"runId":"r","inputId":"i","revision":3})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(written(*ok), R"({"runId":"r","inputId":"i","revision":3})");
  // The same kind of extra member that a lease skips is an error here, and the message lists the
  // accepted names in the order they are written.
  auto bad = read_text<ContextTransitionParent>(
      R"({"runId":"r","inputId":"i","revision":3,"extra":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "unknown field `extra`, expected one of `runId`, `inputId`, `revision`");
}

TEST(RunEventContextCodec, MinimalContextReadsAndWritesFiveMembers) {
  auto ctx = read_text<RunEventContext>(
      R"({"lease":{"runId":"r","legId":"l","instanceId":"i"},"inputId":"in","resultMessageIds":[]})");
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  EXPECT_FALSE(ctx->handoff_from || ctx->terminal_event_id || ctx->continues_run);
  // stepOffset and continuesRun were not in the input but are written with their defaults.
  // handoffFrom and the terminal event's id leave no trace when they are none.
  EXPECT_EQ(written(*ctx),
            R"({"lease":{"runId":"r","legId":"l","instanceId":"i"},"inputId":"in",)"
            R"("resultMessageIds":[],"stepOffset":0,"continuesRun":false})");
}

TEST(LegacyFollowupCodec, OptionsKeepAnyValueAndNullIsNone) {
  auto minimal = read_text<LegacyFollowup>(R"({"callId":"c","text":"q","revision":0,"state":"pending"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(written(*minimal),
            R"({"callId":"c","text":"q","options":null,"revision":0,"state":"pending",)"
            R"("answerRunId":null})");
  // Options are not limited to lists: an object or the bare number 3 comes back unchanged, and a
  // null nested inside a value is kept. A null at the top means no options, so after a write it
  // cannot be told from a missing member.
  for (std::string options : {R"(["a","b"])", R"({"k":[1,{"z":null}]})", "3", "null"}) {
    auto f = read_text<LegacyFollowup>(R"({"callId":"c","text":"q","revision":1,"state":"claimed",)"
                                       R"("options":)" + options + "}");
    ASSERT_TRUE(f.ok()) << options;
    EXPECT_EQ(f->options.has_value(), options != "null");
    // The comma ends the match right after the value, so extra characters behind the expected
    // options would be noticed.
    EXPECT_NE(written(*f).find(R"("options":)" + options + ","), std::string::npos) << written(*f);
  }
  for (std::string state : {"pending", "claimed", "settled", "cancelled"}) {
    auto f = read_text<LegacyFollowup>(R"({"callId":"c","text":"q","revision":1,"state":")" +
                                       state + R"("})");
    ASSERT_TRUE(f.ok()) << state;
    EXPECT_EQ(to_text(f->state), state);
  }
  // States are known by their text, and the number 1 is not taken as a position in the list.
  auto number_state =
      read_text<LegacyFollowup>(R"({"callId":"c","text":"q","revision":1,"state":1})");
  EXPECT_FALSE(number_state.ok());
}

// The steering view's text is the window's payload: written without a document, it must be
// byte for byte the document's compact text, whatever the drafts hold.
TEST(SteeringViewText, IsTheCompactTextOfTheViewsDocument) {
  // The draft is parsed into an ordered document, so its members keep the order given here, which
  // the written text must show.
  auto input = [](std::string id, InputDelivery status, std::optional<std::string> run_id, const char* draft) {
    QueuedInput in;
    in.input_id = std::move(id);
    in.status = status;
    in.run_id = std::move(run_id);
    in.draft = nlohmann::ordered_json::parse(draft);
    in.created_at = "2026-12-29 20:00:00";
    return in;
  };
  QueuedInput plain = input("a", InputDelivery::pending, "r1",
                            R"({"inputId":"a","sessionId":"s1","content":"go","blocks":null,"config":{}})");
  // The id itself has a quote and a newline, so escaping is tested outside the draft as well as
  // inside it.
  QueuedInput odd = input("b\"\n", InputDelivery::delivery_unknown, std::nullopt,
                          R"({"inputId":"b","sessionId":"s1","content":"看\u0001\t\"x\"","blocks":)"
                          R"([{"type":"image","data":"AA==","n":1.5,"z":[true,null,-3]}],"config":{"auto":true}})");
  // The bytes are added after parsing because the JSON parser would refuse text that is not UTF-8.
  odd.draft["content"] = odd.draft["content"].get<std::string>() + "\xff\xfe";  // not UTF-8: written as U+FFFD
  odd.sequence = 18446744073709551615ull;
  odd.revision = 7;
  odd.dispatched = true;
  odd.unsettled = true;
  odd.reviewed = true;
  QueuedInput empty_draft = input("c", InputDelivery::cancelled, "r1", "{}");

  struct Case {
    const char* name;
    RunCheckpoint run;
    std::vector<QueuedInput> inputs;
  };
  // Rows with the full record fill the optional parts of the run, and the last row leaves them
  // empty. That way the hand-written text is compared both where members have values and where
  // they are null or left out.
  const Case cases[] = {
      {"no inputs", full_record(), {}},
      {"one plain input", full_record(), {plain}},
      {"escapes, pictures and every flag", full_record(), {plain, odd, empty_draft}},
      {"a run with only its required members", *RunCheckpoint::from_json(kRequiredOnly), {odd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteeringView view{c.run, c.inputs};
    // The two writers are separate, so a member that is added, renamed or moved in serialize()
    // must be changed in the same way in to_text().
    EXPECT_EQ(view.to_text(), dump_compact(view.serialize()));
  }
}

TEST(RunCheckpointViews, EventContextFollowsTheLegs) {
  struct Case {
    const char* name;
    RunOrigin origin;
    std::vector<RunLeg> legs;
    bool has_context;
    std::optional<std::string> handoff_leg;
    bool continues_run;
  };
  // The lease comes from the last leg and the handoff from the leg before it. continues_run asks
  // whether an earlier leg was dispatched, not just the previous one: with l1 dispatched and l2
  // not, l3 hands off from l2 and still continues the run. A single dispatched leg does not count
  // as continuing. A gateway run has no context even though it has a leg.
  const std::vector<Case> cases = {
      {"no legs", RunOrigin::local_ui, {}, false, std::nullopt, false},
      {"gateway run", RunOrigin::gateway, {leg("l1", "i1", true)}, false, std::nullopt, false},
      {"one leg", RunOrigin::local_ui, {leg("l1", "i1", true)}, true, std::nullopt, false},
      {"two legs, first dispatched", RunOrigin::local_ui,
       {leg("l1", "i1", true), leg("l2", "i2", false, 4)}, true, "l1", true},
      {"two legs, first never dispatched", RunOrigin::local_ui,
       {leg("l1", "i1", false), leg("l2", "i2", false)}, true, "l1", false},
      {"three legs, only the first dispatched", RunOrigin::local_ui,
       {leg("l1", "i1", true), leg("l2", "i1", false), leg("l3", "i3", false, 7)}, true, "l2",
       true},
  };
  for (const auto& c : cases) {
    auto run = RunCheckpoint::from_json(kRequiredOnly);
    ASSERT_TRUE(run.ok());
    run->origin = c.origin;
    run->legs = c.legs;
    run->result_message_ids = {"a1"};
    run->terminal = RunTerminal{"t9", RunTerminalReason::completed};
    auto ctx = run->event_context();
    ASSERT_EQ(ctx.has_value(), c.has_context) << c.name;
    // Rows without a context end here, since the checks below read through it.
    if (!ctx) continue;
    EXPECT_EQ(ctx->lease, (RunLease{"r1", c.legs.back().leg_id, c.legs.back().instance_id}))
        << c.name;
    EXPECT_EQ(ctx->lease, *run->last_leg_identity()) << c.name;
    EXPECT_EQ(ctx->handoff_from.has_value(), c.handoff_leg.has_value()) << c.name;
    if (ctx->handoff_from) EXPECT_EQ(ctx->handoff_from->leg_id, *c.handoff_leg) << c.name;
    EXPECT_EQ(ctx->continues_run, c.continues_run) << c.name;
    EXPECT_EQ(ctx->step_offset, c.legs.back().step_offset) << c.name;
    EXPECT_EQ(ctx->terminal_event_id, std::optional<std::string>("t9")) << c.name;
    EXPECT_EQ(ctx->input_id, "i1");
    EXPECT_EQ(ctx->result_message_ids, std::vector<std::string>{"a1"});
  }
}

TEST(RunCheckpointViews, EqualityTreatsBlockersAsASet) {
  auto a = RunCheckpoint::from_json(
      replaced(kRequiredOnly, R"("blockers":[])", R"("blockers":["reload","question"])"));
  auto b = RunCheckpoint::from_json(
      replaced(kRequiredOnly, R"("blockers":[])", R"("blockers":["question","reload","question"])"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Shows that the equality above comes from the blockers matching and not from a comparison that
  // overlooks differences.
  b->legs.push_back(leg("l1", "i1", false));
  EXPECT_NE(*a, *b);
}


TEST(RunCheckpointCloseUnsent, ClosesOnlyRunsWhoseInputNeverWentOut) {
  struct Case {
    const char* name;
    RunPhase phase;
    std::vector<RunLeg> legs;
    bool retry_used;
    std::set<RunBlockerKind> blockers;
    std::uint64_t expected;  // the run is at revision 4
    std::string error;       // empty: closes
    // These defaults fit a first attempt. Rows where the automatic retry was used name error and
    // auto_retry_prepare instead.
    RunTerminalReason reason = RunTerminalReason::not_sent;
    RunPreparationStage stage = RunPreparationStage::initial_prepare;
  };
  // Ended legs and live legs are kept apart because a run in preparation may close after an ended
  // leg but not with a live one.
  RunLeg ended_undispatched = leg("l1", "i1", false);
  ended_undispatched.ended = true;
  RunLeg ended_dispatched = leg("l1", "i1", true);
  ended_dispatched.ended = true;
  // The two texts share the code RUN_STALE but answer different questions. This one is for another
  // revision or for output that already exists; the next is for a phase or leg that does not allow
  // the close.
  const std::string stale = "RUN_STALE: 不能将已派发输入标为未发送";
  const std::string bound = "RUN_STALE: 执行已绑定实例或不处于准备阶段";
  // While preparing, the run closes if it has no leg or its last leg has ended. While running, it
  // needs a last leg that was not dispatched, so having no legs is refused. While awaiting a
  // retry, it closes if retry_used is set, even though the earlier leg was dispatched. Finalizing
  // is too late. A question or compaction blocks the close; reload and legacy_question do not.
  // With retry_used the reason is error and not not_sent, since an earlier attempt had already
  // been made.
  const std::vector<Case> cases = {
      {"preparing without legs", RunPhase::preparing, {}, false, {}, 4, ""},
      {"preparing after an undispatched leg ended", RunPhase::preparing, {ended_undispatched},
       false, {}, 4, ""},
      {"preparing with a live leg", RunPhase::preparing, {leg("l1", "i1", false)}, false, {}, 4,
       bound},
      {"running, last leg not dispatched", RunPhase::running, {leg("l1", "i1", false)}, false, {},
       4, ""},
      {"running, last leg dispatched", RunPhase::running, {leg("l1", "i1", true)}, false, {}, 4,
       bound},
      {"running without legs", RunPhase::running, {}, false, {}, 4, bound},
      {"after the automatic retry was used", RunPhase::running, {leg("l1", "i1", false)}, true,
       {}, 4, "", RunTerminalReason::error, RunPreparationStage::auto_retry_prepare},
      {"awaiting the retry leg", RunPhase::awaiting_retry, {ended_dispatched}, true, {}, 4, "",
       RunTerminalReason::error, RunPreparationStage::auto_retry_prepare},
      {"awaiting a retry that was never used", RunPhase::awaiting_retry, {ended_dispatched},
       false, {}, 4, bound},
      {"finalizing", RunPhase::finalizing, {}, false, {}, 4, bound},
      {"another revision", RunPhase::preparing, {}, false, {}, 3, stale},
      {"open question", RunPhase::preparing, {}, false, {RunBlockerKind::question}, 4,
       "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"},
      {"open compaction", RunPhase::running, {leg("l1", "i1", false)}, false,
       {RunBlockerKind::compaction}, 4, "RUN_PENDING_RESPONSE: 仍有问题、权限或压缩未结束"},
      {"pending reload does not hold it", RunPhase::preparing, {}, false,
       {RunBlockerKind::reload, RunBlockerKind::legacy_question}, 4, ""},
  };
  for (const auto& c : cases) {
    auto run = RunCheckpoint::from_json(kRequiredOnly);
    ASSERT_TRUE(run.ok());
    run->phase = c.phase;
    run->legs = c.legs;
    run->retry_used = c.retry_used;
    // The offer and the message ids are filled in beforehand so that clearing them on close can be
    // seen.
    run->retry_offer = true;
    run->blockers = c.blockers;
    run->result_message_ids = {"a1"};
    // A refusal must leave the record whole, so the copy is compared afterwards and not just the
    // error text.
    const RunCheckpoint before = *run;
    Status s = run->close_unsent(c.expected);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
      EXPECT_EQ(*run, before) << c.name;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(run->phase, RunPhase::closed) << c.name;
    ASSERT_TRUE(run->terminal) << c.name;
    EXPECT_EQ(run->terminal->reason, c.reason) << c.name;
    // The id is made during the close and cannot be known here, so its length is checked: 36
    // characters, as in a hyphenated UUID.
    EXPECT_EQ(run->terminal->event_id.size(), 36u) << c.name;
    // The failure keeps the stage that was being prepared and the revision the close was asked
    // for, here 4.
    EXPECT_EQ(run->host_failure, (RunHostFailure{c.stage, 4})) << c.name;
    EXPECT_TRUE(run->result_message_ids.empty()) << c.name;
    EXPECT_FALSE(run->retry_offer) << c.name;
    // Closing also ends a leg that was still live, as in the running rows, so a closed run keeps
    // no open leg.
    for (const auto& l : run->legs) EXPECT_TRUE(l.ended) << c.name;

    // Repeating the same close is a no-op; another revision is stale.
    const RunCheckpoint closed = *run;
    EXPECT_TRUE(run->close_unsent(4).ok()) << c.name;
    EXPECT_EQ(*run, closed) << c.name;
    EXPECT_EQ(run->close_unsent(5).error().text(), stale) << c.name;
  }
  // With no legs, no blockers and the matching revision 4, this run would close while preparing.
  // The output flag alone turns it into a stale request, because output means the input did go
  // out.
  auto with_output = RunCheckpoint::from_json(kRequiredOnly);
  with_output->phase = RunPhase::preparing;
  with_output->has_output = true;
  EXPECT_EQ(with_output->close_unsent(4).error().text(), stale);
}

}  // namespace
}  // namespace corvane::services::run_store
