// Legs of a run: dispatch, process binding, the prompt going out, giving a leg up, and the
// progress notes, against a real database with the default neighbour hooks.
#include <limits>

#include "services/run_store/legs.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

// Drives the leg operations through a RunStore on the fixture's database and checks the returned
// checkpoint, the error text or the row left behind. A typical test builds a RunCheckpoint in
// memory, stores it with insert or reset, calls an operation with an expected revision or a lease,
// then compares phase, legs and revision. Revisions matter throughout: a call that changes the
// record raises it by one, while a repeat or a refusal leaves it alone. Where a run has no leg,
// and so no lease, the apply_ functions are called directly on the in-memory record. Cases of a
// table share the run r1, so tables that write to the database put a fresh row in place before
// each case.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// An 18-character prefix plus 32 hex digits, 50 characters in all. The digits mix both cases, and
// the last one is F, which the binding test swaps for E to get a different name that is still well
// formed.
const std::string kJob = "Global\\CorvaneACP-0123456789abcdef0123456789ABCDEF";
// The hyphenated lower-case spelling. The identity tests write this same UUID in other spellings,
// so changing it means changing those literals too.
const std::string kBoot = "67e55044-10b1-426f-9247-bb680e5fe0c8";

class LegsTest : public RunDbTest {
 protected:
  // Runs before each test, so every case starts from one session, s1, and no run; the test inserts
  // the run itself.
  void SetUp() override {
    RunDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // lines below would go on with a database that may not be ready.
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    store = std::make_unique<RunStore>(db);
  }

  // A run with no legs and the default revision, which the tests rely on being 0. The ids are
  // fixed, so a checkpoint built twice with the same arguments describes the same run and can
  // stand in for the stored one.
  static RunCheckpoint run(RunPhase phase = RunPhase::preparing) {
    RunCheckpoint r;
    r.run_id = "r1";
    r.session_id = "s1";
    r.input_id = "i1";
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    return r;
  }

  // The leg is open and bound to no process, since ended and both process identities keep their
  // defaults. Its input and model ids match those of run().
  static RunLeg leg(std::string id, bool dispatched = false, std::uint64_t step_offset = 0) {
    RunLeg l;
    l.leg_id = std::move(id);
    l.input_id = "i1";
    l.instance_id = "inst-1";
    l.model_id = "m1";
    l.dispatched = dispatched;
    l.step_offset = step_offset;
    return l;
  }

  // A running run with one open leg "l1".
  static RunCheckpoint running(bool dispatched = false) {
    RunCheckpoint r = run(RunPhase::running);
    r.legs.push_back(leg("l1", dispatched));
    return r;
  }

  // The defaults form a valid identity, so a case can spoil one member and leave the rest good.
  static UnixProcessGroup group(std::uint32_t pgid = 4242, std::string boot = kBoot,
                                std::uint64_t started = 1700000000000000) {
    UnixProcessGroup g;
    g.pgid = pgid;
    g.boot_id = std::move(boot);
    g.leader_started_micros = started;
    return g;
  }

  // Replaces the stored run by `r` (fresh row, any revision).
  void reset(const RunCheckpoint& r) {
    // Clears the whole table, so inserting r1 again cannot collide with the row of an earlier
    // case, and the revision starts from what `r` holds.
    sql("DELETE FROM session_run_checkpoints");
    insert(r);
  }

  std::unique_ptr<RunStore> store;
};

TEST_F(LegsTest, DispatchOpensOneLegAndRefusesASecond) {
  insert(run());
  // The revision passed is the one the caller last saw. The stored run is at 0, and the successful
  // dispatch moves it to 1.
  auto first = await(dispatch_run_leg(*store, "r1", 0, "inst-1"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->phase, RunPhase::running);
  EXPECT_EQ(first->revision, 1u);
  ASSERT_EQ(first->legs.size(), 1u);
  const RunLeg& l = first->legs[0];
  // A hyphenated UUID is 32 hex digits and 4 hyphens. Index 14 follows two groups of 8 and 4
  // digits with their hyphens (8+1+4+1), which is where the version digit stands.
  EXPECT_EQ(l.leg_id.size(), 36u);
  EXPECT_EQ(l.leg_id[14], '4');  // version 4
  EXPECT_EQ(l.instance_id, "inst-1");
  EXPECT_EQ(l.model_id, "m1");
  EXPECT_EQ(l.input_id, std::optional<std::string>("i1"));
  EXPECT_FALSE(l.ended);
  EXPECT_FALSE(l.dispatched);
  EXPECT_EQ(l.step_offset, 0u);
  EXPECT_FALSE(l.windows_job_name || l.unix_process_group);
  // The returned checkpoint must equal the stored row, so a caller can go on with it without
  // reading again.
  EXPECT_EQ(load(), *first);

  // Passes the current revision 1, not 0, so the refusal comes from the run already being
  // dispatched and not from a stale revision.
  EXPECT_EQ(error_of(await(dispatch_run_leg(*store, "r1", 1, "inst-2"))),
            "RUN_BUSY: 不可重复派发");
  EXPECT_EQ(load().revision, 1u);
}

TEST_F(LegsTest, DispatchRefusals) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    std::uint64_t expected_revision;
    std::string instance;
    std::string error;
  };
  // Stored at 3 and tried with 2 and 4: the expected revision has to match exactly, so a higher
  // one is refused as well.
  RunCheckpoint at3 = run();
  at3.revision = 3;
  RunCheckpoint recovering = run();
  // The revision 0 does match in this case; the pending recovery alone yields the stale error.
  recovering.recovery_pending = true;
  const std::vector<Case> cases = {
      {"revision one lower", at3, 2, "inst", "RUN_STALE: 执行记录已更新或需要恢复"},
      {"revision one higher", at3, 4, "inst", "RUN_STALE: 执行记录已更新或需要恢复"},
      {"recovery pending", recovering, 0, "inst", "RUN_STALE: 执行记录已更新或需要恢复"},
      {"running", running(), 0, "inst", "RUN_BUSY: 不可重复派发"},
      {"finalizing", run(RunPhase::finalizing), 0, "inst", "RUN_BUSY: 不可重复派发"},
      {"closed", run(RunPhase::closed), 0, "inst", "RUN_BUSY: 不可重复派发"},
      {"empty instance", run(), 0, "", "RUN_INSTANCE_REQUIRED"},
      {"stale before busy", [] {
         // This record is wrong in two ways, running and at revision 5 against an expected 4. The
         // stale error shows that the revision is compared before the phase.
         RunCheckpoint r = running();
         r.revision = 5;
         return r;
       }(), 4, "inst", "RUN_STALE: 执行记录已更新或需要恢复"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(dispatch_run_leg(*store, "r1", c.expected_revision, c.instance))),
              c.error)
        << c.name;
    // Comparing the whole record, revision included, shows that a refused dispatch writes nothing.
    EXPECT_EQ(load(), c.stored) << c.name;
  }
  EXPECT_EQ(error_of(await(dispatch_run_leg(*store, "missing", 0, "inst"))),
            "RUN_NOT_FOUND: 执行记录不存在");
}

// A new leg starts from the run's step count if the leg before it was dispatched, so 7 gives
// offset 7. After a leg whose prompt never went out it starts from 0, even though the run's count
// is 3.
TEST_F(LegsTest, DispatchContinuesTheStepCountOnlyAfterADispatchedLeg) {
  struct Case {
    const char* name;
    RunPhase phase;
    bool earlier_dispatched;
    std::uint64_t last_step_no;
    std::uint64_t step_offset;
  };
  const std::vector<Case> cases = {
      {"retry after a dispatched leg", RunPhase::awaiting_retry, true, 7, 7},
      {"again after a leg given up", RunPhase::preparing, false, 3, 0},
  };
  for (const auto& c : cases) {
    RunCheckpoint r = run(c.phase);
    r.legs.push_back(leg("l1", c.earlier_dispatched));
    // The earlier leg is closed, as it would be after a retry or a give-up, so the dispatch
    // appends a second leg.
    r.legs[0].ended = true;
    r.last_step_no = c.last_step_no;
    reset(r);
    auto out = await(dispatch_run_leg(*store, "r1", 0, "inst-2"));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    ASSERT_EQ(out->legs.size(), 2u) << c.name;
    EXPECT_EQ(out->legs[1].step_offset, c.step_offset) << c.name;
    EXPECT_EQ(out->legs[1].instance_id, "inst-2") << c.name;
    EXPECT_NE(out->legs[1].leg_id, "l1") << c.name;
    EXPECT_EQ(out->phase, RunPhase::running) << c.name;
  }
}

// The prefix is matched exactly, including case and the backslash, and 32 hex digits of either
// case must follow: 18 + 32 = 50 characters, with 49 and 51 both refused.
TEST_F(LegsTest, JobNameFormat) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {kJob, true},
      {"Global\\CorvaneACP-" + std::string(32, 'a'), true},
      {"Global\\CorvaneACP-" + std::string(32, 'F'), true},
      {"Global\\CorvaneACP-" + std::string(31, 'a'), false},  // 49 characters
      {"Global\\CorvaneACP-" + std::string(33, 'a'), false},  // 51 characters
      {"global\\CorvaneACP-" + std::string(32, 'a'), false},
      {"Global\\corvaneacp-" + std::string(32, 'a'), false},
      {"Global/CorvaneACP-" + std::string(32, 'a'), false},
      {"Global\\CorvaneACP-" + std::string(31, 'a') + "g", false},
      {"Global\\CorvaneACP-" + std::string(31, 'a') + "-", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_job_name(c.name), c.valid) << c.name;
}

// A group needs a pgid of at least 2 that is not negative when read as a signed 32-bit number
// (0xFFFFFFF0 reads as -16), a leader start other than 0, and a boot id that parses as a UUID
// other than nil. The hyphenated, simple, braced and urn spellings all pass, as do upper-case
// digits.
TEST_F(LegsTest, ProcessGroupIdentity) {
  struct Case {
    const char* name;
    UnixProcessGroup group;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", group(), true},
      {"pgid 2", group(2), true},
      {"pgid 1", group(1), false},
      {"pgid 0", group(0), false},
      {"pgid negative as signed", group(0xFFFFFFF0u), false},
      {"leader start 0", group(4242, kBoot, 0), false},
      {"nil boot id", group(4242, "00000000-0000-0000-0000-000000000000"), false},
      {"simple boot id", group(4242, "67e5504410b1426f9247bb680e5fe0c8"), true},
      {"braced boot id", group(4242, "{67e55044-10b1-426f-9247-bb680e5fe0c8}"), true},
      {"urn boot id", group(4242, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"), true},
      {"upper-case boot id", group(4242, "67E55044-10B1-426F-9247-BB680E5FE0C8"), true},
      {"not a uuid", group(4242, "boot"), false},
      {"empty boot id", group(4242, ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_process_group(c.group), c.valid) << c.name;
}

TEST_F(LegsTest, BindingRecordsOneIdentityOfOneKindBeforeDispatch) {
  // The same job twice: the second call writes nothing.
  insert(running());
  // A lease names the run, the leg and the instance, but not the revision. That is why this one
  // stays usable after the first bind raises the revision, and again after the reset below.
  RunLease lease = lease_of(running());
  auto bound = await(bind_run_job(*store, lease, kJob));
  ASSERT_TRUE(bound.ok()) << bound.error().text();
  EXPECT_EQ(bound->legs.back().windows_job_name, std::optional<std::string>(kJob));
  EXPECT_EQ(bound->revision, 1u);
  auto again = await(bind_run_job(*store, lease, kJob));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->revision, 1u);

  // Still a well-formed name, so the error is a mismatch with the bound job and not an invalid
  // identity.
  std::string other = kJob;
  other.back() = 'E';
  EXPECT_EQ(error_of(await(bind_run_job(*store, lease, other))), "RUN_JOB_IDENTITY_MISMATCH");
  // A leg that has a job takes no process group as well, even a valid one.
  EXPECT_EQ(error_of(await(bind_run_owner(*store, lease, group()))),
            "RUN_OWNER_IDENTITY_MISMATCH");

  // The same process group twice; any differing member is a mismatch; a job is refused.
  reset(running());
  // The reset put back an unbound leg at revision 0, so this bind is a first one and brings the
  // revision to 1.
  auto owned = await(bind_run_owner(*store, lease, group()));
  ASSERT_TRUE(owned.ok()) << owned.error().text();
  EXPECT_EQ(owned->legs.back().unix_process_group, std::optional<UnixProcessGroup>(group()));
  auto owned_again = await(bind_run_owner(*store, lease, group()));
  ASSERT_TRUE(owned_again.ok());
  EXPECT_EQ(owned_again->revision, 1u);
  // Each group differs from the bound one in a single member and is valid by itself. The
  // upper-case boot id is the same UUID, yet it counts as different: identities are compared as
  // written, so a caller must keep one spelling.
  for (const UnixProcessGroup& differing :
       {group(4243), group(4242, "67e55044-10b1-426f-9247-bb680e5fe0c9"),
        group(4242, "67E55044-10B1-426F-9247-BB680E5FE0C8"), group(4242, kBoot, 1)}) {
    EXPECT_EQ(error_of(await(bind_run_owner(*store, lease, differing))),
              "RUN_OWNER_IDENTITY_MISMATCH");
  }
  EXPECT_EQ(error_of(await(bind_run_job(*store, lease, kJob))), "RUN_JOB_IDENTITY_MISMATCH");
  // One successful bind, one repeat and five refusals later, the revision is still 1.
  EXPECT_EQ(load().revision, 1u);

  // Too late once the prompt went out.
  ASSERT_TRUE(await(advance_run_step(*store, lease)).ok());
  EXPECT_EQ(error_of(await(bind_run_job(*store, lease, kJob))), "RUN_JOB_BINDING_TOO_LATE");
  EXPECT_EQ(error_of(await(bind_run_owner(*store, lease, group()))),
            "RUN_OWNER_BINDING_TOO_LATE");
}

TEST_F(LegsTest, BindingRefusals) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    std::string job_error;
    std::string owner_error;
  };
  RunCheckpoint recovering = running();
  recovering.recovery_pending = true;
  // The phase is looked at more finely than open or closed: a run awaiting retry answers with the
  // handoff error, the same text for both kinds of binding.
  RunCheckpoint retrying = running();
  retrying.phase = RunPhase::awaiting_retry;
  RunCheckpoint finalizing = running();
  finalizing.phase = RunPhase::finalizing;
  const std::vector<Case> cases = {
      {"recovery pending", recovering, "RUN_JOB_BINDING_CLOSED", "RUN_OWNER_BINDING_CLOSED"},
      {"finalizing", finalizing, "RUN_JOB_BINDING_CLOSED", "RUN_OWNER_BINDING_CLOSED"},
      {"awaiting retry", retrying, "RUN_HANDOFF: 当前执行正在交接",
       "RUN_HANDOFF: 当前执行正在交接"},
  };
  // One lease serves all cases, because they differ in phase and flags but keep run r1, leg l1 and
  // instance inst-1.
  const RunLease lease = lease_of(running());
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(bind_run_job(*store, lease, kJob))), c.job_error) << c.name;
    EXPECT_EQ(error_of(await(bind_run_owner(*store, lease, group()))), c.owner_error)
        << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;
  }

  // The lease is checked before anything else, even on a closed run.
  RunCheckpoint closed = running();
  closed.phase = RunPhase::closed;
  reset(closed);
  // Differs from the good lease in the instance alone. The calls below also pass an invalid
  // identity to a closed run, so the stale-instance error proves that the lease check wins over
  // both.
  RunLease stale = lease;
  stale.instance_id = "inst-2";
  EXPECT_EQ(error_of(await(bind_run_job(*store, stale, "bad"))),
            "RUN_STALE_INSTANCE: 执行实例或传输段已更换");
  EXPECT_EQ(error_of(await(bind_run_owner(*store, stale, group(1)))),
            "RUN_STALE_INSTANCE: 执行实例或传输段已更换");

  // The identity is checked before the leg; a run without a leg has no lease, so that order
  // shows on the record itself.
  reset(running());
  // Dropping the first character leaves 49 characters and a broken prefix.
  EXPECT_EQ(error_of(await(bind_run_job(*store, lease, kJob.substr(1)))),
            "RUN_JOB_IDENTITY_INVALID");
  EXPECT_EQ(error_of(await(bind_run_owner(*store, lease, group(1)))),
            "RUN_OWNER_IDENTITY_INVALID");
  RunCheckpoint legless = run(RunPhase::running);
  // Without a leg, a bad name still reports the name, while a good name gets as far as the missing
  // leg.
  EXPECT_EQ(apply_bind_run_job(legless, "bad").error().text(), "RUN_JOB_IDENTITY_INVALID");
  EXPECT_EQ(apply_bind_run_job(legless, kJob).error().text(), "RUN_INSTANCE_REQUIRED");
  EXPECT_EQ(apply_bind_run_owner(legless, group()).error().text(), "RUN_INSTANCE_REQUIRED");
}

// The step becomes the larger of the current count and the leg's offset plus one. Offset 4 with
// count 2 gives 5, and offset 4 with count 9 stays at 9, so the count never goes back.
TEST_F(LegsTest, AdvanceMarksTheLegDispatchedAndRaisesTheStep) {
  struct Case {
    const char* name;
    std::uint64_t step_offset;
    std::uint64_t last_step_no;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"first leg", 0, 0, 1},
      {"offset above the count", 4, 2, 5},
      {"count above the offset", 4, 9, 9},
      {"largest offset that still counts", kMax - 1, 0, kMax},
  };
  for (const auto& c : cases) {
    RunCheckpoint r = running();
    r.legs.back().step_offset = c.step_offset;
    r.last_step_no = c.last_step_no;
    reset(r);
    auto out = await(advance_run_step(*store, lease_of(r)));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_TRUE(out->legs.back().dispatched) << c.name;
    EXPECT_EQ(out->last_step_no, c.expected) << c.name;
  }

  // Repeating it changes nothing.
  RunCheckpoint dispatched = running(true);
  dispatched.last_step_no = 1;
  reset(dispatched);
  auto again = await(advance_run_step(*store, lease_of(dispatched)));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->revision, 0u);
}

TEST_F(LegsTest, AdvanceRefusals) {
  struct Case {
    const char* name;
    RunCheckpoint stored;
    std::string error;
  };
  RunCheckpoint overflow = running();
  // Adding one to this offset would wrap to 0 in 64 bits, so the call has to fail. An offset one
  // lower still works and yields kMax.
  overflow.legs.back().step_offset = kMax;
  RunCheckpoint recovering = running();
  recovering.recovery_pending = true;
  RunCheckpoint finalizing = running();
  finalizing.phase = RunPhase::finalizing;
  RunCheckpoint retrying = running();
  retrying.phase = RunPhase::awaiting_retry;
  const std::vector<Case> cases = {
      {"largest offset", overflow, "RUN_STEP_OVERFLOW"},
      {"recovery pending", recovering, "RUN_NOT_RUNNING"},
      {"finalizing", finalizing, "RUN_NOT_RUNNING"},
      {"awaiting retry", retrying, "RUN_HANDOFF: 当前执行正在交接"},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(advance_run_step(*store, lease_of(running())))), c.error)
        << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;  // the dispatched mark did not survive a refusal
  }
  // This error differs from the one binding gives for a run without a leg, RUN_INSTANCE_REQUIRED.
  RunCheckpoint legless = run(RunPhase::running);
  EXPECT_EQ(apply_advance_run_step(legless).error().text(), "RUN_LEG_MISSING");
}

// A leg whose prompt has not gone out can be given up. It stays in the list as ended and
// undispatched, and the run may be dispatched again.
TEST_F(LegsTest, GivingUpALegReturnsTheRunToPreparing) {
  insert(running());
  auto out = await(mark_dispatch_unknown(*store, lease_of(running())));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->phase, RunPhase::preparing);
  EXPECT_TRUE(out->legs.back().ended);
  EXPECT_FALSE(out->legs.back().dispatched);

  // Giving up the leg changed the record, so the next dispatch has to name the returned revision;
  // the one from before would be refused as stale.
  auto redispatched = await(dispatch_run_leg(*store, "r1", out->revision, "inst-2"));
  ASSERT_TRUE(redispatched.ok()) << redispatched.error().text();
  ASSERT_EQ(redispatched->legs.size(), 2u);
  EXPECT_TRUE(redispatched->legs[0].ended);
  // The given-up leg never sent its prompt, so the new one does not continue a step count.
  EXPECT_EQ(redispatched->legs[1].step_offset, 0u);
  EXPECT_EQ(redispatched->phase, RunPhase::running);
}

TEST_F(LegsTest, GivingUpALegRefusals) {
  const std::string not_retryable = "RUN_DISPATCH_UNKNOWN: 不可重试当前派发";
  // Applies one change to a fresh running record, so each case has a single reason for refusal
  // unless its lambda sets two.
  auto with = [](auto change) {
    RunCheckpoint r = running();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    RunCheckpoint stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"prompt went out", running(true), "RUN_DISPATCH_UNKNOWN: 输入可能已外发"},
      {"output", with([](RunCheckpoint& r) { r.has_output = true; }), not_retryable},
      {"tool effects", with([](RunCheckpoint& r) { r.has_tool_effects = true; }), not_retryable},
      {"recovery pending", with([](RunCheckpoint& r) { r.recovery_pending = true; }),
       not_retryable},
      {"terminal", with([](RunCheckpoint& r) {
         r.terminal = RunTerminal{"t1", RunTerminalReason::error};
       }),
       not_retryable},
      {"blocker", with([](RunCheckpoint& r) { r.blockers.insert(RunBlockerKind::reload); }),
       not_retryable},
      {"finalizing", with([](RunCheckpoint& r) { r.phase = RunPhase::finalizing; }),
       not_retryable},
      {"output wins over dispatched", with([](RunCheckpoint& r) {
         // Both refusal reasons hold here. The general error comes back, so the dispatched mark is
         // examined after the output flag.
         r.has_output = true;
         r.legs.back().dispatched = true;
       }),
       not_retryable},
  };
  for (const auto& c : cases) {
    reset(c.stored);
    EXPECT_EQ(error_of(await(mark_dispatch_unknown(*store, lease_of(running())))), c.error)
        << c.name;
    EXPECT_EQ(load(), c.stored) << c.name;
  }
  // No lease can be formed without a leg, so this check is reached through the apply function.
  RunCheckpoint legless = run(RunPhase::running);
  EXPECT_EQ(apply_mark_dispatch_unknown(legless).error().text(), "RUN_LEG_MISSING");
}

TEST_F(LegsTest, StepNoteOnlyRaises) {
  RunCheckpoint r = running(true);
  r.last_step_no = 5;
  insert(r);
  const RunLease lease = lease_of(r);
  struct Step {
    std::uint64_t step;
    std::uint64_t last_step_no;
    std::uint64_t revision;
  };
  // The steps build on one another with no reset between them. From a count of 5, notes of 3 and 5
  // change nothing; 8 and then kMax each raise the count and add one revision.
  for (const Step& s : std::vector<Step>{{3, 5, 0}, {5, 5, 0}, {8, 8, 1}, {kMax, kMax, 2}}) {
    auto out = await(note_run_step(*store, lease, s.step));
    ASSERT_TRUE(out.ok()) << s.step << ": " << out.error().text();
    EXPECT_EQ(out->last_step_no, s.last_step_no) << s.step;
    EXPECT_EQ(out->revision, s.revision) << s.step;
  }

  // A pending recovery stops step notes, though it does not stop effect notes, as the next test
  // shows.
  RunCheckpoint recovering = running(true);
  recovering.recovery_pending = true;
  reset(recovering);
  EXPECT_EQ(error_of(await(note_run_step(*store, lease, 9))), "RUN_NOT_RUNNING");
  RunCheckpoint finalizing = running(true);
  finalizing.phase = RunPhase::finalizing;
  reset(finalizing);
  EXPECT_EQ(error_of(await(note_run_step(*store, lease, 9))), "RUN_NOT_RUNNING");
}

TEST_F(LegsTest, EffectNoteSetsFlagsAndNeverClearsThem) {
  insert(running(true));
  // The stored leg is dispatched and this one is not, which makes no difference to the lease, as
  // it carries ids alone.
  const RunLease lease = lease_of(running());
  struct Note {
    bool output, effects;
    bool has_output, has_effects;
    std::uint64_t revision;
  };
  // Rows run in order on the same record, so each depends on those before it. False means nothing
  // new to report, not a reset. The revision moves when a flag turns on: the fourth row repeats
  // output but adds effects, going from 1 to 2.
  const std::vector<Note> notes = {
      {false, false, false, false, 0},
      {true, false, true, false, 1},
      {false, false, true, false, 1},
      {true, true, true, true, 2},
      {false, false, true, true, 2},
  };
  for (const Note& n : notes) {
    auto out = await(note_run_effects(*store, lease, n.output, n.effects));
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->has_output, n.has_output);
    EXPECT_EQ(out->has_tool_effects, n.has_effects);
    EXPECT_EQ(out->revision, n.revision);
  }

  // A pending recovery does not stop the note; another phase does.
  RunCheckpoint recovering = running(true);
  recovering.recovery_pending = true;
  reset(recovering);
  auto noted = await(note_run_effects(*store, lease, true, false));
  ASSERT_TRUE(noted.ok()) << noted.error().text();
  EXPECT_TRUE(noted->has_output);
  RunCheckpoint finalizing = running(true);
  finalizing.phase = RunPhase::finalizing;
  reset(finalizing);
  EXPECT_EQ(error_of(await(note_run_effects(*store, lease, true, true))), "RUN_NOT_RUNNING");
  // The refused note asked for both flags, and neither reached the stored row.
  EXPECT_EQ(load(), finalizing);
}

// Works on the record in memory, without the store. The new leg keeps the instance, model and
// process group of the old one, takes the steering input, and counts as dispatched from the start.
TEST_F(LegsTest, SteeringLegContinuesTheTurnOnTheSameInstance) {
  struct Case {
    const char* name;
    std::uint64_t last_step_no;
    // The run's count is carried over but is at least 1: a count of 0 gives offset 1, and 6 gives
    // 6. A plain first dispatch starts at 0 instead.
    std::uint64_t step_offset;
  };
  for (const Case& c : std::vector<Case>{{"no step yet", 0, 1}, {"after steps", 6, 6}}) {
    RunCheckpoint r = running(true);
    r.legs.back().unix_process_group = group();
    r.last_step_no = c.last_step_no;
    ASSERT_TRUE(apply_open_steering_leg(r, "steer-1", "l2").ok()) << c.name;
    ASSERT_EQ(r.legs.size(), 2u) << c.name;
    EXPECT_TRUE(r.legs[0].ended) << c.name;
    const RunLeg& next = r.legs[1];
    EXPECT_EQ(next.leg_id, "l2") << c.name;
    EXPECT_EQ(next.input_id, std::optional<std::string>("steer-1")) << c.name;
    EXPECT_EQ(next.instance_id, "inst-1") << c.name;
    EXPECT_EQ(next.model_id, "m1") << c.name;
    EXPECT_EQ(next.unix_process_group, std::optional<UnixProcessGroup>(group())) << c.name;
    EXPECT_TRUE(next.dispatched && !next.ended) << c.name;
    EXPECT_EQ(next.step_offset, c.step_offset) << c.name;
    // The event context follows: the new leg hands over from the first, which was dispatched.
    auto ctx = r.event_context();
    ASSERT_TRUE(ctx) << c.name;
    EXPECT_EQ(ctx->lease.leg_id, "l2") << c.name;
    EXPECT_EQ(ctx->handoff_from, std::optional<RunLease>(RunLease{"r1", "l1", "inst-1"}))
        << c.name;
    EXPECT_TRUE(ctx->continues_run) << c.name;
  }
  RunCheckpoint legless = run(RunPhase::running);
  EXPECT_EQ(apply_open_steering_leg(legless, "steer-1", "l2").error().text(), "RUN_LEG_MISSING");
}

// The result is the highest turn recorded for the session, with nothing added: turns 1 to 4 give
// 4, so a caller must not expect 5.
TEST_F(LegsTest, NextTurnNumberIsTheHighestTracedTurn) {
  add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  // The source key varies with the turn, giving k1 to k4, so the four events stay distinct.
  for (int turn = 1; turn <= 4; ++turn) {
    sql("INSERT INTO session_trace_events(session_id,source_key,event_type,occurred_at_ms,"
        "time_source,turn_no) VALUES('s1','k" +
        std::to_string(turn) + "','turn/start',0,'rust'," + std::to_string(turn) + ")");
  }
  // An event without a turn number must neither count as a turn nor disturb the result.
  sql("INSERT INTO session_trace_events(session_id,source_key,event_type,occurred_at_ms,"
      "time_source,turn_no) VALUES('s1','k-none','x',0,'rust',NULL)");
  // Turn 9 belongs to another session; a lookup that ignored the session would return 9 instead of
  // 4.
  sql("INSERT INTO session_trace_events(session_id,source_key,event_type,occurred_at_ms,"
      "time_source,turn_no) VALUES('s2','k9','x',0,'rust',9)");

  auto s1 = await(next_turn_number(db, "s1"));
  ASSERT_TRUE(s1.ok()) << s1.error().text();
  EXPECT_EQ(*s1, 4);
  // No session or event exists under s3. That is a normal result of 0, not an error.
  auto none = await(next_turn_number(db, "s3"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
}

}  // namespace
}  // namespace corvane::services::run_store
