// What the agent's own model cycle between prompts is read as: where it opens and ends, and
// the background result it is kept as.
#include "acp/events/agent_cycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json_write.h"
#include "core/source_dir.h"

namespace corvane::acp::events {
namespace {

using nlohmann::json;

protocol::SessionUpdate cycle_update(const std::string& text) {
  auto u = protocol::read_session_update(json::parse(text));
  EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().text()) << "\n" << text;
  return u.ok() ? std::move(*u) : protocol::SessionUpdate{};
}

constexpr const char* kText = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done"}})";
constexpr const char* kResultUsage =
    R"({"sessionUpdate":"usage_update","used":1200,"size":200000,"cost":{"amount":0.01,"currency":"USD"},"_meta":{"_claude/model":"claude-sonnet-4-6","_claude/origin":{"kind":"task-notification"}}})";

TEST(AgentCycle, OpensOnTheAgentsOwnOutputAndEndsAtItsResultsUsage) {
  struct Case {
    const char* update;
    bool opens;
    bool ends;
  } cases[] = {
      {kText, true, false},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", false, false},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})", true, false},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read /a"})", true, false},
      // A sub-agent's output, and the late update of an earlier turn's tool call, open nothing.
      {R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Read /a","_meta":{"claudeCode":{"parentToolUseId":"t1"}}})", false, false},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c0","status":"completed"})", false, false},
      // The figures streamed during a cycle carry no cost; its result's does.
      {R"({"sessionUpdate":"usage_update","used":1200,"size":200000})", false, false},
      {kResultUsage, false, true},
  };
  for (const Case& c : cases) {
    const auto u = cycle_update(c.update);
    EXPECT_EQ(AgentCycle::opens(u), c.opens) << c.update;
    EXPECT_EQ(AgentCycle::ends(u), c.ends) << c.update;
  }
  EXPECT_EQ(AgentCycle::reported_model(cycle_update(kResultUsage)), "claude-sonnet-4-6");
  EXPECT_EQ(AgentCycle::reported_model(cycle_update(kText)), std::nullopt);
}

// The cycle of a background command that ended: a thought, a Read card, a sub-agent's chunk
// (not shown), the answer in two chunks.
AgentCycle read_cycle() {
  AgentCycle cycle("6f9619ff-8b86-4d11-b42d-00c04fc964ff", 1500);
  for (const char* u : {
           R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Check the file."}})",
           R"({"sessionUpdate":"tool_call","toolCallId":"r1","title":"Read /p/out.txt","rawInput":{"file_path":"/p/out.txt"},"_meta":{"claudeCode":{"toolName":"Read"}}})",
           R"({"sessionUpdate":"tool_call_update","toolCallId":"r1","status":"in_progress"})",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"sub"},"_meta":{"claudeCode":{"parentToolUseId":"t9"}}})",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"The job "}})",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"finished."}})",
       })
    cycle.take(cycle_update(u));
  return cycle;
}

TEST(AgentCycle, AFinishedCycleIsKeptWithItsTextThinkingAndToolCards) {
  AgentCycle cycle = read_cycle();
  cycle.take(cycle_update(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"r1","status":"completed","rawOutput":"finished\n"})"));
  auto record = cycle.record(false, std::string("claude-sonnet-4-6"));
  ASSERT_TRUE(record);
  EXPECT_EQ(dump_compact(record->value),
            R"({"failed":false,"id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","model":"claude-sonnet-4-6","occurredAtMs":1500,"text":"The job finished.","v":1})");
  EXPECT_EQ(dump_compact(record->blocks),
            R"([{"durationMs":null,"text":"Check the file.","type":"thinking"},)"
            R"({"durationMs":null,"exactToolName":"Read","input":"{\"file_path\":\"/p/out.txt\"}","output":"finished\n","status":"completed","title":"Read /p/out.txt","toolCallId":"r1","toolName":"read","type":"tool_call"},)"
            R"({"text":"The job finished.","type":"text"}])");
}

TEST(AgentCycle, ACycleCutOffIsKeptAsUnfinished) {
  auto record = read_cycle().record(true, std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value["failed"], true);
  EXPECT_FALSE(record->value.contains("model"));
  EXPECT_EQ(record->blocks[1]["status"], "error") << "a card still running did not finish";
  EXPECT_EQ(record->blocks.back(),
            json({{"type", "error"}, {"retryable", false}, {"message", kCycleInterruptedNotice}}));
}

TEST(AgentCycle, ACycleWithoutTextSaysSoAndOneThatShowedNothingIsNoRecord) {
  AgentCycle empty("6f9619ff-8b86-4d11-b42d-00c04fc964ff", 0);
  EXPECT_FALSE(empty.record(false, std::nullopt));
  empty.take(cycle_update(R"({"sessionUpdate":"usage_update","used":1,"size":2})"));
  EXPECT_FALSE(empty.record(true, std::nullopt));

  AgentCycle tools_only("6f9619ff-8b86-4d11-b42d-00c04fc964ff", 0);
  tools_only.take(cycle_update(R"({"sessionUpdate":"tool_call","toolCallId":"b1","title":"ls"})"));
  EXPECT_EQ(tools_only.record(false, std::nullopt)->value["text"], kCycleWithoutText);
  EXPECT_EQ(tools_only.record(true, std::nullopt)->value["text"], kCycleInterruptedNotice);
}

TEST(AgentCycle, ALongToolOutputIsCutAtAWholeCharacter) {
  AgentCycle cycle("6f9619ff-8b86-4d11-b42d-00c04fc964ff", 0);
  cycle.take(cycle_update(R"({"sessionUpdate":"tool_call","toolCallId":"b1","title":"cat big"})"));
  // One ASCII byte, then three-byte characters: the limit falls inside one of them.
  std::string big = "x";
  while (big.size() < kCycleToolOutputLimit + 10) big += "好";
  cycle.take(cycle_update(json({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "b1"}, {"rawOutput", big}}).dump()));
  const std::string output = cycle.record(false, std::nullopt)->blocks[0]["output"].get<std::string>();
  const std::size_t kept = output.find("…（已截断 ");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_LE(kept, kCycleToolOutputLimit);
  EXPECT_EQ(kept % 3, 1u) << "the cut split a character";
  EXPECT_EQ(output.substr(kept), "…（已截断 " + std::to_string(big.size() - kept) + " 字节）");
}

// The recorded cycle of the installed agent: it opens at the cycle's first tool call, nothing
// before its result's usage ends it, and it is kept with its Read card and its answer.
TEST(AgentCycle, TheInstalledAgentsRecordedCycleIsReadWhole) {
  std::ifstream in(std::filesystem::path(corvane::source_dir()) / "tests/fixtures/installed-agent/background-cycle.json");
  const json recorded = json::parse(in);
  std::optional<AgentCycle> cycle;
  std::size_t ends_at = 0;
  const json& updates = recorded["cycle"];
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto u = cycle_update(updates[i]["update"].dump());
    if (!cycle && AgentCycle::opens(u)) {
      EXPECT_EQ(updates[i]["update"]["sessionUpdate"], "tool_call");
      cycle.emplace("6f9619ff-8b86-4d11-b42d-00c04fc964ff", 0);
    }
    if (!cycle) continue;
    cycle->take(u);
    if (AgentCycle::ends(u)) {
      ends_at = i;
      break;
    }
  }
  ASSERT_TRUE(cycle);
  EXPECT_EQ(ends_at, updates.size() - 1) << "the cycle ended before its result";
  auto record = cycle->record(false, std::nullopt);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value["text"], "The recorded background command finished.");
  ASSERT_EQ(record->blocks.size(), 2u) << record->blocks.dump();
  EXPECT_EQ(record->blocks[0]["toolCallId"], "toolu_record_cycle_read");
  EXPECT_EQ(record->blocks[0]["title"], "Read background.txt");
  EXPECT_EQ(record->blocks[0]["status"], "completed");
  // The agent sends a read's result as the file it viewed, without its text.
  EXPECT_FALSE(record->blocks[0].contains("output") && !record->blocks[0]["output"].is_null()) << record->blocks.dump();
  // The prompt's own result, inside its turn, is the only other usage report with a cost.
  int costs = 0;
  for (const json& n : recorded["turn"]) costs += AgentCycle::ends(cycle_update(n["update"].dump())) ? 1 : 0;
  EXPECT_EQ(costs, 1);
}

}  // namespace
}  // namespace corvane::acp::events
