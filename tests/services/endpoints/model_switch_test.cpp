// The model switch capacity check against a real database and a fake pool whose agent channel
// answers, refuses or stalls past the (shortened) reply deadline.
#include <gtest/gtest.h>

#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/fake_context_channel.h"
#include "services/endpoints/model_switch.h"

namespace corvane::services::endpoints {
namespace {

using test::FakeChannel;

// Runs the capacity check on a seeded session and endpoint, with fakes for the pool, its guard and
// the agent's channel. A case fills in the pool's snapshot to say whether an agent is live or
// idle, and adds rows to the database to give the session a history. The guard and the recheck let
// everything through, so a refusal comes from the check itself, from begin_error or from the
// agent. The recorded calls show how far the check got.
class PassGuard : public SwitchGuard {
 public:
  Task<Status> check(std::string_view, std::optional<std::uint64_t>, std::uint64_t) override {
    co_return Status{};
  }
};

// Only begin, ready, retire and finish are recorded, so a recheck or a request for the channel
// does not show in calls.
class FakePool : public SwitchPool {
 public:
  SwitchSnapshot snap;
  std::optional<Error> begin_error;
  FakeChannel agent;
  PassGuard pass;
  std::vector<std::string> calls;

  Task<Result<SwitchSnapshot>> begin(const std::string&, const std::string&, bool) override {
    calls.push_back("begin");
    if (begin_error) co_return *begin_error;
    co_return snap;
  }
  Task<Status> confirm_ready(const std::string&) override {
    calls.push_back("ready");
    co_return Status{};
  }
  Task<Status> recheck(const std::string&, const SwitchSnapshot&, std::string_view) override { co_return Status{}; }
  // Hands out a channel even in the cases without a live agent; there the snapshot alone says that
  // nobody can be asked.
  ContextChannel* channel(const std::string&) override { return &agent; }
  SwitchGuard& guard() override { return pass; }
  Task<Status> retire(const std::string&, std::uint64_t id) override {
    calls.push_back("retire " + std::to_string(id));
    co_return Status{};
  }
  // Returns the id it was given, so a case can see which connection the check passed on.
  Task<Result<std::optional<std::uint64_t>>> finish(const std::string&, const SwitchSnapshot&,
                                                    std::optional<std::uint64_t> c) override {
    calls.push_back("finish");
    co_return c;
  }
};

class ModelSwitch : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    ApiEndpoint e;
    e.id = "e";
    e.name = "e";
    e.url = "https://x.test";
    e.api_key = "k";
    e.status = "unverified";
    // The windows sit around the limits: 63999 is one below the floor and 64000 is exactly on it.
    // Zero stands for a model whose window gives nothing to compare.
    for (auto [id, w] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"tiny", 63999}, {"floor", 64000}, {"mid", 99999}, {"huge", 1000000}, {"zero", 0}}) {
      ApiModel m;
      m.id = id;
      m.name = id;
      m.context_window = w;
      m.is_active = true;
      e.models.push_back(m);
    }
    auto codec = db->credentials_ptr();
    ASSERT_TRUE(await(db->run([codec, e](db::Connection& c) { return save_endpoint(c, *codec, e, false); })).ok());
    add_session("s", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
    // A stalled agent sleeps for 30 seconds, so the deadline is cut to 50 ms. The guard interval
    // is shorter still, to fit several times into one wait.
    timeouts.set(kReplyDeadlineName, std::chrono::milliseconds(50));
    timeouts.set(kGuardIntervalName, std::chrono::milliseconds(5));
  }
  // The value is the id of the idle connection that was retired, or empty if there was none.
  Result<std::optional<std::uint64_t>> check(const std::string& model) {
    return await(check_model_switch_capacity(pool, *db, "s", "e", model, timeouts));
  }
  FakePool pool;
  Timeouts timeouts;
};

TEST_F(ModelSwitch, WindowThresholds) {
  EXPECT_TRUE(check("zero").ok());
  EXPECT_TRUE(check("unknown").ok());
  EXPECT_TRUE(pool.calls.empty());  // nothing asked of the pool
  EXPECT_EQ(check("tiny").error().text(), kBelowFloor);
  EXPECT_TRUE(check("huge[1m]").ok());
  // One begin for the last two checks together and no finish, so neither ran the full sequence.
  EXPECT_EQ(pool.calls, std::vector<std::string>{"begin"});
  pool.begin_error = Error::from_text(kReservationMissing);
  // 64000 passes the floor, so the check goes on and returns the pool's own error.
  EXPECT_EQ(check("floor").error().text(), kReservationMissing);
}

TEST_F(ModelSwitch, LiveAgentConfirmsRefusesOrTimesOut) {
  pool.snap.has_ready_step = true;
  pool.snap.expected_instance = 3;
  ASSERT_TRUE(check("mid").ok());
  EXPECT_EQ(pool.agent.asked, 1);
  pool.agent.mode = FakeChannel::Mode::agent_error;
  pool.agent.agent_error = "history does not fit";
  // The agent's text reaches the caller unchanged.
  EXPECT_EQ(check("mid").error().text(), "history does not fit");
  pool.agent.mode = FakeChannel::Mode::stall;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check("floor").error().text(), kCapacityTimeout);
  // Two seconds is far above the 50 ms deadline and far below the 30 second stall, so the check
  // must have stopped waiting for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ModelSwitch, WithoutLiveAgentHistoryDecides) {
  // No connection and no history: passes through the final check.
  auto ok = check("mid");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(*ok);
  EXPECT_EQ(pool.calls.back(), "finish");
  // History and nobody to confirm it.
  sql("INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, checkpoint_json) "
      "VALUES ('o', 's', 1, '{}')");
  // The maintenance row alone counts as history, and without a live agent to confirm that it fits,
  // the switch is refused.
  EXPECT_EQ(check("mid").error().text(), kCompactFirst);
}

TEST_F(ModelSwitch, IdleConnectionWithoutHistoryIsRetired) {
  pool.snap.idle_candidate = 9;
  pool.snap.expected_instance = 9;
  pool.snap.has_ready_step = true;
  // Matches the run_id of the checkpoint below, which is for the same endpoint and model. The
  // switch's own reservation must not count as history.
  pool.snap.reservation_key = "r1";
  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json) VALUES "
      "('r1', 's', 'i1', 'preparing', '{\"endpointId\":\"e\",\"modelId\":\"mid\"}')");
  auto r = check("mid");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, 9u);
  // With no history there is nothing to fit, so the idle connection is retired without asking its
  // agent.
  EXPECT_EQ(pool.agent.asked, 0);
  // Retiring comes before the final check.
  EXPECT_EQ(pool.calls, (std::vector<std::string>{"begin", "retire 9", "finish"}));
  // A stored agent session id is history: the live agent is asked instead.
  sql("UPDATE sessions SET acp_session_id = 'acp-1' WHERE id = 's'");
  pool.calls.clear();
  ASSERT_TRUE(check("mid").ok());
  EXPECT_EQ(pool.agent.asked, 1);
  // A history binding for another target is refused.
  pool.snap.history = HistoryBinding{"acp-1", "e", "other"};
  // The binding names model "other" while the check is for "mid".
  EXPECT_EQ(check("mid").error().text(), kPreparationOwnerMismatch);
}

TEST_F(ModelSwitch, AStoredAgentIdIsHistoryAndAMissingRowIsNot) {
  auto required = [&](std::string session) {
    auto r = await(db->run([=](db::Connection& c) {
      return switch_history_required(c, session, "e", "mid", std::nullopt);
    }));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() && *r;
  };
  EXPECT_FALSE(required("s"));
  // A session without a row is answered with false, not with an error.
  EXPECT_FALSE(required("ghost"));
  sql("UPDATE sessions SET acp_session_id = 'acp-1' WHERE id = 's'");
  EXPECT_TRUE(required("s"));
}

}  // namespace
}  // namespace corvane::services::endpoints
