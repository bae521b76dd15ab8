// Capacity requests against a fake agent channel that answers, refuses, drops its reply or
// stalls past the (shortened) reply deadline; the facts reader; the switch window rules and the
// capacities read from the database.
#include <gtest/gtest.h>

#include "core/timer.h"
#include <atomic>
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/endpoints/context_capacity.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/fake_context_channel.h"

namespace corvane::services::endpoints {
namespace {

using nlohmann::json;

using test::FakeChannel;

json facts_json() {
  return {{"model", "m"},          {"providerCapacity", 200000}, {"totalTokens", 1200},
          {"nativeCapacity", 200000}, {"effectiveCapacity", 180000}, {"threshold", nullptr},
          {"outputReserve", 8000},  {"maintenanceReserve", 2000}};
}

class CapacityRequests : public ::testing::Test {
 protected:
  CapacityRequests() { timeouts.set(kReplyDeadlineName, std::chrono::milliseconds(60)); }
  Runtime rt;
  Timeouts timeouts;
  FakeChannel channel;
};

TEST_F(CapacityRequests, InspectOutcomes) {
  channel.facts = facts_json();
  auto ok = rt.block_on(request_native_facts(&channel, timeouts));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->total_tokens, 1200u);
  EXPECT_FALSE(ok->threshold);

  json extra = facts_json();
  extra["version"] = 2;
  json seven = json::array({"m", 1, 2, 3, 4, nullptr, 5});
  struct Case {
    FakeChannel::Mode mode;
    json facts;
    std::string_view want;
  } cases[] = {
      {FakeChannel::Mode::answer, extra, kFactsMalformed},
      {FakeChannel::Mode::answer, seven, kFactsMalformed},
      {FakeChannel::Mode::refuse_queue, facts_json(), kConnectionUnavailable},
      {FakeChannel::Mode::drop, facts_json(), kFactsUnconfirmed},
      {FakeChannel::Mode::agent_error, facts_json(), "agent says: too long"},
      {FakeChannel::Mode::stall, facts_json(), kFactsTimeout},
  };
  for (const auto& c : cases) {
    channel.mode = c.mode;
    channel.facts = c.facts;
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on(request_native_facts(&channel, timeouts));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  auto mock = rt.block_on(request_native_facts(nullptr, timeouts));
  ASSERT_FALSE(mock.ok());
  EXPECT_EQ(mock.error().text(), kNeedsRealBudget);

  channel.mode = FakeChannel::Mode::answer;
  channel.facts = json::array({"m", 1, 2, 3, 4, nullptr, 5, 6});
  EXPECT_TRUE(rt.block_on(request_native_facts(&channel, timeouts)).ok());
}

TEST_F(CapacityRequests, CapacityConfirmationOutcomes) {
  EXPECT_TRUE(rt.block_on(confirm_history_fits(&channel, 70000, timeouts)).ok());
  EXPECT_EQ(channel.asked_capacity, 70000u);
  EXPECT_TRUE(rt.block_on(confirm_history_fits(nullptr, 70000, timeouts)).ok());
  struct Case {
    FakeChannel::Mode mode;
    bool ready;
    std::string_view want;
  } cases[] = {
      {FakeChannel::Mode::answer, false, kSourceNotReady},
      {FakeChannel::Mode::refuse_queue, true, kControlBusy},
      {FakeChannel::Mode::drop, true, kCapacityUnconfirmed},
      {FakeChannel::Mode::agent_error, true, "agent says: too long"},
      {FakeChannel::Mode::stall, true, kCapacityTimeout},
  };
  for (const auto& c : cases) {
    channel.mode = c.mode;
    channel.is_ready = c.ready;
    Status s = rt.block_on(confirm_history_fits(&channel, 70000, timeouts));
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST(ContextRecords, SelectionReaderIsStrict) {
  auto ok = ContextSelection::read_json(json::array({"e", "m", 5, "f"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->to_ordered_json().dump(),
            R"({"endpointId":"e","modelId":"m","capacity":5,"configFingerprint":"f"})");
  EXPECT_FALSE(ContextSelection::read_json(
                   {{"endpointId", "e"}, {"modelId", "m"}, {"capacity", "5"}, {"configFingerprint", "f"}})
                   .ok());
  EXPECT_FALSE(ContextSelection::read_json({{"endpointId", "e"}, {"modelId", "m"}, {"capacity", 5},
                                            {"configFingerprint", "f"}, {"x", 1}})
                   .ok());
  auto short_array = ContextSelection::read_json(json::array({"e", "m", 5}));
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error().text(), "invalid length 3, expected struct ContextSelection with 4 elements");
}

TEST(SwitchWindowRules, Thresholds) {
  struct Case {
    std::optional<std::uint64_t> target;
    bool keeps, ready;
    SwitchWindow want;
  } cases[] = {
      {std::nullopt, false, true, SwitchWindow::pass},
      {0, false, true, SwitchWindow::pass},
      {63999, true, true, SwitchWindow::below_floor},
      {64000, true, true, SwitchWindow::ask_agent},
      {99999, true, true, SwitchWindow::ask_agent},
      {100000, true, true, SwitchWindow::pass},
      {999999, false, true, SwitchWindow::ask_agent},
      {999999, true, false, SwitchWindow::skip_agent},
      {1000000, false, true, SwitchWindow::pass},
      {1000000, false, false, SwitchWindow::skip_agent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_switch_window(c.target, c.keeps, c.ready), c.want)
        << c.target.value_or(0) << " " << c.keeps << c.ready;
}

class SwitchCapacityRead : public test::DbTest {};

TEST_F(SwitchCapacityRead, TargetAndSourceWindows) {
  auto save = [&](std::string id, std::vector<std::pair<std::string, std::uint64_t>> models) {
    ApiEndpoint e;
    e.id = std::move(id);
    e.name = e.id;
    e.url = "https://x.test";
    e.api_key = "k";
    e.status = "unverified";
    for (auto& [mid, w] : models) {
      ApiModel m;
      m.id = mid;
      m.name = mid;
      m.context_window = w;
      m.is_active = mid != "inactive";
      e.models.push_back(m);
    }
    auto codec = db->credentials_ptr();
    auto r = await(db->run([codec, e](db::Connection& c) { return save_endpoint(c, *codec, e, false); }));
    ASSERT_TRUE(r.ok()) << r.error().text();
  };
  save("a", {{"big[1m]", 1000000}, {"inactive", 500000}, {"small", 80000}});
  add_session("s1", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
  sql("UPDATE sessions SET endpoint_id = 'a', model = 'small' WHERE id = 's1'");
  auto read = [&](std::string ep, std::string model, std::string session) {
    return await(db->run([=](db::Connection& c) { return switch_capacities(c, ep, model, session); }));
  };
  auto r = read("a", "big", "s1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->target, 1000000u);
  ASSERT_TRUE(r->source);
  EXPECT_EQ(r->source->second, "small");
  auto down = read("a", "small", "s1");
  EXPECT_EQ(down->target, 80000u);
  EXPECT_TRUE(down->source);  // equal windows keep the source
  EXPECT_FALSE(read("a", "inactive", "s1")->target);
  EXPECT_FALSE(read("b", "big", "s1")->target);
  EXPECT_FALSE(read("a", "big", "nope")->source);
}

TEST_F(SwitchCapacityRead, HistoryAndPreparingRunReads) {
  add_session("s2", "2026-01-01 00:00:00", "2026-01-01 00:00:00");
  auto history = [&] { return await(db->run([](db::Connection& c) { return session_has_history(c, "s2"); })); };
  ASSERT_TRUE(history().ok());
  EXPECT_FALSE(*history());
  // A first input that waited in the queue leaves queue and input states, no conversation.
  sql("INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, time_source) VALUES "
      "('s2', 'queue:1', 'queue/update', 1, 'native_observed'), "
      "('s2', 'queue-input:i1:0:1', 'input/update', 1, 'native_observed')");
  EXPECT_FALSE(*history());
  sql("INSERT INTO session_trace_events (session_id, source_key, event_type, occurred_at_ms, time_source) VALUES "
      "('s2', 'turn:1', 'turn/start', 2, 'native_observed')");
  EXPECT_TRUE(*history());
  sql("DELETE FROM session_trace_events WHERE session_id='s2'");
  EXPECT_FALSE(*history());
  sql("INSERT INTO session_compaction_maintenance (operation_id, session_id, revision, checkpoint_json) "
      "VALUES ('o', 's2', 1, '{}')");
  EXPECT_TRUE(*history());

  sql("INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, checkpoint_json) VALUES "
      "('r1', 's2', 'i1', 'preparing', '{\"endpointId\":\"e\",\"modelId\":\"m\"}')");
  auto preparing = [&](std::string run, std::string model) {
    return *await(db->run([=](db::Connection& c) { return preparing_checkpoint_exists(c, "s2", run, "e", model); }));
  };
  EXPECT_TRUE(preparing("r1", "m"));
  EXPECT_FALSE(preparing("r1", "other"));
  EXPECT_FALSE(preparing("r2", "m"));

  auto sel = await(db->run([](db::Connection& c) { return read_session_selection(c, "s2"); }));
  ASSERT_TRUE(sel.ok());
  EXPECT_FALSE(sel->first);
  auto missing = await(db->run([](db::Connection& c) { return read_session_selection(c, "nope"); }));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->first);
  EXPECT_FALSE(missing->second);
}

}  // namespace
}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {
namespace {

class FlippingGuard : public SwitchGuard {
 public:
  std::atomic<int> checks{0};
  std::atomic<int> fail_from{1 << 30};  // the check number from which it fails
  Task<Status> check(std::string_view, std::optional<std::uint64_t>, std::uint64_t) override {
    if (++checks >= fail_from) co_return Error::from_text(kGuardChanged);
    co_return Status{};
  }
};

Task<Status> step_after(std::chrono::milliseconds d, Status result) {
  co_await sleep(d);
  co_return result;
}

TEST(GuardedSwitchStep, RechecksWhileTheStepRuns) {
  Runtime rt;
  Timeouts timeouts;
  timeouts.set(kGuardIntervalName, std::chrono::milliseconds(5));
  {
    FlippingGuard g;
    Status s = rt.block_on(run_guarded_switch_step(g, "s", 7, 1, step_after(std::chrono::milliseconds(40), Status{}), timeouts));
    EXPECT_TRUE(s.ok());
    EXPECT_GE(g.checks.load(), 3);  // before, at least one tick, after
  }
  {
    FlippingGuard g;
    Status s = rt.block_on(run_guarded_switch_step(
        g, "s", 7, 1, step_after(std::chrono::milliseconds(1), Error::plain("agent refused")), timeouts));
    EXPECT_EQ(s.error().text(), "agent refused");
  }
  {
    // A reload requested while the agent is asked ends the step within one interval.
    FlippingGuard g;
    g.fail_from = 3;
    const auto started = std::chrono::steady_clock::now();
    Status s = rt.block_on(run_guarded_switch_step(g, "s", 7, 1, step_after(std::chrono::seconds(30), Status{}), timeouts));
    EXPECT_EQ(s.error().text(), kGuardChanged);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  {
    // The step's success does not count when the pool moved on meanwhile.
    FlippingGuard g;
    g.fail_from = 2;
    Status s = rt.block_on(run_guarded_switch_step(g, "s", 7, 1, step_after(std::chrono::milliseconds(0), Status{}), timeouts));
    EXPECT_EQ(s.error().text(), kGuardChanged);
  }
}

}  // namespace
}  // namespace corvane::services::endpoints
