// The trace records that open a prompt turn: which ones, their keys, steps and summaries.
#include <gtest/gtest.h>

#include "acp/worker/worker_events.h"

namespace corvane::acp::worker {
namespace worker_trace_test {

using nlohmann::json;
using nlohmann::ordered_json;

class TurnOpeningTest : public ::testing::Test {
 protected:
  TurnOpeningTest() : out({}, events::AcpSharedState::create(42), "s1") {
    turn.turn_id = "t-1";
    turn.turn_no = 3;
    turn.step->store(5);
  }
  std::vector<std::string> keys(const WorkerOutput::TurnOpening& o) {
    std::vector<std::string> k;
    for (const auto& r : out.build_turn_opening(turn, o, 1000))
      k.push_back(r.event_type + " " + r.source_key);
    return k;
  }
  WorkerOutput out;
  events::TurnTraceState turn;
};

TEST_F(TurnOpeningTest, FirstPromptWithBlocks) {
  WorkerOutput::TurnOpening o;
  o.first_prompt = true;
  o.endpoint_protocol = "anthropic";
  o.runtime_meta = ordered_json{{"k", 1}};
  o.text = std::string(600, 'x');
  o.blocks = json::array({{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}});
  auto records = out.build_turn_opening(turn, o, 1000);
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{
                "session/config native:42:session-config", "turn/start native:42:turn:3:start",
                "user/message native:42:turn:3:user", "context/message native:42:turn:3:context",
                "step/start native:42:turn:3:step:5:start"}));
  EXPECT_EQ(records[0].summary["model"], nullptr);
  EXPECT_EQ(records[0].summary["descriptor"], (json{{"k", 1}}));
  EXPECT_EQ(records[1].status, "running");
  EXPECT_EQ(records[1].summary["label"], "Turn 3");
  EXPECT_EQ(records[2].summary["preview"].get<std::string>().size(), 512u);
  EXPECT_EQ(records[2].step_no, 5);
  EXPECT_EQ(records[3].summary["blockCount"], 1);
  EXPECT_EQ(records[3].summary["blocks"][0]["dataBytes"], 4);
  EXPECT_EQ(records[4].summary["label"], "Step 5");
  for (const auto& r : records) {
    EXPECT_EQ(r.time_source, "native_observed");
    EXPECT_EQ(r.runtime_instance_id, "42");
    EXPECT_EQ(r.turn_id, "t-1");
    EXPECT_EQ(r.turn_no, 3);
    EXPECT_EQ(r.occurred_at_ms, 1000);
  }
}

TEST_F(TurnOpeningTest, ContinuedRunWritesOnlyTheStep) {
  WorkerOutput::TurnOpening o;
  o.continues_run = true;
  o.blocks = json::array();
  EXPECT_EQ(keys(o), std::vector<std::string>{"step/start native:42:turn:3:step:5:start"});
}

}  // namespace worker_trace_test
}  // namespace corvane::acp::worker
