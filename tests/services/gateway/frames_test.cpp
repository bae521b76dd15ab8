// The relay's frames: the two written forms, the reader's acceptances and refusals, and the
// removal of hand-off blocks.
#include <gtest/gtest.h>

#include "services/gateway/frames.h"

namespace corvane::services::gateway {
namespace {

using nlohmann::json;

// Builds relay frames, writes them as text and as JSON values, reads text back, and strips
// hand-off blocks from message content. A GatewayMessage holds one frame struct in a variant: the
// factory functions fill it, to_text and to_value write it, and parse chooses the alternative from
// the `type` it reads, which type() then reports. The tests therefore reach into a frame with
// std::get on the type they expect. Written text is compared byte by byte where member order
// matters, and as parsed JSON where it does not.
TEST(GatewayFrames, StatusIsWrittenInDeclaredOrderAndAsASortedValue) {
  GatewayMessage m = GatewayMessage::status("idle");
  // The factory takes the time from the clock, so the value is read back out of the frame and
  // spliced into the expected texts; a second clock reading could differ by a millisecond.
  const auto ts = std::get<StatusUpdate>(m.frame).timestamp;
  EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(now_epoch_ms()), 5000.0);
  // The text form keeps the declared order, with `type` first, writes absent values as null and
  // keeps the fraction in 0.0.
  EXPECT_EQ(m.to_text(), R"({"type":"status.update","timestamp":)" + std::to_string(ts) +
                             R"(,"payload":{"agent_status":"idle","current_task":null,"progress":0.0,"active_session":null}})");
  // nlohmann::json stores object members sorted by key, so the value form starts with `payload`
  // and ends with `type`, inside the payload as well as outside it.
  EXPECT_EQ(m.to_value().dump(), R"({"payload":{"active_session":null,"agent_status":"idle","current_task":null,"progress":0.0},"timestamp":)" +
                                     std::to_string(ts) + R"(,"type":"status.update"})");
}

TEST(GatewayFrames, StreamsHaveNoIdAndResponsesCarryTheQueryId) {
  json stream = GatewayMessage::chat_stream("s1", json{{"type", "x"}}, true).to_value();
  EXPECT_FALSE(stream.contains("id"));
  // Compared as parsed values, so the order of the members plays no part here.
  EXPECT_EQ(stream["payload"], json::parse(R"({"session_id":"s1","event":{"type":"x"},"done":true})"));
  json response = GatewayMessage::metadata_response("q-7", json::array()).to_value();
  EXPECT_EQ(response["id"], "q-7");
  EXPECT_EQ(response["type"], "metadata.response");
  // A float that JSON cannot hold becomes null.
  GatewayMessage odd = GatewayMessage::status("running");
  // Set directly in the frame because the factory takes just the status. nlohmann::json can hold
  // an infinite double and turns it into null when dumping, whereas this test asks for null in the
  // value itself.
  std::get<StatusUpdate>(odd.frame).payload.progress = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(odd.to_value()["payload"]["progress"].is_null());
  // Every frame the desktop writes reads back as itself.
  for (const GatewayMessage& m : {GatewayMessage::status("error"), GatewayMessage::chat_stream("s", json(nullptr), false),
                                  GatewayMessage::control_response("c", json{{"success", true}}),
                                  GatewayMessage::error("GATEWAY_CHAT_BUSY", "忙")}) {
    // Comparing the second writing with the first covers every member that is written, including
    // the null event and the non-ASCII error message, without needing equality on the frame types.
    auto back = GatewayMessage::parse(m.to_text());
    ASSERT_TRUE(back.ok()) << m.to_text() << ": " << back.error().text();
    EXPECT_EQ(back->to_text(), m.to_text());
  }
}

// One text for the reader and the outcome expected of it. An accepted row gives one of the type
// constants and leaves `fault` out; a refused row gives an empty type and a fault.
struct ReadCase {
  const char* name;
  const char* text;
  // The type read, or empty when refused; then `fault` is part of the error.
  std::string_view type;
  // Searched for as a substring, and an empty string is found in any text, so a refused row needs
  // a fault to say anything about the reason.
  const char* fault = "";
};

TEST(GatewayFrames, ReaderAcceptsAndRefusesAsTheFormatSays) {
  // Object members may come in any order, but a repeated one is refused, in the frame or in its
  // payload. A timestamp must be a signed 64-bit integer: -5 passes, 1.5 and 1e3 count as floating
  // point, and 9223372036854775808 is one more than the largest value. Frames and payloads may
  // also be arrays that list their values by position; `params` at the end of a control payload
  // may be left out, while a surplus value is refused. A null payload or event passes where free
  // JSON is allowed, but null does not stand in for a string or a number.
  const ReadCase cases[] = {
      {"unbound with an id and type last", R"({"timestamp":1,"payload":{"binding_id":"b"},"id":"x","type":"binding.unbound"})",
       kBindingUnboundType},
      {"query with null target", R"({"type":"metadata.query","id":"q","target_device_id":null,"timestamp":1,"payload":{"query":"projects"}})",
       kMetadataQueryType},
      {"query without target", R"({"type":"metadata.query","id":"q","timestamp":1,"payload":{"query":"projects","params":{"a":1}}})",
       kMetadataQueryType},
      {"query without id", R"({"type":"metadata.query","timestamp":1,"payload":{"query":"projects"}})", "", "missing field `id`"},
      {"control without params", R"({"type":"control.cmd","id":"c","timestamp":1,"payload":{"action":"stop_agent"}})", kControlCmdType},
      {"control without action", R"({"type":"control.cmd","id":"c","timestamp":1,"payload":{"params":null}})", "",
       "missing field `action`"},
      {"unknown type", R"({"type":"status.Update","timestamp":1,"payload":{}})", "", "unknown variant `status.Update`, expected one of `status.update`, `metadata.query`, `metadata.response`, `chat.message`, `chat.stream`, `control.cmd`, `control.response`, `binding.unbound`, `error`"},
      {"no type", R"({"timestamp":1,"payload":{}})", "", "missing field `type`"},
      {"type twice", R"({"type":"error","type":"error","timestamp":1,"payload":{"code":"A","message":"m"}})", "",
       "duplicate field `type`"},
      {"fractional timestamp", R"({"type":"error","timestamp":1.5,"payload":{"code":"A","message":"m"}})", "", "floating point"},
      {"exponent timestamp", R"({"type":"error","timestamp":1e3,"payload":{"code":"A","message":"m"}})", "", "floating point"},
      {"string timestamp", R"({"type":"error","timestamp":"12","payload":{"code":"A","message":"m"}})", "", "string"},
      {"negative timestamp", R"({"type":"error","timestamp":-5,"payload":{"code":"A","message":"m"}})", kErrorType},
      {"timestamp beyond 64 bits", R"({"type":"error","timestamp":9223372036854775808,"payload":{"code":"A","message":"m"}})", "",
       "expected i64"},
      {"null progress", R"({"type":"status.update","timestamp":1,"payload":{"agent_status":"idle","progress":null}})", "",
       "null"},
      {"trailing text", R"({"type":"error","timestamp":1,"payload":{"code":"A","message":"m"}} x)", "", "trailing"},
      {"trailing blanks", "{\"type\":\"error\",\"timestamp\":1,\"payload\":{\"code\":\"A\",\"message\":\"m\"}} \r\n\t", kErrorType},
      {"not an object", R"("status.update")", "", "string"},
      {"null payload string", R"({"type":"chat.message","id":"m","timestamp":1,"payload":{"session_id":null,"project_path":"/p","content":"c"}})",
       "", "null"},
      {"member twice in payload", R"({"type":"binding.unbound","timestamp":1,"payload":{"binding_id":"a","binding_id":"b"}})", "",
       "duplicate field `binding_id`"},
      {"array frame", R"(["chat.message","m",1,["s","/p","hi"]])", kChatMessageType},
      {"array frame too short", R"(["chat.message","m",1])", "", "invalid length"},
      {"array payload without params", R"(["control.cmd","c",1,["stop_agent"]])", kControlCmdType},
      {"array payload too long", R"(["control.cmd","c",1,["stop_agent",null,3]])", "", "invalid length"},
      {"response with null payload", R"({"type":"control.response","id":"c","timestamp":1,"payload":null})", kControlResponseType},
      {"stream with null event", R"({"type":"chat.stream","timestamp":1,"payload":{"session_id":"s","event":null,"done":false}})",
       kChatStreamType},
  };
  for (const auto& c : cases) {
    auto r = GatewayMessage::parse(c.text);
    // ASSERT in both branches, because the line after it reads the value or the error, and just
    // one of them exists.
    if (!c.type.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->type(), c.type) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Looks for a part of the message, so the table need not repeat the full wording or any
      // position the reader adds.
      EXPECT_NE(r.error().text().find(c.fault), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
}

TEST(GatewayFrames, ReadValuesKeepWhatTheyHold) {
  auto q = GatewayMessage::parse(R"({"type":"metadata.query","id":"q","timestamp":-7,"payload":{"query":"sessions"}})");
  ASSERT_TRUE(q.ok());
  const auto& query = std::get<MetadataQuery>(q->frame);
  // The sign survives: the reader stores the timestamp as it came and does not hold it against a
  // clock.
  EXPECT_EQ(query.timestamp, -7);
  // An absent target leaves the optional empty, whereas absent `params` become a JSON null, so
  // code that uses the payload can inspect `params` without asking first whether it was sent.
  EXPECT_FALSE(query.target_device_id.has_value());
  EXPECT_TRUE(query.payload.params.is_null());
  auto s = GatewayMessage::parse(R"({"type":"status.update","timestamp":1,"payload":{"agent_status":"idle","progress":1}})");
  ASSERT_TRUE(s.ok());
  // The text holds the integer 1 and the field is a double. Whole numbers are accepted for
  // `progress`, though fractions are not accepted for a timestamp.
  EXPECT_EQ(std::get<StatusUpdate>(s->frame).payload.progress, 1.0);
  // The positional form with `params` left off: the one element of the payload array is the
  // action, and `params` reads as null, just as in the object form.
  auto c = GatewayMessage::parse(R"(["control.cmd","c",1,["open_session"]])");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(std::get<ControlCmd>(c->frame).payload.action, "open_session");
  EXPECT_TRUE(std::get<ControlCmd>(c->frame).payload.params.is_null());
}

TEST(GatewayFrames, HandoffBlocksAreStripped) {
  const json handoff = {{"type", "expert_handoff"}, {"expert", "e"}};
  const json text = {{"type", "text"}, {"text", "hi"}};
  struct Case {
    const char* name;
    // nullopt means that the message has no blocks at all, which differs from an optional that
    // holds an empty array or a JSON null.
    std::optional<json> blocks;
    std::optional<json> expected;
  };
  // An array loses its hand-off entries and keeps the rest. When nothing is left, or the array was
  // empty from the start, the result is nullopt and not []. A lone hand-off object also becomes
  // nullopt, while another object or a string stays as it is. A `type` of 1 is kept: the
  // comparison must cope with a value that is no string, since asking nlohmann::json for a string
  // there would throw.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"text and hand-off", json::array({text, handoff}), json::array({text})},
      {"only hand-offs", json::array({handoff, handoff}), std::nullopt},
      {"empty", json::array(), std::nullopt},
      {"single hand-off object", handoff, std::nullopt},
      {"other object", text, text},
      {"string", json("blocks"), json("blocks")},
      {"hand-off type that is no string", json::array({json{{"type", 1}}}), json::array({json{{"type", 1}}})},
  };
  for (const auto& c : cases) {
    // strip_handoff_blocks edits its argument in place and the table is const, so it works on a
    // copy.
    std::optional<json> blocks = c.blocks;
    strip_handoff_blocks(blocks);
    EXPECT_EQ(blocks, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane::services::gateway
