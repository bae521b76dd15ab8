/*
 * Checks the stage records that startup steps leave in the agent diagnostic log. A trace guard
 * writes "started" when it is created and later either "completed", when it is handed back, or
 * "unfinished", when it is destroyed before that. Two tests write to the log and read the records
 * back by instance number, so each uses a number of its own. The last test builds the payload
 * directly and needs no log.
 */
#include "acp/startup/startup_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/diagnostics/diagnostic_records.h"
#include "services/runtime_lifecycle/agent_log.h"

namespace corvane::acp {
namespace startup_trace_test {

using namespace std::chrono_literals;
using services::kAgentDiagnosticLog;

class StartupTraceTest : public test::AgentLogTest {
 protected:
  // (phase, status) of every stage record of `instance`, in order.
  std::vector<std::pair<std::string, std::string>> stages(std::uint64_t instance) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : records("acp_startup_stage")) {
      if (r["instance"] != instance) continue;
      out.emplace_back(r["phase"], r["status"]);
    }
    return out;
  }
  using Stages = std::vector<std::pair<std::string, std::string>>;
};

TEST_F(StartupTraceTest, AFailedStepLeavesStartedAndUnfinishedOnly) {
  {
    auto init = StartupTrace::started(std::string(kAgentDiagnosticLog), 11, 2, StartupPhase::Initialize);
    // Completing takes the guard over by move, so leaving the scope adds no "unfinished" record
    // for this step.
    StartupTrace::completed(std::move(init));
    auto auth = StartupTrace::started(std::string(kAgentDiagnosticLog), 11, 2, StartupPhase::Authenticate);
    // authenticate fails: the guard goes out of scope unfinished, the worker stops here
  }
  EXPECT_EQ(stages(11), (Stages{{"initialize", "started"},
                                {"initialize", "completed"},
                                {"authenticate", "started"},
                                {"authenticate", "unfinished"}}));
}

TEST_F(StartupTraceTest, ProcessStartThroughTheSlot) {
  StartupTraceSlot slot;
  // The slot holds the guard between the start of the process and the notice that it was spawned.
  // The first notice completes the guard and then writes its own "spawned" record.
  slot.put(StartupTrace::started(std::string(kAgentDiagnosticLog), 12, 0, StartupPhase::ProcessStart));
  slot.on_spawned(kAgentDiagnosticLog, 12, 0, 4242);
  // A second notification finds no guard: only "spawned".
  slot.on_spawned(kAgentDiagnosticLog, 12, 0, 4243);
  EXPECT_EQ(stages(12), (Stages{{"process_start", "started"},
                                {"process_start", "completed"},
                                {"process_start", "spawned"},
                                {"process_start", "spawned"}}));

  auto all = records("acp_startup_stage");
  std::vector<nlohmann::json> mine;
  for (auto& r : all)
    if (r["instance"] == 12) mine.push_back(r);
  ASSERT_EQ(mine.size(), 4u);
  // The process id is known from the spawn notice on, so the records written by the guard carry
  // null.
  EXPECT_TRUE(mine[0]["child_pid"].is_null());
  EXPECT_TRUE(mine[1]["child_pid"].is_null());
  EXPECT_EQ(mine[2]["child_pid"], 4242);
  EXPECT_EQ(mine[3]["child_pid"], 4243);
  for (const auto& r : mine) {
    EXPECT_EQ(r["event"], "acp_startup_stage");
    EXPECT_EQ(r["generation"], 0);
    EXPECT_EQ(r["client_pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_TRUE(r["elapsed_ms"].is_number_unsigned());
    // The bound lies in the year 2020 when counted in milliseconds, so a timestamp written in
    // seconds would fail here.
    EXPECT_GT(r["timestamp_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_EQ(r["context"].dump(), R"({"batch":null,"generation":0,"instance":12})");
  }
}

TEST_F(StartupTraceTest, PayloadShape) {
  // A fixed time makes the whole text comparable; the client's process id is the one part that has
  // to be filled in at run time.
  const SystemTime at(std::chrono::milliseconds(1'700'000'000'123));
  auto payload = startup_stage_payload(7, 3, StartupPhase::SessionLoad, kStageStarted, 15, at, std::nullopt);
  EXPECT_EQ(payload.dump(),
            R"({"child_pid":null,"client_pid":)" + std::to_string(::getpid()) +
                R"(,"elapsed_ms":15,"event":"acp_startup_stage","generation":3,"instance":7,)"
                R"("phase":"session_load","status":"started","timestamp_ms":1700000000123})");
  // A time before 1970 is written as 0 and not as a negative number.
  const SystemTime before_1970(std::chrono::milliseconds(-5000));
  EXPECT_EQ(startup_stage_payload(7, 3, StartupPhase::Ready, kStageCompleted, 0, before_1970, 9)["timestamp_ms"], 0);

  const char* texts[] = {"process_start", "initialize", "authenticate", "resources", "session_load",
                         "session_new",   "replay_drain", "set_model",  "ready"};
  // The cast ties the numeric values 0 to 8 to this order of texts, so adding a phase in the
  // middle of the enumeration shifts the later ones and fails here.
  for (int i = 0; i <= 8; ++i) {
    EXPECT_EQ(startup_phase_text(static_cast<StartupPhase>(i)), texts[i]);
  }
}

}  // namespace startup_trace_test
}  // namespace corvane::acp
