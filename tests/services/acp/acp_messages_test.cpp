// JSON-RPC lines and the ACP records: how a line from the agent is classified, the one form of
// every line this side writes, and the readers and writers of the protocol's messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/message.h"
#include "acp/protocol/inbox_item.h"
#include "acp/protocol/messages.h"
#include "acp/protocol/session_update.h"
#include "core/json_write.h"

namespace corvane::acp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace jsonrpc;
using namespace protocol;

// ---- lines ---------------------------------------------------------------------------------

TEST(JsonRpcLine, ClassifiesRequestsNotificationsAndResponses) {
  // A line holding both "id" and "method" is a request. std::get throws if the variant holds
  // another alternative, so each std::get in this test also checks how the line was classified.
  auto req = decode_line(R"({"jsonrpc":"2.0","id":"a","method":"session/request_permission","params":{"x":1}})");
  ASSERT_TRUE(req.ok());
  const auto& r = std::get<IncomingRequest>(*req);
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.method, "session/request_permission");
  EXPECT_EQ(r.params, (json{{"x", 1}}));

  // Without an "id" the same shape is a notification. The line also omits "jsonrpc", which is
  // accepted, while a wrong value is refused in RefusesWhatIsNotOneMessage. Missing params read as
  // JSON null.
  auto note = decode_line(R"({"method":"session/update"})");
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(std::get<IncomingNotification>(*note).params, json());
  // line_bytes is the length of the line as received: 10 bytes for the brace, the key and its
  // colon, 16 for the quoted method and 1 for the closing brace make 27.
  EXPECT_EQ(std::get<IncomingNotification>(*note).line_bytes, 27u);

  // A null result is still a result. What counts is that the member is present, since {"id":1}
  // with neither "result" nor "error" is refused.
  auto ok = decode_line(R"({"jsonrpc":"2.0","id":7,"result":null})");
  ASSERT_TRUE(ok.ok());
  const auto& resp = std::get<IncomingResponse>(*ok);
  EXPECT_EQ(our_request_id(resp.id), 7u);
  EXPECT_EQ(std::get<json>(resp.outcome), json());

  auto err = decode_line(R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"no","data":[1]}})");
  ASSERT_TRUE(err.ok());
  // In nlohmann/json, json{1} with braces builds the array [1], not the number 1, so it matches
  // the "data" that was sent.
  EXPECT_EQ(std::get<RpcError>(std::get<IncomingResponse>(*err).outcome), (RpcError{-32000, "no", json{1}}));

  // Our own ids are written as non-negative integers, so the string "7" must not match request 7
  // and -1 must not wrap to a large unsigned value. Both give an empty optional.
  EXPECT_FALSE(our_request_id(json("7")).has_value());
  EXPECT_FALSE(our_request_id(json(-1)).has_value());
}

TEST(JsonRpcLine, ALoneSurrogateIsReadAsTheReplacementCharacter) {
  auto m = decode_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"text":"cut \ud83d"}})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(std::get<IncomingNotification>(*m).params["text"], "cut \xEF\xBF\xBD");
}

TEST(JsonRpcLine, RefusesWhatIsNotOneMessage) {
  // Each row pairs a line with the start of its error. The first two rows fix just the shared
  // prefix, because what follows is the parser's wording. Ids are quoted as JSON, so 1 appears
  // bare and "q" keeps its quotes. The code 4294967296 is 2^32 and is refused like a non-integer
  // instead of being truncated to 0. The repeated "id" needs a check of its own, as a plain
  // nlohmann parse would silently keep one of the two.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid JSON-RPC message: "},
      {"garbage", "invalid JSON-RPC message: "},
      {"[1,2]", "invalid JSON-RPC message: not an object"},
      {R"({"jsonrpc":"1.0","method":"x"})", "invalid JSON-RPC message: \"jsonrpc\" is not \"2.0\""},
      {R"({"id":null,"result":1})", "invalid JSON-RPC message: \"id\" is neither an integer nor a string"},
      {R"({"id":1.5,"result":1})", "invalid JSON-RPC message: \"id\" is neither an integer nor a string"},
      {R"({"method":5})", "invalid JSON-RPC message: \"method\" is not a string"},
      {R"({"method":"m","params":3})", "invalid JSON-RPC message: \"params\" is neither an object nor an array"},
      {R"({"a":1})", "invalid JSON-RPC message: neither \"method\" nor \"id\""},
      {R"({"id":1})", "invalid JSON-RPC message: response 1 must hold exactly one of \"result\" and \"error\""},
      {R"({"id":"q","result":1,"error":{}})", "invalid JSON-RPC message: response \"q\" must hold exactly one of \"result\" and \"error\""},
      {R"({"id":1,"error":{"code":"x","message":"m"}})", "invalid JSON-RPC message: response 1 has an error without an integer \"code\" and a string \"message\""},
      {R"({"id":1,"error":{"code":4294967296,"message":"m"}})", "invalid JSON-RPC message: response 1 has an error without an integer \"code\" and a string \"message\""},
      {R"({"id":1,"id":2,"result":1})", "invalid JSON-RPC message: duplicate field `id`"},
      // Bytes that are not UTF-8 say nothing a replacement could keep.
      {"{\"method\":\"m\",\"params\":{\"t\":\"\xC3\x28\"}}", "invalid JSON-RPC message: invalid unicode code point"},
  };
  for (const auto& [line, text] : cases) {
    // ASSERT stops the test at the first line that is wrongly accepted, since the next statement
    // reads an error that would not exist. The starts_with check is an EXPECT, so wording
    // mismatches are reported for all rows.
    auto m = decode_line(line);
    ASSERT_FALSE(m.ok()) << line;
    EXPECT_TRUE(m.error().message.starts_with(text)) << line << " -> " << m.error().message;
  }
}

TEST(JsonRpcLine, EveryWrittenLineHasOneForm) {
  // ordered_json keeps insertion order, so "b" stays ahead of "a" in the output; plain json would
  // sort the keys.
  ordered_json params;
  params["b"] = "x\ny";
  params["a"] = 1;
  // The value holds a real newline, while the raw string expects a backslash followed by n.
  // Escaping it keeps a message on one line, which a line-based reader depends on.
  EXPECT_EQ(encode_request(3, "session/new", params),
            R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"b":"x\ny","a":1}})");
  EXPECT_EQ(encode_notification("session/cancel", ordered_json{{"sessionId", "s"}}),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(encode_result(json("id-1"), ordered_json::object()), R"({"jsonrpc":"2.0","id":"id-1","result":{}})");
  // RpcError::internal puts its argument in "data" and keeps the fixed message "Internal error"
  // with code -32603. "data" comes before "message" in the written text.
  EXPECT_EQ(encode_error(json(5), RpcError::internal("boom")),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"data":"boom","message":"Internal error"}})");
  // text() joins message and data for display. When the message is empty and there is no data, it
  // falls back to the code, so the text is not blank.
  EXPECT_EQ(RpcError::internal("boom").text(), "Internal error: boom");
  EXPECT_EQ((RpcError{-1, "", std::nullopt}).text(), "-1");
}

// ---- the requests this side writes -----------------------------------------------------------

TEST(AcpWriters, RequestParamsKeepTheProtocolsMemberOrder) {
  // This value goes into the load_session_params row, where it must come out as the last member,
  // "_meta".
  ordered_json meta;
  meta["k"] = 1;
  // The rows cover optional members both absent and present. An unset optional or an empty
  // directory list drops its member entirely, but a null server list is still written as
  // "mcpServers":[]. Gateway credentials travel under "_meta", with the key as the x-api-key
  // header.
  const std::pair<ordered_json, const char*> cases[] = {
      {authenticate_params("gateway", std::nullopt), R"({"methodId":"gateway"})"},
      {authenticate_params("gateway", GatewayCredentials{"https://h", "K"}),
       R"({"methodId":"gateway","_meta":{"gateway":{"baseUrl":"https://h","headers":{"x-api-key":"K"}}}})"},
      {new_session_params("/p", ordered_json(), {}, std::nullopt), R"({"cwd":"/p","mcpServers":[]})"},
      {load_session_params("s", "/p", ordered_json::array({1}), {"/v/g", "/v/p"}, meta),
       R"({"sessionId":"s","cwd":"/p","mcpServers":[1],"additionalDirectories":["/v/g","/v/p"],"_meta":{"k":1}})"},
      {set_config_option_params("s", "model", "opus"), R"({"sessionId":"s","configId":"model","value":"opus"})"},
      {prompt_params("s", ordered_json::array({text_block("hi"), image_block("AA==", "image/png")}), std::nullopt),
       R"({"sessionId":"s","prompt":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mimeType":"image/png"}]})"},
      {session_id_params("s"), R"({"sessionId":"s"})"},
      {check_context_capacity_params("s", 200000), R"({"sessionId":"s","capacity":200000})"},
      {permission_selected("allow", std::nullopt), R"({"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {permission_selected("answer", ordered_json{{"corvaneQuestionAnswers", ordered_json::object()}}),
       R"({"outcome":{"outcome":"selected","optionId":"answer"},"_meta":{"corvaneQuestionAnswers":{}}})"},
      {permission_cancelled(ordered_json{{"corvaneQuestionEndReason", "timeout"}}),
       R"({"outcome":{"outcome":"cancelled"},"_meta":{"corvaneQuestionEndReason":"timeout"}})"},
  };
  // Comparing the dumped text instead of JSON values makes member order, spacing and omitted
  // members part of the check.
  for (const auto& [params, text] : cases) EXPECT_EQ(dump_compact(params), text);
}

// ---- initialize ------------------------------------------------------------------------------

TEST(AcpReaders, CorvaneCapabilitiesAcceptExactlyTheirValues) {
  // These two objects are the full accepted values. The rows below reuse them whole or with one
  // member altered, so a refusal can be traced to that single change.
  const json steering = {{"v", 1}, {"handoff", true}, {"finalBoundary", "native_idle"}};
  const json compaction = {{"v", 1}, {"lifecycle", true}, {"manual", true}, {"fence", "native_idle"},
                           {"skipWithoutBoundary", "manual_only"}};
  // The flags are the expected result for steering, input_ack and compaction, in the order in
  // which the rows list them.
  struct Case {
    json meta;
    bool steering, input_ack, compaction;
  };
  // base is taken by value, so changing a member leaves the shared steering and compaction objects
  // intact for the other rows.
  auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // Matching is strict on type as well as value: "1", 1.0, a numeric 1 for true and a trailing
  // space all turn the capability off. The 1.0 rows matter because nlohmann/json treats 1 == 1.0
  // as equal, so a bare comparison would accept them. An unknown extra member is tolerated, but
  // leaving out skipWithoutBoundary is not.
  const Case cases[] = {
      {json::object(), false, false, false},
      {{{"corvaneSteering", steering}, {"corvaneInputAck", {{"v", 1}}}, {"corvaneCompaction", compaction}}, true, true, true},
      {{{"corvaneInputAck", {{"v", 1}, {"extra", "x"}}}}, false, true, false},
      {{{"corvaneInputAck", {{"v", 2}}}}, false, false, false},
      {{{"corvaneInputAck", {{"v", "1"}}}}, false, false, false},
      {{{"corvaneInputAck", {{"v", 1.0}}}}, false, false, false},
      {{{"corvaneInputAck", 1}}, false, false, false},
      {{{"corvaneSteering", with(steering, "finalBoundary", "native_idle ")}}, false, false, false},
      {{{"corvaneSteering", with(steering, "handoff", 1)}}, false, false, false},
      {{{"corvaneCompaction", with(compaction, "v", 1.0)}}, false, false, false},
      {{{"corvaneCompaction", with(compaction, "fence", "native_idle ")}}, false, false, false},
      {{{"corvaneCompaction", json{{"v", 1}, {"lifecycle", true}, {"manual", true}, {"fence", "native_idle"}}}}, false, false, false},
  };
  for (const auto& c : cases) {
    auto caps = CorvaneCapabilities::read(Meta(c.meta));
    EXPECT_EQ(caps.steering, c.steering) << c.meta;
    EXPECT_EQ(caps.input_ack, c.input_ack) << c.meta;
    EXPECT_EQ(caps.compaction, c.compaction) << c.meta;
  }
  // With no meta at all, every capability is off and the text lists all three after "none of".
  // Once one is present, as in the next check, the text is just the missing names in the same
  // order.
  EXPECT_EQ(CorvaneCapabilities::read(std::nullopt).missing_text(),
            "none of corvaneSteering, corvaneInputAck, corvaneCompaction");
  CorvaneCapabilities some;
  some.input_ack = true;
  EXPECT_EQ(some.missing_text(), "corvaneSteering, corvaneCompaction");
}

TEST(AcpReaders, InitializeResponseFallsBackToTheSchemaDefaults) {
  // Here protocolVersion is the strict member; the rest is mixed valid and malformed input that
  // must not fail the read.
  auto r = InitializeResponse::read_json({{"protocolVersion", 1},
                                          {"agentCapabilities", {{"loadSession", "yes"}, {"promptCapabilities", {{"image", true}}},
                                                                 {"sessionCapabilities", {{"close", nullptr}, {"list", json::object()}}}}},
                                          {"authMethods", json::array({{{"id", "gateway"}, {"name", "G"}, {"_meta", {{"gateway", {{"protocol", "anthropic"}}}}}},
                                                                       {{"id", 5}},
                                                                       {{"id", "t"}, {"name", "T"}, {"type", "terminal"}}})},
                                          {"agentInfo", {{"name", "a"}}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // "yes" is not a boolean, so load_session falls back to false without costing the valid prompt
  // capability beside it. A null "close" likewise does not count as support for closing.
  EXPECT_FALSE(r->agent_capabilities.load_session);
  EXPECT_TRUE(r->agent_capabilities.prompt_image);
  EXPECT_FALSE(r->agent_capabilities.session_close());
  // The entry with id 5 is dropped and its neighbours are kept, so "t" moves from position 2 in
  // the input to index 1, which the next line relies on.
  EXPECT_EQ(r->auth_method_ids(), (std::vector<std::string>{"gateway", "t"}));
  EXPECT_EQ(r->auth_methods[1].type, "terminal");
  // An agentInfo that holds just a name reads as absent instead of failing the response.
  EXPECT_FALSE(r->agent_info.has_value());
  EXPECT_TRUE(check_protocol_version(*r).ok());

  // Reading and version checking are separate steps. Version 3 fits the field and reads fine, even
  // with agentCapabilities of the wrong type, and it is check_protocol_version that refuses it.
  auto bare = InitializeResponse::read_json({{"protocolVersion", 3}, {"agentCapabilities", 7}});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(check_protocol_version(*bare).error().message, "ACP protocol version 3 is not supported");
  EXPECT_EQ(InitializeResponse::read_json(json::object()).error().message, "missing field `protocolVersion`");
  // 70000 is above 65535, the largest u16, so the read itself fails and no truncated version
  // number reaches the version check.
  EXPECT_EQ(InitializeResponse::read_json({{"protocolVersion", 70000}}).error().message,
            "invalid value: integer `70000`, expected u16");
}

TEST(AcpReaders, AnswersOfTheSessionRequests) {
  // sessionId is required in the answer to a new session, while modes of the wrong type read as
  // absent. The option holding nothing but an id is skipped, leaving one whose boolean value lands
  // in current_bool.
  auto created = SessionSetup::read_new({{"sessionId", "s"}, {"modes", 5},
                                         {"configOptions", json::array({{{"id", "m"}, {"name", "M"}, {"type", "boolean"}, {"currentValue", true}},
                                                                        {{"id", "bad"}}})}});
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(created->modes.has_value());
  ASSERT_EQ(created->config_options->size(), 1u);
  EXPECT_EQ(created->config_options->at(0).current_bool, true);
  EXPECT_EQ(SessionSetup::read_new(json::object()).error().message, "missing field `sessionId`");
  // The answer to a load may be null, because the caller already knows the session id; read_new on
  // an empty object fails for lack of it.
  EXPECT_TRUE(SessionSetup::read_load(nullptr).ok());

  // "options" can hold plain values or groups of values. When its items are groups they fill
  // groups, and the flat options list stays empty, so a caller has to look at both.
  auto grouped = SessionConfigOption::read_json(
      {{"id", "model"}, {"name", "Model"}, {"type", "select"}, {"currentValue", "a"},
       {"options", json::array({{{"group", "g"}, {"name", "G"}, {"options", json::array({{{"value", "a"}, {"name", "A"}}})}}})}});
  ASSERT_TRUE(grouped.ok()) << grouped.error().message;
  EXPECT_TRUE(grouped->options.empty());
  EXPECT_EQ(grouped->groups.at(0).options.at(0).value, "a");

  // A missing configOptions is an error, but one of the wrong type reads as an empty list.
  EXPECT_EQ(SetConfigOptionResponse::read_json(json::object()).error().message, "missing field `configOptions`");
  EXPECT_TRUE(SetConfigOptionResponse::read_json({{"configOptions", "x"}})->config_options.empty());

  // stopReason decides the outcome and is strict, as the unknown "done" shows below. An incomplete
  // usage is dropped as a whole rather than filled with zeros, and "_meta" is passed on unchanged.
  auto p = PromptResponse::read_json({{"stopReason", "cancelled"}, {"usage", {{"inputTokens", 1}}}, {"_meta", {{"k", 1}}}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->stop_reason, StopReason::Cancelled);
  EXPECT_FALSE(p->usage.has_value());
  EXPECT_EQ(p->meta, (json{{"k", 1}}));
  EXPECT_EQ(PromptResponse::read_json({{"stopReason", "done"}}).error().message,
            "unknown variant `done`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, `cancelled`");
}

TEST(AcpReaders, RequestsOfTheAgent) {
  // The unknown tool call kind reads as absent, yet tool_call_raw keeps the object as sent, so the
  // original value can still be recovered from it.
  auto q = RequestPermissionRequest::read_json(
      {{"sessionId", "s"},
       {"toolCall", {{"toolCallId", "c"}, {"title", "AskUserQuestion"}, {"_meta", {{"corvaneQuestion", 1}}}, {"kind", "nonsense"}}},
       {"options", json::array({{{"optionId", "a"}, {"name", "Allow"}, {"kind", "allow_once"}}})}});
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->tool_call.title, "AskUserQuestion");
  EXPECT_FALSE(q->tool_call.kind.has_value());
  EXPECT_EQ(q->tool_call_raw["kind"], "nonsense");
  EXPECT_EQ(q->options.at(0).kind, PermissionOptionKind::AllowOnce);
  // The kind of an option is strict, unlike the kind of the tool call: an unknown one fails the
  // whole request instead of dropping the option.
  EXPECT_EQ(RequestPermissionRequest::read_json({{"sessionId", "s"}, {"toolCall", {{"toolCallId", "c"}}},
                                                 {"options", json::array({{{"optionId", "a"}, {"name", "A"}, {"kind", "maybe"}}})}})
                .error()
                .message,
            "unknown variant `maybe`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`");

  // arguments must be present but may be null. The next check leaves it out and gets a missing
  // field error, so absence and null are kept apart.
  auto h = read_json<HostActionRequest>({{"version", 1}, {"action", "register_artifact"}, {"arguments", nullptr}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->action, HostActionName::RegisterArtifact);
  EXPECT_EQ(read_json<HostActionRequest>({{"version", 1}, {"action", "open_file"}}).error().message,
            "missing field `arguments`");
  EXPECT_EQ(read_json<HostActionRequest>({{"version", 1}, {"action", "run"}, {"arguments", 1}}).error().message,
            "unknown variant `run`, expected one of `open_file`, `open_turn_review`, `register_artifact`");
}

// ---- session/update --------------------------------------------------------------------------

json notification(json update) { return {{"sessionId", "s"}, {"update", std::move(update)}}; }

TEST(AcpSessionUpdate, OptionalMembersAreLenientAndListsSkipBadItems) {
  // Each malformed member sits next to valid ones, to show how far the damage spreads: a bad
  // optional member is lost alone, and a list item lacking a required member is lost whole.
  auto n = SessionNotification::read_json(
      {{"sessionId", "s"},
       {"_meta", {{"corvaneInputAck", {{"v", 1}, {"id", "i"}}}}},
       {"update",
        {{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "Edit"}, {"kind", 4}, {"status", "in_progress"},
         {"content", json::array({{{"type", "diff"}, {"path", "/a"}, {"newText", "n"}, {"oldText", 3}},
                                  {{"type", "diff"}},
                                  {{"type", "content"}, {"content", {{"type", "text"}, {"text", "out"}}}},
                                  {{"type", "terminal"}, {"terminalId", "t"}}})},
         {"locations", json::array({{{"path", "/a"}, {"line", -1}}, {{"line", 2}}})},
         {"rawInput", {{"file_path", "/a"}}},
         {"_meta", {{"claudeCode", {{"toolName", "Edit"}}}}}}}});
  ASSERT_TRUE(n.ok()) << n.error().message;
  // "_meta" occurs at two levels. This one belongs to the notification; the one checked at the end
  // of this block belongs to the tool call, and they must not be mixed up.
  EXPECT_EQ(n->meta->at("corvaneInputAck")["id"], "i");
  const auto& call = std::get<ToolCallStarted>(n->update).call;
  EXPECT_FALSE(call.kind.has_value());
  EXPECT_EQ(call.status, ToolCallStatus::InProgress);
  // Four items were sent and the bare {"type":"diff"} is skipped, leaving three in their original
  // order. The first diff survives its numeric oldText, which just reads as absent.
  ASSERT_EQ(call.content.size(), 3u);
  const auto& diff = std::get<ToolCallDiff>(call.content[0].value);
  EXPECT_FALSE(diff.old_text.has_value());
  EXPECT_EQ(call.content[1].type(), "content");
  EXPECT_EQ(*std::get<ToolCallContentBlock>(call.content[1].value).content.text(), "out");
  EXPECT_EQ(call.content[2].type(), "terminal");
  // The location with line -1 keeps its path and loses the line, while the one without a path is
  // dropped.
  ASSERT_EQ(call.locations.size(), 1u);
  EXPECT_FALSE(call.locations[0].line.has_value());
  EXPECT_EQ(call.raw_input, (json{{"file_path", "/a"}}));
  EXPECT_EQ(call.meta->at("claudeCode")["toolName"], "Edit");

  // Null is treated differently by member: content reads as absent, whereas rawOutput keeps the
  // null as a value. A title of the wrong type is also absent.
  auto progress = read_session_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}, {"content", nullptr},
                                       {"rawOutput", nullptr}, {"title", 1}});
  ASSERT_TRUE(progress.ok());
  const auto& u = std::get<ToolCallProgress>(*progress).update;
  EXPECT_FALSE(u.content.has_value());
  EXPECT_FALSE(u.title.has_value());
  EXPECT_EQ(u.raw_output, json());  // present, null

  // The numeric messageId does not fail the chunk. Within the annotations, the unknown audience
  // "robot" is filtered out and the non-numeric priority is dropped, while "user" stays.
  auto chunk = read_session_update({{"sessionUpdate", "agent_message_chunk"}, {"messageId", 5},
                                    {"content", {{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"blob", "AA=="}}},
                                                 {"annotations", {{"audience", json::array({"user", "robot"})}, {"priority", "high"}}}}}});
  ASSERT_TRUE(chunk.ok()) << chunk.error().message;
  const auto& block = std::get<AgentMessageChunk>(*chunk).content;
  EXPECT_EQ(block.type(), "resource");
  const auto& res = std::get<EmbeddedResource>(block.value);
  EXPECT_EQ(res.blob, "AA==");
  EXPECT_FALSE(res.text.has_value());
  EXPECT_EQ(res.annotations->audience, (std::vector<std::string>{"user"}));
  EXPECT_FALSE(res.annotations->priority.has_value());

  // A malformed cost is dropped and the update with its required used and size is kept.
  auto usage = read_session_update({{"sessionUpdate", "usage_update"}, {"used", 5}, {"size", 9}, {"cost", {{"amount", "x"}}}});
  ASSERT_TRUE(usage.ok());
  EXPECT_FALSE(std::get<UsageUpdate>(*usage).cost.has_value());
  // An unknown priority makes the first entry invalid, so it is skipped whole and "b" becomes
  // entry 0.
  auto plan = read_session_update({{"sessionUpdate", "plan"}, {"entries", json::array({{{"content", "a"}, {"priority", "top"}, {"status", "pending"}},
                                                                                        {{"content", "b"}, {"priority", "low"}, {"status", "pending"}}})}});
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(std::get<PlanUpdateKind>(*plan).entries.size(), 1u);
  EXPECT_EQ(std::get<PlanUpdateKind>(*plan).entries[0].content, "b");
}

TEST(AcpSessionUpdate, RequiredMembersAreStrict) {
  // Each row breaks one required member or one typed value and expects the exact error text. A bad
  // single content block fails the whole update with the block's own error, in contrast to a bad
  // item in a tool call's content list, which is skipped. An optional member can be strict too, as
  // the numeric cwd of subagent_update shows.
  const std::pair<json, const char*> cases[] = {
      {json::object(), "missing field `sessionUpdate`"},
      {{{"sessionUpdate", 3}}, "invalid type: integer `3`, expected a string"},
      {{{"sessionUpdate", ""}}, "invalid length 0, expected an update kind of at least 1 character"},
      {{{"sessionUpdate", "agent_message_chunk"}}, "missing field `content`"},
      {{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "video"}}}},
       "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
      {{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}}}}, "missing field `text`"},
      {{{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}}, "missing field `title`"},
      {{{"sessionUpdate", "tool_call_update"}, {"toolCallId", 1}}, "invalid type: integer `1`, expected a string"},
      {{{"sessionUpdate", "plan"}}, "missing field `entries`"},
      {{{"sessionUpdate", "usage_update"}, {"used", -1}, {"size", 1}}, "invalid value: integer `-1`, expected u64"},
      {{{"sessionUpdate", "current_mode_update"}}, "missing field `currentModeId`"},
      {{{"sessionUpdate", "notice"}, {"severity", "info"}, {"title", ""}}, "invalid length 0, expected a notice title of at least 1 character"},
      {{{"sessionUpdate", "plan_update"}, {"plan", {{"type", "gantt"}, {"planId", "p"}}}}, "unknown variant `gantt`, expected `items` or `markdown`"},
      {{{"sessionUpdate", "subagent_update"}, {"sessionId", "c"}, {"cwd", 5}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [update, text] : cases) {
    auto u = read_session_update(update);
    ASSERT_FALSE(u.ok()) << update;
    EXPECT_EQ(u.error().message, text) << update;
  }
  // The update here is acceptable by itself, so the error comes from the envelope around it.
  EXPECT_EQ(SessionNotification::read_json({{"update", {{"sessionUpdate", "plan_removed"}, {"planId", "p"}}}}).error().message,
            "missing field `sessionId`");
}

TEST(AcpSessionUpdate, UnknownKindsAreKeptAsSent) {
  const json update = {{"sessionUpdate", "prompt_suggestions_update"}, {"suggestions", json::array({"a"})}};
  // An update kind with no type of its own is not an error: the item still counts as an update,
  // and raw holds the complete object, including its sessionUpdate member.
  auto item = inbox_item_of(IncomingNotification{"session/update", notification(update), 10});
  ASSERT_TRUE(item.is_update());
  const auto& raw = std::get<UnknownUpdate>(item.update->update);
  EXPECT_EQ(raw.kind, "prompt_suggestions_update");
  EXPECT_EQ(raw.raw, update);
  // For an unknown update the kind is the string the agent sent, not a generic label.
  EXPECT_EQ(session_update_kind(item.update->update), "prompt_suggestions_update");

  // A session/update that cannot be read still yields an item. It carries the error and the
  // original params, so nothing is lost to the consumer.
  auto bad = inbox_item_of(IncomingNotification{"session/update", json::array(), 2});
  EXPECT_FALSE(bad.is_update());
  EXPECT_EQ(bad.update_error->message, "invalid type: sequence, expected struct SessionNotification");
  EXPECT_EQ(bad.params, json::array());
  // Another method gives neither an update nor an error. is_update() alone therefore cannot tell
  // it from a malformed session/update; update_error has to be checked as well.
  auto other = inbox_item_of(IncomingNotification{"_x/y", json{{"a", 1}}, 2});
  EXPECT_FALSE(other.is_update());
  EXPECT_FALSE(other.update_error.has_value());
}

}  // namespace
}  // namespace corvane::acp
