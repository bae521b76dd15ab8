// The text and value forms of agent events and their payload records, and the strict reader
// the gateway uses on the payload text.
#include "acp/events/acp_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_strict.h"
#include "core/json_write.h"

namespace corvane::acp::events {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fills only the keys that each envelope must have. Input id, execution and origin stay unset, and
// tests that want them add them; the literal texts below rely on 7, "session-1" and 42.
EventEnvelope envelope_of(AcpEvent event) {
  EventEnvelope e;
  e.seq = 7;
  e.connection_id = "session-1";
  e.instance_id = 42;
  e.event = std::move(event);
  return e;
}

// Its input id "input-1" differs from the "in" that the round trip puts on the envelope, so mixing
// up the two would show as a difference.
services::run_store::RunEventContext run_context() {
  services::run_store::RunEventContext c;
  c.lease = {"run-1", "leg-1", "42"};
  c.input_id = "input-1";
  c.step_offset = 3;
  return c;
}

// One of each variant, with every optional part present where the variant has one.
std::vector<AcpEvent> one_of_each() {
  McpReadiness readiness{ReadinessState::Failed,
                         {{"git", ServerStatus::NeedsAuth}, {"fs", ServerStatus::Connected}},
                         FailureReason::StatusUnavailable};
  // The loops below cover only what is listed here, so a new variant has to be added by hand.
  // Values are chosen to strain the writer: z before a shows that key order is kept, the delta
  // holds quotes and a control character, and the usage count is the largest 64-bit number, which
  // a double cannot hold exactly. The tool call update appears twice, once with input and output
  // and once with a title.
  return {
      {AcpEvent::CompactionUpdate{ordered_json::parse(R"({"z":1,"a":[true,null]})")}},
      {AcpEvent::McpReadinessChanged{readiness}},
      {AcpEvent::ApiRetry{{2, 3, 1500.5, 529}}},
      {AcpEvent::ContentDelta{"héllo \"quoted\"\n\x01"}},
      {AcpEvent::Thinking{""}},
      {AcpEvent::ToolCall{"Read", "call-1", "read", "Read src/a.cpp", R"({"path":"a"})"}},
      {AcpEvent::ToolCallUpdate{"call-1", "in", "out", "inprogress"}},
      {AcpEvent::ToolCallUpdate{"call-1", std::nullopt, std::nullopt, "", "Write a.txt"}},
      {AcpEvent::PermissionRequest{
          "req-1", ordered_json::parse(R"({"toolCallId":"c","nested":[[1],{"b":2}]})"),
          {{"allow", "Allow", protocol::PermissionOptionKind::AllowOnce},
           {"deny", "Deny", protocol::PermissionOptionKind::RejectAlways}}}},
      {AcpEvent::PermissionResolved{"req-1"}},
      {AcpEvent::TurnComplete{TokenUsage{10, 20, 5}, AcpStopReason::MaxTurnRequests}},
      AcpEvent::error("RUN_RECOVERY_REQUIRED: 运行时未确认停止，执行结果需要核对"),
      AcpEvent::status_changed("prompting"),
      {AcpEvent::UsageUpdate{std::numeric_limits<std::uint64_t>::max(), 200000}},
      {AcpEvent::ModelChanged{"claude-sonnet-4", "Sonnet"}},
      {AcpEvent::ModelListReady{{{"a", "A"}, {"b", "B"}}, "a"}},
      {AcpEvent::PlanUpdate{{{"Step one", "high", "in_progress"}, {"x", "any", "text"}}}},
  };
}

TEST(AcpEventFormat, EnvelopeWithoutInputOrRunWritesItsKeysInOrder) {
  const std::string text = envelope_of({AcpEvent::ContentDelta{"hi"}}).to_json();
  // A literal, so the order of the keys and the absence of inputId and execution are pinned
  // without help from the writer under test.
  EXPECT_EQ(text,
            R"({"seq":7,"connectionId":"session-1","instanceId":42,"type":"content_delta","text":"hi"})");
}

TEST(AcpEventFormat, EnvelopeWithInputAndRunPutsThemBeforeTheType) {
  EventEnvelope e = envelope_of(AcpEvent::status_changed("connected"));
  e.input_id = "input-1";
  e.execution = run_context();
  // The run context appears as its own compact serialization, placed between inputId and the
  // event's type.
  EXPECT_EQ(e.to_json(), R"({"seq":7,"connectionId":"session-1","instanceId":42,"inputId":"input-1","execution":)" +
                             dump_compact(run_context().serialize()) +
                             R"(,"type":"status_changed","status":"connected"})");
}

// Every variant: the text is the envelope keys plus the value form, and reads back the same.
TEST(AcpEventFormat, EveryVariantWritesTheValueFormAndReadsBack) {
  for (const AcpEvent& event : one_of_each()) {
    SCOPED_TRACE(std::string(event.type_name()));
    EventEnvelope e = envelope_of(event);
    e.input_id = "in";
    e.execution = run_context();
    // An ordered object keeps the order of insertion, so the assignments below must follow the
    // envelope's key order: the comparison is between texts and not between values.
    ordered_json expected = ordered_json::object();
    expected["seq"] = 7;
    expected["connectionId"] = "session-1";
    expected["instanceId"] = 42;
    expected["inputId"] = "in";
    expected["execution"] = run_context().serialize();
    // Held in a named value because items() only refers to the object; looping over the items of a
    // temporary could read it after its end.
    const ordered_json value = event.to_value();
    for (auto& [k, v] : value.items()) expected[k] = v;
    const std::string text = e.to_json();
    // Ties the two writers together: the direct text output must equal what the value form gives
    // when dumped, byte for byte.
    EXPECT_EQ(text, dump_compact(expected));
    auto back = read_acp_event_envelope(text);
    ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << text;
    // Compares the whole envelope, so input id and run context have to survive the round trip
    // along with the event.
    EXPECT_TRUE(*back == e);
  }
}

TEST(AcpEventFormat, ToValueOfAContentDeltaHoldsOnlyTypeAndText) {
  EXPECT_EQ(dump_compact(AcpEvent{AcpEvent::ContentDelta{"x"}}.to_value()),
            R"({"type":"content_delta","text":"x"})");
}

TEST(AcpEventFormat, OptionalKeysAreLeftOutOrNull) {
  // Absent parts follow the variant's own rule. A tool call without exact name and input drops
  // both keys, and usage drops its cache count, but turn_complete writes a missing usage as null
  // and a retry does the same for delay and status. An empty tool status is still written as "".
  // An infinite delay becomes null, since JSON cannot express it, and 2.0 keeps its fraction.
  struct Case {
    AcpEvent event;
    std::string text;
  } cases[] = {
      {{AcpEvent::ToolCall{std::nullopt, "c", "read", "Read", std::nullopt}},
       R"({"type":"tool_call","toolCallId":"c","toolName":"read","toolTitle":"Read"})"},
      {{AcpEvent::ToolCallUpdate{"c", std::nullopt, std::nullopt, ""}},
       R"({"type":"tool_call_update","toolCallId":"c","toolStatus":""})"},
      {AcpEvent::turn_complete(std::nullopt, AcpStopReason::EndTurn),
       R"({"type":"turn_complete","usage":null,"stopReason":"end_turn"})"},
      {AcpEvent::turn_complete(TokenUsage{1, 2, std::nullopt}, AcpStopReason::Unknown),
       R"({"type":"turn_complete","usage":{"inputTokens":1,"outputTokens":2},"stopReason":"unknown"})"},
      {{AcpEvent::ApiRetry{{1, 3, 2.0, std::nullopt}}},
       R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":3,"retryDelayMs":2.0,"errorStatus":null}})"},
      {{AcpEvent::ApiRetry{{1, 3, std::numeric_limits<double>::infinity(), 500}}},
       R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":3,"retryDelayMs":null,"errorStatus":500}})"},
      // The installed agent's retry: no delay or status, its cause and the wait it names.
      {{AcpEvent::ApiRetry{{1, 2, std::nullopt, std::nullopt, "service", 60000, 120000}}},
       R"({"type":"api_retry","retry":{"attempt":1,"maxRetries":2,"retryDelayMs":null,"errorStatus":null,"cause":"service","waitedMs":60000,"waitMs":120000}})"},
      {{AcpEvent::McpReadinessChanged{{ReadinessState::Ready, {}, std::nullopt}}},
       R"({"type":"mcp_readiness","readiness":{"state":"ready","servers":[]}})"},
      {{AcpEvent::ModelListReady{{}, "m"}},
       R"({"type":"model_list_ready","models":[],"currentModel":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_compact(c.event.to_value()), c.text);
    // write_fields appends the members without the surrounding braces, so the test supplies both.
    // Value form and direct text are held to the same literal, which keeps one from changing
    // without the other.
    std::string fields = "{";
    c.event.write_fields(fields);
    EXPECT_EQ(fields + "}", c.text);
  }
}

// Reading what other writers may send: any key order, names or positions, nulls.
// The head that the gateway's bridge reads alone: for every variant in every written form it
// names what the full reader finds, and a text in any other form is left to the full reader.
TEST(AcpEventFormat, TheHeadOfTheWrittenFormNamesConnectionInstanceAndType) {
  services::run_store::RunEventContext awkward = run_context();
  // Quotes, brackets and a backslash inside strings: a scan that looked for the end of the
  // execution object by counting braces, without regard for strings and escapes, would stop in the
  // wrong place. The handoff adds a second nested lease.
  awkward.result_message_ids = {"a}\"],{", "\\"};
  awkward.handoff_from = services::run_store::RunLease{"run-0", "leg-0", "41"};
  for (const AcpEvent& event : one_of_each()) {
    // Form 0 has neither input nor run, form 1 adds an input id containing a comma, a quote and a
    // brace, and form 2 adds the run context and the origin as well.
    for (int form = 0; form < 3; ++form) {
      EventEnvelope e = envelope_of(event);
      if (form >= 1) e.input_id = "in,\"}";
      if (form == 2) {
        e.execution = awkward;
        e.origin = std::string(kRemoteTurnOrigin);
      }
      const std::string text = e.to_json();
      SCOPED_TRACE(text);
      auto head = peek_acp_event_envelope_head(text);
      // An empty result would be a failure here, because every text in this loop comes from
      // to_json and the shortcut has to cover all that it writes.
      ASSERT_TRUE(head);
      EXPECT_EQ(head->connection_id, e.connection_id);
      EXPECT_EQ(head->instance_id, e.instance_id);
      EXPECT_EQ(head->type, event.type_name());
    }
  }
  // An empty result does not mean that the text is invalid. The first one, with its keys in
  // another order, is accepted by the full reader in the next test. Others are truly broken, such
  // as the negative instance or the unterminated input id. An escape in the connection id and a
  // blank before the brace are also enough to give up.
  for (std::string_view other : {
           R"({"type":"content_delta","text":"a","instanceId":1,"connectionId":"s","seq":0})",
           R"({"seq":0,"connectionId":"s\u0031","instanceId":1,"type":"content_delta","text":"a"})",
           R"({"seq":0,"connectionId":"s","instanceId":1,"type":3,"text":"a"})",
           R"({"seq":0,"connectionId":"s","instanceId":-1,"type":"content_delta","text":"a"})",
           R"({"seq":0,"connectionId":"s","instanceId":1,"unknown":1,"type":"content_delta"})",
           R"({"seq":0,"connectionId":"s","instanceId":1,"execution":{"lease":{"runId":"r"})",
           R"({"seq":0,"connectionId":"s","instanceId":1,"inputId":"unterminated)",
           R"( {"seq":0,"connectionId":"s","instanceId":1,"type":"content_delta","text":"a"})",
           "",
       }) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(peek_acp_event_envelope_head(other));
  }
}

// A type may be given as a position counted from zero: 3 is the content delta, the fourth variant
// in one_of_each. Unknown keys are skipped, and so is toolStatus with the wrong kind of value when
// the event is a content delta, since that key means nothing there.
TEST(AcpEventFormat, ReaderAcceptsOtherOrdersPositionsAndNulls) {
  // Null stands for absent in optional places such as inputId, execution, exactToolName and
  // cacheTokens. In a permission request a null toolCall is a value of its own. A stop reason that
  // is not known, here "end_of_world", reads as Unknown and not as an error, and a whole number
  // 1500 is taken as the delay 1500.0.
  struct Case {
    std::string text;
    AcpEvent event;
    std::optional<std::string> input_id;
  } cases[] = {
      {R"({"type":"content_delta","text":"a","instanceId":1,"connectionId":"s","seq":0})",
       {AcpEvent::ContentDelta{"a"}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"inputId":null,"execution":null,"type":3,"text":"a"})",
       {AcpEvent::ContentDelta{"a"}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"inputId":"i","type":"content_delta","text":"a","unknown":[1],"toolStatus":5})",
       {AcpEvent::ContentDelta{"a"}}, "i"},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"tool_call","toolCallId":"c","toolName":"n","toolTitle":"t","exactToolName":null,"toolInput":null})",
       {AcpEvent::ToolCall{std::nullopt, "c", "n", "t", std::nullopt}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"turn_complete","stopReason":"end_turn"})",
       AcpEvent::turn_complete(std::nullopt, AcpStopReason::EndTurn), std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"turn_complete","usage":{"inputTokens":1,"outputTokens":2,"cacheTokens":null},"stopReason":"end_of_world"})",
       AcpEvent::turn_complete(TokenUsage{1, 2, std::nullopt}, AcpStopReason::Unknown), std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"permission_request","requestId":"r","toolCall":null,"options":[]})",
       {AcpEvent::PermissionRequest{"r", nullptr, {}}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"permission_request","requestId":"r","toolCall":"plain","options":[]})",
       {AcpEvent::PermissionRequest{"r", "plain", {}}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"api_retry","retry":{"attempt":1,"maxRetries":2,"retryDelayMs":1500}})",
       {AcpEvent::ApiRetry{{1, 2, 1500.0, std::nullopt}}}, std::nullopt},
      {R"({"seq":0,"connectionId":"s","instanceId":1,"type":"mcp_readiness","readiness":{"state":"failed","servers":[],"reason":null,"extra":1}})",
       {AcpEvent::McpReadinessChanged{{ReadinessState::Failed, {}, std::nullopt}}}, std::nullopt},
      {" \t{\"seq\":0,\"connectionId\":\"s\",\"instanceId\":1,\"type\":\"thinking\",\"thinkingText\":\"\"}\r\n",
       {AcpEvent::Thinking{""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_acp_event_envelope(c.text);
    ASSERT_TRUE(read.ok()) << read.error().text();
    // The same four facts hold for each text, so every case must use seq 0, "s" and 1 and must
    // carry no real execution.
    EXPECT_EQ(read->seq, 0u);
    EXPECT_EQ(read->connection_id, "s");
    EXPECT_EQ(read->instance_id, 1u);
    EXPECT_EQ(read->input_id, c.input_id);
    EXPECT_FALSE(read->execution.has_value());
    EXPECT_TRUE(read->event == c.event) << dump_compact(read->event.to_value());
  }
}

TEST(AcpEventFormat, ReaderRefusesWhatTheFormDoesNotAllow) {
  // A valid start shared by most cases, so that what follows it is the reason for the refusal.
  // Cases about seq, instanceId or the connection keys write out their own.
  const std::string head = R"("seq":0,"connectionId":"s","instanceId":1,)";
  // Several entries mark the edge of something accepted elsewhere. Type 16 is one past the last
  // position, as sixteen variants occupy 0 to 15, and 3.0 is refused although 3 is read. A stop
  // reason of 5 fails where an unknown string would pass. A missing toolCall fails where null
  // would pass, and retryDelayMs may be null in written events but not left out. Keys given twice
  // are refused, both in the envelope and in the event.
  const std::string refused[] = {
      "",
      "[]",
      "{" + head + R"("type":"content_delta","text":"a"} x)",
      R"({"seq":0,"connectionId":"s","type":"content_delta","text":"a"})",        // no instanceId
      R"({"seq":-1,"connectionId":"s","instanceId":1,"type":"content_delta","text":"a"})",
      R"({"seq":1.5,"connectionId":"s","instanceId":1,"type":"content_delta","text":"a"})",
      R"({"seq":0,"connectionId":"s","instanceId":"1","type":"content_delta","text":"a"})",
      R"({"seq":0,"seq":1,"connectionId":"s","instanceId":1,"type":"content_delta","text":"a"})",
      "{" + head + R"("inputId":"a","inputId":"b","type":"content_delta","text":"a"})",
      "{" + head + R"("text":"a"})",                                     // no type
      "{" + head + R"("type":"content_delta","type":"thinking","text":"a"})",
      "{" + head + R"("type":"Content_Delta","text":"a"})",
      "{" + head + R"("type":16,"text":"a"})",
      "{" + head + R"("type":-1,"text":"a"})",
      "{" + head + R"("type":3.0,"text":"a"})",
      "{" + head + R"("type":true,"text":"a"})",
      "{" + head + R"("type":"content_delta"})",                          // missing text
      "{" + head + R"("type":"content_delta","text":null})",
      "{" + head + R"("type":"content_delta","text":"a","text":"b"})",
      "{" + head + R"("type":"tool_call","toolCallId":"c","toolName":"n"})",  // no toolTitle
      "{" + head + R"("type":"model_list_ready","models":[]})",             // no currentModel
      "{" + head + R"("type":"permission_request","requestId":"r","options":[]})",  // no toolCall
      "{" + head + R"("type":"permission_request","requestId":"r","toolCall":{},"options":[{"optionId":"o","name":"n","kind":"maybe"}]})",
      "{" + head + R"("type":"turn_complete","usage":null,"stopReason":5})",
      "{" + head + R"("type":"usage_update","used":-1,"size":1})",
      "{" + head + R"("type":"api_retry","retry":{"attempt":1,"maxRetries":2}})",  // no retryDelayMs
      "{" + head + R"("type":"api_retry","retry":{"attempt":1,"maxRetries":2,"retryDelayMs":1,"errorStatus":65536}})",
      "{" + head + R"("type":"mcp_readiness","readiness":{"state":"ready","servers":[{"name":"a","status":"needs_auth"}]}})",
      "{" + head + R"("type":"mcp_readiness","readiness":{"state":"waiting","servers":[]}})",
      "{" + head + R"("type":"mcp_readiness","readiness":{"state":{"ready":null},"servers":[]}})",
      "{" + head + R"("execution":{"runId":"r"},"type":"content_delta","text":"a"})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    // Only the refusal is checked, not its message, so error texts can change without touching
    // this list.
    EXPECT_FALSE(read_acp_event_envelope(text).ok());
  }
}

TEST(AcpEventPayloads, RecordsReadWithTheirRules) {
  // The cache count is optional, while the two others are required and must be whole numbers: 2.0
  // is refused even though its value is 2.
  EXPECT_TRUE(*read_json<TokenUsage>(json::parse(R"({"inputTokens":1,"outputTokens":2})")) ==
              (TokenUsage{1, 2, std::nullopt}));
  EXPECT_FALSE(read_json<TokenUsage>(json::parse(R"({"inputTokens":1})")).ok());
  EXPECT_FALSE(read_json<TokenUsage>(json::parse(R"({"inputTokens":1,"outputTokens":2.0})")).ok());

  // 65535 is the largest status accepted, the top of an unsigned 16-bit number; the refusal list
  // above has 65536.
  auto retry = read_json<ApiRetryStatus>(json::parse(R"({"attempt":1,"maxRetries":2,"retryDelayMs":0.25,"errorStatus":65535})"));
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(retry->error_status, 65535);
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds, so it must
  // be refused and not wrapped to 0.
  EXPECT_FALSE(read_json<ApiRetryStatus>(json::parse(R"({"attempt":4294967296,"maxRetries":2,"retryDelayMs":1})")).ok());

  EXPECT_EQ(*read_stop_reason("refusal"), AcpStopReason::Refusal);
  EXPECT_EQ(*read_stop_reason("max_tokens"), AcpStopReason::MaxTokens);
  // Names are matched with their case. A string that matches none gives Unknown, but a value that
  // is no string at all is an error.
  EXPECT_EQ(*read_stop_reason("END_TURN"), AcpStopReason::Unknown);
  EXPECT_FALSE(read_stop_reason(json(nullptr)).ok());

  // Key order and the extra _meta do not matter, yet each of the three texts is required and null
  // does not count as one.
  EXPECT_TRUE(*read_json<PlanEntryInfo>(json::parse(R"({"status":"s","priority":"p","content":"c","_meta":1})")) ==
              (PlanEntryInfo{"c", "p", "s"}));
  EXPECT_FALSE(read_json<PlanEntryInfo>(json::parse(R"({"content":"c","priority":null,"status":"s"})")).ok());
}

TEST(AcpEventPayloads, ReadinessReportOfMetaKeepsItsLimits) {
  // Builds a report with the given number of servers, each with a name of the given length in
  // bytes. All of its servers share one name, so the accepted report of 256 also shows that
  // repeated names are allowed.
  auto report = [](std::size_t servers, std::size_t name_bytes) {
    json r = {{"state", "connecting"}, {"servers", json::array()}};
    for (std::size_t i = 0; i < servers; ++i)
      r["servers"].push_back({{"name", std::string(name_bytes, 'n')}, {"status", "pending"}});
    return r;
  };
  // Both limits are inclusive: 256 servers and 256 bytes of name pass, and one more of either
  // makes the whole report unreadable, with nothing cut to fit.
  EXPECT_TRUE(read_mcp_readiness(report(256, 4)).has_value());
  EXPECT_FALSE(read_mcp_readiness(report(257, 4)).has_value());
  EXPECT_TRUE(read_mcp_readiness(report(1, 256)).has_value());
  EXPECT_FALSE(read_mcp_readiness(report(1, 257)).has_value());
  // 256 bytes of UTF-8, fewer characters.
  json multibyte = report(1, 0);
  std::string name;
  // Each "é" takes 2 bytes in UTF-8, so 128 of them fill the 256 bytes exactly.
  for (int i = 0; i < 128; ++i) name += "é";
  multibyte["servers"][0]["name"] = name;
  EXPECT_TRUE(read_mcp_readiness(multibyte).has_value());
  // Now 257 bytes but only 129 characters; the refusal shows that the limit counts bytes.
  multibyte["servers"][0]["name"] = name + "x";
  EXPECT_FALSE(read_mcp_readiness(multibyte).has_value());

  // The servers key is required even when the state is ready; the next report shows that an empty
  // list is enough.
  EXPECT_FALSE(read_mcp_readiness(json{{"state", "ready"}}).has_value());
  json extra = report(0, 0);
  // An unknown key is ignored, so a report with added fields can still be read.
  extra["somethingNew"] = {1, 2};
  EXPECT_TRUE(read_mcp_readiness(extra).has_value());
  EXPECT_FALSE(read_mcp_readiness(json("ready")).has_value());
}

}  // namespace
}  // namespace corvane::acp::events
