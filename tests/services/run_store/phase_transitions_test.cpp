// The phases of a run as one table: which operation moves a run from which phase, and where to.
//   preparing -> running -> awaiting_retry -> running, running -> finalizing -> closed,
//   an unsent run -> closed, any open phase under recovery -> closed.
// Every other pair is refused and leaves the record as it was.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "services/run_store/legs.h"
#include "services/run_store/recovery_marks.h"
#include "services/run_store/retry.h"
#include "services/run_records/run_records.h"
#include "services/run_store/terminal.h"

namespace corvane::services::run_store {
namespace {

constexpr const char* kEndpoint = "e1";

RunCheckpoint preparing_run() {
  RunCheckpoint r;
  r.run_id = "r1";
  r.session_id = "s1";
  r.input_id = "i1";
  r.endpoint_id = kEndpoint;
  r.admission_model_id = "m1";
  r.model_id = "m1";
  r.revision = 1;
  r.result_message_ids = {"msg-1"};
  r.auto_model = true;
  r.auto_policy = RunAutoPolicy{{"m1", "m2"}, "default", false};
  return r;
}

// Each operation on a copy: the error, or nothing when it was accepted.
using Operation = std::function<Status(RunCheckpoint&)>;

// Every leg and terminal event the table creates is new, so no operation is a repeat of an
// earlier one (repeats are accepted unchanged, which would hide a refusal).
std::string fresh(const char* prefix) {
  static int n = 0;
  return prefix + std::to_string(++n);
}

const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> ops = {
      {"dispatch",
       [](RunCheckpoint& r) {
         return apply_dispatch_run_leg(r, r.revision, fresh("inst-"), fresh("leg-"));
       }},
      {"terminal",
       [](RunCheckpoint& r) {
         return apply_run_terminal(r, fresh("ev-"), RunTerminalReason::completed, false);
       }},
      {"retry",
       [](RunCheckpoint& r) -> Status {
         auto lease = r.last_leg_identity();
         if (!lease) return Error("TEST_NO_LEASE", "");
         return apply_retry_decision(r, *lease, kEndpoint, std::string("m2"),
                                     [] { return Result<bool>(false); });
       }},
      {"finalize",
       [](RunCheckpoint& r) -> Status {
         const std::string event = r.terminal ? r.terminal->event_id : "ev-none";
         return apply_run_finalize(r, event, [](const RunCheckpoint&) { return Result<bool>(true); });
       }},
      {"close_unsent", [](RunCheckpoint& r) { return r.close_unsent(r.revision); }},
  };
  return ops;
}

// Moves a copy along one accepted operation, as a store save would (revision + 1).
RunCheckpoint after(RunCheckpoint r, const std::string& op) {
  Status s = operations().at(op)(r);
  EXPECT_TRUE(s.ok()) << op << ": " << s.error().text();
  ++r.revision;
  return r;
}

std::map<std::string, RunCheckpoint> runs_in_each_phase() {
  RunCheckpoint running = after(preparing_run(), "dispatch");
  if (Status s = apply_advance_run_step(running); !s) ADD_FAILURE() << s.error().text();
  running.retry_offer = true;
  RunCheckpoint finalizing = after(running, "terminal");
  return {
      {"preparing", preparing_run()},
      {"running", running},
      {"awaiting_retry", after(running, "retry")},
      {"finalizing", finalizing},
      {"closed", after(finalizing, "finalize")},
  };
}

TEST(RunPhaseTransitions, EachOperationMovesOnlyTheAllowedPhases) {
  // "-" marks a refusal; otherwise the phase the run is in afterwards.
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"preparing",
       {{"dispatch", "running"}, {"terminal", "-"}, {"retry", "-"}, {"finalize", "-"},
        {"close_unsent", "closed"}}},
      {"running",
       {{"dispatch", "-"}, {"terminal", "finalizing"}, {"retry", "awaiting_retry"},
        {"finalize", "-"}, {"close_unsent", "-"}}},
      // The retry here repeats the decision that was made (same leg, same model): answered
      // unchanged, so the window may repeat it safely.
      {"awaiting_retry",
       {{"dispatch", "running"}, {"terminal", "-"}, {"retry", "awaiting_retry"},
        {"finalize", "-"}, {"close_unsent", "closed"}}},
      {"finalizing",
       {{"dispatch", "-"}, {"terminal", "-"}, {"retry", "-"}, {"finalize", "closed"},
        {"close_unsent", "-"}}},
      // A closed run takes nothing new; finalising it again is answered unchanged.
      {"closed",
       {{"dispatch", "-"}, {"terminal", "-"}, {"retry", "-"}, {"finalize", "closed"},
        {"close_unsent", "-"}}},
  };
  const auto runs = runs_in_each_phase();
  for (const auto& [phase, run] : runs) {
    const std::string phase_name = phase;
    ASSERT_EQ(std::string(to_text(run.phase)), phase_name);
    for (const auto& [op, apply] : operations()) {
      const std::string op_name = op;
      RunCheckpoint copy = run;
      Status s = apply(copy);
      const std::string want = expected.at(phase_name).at(op_name);
      if (want == "-") {
        EXPECT_FALSE(s.ok()) << phase_name << " + " << op_name << " was accepted";
        EXPECT_EQ(copy, run) << phase_name << " + " << op_name << " changed a refused record";
        continue;
      }
      ASSERT_TRUE(s.ok()) << phase_name << " + " << op_name << ": " << s.error().text();
      EXPECT_EQ(std::string(to_text(copy.phase)), want) << phase_name << " + " << op_name;
    }
  }
}

TEST(RunPhaseTransitions, RecoveryClosesEveryOpenPhaseAndNothingElse) {
  for (auto [phase, run] : runs_in_each_phase()) {
    const std::string phase_name = phase;
    run.recovery_pending = phase_name != "closed";
    run.incomplete_reason = "原执行已中断";
    Status s = apply_set_run_recovery_reason(run, run.revision, "ev-recovered");
    if (phase_name == "closed") {
      EXPECT_FALSE(s.ok()) << "a closed run is not closed again";
      continue;
    }
    ASSERT_TRUE(s.ok()) << phase_name << ": " << s.error().text();
    EXPECT_EQ(run.phase, RunPhase::closed) << phase_name;
    ASSERT_TRUE(run.terminal.has_value());
    EXPECT_EQ(run.terminal->reason, RunTerminalReason::interrupted_incomplete);
    for (const auto& leg : run.legs) EXPECT_TRUE(leg.ended) << phase_name;
  }
}

TEST(RunPhaseTransitions, ARunIsRetriedAtMostOnce) {
  auto runs = runs_in_each_phase();
  RunCheckpoint again = after(runs.at("awaiting_retry"), "dispatch");
  if (Status s = apply_advance_run_step(again); !s) FAIL() << s.error().text();
  again.retry_offer = true;  // even if an offer were recorded, a used retry is not given twice
  Status s = operations().at("retry")(again);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(again.phase, RunPhase::running);
}

}  // namespace
}  // namespace corvane::services::run_store
