// Credentials in a tool's output and in a typed prompt, through the trace as the window sees it:
// the stored row, the trace commands' answers and the trace events pushed to the window.
#include <gtest/gtest.h>

#include "acp/events/trace_projection.h"
#include "commands/trace.h"
#include "core/json_write.h"
#include "services/db/db_test_util.h"
#include "services/trace_store/trace_store.h"
#include "support/recording_sink.h"
#include "support/secret_forms.h"

namespace corvane::commands {
namespace {

using nlohmann::json;

class TraceSecrets : public services::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = services::TraceStore::create(rt.executor(), db, sink, {});
    turn.turn_id = "turn-1";
    turn.turn_no = 1;
  }
  void TearDown() override {
    auto task = store->recorder();
    store.reset();
    (void)await(task.join());
  }

  ::corvane::test::RecordingSink sink;
  std::shared_ptr<services::TraceStore> store;
  acp::events::AcpSharedState state = acp::events::AcpSharedState::create(3);
  acp::events::TurnTraceState turn;
};

TEST_F(TraceSecrets, NoFormReachesTheTableTheCommandsOrTheEvents) {
  const auto& forms = ::corvane::test::secret_forms();
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string call = "call-" + std::to_string(i);
    // What the agent reports of a command that printed the credential, as text and as content.
    const json update = {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", call},
                         {"status", "completed"},
                         {"rawOutput", "$ cat .env\n" + forms[i].text},
                         {"content", json::array({{{"type", "content"},
                                                   {"content", {{"type", "text"}, {"text", forms[i].text}}}}})}};
    auto read = acp::protocol::read_session_update(update);
    ASSERT_TRUE(read.ok()) << read.error().text();
    acp::events::project_update_trace(store.get(), state, "s1", seq++, &turn, nullptr, *read);
    // A tool whose raw output is its content list, as the agent reports an MCP tool's result.
    const json listed = {{"sessionUpdate", "tool_call_update"},
                         {"toolCallId", "mcp-" + call},
                         {"status", "completed"},
                         {"rawOutput", json::array({{{"type", "text"}, {"text", forms[i].text}}})}};
    auto read_listed = acp::protocol::read_session_update(listed);
    ASSERT_TRUE(read_listed.ok()) << read_listed.error().text();
    acp::events::project_update_trace(store.get(), state, "s1", seq++, &turn, nullptr, *read_listed);
    // The prompt as the turn opening records it.
    auto prompt = acp::events::observed_trace_source("s1", "prompt-" + std::to_string(i), "user/message", 1000);
    prompt.summary = {{"preview", "please use " + forms[i].text}, {"source", "corvane_prompt_boundary"}};
    prompt.payload = json{{"text", "please use " + forms[i].text}};
    store->record(std::move(prompt));
  }
  ASSERT_TRUE(await(store->flush()));

  const std::string table = sql_text(
      "SELECT group_concat(summary_json || coalesce(payload_json, ''), '\n') FROM session_trace_events");
  auto page = await(trace_list_with(db, json{{"session_id", "s1"}}));
  ASSERT_TRUE(page.ok()) << page.error().text();
  const json& rows = (*page)["events"];
  ASSERT_EQ(rows.size(), 3 * forms.size());
  std::string details;
  for (const auto& row : rows) {
    auto d = await(trace_get_detail_with(db, json{{"session_id", "s1"}, {"seq", row["seq"]}}));
    ASSERT_TRUE(d.ok()) << d.error().text();
    details += dump_compact(*d);
  }
  std::string pushed;
  for (const auto& [name, payload] : sink.events())
    if (name == services::kTraceEventName) pushed += dump_compact(payload);

  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(table.find(f.secret), std::string::npos);
    EXPECT_EQ(dump_compact(*page).find(f.secret), std::string::npos);
    EXPECT_EQ(details.find(f.secret), std::string::npos);
    EXPECT_EQ(pushed.find(f.secret), std::string::npos);
  }
  // The rows are still there to read, with the names and the markers in place of the values.
  EXPECT_NE(details.find("DB_PASSWORD=[REDACTED]"), std::string::npos);
  EXPECT_NE(pushed.find("[REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace corvane::commands
