// The owner probe: its retry loop with the last reason, the diagnostics per checked leg, the
// disposal outcome, and the Linux owner check against real process groups.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/timer.h"
#include "platform/process_group.h"
#include "services/run_store/owner_probe.h"
#include "support/test_util.h"

namespace corvane::services::run_store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a leg that the probe will check, since undispatched legs are passed over. It has no
// process group or job name, so a test that needs an owner identity adds one.
RunLeg dispatched_leg(std::string id) {
  RunLeg leg;
  leg.leg_id = id;
  leg.instance_id = "inst-" + id;
  leg.model_id = "m";
  leg.dispatched = true;
  return leg;
}

struct ProbeRun {
  Runtime runtime;
  std::vector<nlohmann::json> diagnostics;
  // One entry per checked leg and attempt, in call order, so its size also tells how often the
  // check ran.
  std::vector<bool> accept_missing_seen;
  // Starts with a reason that the tests do not expect at the end, so a later comparison proves
  // that the probe replaced it.
  std::string last_reason = kRuntimeDisposalFailed;

  // `fail_leg`: instance id whose check fails ("" = none).
  Status run(const RunCheckpoint& run, DisposalSlot* slot, bool evidence, std::string fail_leg,
             std::chrono::milliseconds limit) {
    OwnerProbeOptions options;
    // Short compared with the 40 ms limits, so a failing probe gets several attempts before the
    // time runs out.
    options.pause = 5ms;
    // The scripted check fails when the owner's job name equals `fail_leg`. A leg without a job
    // name therefore passes whatever the string is, and "job-b" makes leg b alone fail.
    options.check = [this, fail_leg](const ExecutionOwner& owner, bool, bool accept_missing)
        -> std::optional<std::string> {
      accept_missing_seen.push_back(accept_missing);
      if (owner.windows_job_name && *owner.windows_job_name == fail_leg) return "leg failed";
      return std::nullopt;
    };
    options.diagnostic = [this](const nlohmann::json& f) { diagnostics.push_back(f); };
    // A probe that keeps failing is ended by the limit, not by itself, so a failed status here
    // means that time ran out. The reason for it has to be read from last_reason.
    return runtime.block_on(timeout(
        limit, probe_execution_owner(runtime, run, slot, evidence, false, last_reason, options)));
  }
};

TEST(OwnerProbe, WithoutEvidenceWaitsForACleanDisposal) {
  RunCheckpoint run;
  run.run_id = "r1";
  ProbeRun p;
  DisposalSlot slot;
  // The slot is still unfinished and there is no other evidence, so each attempt fails until the
  // limit.
  EXPECT_FALSE(p.run(run, &slot, false, "", 40ms).ok());
  EXPECT_EQ(p.last_reason, kOwnerUnknownNoEvidence);
  // A clean disposal with no remaining entries is enough for a run without legs. The 2 s of the
  // next call are an upper bound, as the probe returns once it succeeds.
  slot.finish({true, 0});
  EXPECT_TRUE(p.run(run, &slot, false, "", 2s).ok());
}

// A missing owner identity is accepted only after a disposal that completed with a count of 0.
// {true, 2} completed but has entries, and {false, 0} did not complete, so both pass false to the
// check. The scripted check succeeds in all three cases, which leaves the flag as the difference.
TEST(OwnerProbe, DisposalOutcomeDecidesWhetherMissingOwnersAreAccepted) {
  struct Case {
    const char* name;
    DisposalOutcome outcome;
    bool accepted;
  };
  for (const auto& c : {Case{"clean", {true, 0}, true}, Case{"with entries", {true, 2}, false},
                        Case{"aborted", {false, 0}, false}}) {
    SCOPED_TRACE(c.name);
    RunCheckpoint run;
    run.legs = {dispatched_leg("a")};
    ProbeRun p;
    DisposalSlot slot;
    // The outcome is in place before the probe starts, so the first attempt already sees it and
    // the check runs exactly once.
    slot.finish(c.outcome);
    ASSERT_TRUE(p.run(run, &slot, true, "", 2s).ok());
    ASSERT_EQ(p.accept_missing_seen.size(), 1u);
    EXPECT_EQ(p.accept_missing_seen[0], c.accepted);
    EXPECT_FALSE(slot.take_finished().has_value());  // taken by the probe
  }
}

TEST(OwnerProbe, RecordsEveryCheckedLegAndReportsTheFailingOne) {
  RunCheckpoint run;
  run.run_id = "r2";
  auto a = dispatched_leg("a");
  auto undispatched = dispatched_leg("u");
  undispatched.dispatched = false;
  auto b = dispatched_leg("b");
  b.windows_job_name = "job-b";
  run.legs = {a, undispatched, b};
  ProbeRun p;
  // The slot may be null when evidence is given. Leg a passes and b fails, which fails the attempt
  // as a whole, and the reason kept is that of b.
  EXPECT_FALSE(p.run(run, nullptr, true, "job-b", 40ms).ok());
  EXPECT_EQ(p.last_reason, "leg failed");
  // Each attempt records both checked legs, a then b; the time limit may cut the last attempt
  // after its first leg.
  ASSERT_GE(p.diagnostics.size(), 2u);
  // Even entries must be a and odd ones b. This also shows that the undispatched leg u leaves no
  // record, since one would shift the alternation.
  for (std::size_t i = 0; i < p.diagnostics.size(); ++i)
    EXPECT_EQ(p.diagnostics[i]["legId"], i % 2 == 0 ? "a" : "b") << i;
  EXPECT_EQ(p.diagnostics[0],
            (nlohmann::json{{"runId", "r2"}, {"legId", "a"}, {"instanceId", "inst-a"},
                            {"platform", "linux"}, {"exitVerified", true}, {"error", nullptr}}));
  EXPECT_EQ(p.diagnostics[1],
            (nlohmann::json{{"runId", "r2"}, {"legId", "b"}, {"instanceId", "inst-b"},
                            {"platform", "linux"}, {"exitVerified", false},
                            {"error", "leg failed"}}));
}

TEST(OwnerCheck, LinuxProcessGroups) {
  EXPECT_EQ(check_execution_owner({}, false, false),
            std::optional<std::string>(kOwnerUnknownNoIdentity));
  // A Windows job name is no identity on Linux, so the result is the same as for an empty owner,
  // even with the terminate flag set.
  EXPECT_EQ(check_execution_owner({"job", std::nullopt}, true, false),
            std::optional<std::string>(kOwnerUnknownNoIdentity));
  EXPECT_EQ(check_execution_owner({}, false, true), std::nullopt);

  // The child runs long enough to be alive for the checks, and in a group of its own, so that
  // ending the group does not hit the test process.
  platform::SpawnOptions spawn;
  spawn.program = "sleep";
  spawn.args = {"30"};
  spawn.stdout_mode = platform::StdioMode::Null;
  spawn.stderr_mode = platform::StdioMode::Null;
  auto child = platform::spawn_in_new_group(spawn);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ExecutionOwner owner;
  // The group id alone is not enough, because the system reuses such ids. The boot id and the
  // start time of the leader tie it to this one group.
  owner.unix_process_group = UnixProcessGroup{static_cast<std::uint32_t>(child->group.pgid),
                                              child->group.boot_id,
                                              child->group.leader_started_micros};
  // Accepting a missing identity does not excuse a known owner that is still alive.
  EXPECT_EQ(check_execution_owner(owner, false, true),
            std::optional<std::string>(kOwnerStillRunning));
  // With the terminate flag the check ends the group and reports a verified exit. The child is
  // then reaped, and the next check finds the group gone without having to end anything.
  EXPECT_EQ(check_execution_owner(owner, true, false), std::nullopt);
  (void)platform::wait_exit(child->pid);
  EXPECT_EQ(check_execution_owner(owner, false, false), std::nullopt);
  // Another boot's identity names processes that cannot exist any more.
  auto stale = owner;
  stale.unix_process_group->boot_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(check_execution_owner(stale, false, false), std::nullopt);
}

// "Could not check" is a failed attempt, never a verified exit: with the boot id or /proc
// unreadable, the check fails with its reason whatever the flags, and nothing is signalled.
TEST(OwnerCheck, UnreadableBootIdOrProcIsNoVerifiedExit) {
  platform::SpawnOptions spawn;
  spawn.program = "sleep";
  spawn.args = {"30"};
  spawn.stdout_mode = platform::StdioMode::Null;
  spawn.stderr_mode = platform::StdioMode::Null;
  auto child = platform::spawn_in_new_group(spawn);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ExecutionOwner owner;
  owner.unix_process_group = UnixProcessGroup{static_cast<std::uint32_t>(child->group.pgid),
                                              child->group.boot_id,
                                              child->group.leader_started_micros};

  ::corvane::test::TempDir dir;
  // A readable copy of the real boot id, so that the two /proc cases pass the boot comparison and
  // fail because of /proc alone.
  const fs::path boot_file = dir.path() / "boot_id";
  ::corvane::test::write_file(boot_file, child->group.boot_id + "\n");
  // A directory where a file is expected: the path exists but cannot be read as a boot id, which
  // differs from the missing path of the first case.
  const fs::path boot_folder = dir.path() / "boot-folder";
  fs::create_directories(boot_folder);
  const fs::path broken_proc = dir.path() / "proc";
  // The numeric name makes the entry look like a process, and its "stat" is a directory, so
  // reading it as a file fails.
  fs::create_directories(broken_proc / "777777" / "stat");  // an entry that cannot be read

  const std::pair<const char*, platform::ProcFiles> cases[] = {
      {"boot id missing", {"/proc", dir.path() / "no-boot-id"}},
      {"boot id unreadable", {"/proc", boot_folder}},
      {"/proc missing", {dir.path() / "no-proc", boot_file}},
      {"a /proc entry unreadable", {broken_proc, boot_file}},
  };
  for (const auto& [what, files] : cases) {
    // Four cases with both values of both flags make 16 checks, all on the same live child. If one
    // of the terminate rounds signalled the group, the try_wait after the loops would find the
    // child ended.
    for (bool terminate : {false, true}) {
      for (bool accept_missing : {false, true}) {
        SCOPED_TRACE(std::string(what) + (terminate ? ", terminate" : "") +
                     (accept_missing ? ", accept missing" : ""));
        EXPECT_EQ(check_execution_owner(owner, terminate, accept_missing, files),
                  std::optional<std::string>(kOwnerStateUnknown));
      }
    }
  }
  EXPECT_FALSE(platform::try_wait(child->pid).value().has_value());  // still running

  // The probe keeps trying and reports the reason at the limit.
  Runtime runtime;
  RunCheckpoint run;
  run.run_id = "run-1";
  run.legs = {dispatched_leg("a")};
  run.legs[0].unix_process_group = owner.unix_process_group;
  OwnerProbeOptions options;
  options.pause = 5ms;
  // The paths are copied into the lambda, and the probe's flags are passed on unchanged, so the
  // real check runs inside the retry loop with an unreadable boot id.
  options.check = [files = cases[0].second](const ExecutionOwner& o, bool t, bool a) {
    return check_execution_owner(o, t, a, files);
  };
  options.diagnostic = [](const nlohmann::json&) {};
  std::string last_reason = kRuntimeDisposalFailed;
  auto status = runtime.block_on(
      timeout(50ms, probe_execution_owner(runtime, run, nullptr, true, true, last_reason, options)));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(last_reason, kOwnerStateUnknown);
  EXPECT_FALSE(platform::try_wait(child->pid).value().has_value());

  // Without the files argument the system's own paths are read, so this check can identify the
  // group and end it. It has to come last, as the assertions above need a living child; the wait
  // below then reaps it.
  EXPECT_EQ(check_execution_owner(owner, true, false), std::nullopt);  // readable: ended
  EXPECT_TRUE(platform::wait_exit(child->pid).ok());
}

}  // namespace
}  // namespace corvane::services::run_store
