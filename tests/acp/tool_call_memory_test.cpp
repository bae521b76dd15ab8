/*
 * Recorded and hand-built agent reports are fed to a ToolCallMemory through `observe`, and the
 * tests check what it fills in elsewhere. A later update of the same call gets the `claudeCode`
 * keys it leaves out while it passes through `observe`; a permission request gets the tool's name,
 * kind, meta and shown content from `complete`. The tool call id ties the messages together, so a
 * call's reports must be observed before its request is completed. What a message says itself is
 * left alone. Shown content is dropped when the call completes, and the oldest calls go once
 * kToolCallMemoryLimit is passed.
 */
#include "acp/protocol/tool_call_memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json_write.h"
#include "core/source_dir.h"
#include "support/test_util.h"

namespace corvane::acp::protocol {
namespace {

using nlohmann::json;

// JSON that can't be read marks the test as failed without stopping it: the caller goes on with a
// default SessionUpdate, and the JSON is printed to show which message it was.
SessionUpdate update_of(const json& v) {
  auto u = read_session_update(v);
  EXPECT_TRUE(u.ok()) << v.dump();
  return u.ok() ? std::move(*u) : SessionUpdate{};
}

// Both ways out can give JSON null: an update without `_meta` and an update that isn't a
// ToolCallProgress. Comparing with `json()` therefore checks that nothing was filled in.
json meta_of(const SessionUpdate& u) {
  if (auto* p = std::get_if<ToolCallProgress>(&u)) return p->update.meta.value_or(json());
  return nullptr;
}

// `params` is the whole request, with `toolCall` and `options` inside. As in `update_of`, a read
// error fails the test but still hands back a default object.
RequestPermissionRequest request_of(const json& params) {
  auto r = RequestPermissionRequest::read_json(params);
  EXPECT_TRUE(r.ok()) << params.dump();
  return r.ok() ? std::move(*r) : RequestPermissionRequest{};
}

// The recorded requests name only the call's id, title and input; completed from the call's
// recorded reports they name the tool and its kind as the agent's first report did.
TEST(ToolCallMemory, CompletesTheRecordedRequestsFromTheirCallsReports) {
  // `tool` picks the recording by file name, and the other fields are what the completed request
  // must hold. The two names differ for the mcp case, where the file is mcp.json but the tool is
  // mcp__echo__echo.
  struct Case {
    const char* tool;
    const char* name;
    const char* kind;
    json claude_code;
  } cases[] = {
      {"Bash", "Bash", "execute", {{"toolName", "Bash"}}},
      {"Write", "Write", "edit", {{"toolName", "Write"}}},
      {"WebFetch", "WebFetch", "fetch", {{"toolName", "WebFetch"}}},
      // The request's own key stays beside the one the call's report named.
      {"mcp", "mcp__echo__echo", "other", {{"mcpServer", {{"name", "echo"}, {"source", "dynamic"}}}, {"toolName", "mcp__echo__echo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const json recording = json::parse(test::read_file(std::filesystem::path(source_dir()) /
                                                       "tests/fixtures/installed-agent/tools" /
                                                       (std::string(c.tool) + ".json")));
    // A new memory for each recording, so that no call of an earlier case can help complete this
    // one.
    ToolCallMemory memory;
    for (const json& params : recording.at("updates")) {
      // The reports up to the request: the ones after it tell how the tool ran.
      if (params.at("update").value("status", "pending") != "pending") break;
      // `u` can't be const, because `observe` may write remembered keys into it. The shown fields
      // are taken from the raw JSON, not from the parsed update.
      SessionUpdate u = update_of(params.at("update"));
      memory.observe(u, ToolCallMemory::shown_fields(params.at("update")));
    }
    RequestPermissionRequest request = request_of(recording.at("permission"));
    // If the request named the tool itself, the checks below would pass without the memory doing
    // anything, so the case stops here.
    ASSERT_FALSE(request.tool_call_raw.contains("name")) << "the recording names the tool";
    memory.complete(request);
    EXPECT_EQ(request.tool_call_raw.value("name", ""), c.name);
    ASSERT_TRUE(request.tool_call.kind.has_value());
    EXPECT_EQ(json_enum_name(*request.tool_call.kind), c.kind);
    ASSERT_TRUE(request.tool_call.meta.has_value());
    // The whole object is compared, so a missing key and a surplus one both fail.
    EXPECT_EQ(request.tool_call.meta->at("claudeCode"), c.claude_code);
  }
}

// An edit's request names no diff: the card shows the one the call's reports showed while it ran.
TEST(ToolCallMemory, ARequestShowsWhatItsRunningCallShowed) {
  const json recording = json::parse(test::read_file(std::filesystem::path(source_dir()) /
                                                     "tests/fixtures/installed-agent/tools/Edit.json"));
  ToolCallMemory memory;
  // Holds the content of the latest pending report that had some; this is what the request is
  // expected to show.
  json shown;
  for (const json& params : recording.at("updates")) {
    const json& sent = params.at("update");
    if (sent.value("status", "pending") != "pending") break;
    // A report without content leaves the earlier value standing, while one with content replaces
    // it whole rather than adding to it.
    if (sent.contains("content")) shown = sent.at("content");
    SessionUpdate u = update_of(sent);
    memory.observe(u, ToolCallMemory::shown_fields(sent));
  }
  // Must hold before `shown[0]` is read below. It also keeps the final comparison from passing on
  // an empty value.
  ASSERT_TRUE(shown.is_array() && !shown.empty()) << "the recording shows no diff";
  EXPECT_EQ(shown[0].value("type", ""), "diff");
  RequestPermissionRequest request = request_of(recording.at("permission"));
  ASSERT_FALSE(request.tool_call_raw.contains("content")) << "the recording's request shows its diff";
  memory.complete(request);
  EXPECT_EQ(request.tool_call_raw["content"], shown);

  // What a call showed is kept only while it runs; a request's own content wins.
  const json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", "c9"}, {"title", "x"},
                     {"content", json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "a"}}}}})}};
  SessionUpdate started = update_of(call);
  memory.observe(started, ToolCallMemory::shown_fields(call));
  // Builds the smallest request around a given tool call, so each case below differs just in what
  // the call itself says.
  auto request_for = [](json tool_call) {
    return request_of({{"sessionId", "s"}, {"toolCall", std::move(tool_call)}, {"options", json::array()}});
  };
  // An empty array still counts as the request's own content: c9 showed a text block, yet
  // `complete` must leave the array empty.
  RequestPermissionRequest own = request_for({{"toolCallId", "c9"}, {"content", json::array()}});
  memory.complete(own);
  EXPECT_EQ(own.tool_call_raw["content"], json::array());
  // The completed status ends the call's run. The request after it uses the same id c9 and must
  // find no content, though the earlier report had some.
  const json done = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c9"}, {"status", "completed"}};
  SessionUpdate finished = update_of(done);
  memory.observe(finished, ToolCallMemory::shown_fields(done));
  RequestPermissionRequest late = request_for({{"toolCallId", "c9"}});
  memory.complete(late);
  EXPECT_FALSE(late.tool_call_raw.contains("content"));
  // Only tool call reports are kept.
  EXPECT_EQ(ToolCallMemory::shown_fields({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}}}}), json::object());
}

// An update names only the `claudeCode` keys that changed: the ones it leaves out are the call's
// earlier ones, a sub-agent's parent among them. What an update says itself wins.
TEST(ToolCallMemory, UpdatesGetTheIdentityKeysTheyLeaveOut) {
  ToolCallMemory memory;
  SessionUpdate call = update_of({{"sessionUpdate", "tool_call"},
                                  {"toolCallId", "c1"},
                                  {"title", "Read"},
                                  {"_meta", {{"claudeCode", {{"toolName", "Read"}, {"parentToolUseId", "agent-1"}}}}}});
  memory.observe(call);
  SessionUpdate bare = update_of({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"}});
  memory.observe(bare);
  EXPECT_EQ(meta_of(bare), (json{{"claudeCode", {{"toolName", "Read"}, {"parentToolUseId", "agent-1"}}}}));

  // Covers three outcomes at once: `toolName` is in both, so Glob replaces Read; `toolResponse` is
  // new and stays; `parentToolUseId` is left out and comes from the memory. The key `other`,
  // outside `claudeCode`, is untouched.
  SessionUpdate own = update_of({{"sessionUpdate", "tool_call_update"},
                                 {"toolCallId", "c1"},
                                 {"_meta", {{"claudeCode", {{"toolName", "Glob"}, {"toolResponse", "big"}}}, {"other", 1}}}});
  memory.observe(own);
  EXPECT_EQ(meta_of(own), (json{{"claudeCode", {{"toolName", "Glob"}, {"toolResponse", "big"}, {"parentToolUseId", "agent-1"}}}, {"other", 1}}));
  // A result's own keys are that report's: the next update does not get them.
  SessionUpdate next = update_of({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}});
  memory.observe(next);
  // Glob, not Read, is now the remembered name: the update before this one changed the call's
  // identity, while its `toolResponse` was not carried over.
  EXPECT_EQ(meta_of(next), (json{{"claudeCode", {{"toolName", "Glob"}, {"parentToolUseId", "agent-1"}}}}));

  // A new report of the call starts afresh; a call never reported gets nothing.
  SessionUpdate again = update_of({{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Read"}});
  // This second `tool_call` for c1 has no `_meta`, so it wipes the remembered keys and the next
  // update stays null.
  memory.observe(again);
  SessionUpdate after = update_of({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}});
  memory.observe(after);
  EXPECT_EQ(meta_of(after), json());
  SessionUpdate unknown = update_of({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c2"}});
  memory.observe(unknown);
  EXPECT_EQ(meta_of(unknown), json());
}

TEST(ToolCallMemory, ARequestKeepsWhatItSaysAndForgetsTheOldestCalls) {
  ToolCallMemory memory;
  SessionUpdate first = update_of({{"sessionUpdate", "tool_call"}, {"toolCallId", "c0"}, {"title", "x"},
                                   {"name", "Bash"}, {"kind", "execute"},
                                   {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}});
  memory.observe(first);
  // Name, kind and meta are all given here and all differ from the report of c0, so any value
  // taken from the memory would show.
  RequestPermissionRequest own = request_of({{"sessionId", "s"},
                                             {"toolCall", {{"toolCallId", "c0"}, {"name", "Write"}, {"kind", "edit"},
                                                           {"_meta", {{"claudeCode", {{"toolName", "Write"}}}}}}},
                                             {"options", json::array()}});
  memory.complete(own);
  EXPECT_EQ(own.tool_call_raw["name"], "Write");
  EXPECT_EQ(json_enum_name(*own.tool_call.kind), "edit");
  EXPECT_EQ(own.tool_call.meta->at("claudeCode"), (json{{"toolName", "Write"}}));

  // The loop adds kToolCallMemoryLimit calls to c0, one more than fit. With a limit of 3, for
  // example, c1 to c3 would push out c0 and nothing else.
  for (std::size_t i = 1; i <= kToolCallMemoryLimit; ++i) {
    SessionUpdate u = update_of({{"sessionUpdate", "tool_call"}, {"toolCallId", "c" + std::to_string(i)}, {"title", "x"}, {"name", "Read"}});
    memory.observe(u);
  }
  // A request with nothing but the call's id: a name found in it afterwards can only come from the
  // memory.
  auto bare = [](const std::string& id) {
    return request_of({{"sessionId", "s"}, {"toolCall", {{"toolCallId", id}}}, {"options", json::array()}});
  };
  RequestPermissionRequest forgotten = bare("c0");
  memory.complete(forgotten);
  EXPECT_FALSE(forgotten.tool_call_raw.contains("name"));
  // c1 is the oldest call still held. Together with the missing c0 it pins the limit exactly: one
  // call is dropped, not more.
  RequestPermissionRequest kept = bare("c1");
  memory.complete(kept);
  EXPECT_EQ(kept.tool_call_raw["name"], "Read");
}

}  // namespace
}  // namespace corvane::acp::protocol
