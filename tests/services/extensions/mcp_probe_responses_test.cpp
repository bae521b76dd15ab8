// How the probe reads an MCP server's answer to `initialize`: which messages count as the
// answer, plain and event-stream bodies, the older transport's endpoint event, standard-output
// lines, and the cutting of an event stream that arrives in arbitrary chunks.
#include <gtest/gtest.h>

#include "services/extensions/mcp_probe_responses.h"

namespace corvane::services::extensions {
namespace mcp_probe_responses_test {

using nlohmann::json;
using Kind = InitializeOutcome::Kind;

std::string verdict(const InitializeOutcome& o) {
  switch (o.kind) {
    case Kind::no_match: return "no match";
    case Kind::success: return "success";
    case Kind::failure: return "failure: " + o.message;
  }
  return "?";
}

const char* kAnswer = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";

TEST(McpInitializeAnswer, OnlyAConformingAnswerWithId1Matches) {
  struct Row {
    const char* message;
    const char* expected;
  } rows[] = {
      {kAnswer, "success"},
      {R"({"jsonrpc":"2.0","id":"1","result":{"protocolVersion":"x"}})", "no match"},
      {R"({"jsonrpc":"2.0","id":1.0,"result":{"protocolVersion":"x"}})", "no match"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"x"}})", "no match"},
      {R"({"jsonrpc":"1.0","id":1,"result":{"protocolVersion":"x"}})", "no match"},
      {R"({"id":1,"result":{"protocolVersion":"x"}})", "no match"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "no match"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":""}})", "no match"},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", "failure: JSON-RPC error"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":""}})", "failure: "},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"nope"},"result":{"protocolVersion":"x"}})",
       "failure: nope"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":7}})", "failure: JSON-RPC error"},
      {R"([1])", "no match"},
  };
  for (const auto& r : rows) EXPECT_EQ(verdict(match_initialize_response(json::parse(r.message))), r.expected) << r.message;
}

TEST(McpInitializeAnswer, BodiesArePlainJsonOrEventStreams) {
  const std::string answer = kAnswer;
  struct Row {
    std::string body;
    const char* expected;
  } rows[] = {
      {answer, "success"},
      {"event: message\ndata: " + answer + "\n\n", "success"},
      {"event: message\r\ndata: " + answer + "\r\n\r\n", "success"},
      {"event: message\rdata: " + answer + "\r\r", "success"},
      // Data that no empty line closes is not an event yet.
      {"event: message\ndata: " + answer + "\n", "no match"},
      {"event: message\ndata: " + answer, "no match"},
      // One message over two data lines is joined with a line feed.
      {"data: {\"jsonrpc\":\"2.0\",\"id\":1,\ndata: \"result\":{\"protocolVersion\":\"v\"}}\n\n", "success"},
      // A notification first, then the answer; a data line that is no JSON is skipped.
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\ndata: not json\n\ndata: " + answer +
           "\n\n",
       "success"},
      {"data:" + answer + "\n\n", "success"},
      {": comment\nid: 4\nretry: 10\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"message\":\"m\"}}\n\n",
       "failure: m"},
      {"DATA: " + answer + "\n\n", "no match"},
      {"", "no match"},
  };
  for (const auto& r : rows) EXPECT_EQ(verdict(parse_http_initialize_body(r.body)), r.expected) << r.body;
}

TEST(McpInitializeAnswer, EndpointEventOfTheOlderTransport) {
  struct Row {
    const char* event;
    std::optional<std::string> expected;
  } rows[] = {
      {"event: endpoint\ndata:  /messages?sessionId=abc  \n\n", "/messages?sessionId=abc"},
      {"event:endpoint\r\ndata: http://127.0.0.1:9/m\r\n", "http://127.0.0.1:9/m"},
      {"data: {\"endpoint\":\" /post \"}\n\n", " /post "},
      {"event: message\ndata: /messages\n\n", std::nullopt},
      {"event: message\ndata: {\"endpoint\":\"\"}\n\n", std::nullopt},
      {"event: endpoint\ndata:   \n\n", std::nullopt},
      // The last event line names the event.
      {"event: endpoint\nevent: message\ndata: /m\n\n", std::nullopt},
      // Empty lines end nothing here: the whole text is one event.
      {"event: endpoint\n\ndata: /a\n\ndata: /b\n", "/a\n/b"},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_sse_endpoint_event(r.event), r.expected) << r.event;
}

TEST(McpInitializeAnswer, StandardOutputLines) {
  auto line = [](std::string_view text) -> std::string {
    auto r = initialize_response_line(text);
    if (!r) return "error: " + r.error().text();
    return *r ? (*r)->dump() : "skip";
  };
  EXPECT_EQ(line("server starting..."), "skip");
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":2,"result":{}})"), "skip");
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":"1","result":{}})"), "skip");
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","id":1.0,"result":{}})"), "skip");
  EXPECT_EQ(line(R"({"jsonrpc":"2.0","method":"notifications/message"})"), "skip");
  // jsonrpc is not looked at on standard I/O.
  EXPECT_EQ(line(R"({"id":1,"result":null})"), R"({"id":1,"result":null})");
  EXPECT_EQ(line("\xff\xfe"), "error: stream did not contain valid UTF-8");

  auto judged = [](const char* text) {
    auto s = judge_stdio_initialize_response(json::parse(text));
    return s ? std::string("ok") : s.error().text();
  };
  EXPECT_EQ(judged(R"({"id":1,"result":{}})"), "ok");
  EXPECT_EQ(judged(R"({"id":1,"result":null})"), "MCP initialize response is missing result");
  EXPECT_EQ(judged(R"({"id":1})"), "MCP initialize response is missing result");
  EXPECT_EQ(judged(R"({"id":1,"error":{"code":-32601,"message":"no"},"result":{}})"),
            R"(MCP initialize returned error: {"code":-32601,"message":"no"})");
  EXPECT_EQ(judged(R"({"id":1,"error":null})"), "MCP initialize returned error: null");
}

// Events cut from a stream come out the same however the stream is chunked.
TEST(McpInitializeAnswer, EventCutterIsIndependentOfChunking) {
  const std::string stream =
      "\xEF\xBB\xBF" "event: endpoint\r\ndata: /m\r\n\r\n: keep-alive\n\ndata: a\rdata: b\r\rdata: tail";
  const std::vector<std::string> expected = {"event: endpoint\r\ndata: /m\r\n\r\n", ": keep-alive\n\n",
                                             "data: a\rdata: b\r\r"};
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    EventCutter cutter;
    std::vector<std::string> events;
    for (std::size_t i = 0; i < stream.size(); i += size) {
      cutter.append(std::string_view(stream).substr(i, size));
      for (;;) {
        auto e = cutter.next();
        ASSERT_TRUE(e) << e.error().text();
        if (!*e) break;
        events.push_back(**e);
      }
    }
    // Whatever the chunking, the same events come out and the unfinished tail stays buffered.
    // (A CR that ends one chunk ends its line at once, so an event may come out without the LF
    // of its last CR LF; the next chunk's LF is then not taken for an empty event.)
    ASSERT_EQ(events.size(), expected.size()) << size;
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::string e = events[i];
      if (!e.ends_with('\n') && expected[i].ends_with("\r\n")) e += '\n';
      EXPECT_EQ(e, expected[i]) << size;
    }
  }

  EventCutter bad;
  bad.append("data: \xff\n\n");
  auto e = bad.next();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "stream did not contain valid UTF-8");
}

}  // namespace mcp_probe_responses_test
}  // namespace corvane::services::extensions
