// The window's reload notice follows pushed events only, so every change of a session's reload
// state as the status command answers it (status, error, generation) must reach the window as
// one chat://runtime-reload event, and a step that leaves the state as it was must send none.
// Each case runs on a real pool: a set-up under one lock, then one step under another.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace pool_reload_events_test {

using P = SessionReloadPhase;

// Carries the switch job from the set-up to the step, which are separate callbacks run under
// separate locks. It stays empty until a plan fills it, so only cases that plan a switch may read
// it.
struct Steps {
  std::optional<IsolatedReloadJob> job;
};
using Step = std::function<void(AcpConnectionManager&, Steps&)>;

void ask(AcpConnectionManager& m, const std::string& session) {
  m.request_runtime_reload(ReloadScope::session(session), kSourceSelectionChanged);
}

// A live runtime of `session` at generation 1 (ready, alive).
AcpRuntimeHandlePtr runtime(std::uint64_t instance) {
  auto h = std::make_shared<AcpRuntimeHandle>();
  h->kind = AcpRuntimeHandle::Kind::mock;
  h->instance_id = instance;
  // Matches the first request of a fresh manager, and the generation the cases pass when they
  // finish a switch.
  h->generation = 1;
  h->alive = [] { return true; };
  return h;
}

// Leaves session a in a switch at generation 1. The project path is needed: with neither a runtime
// nor a path there would be nothing to restore, and planning would settle the reload without a
// job.
void switching(AcpConnectionManager& m, Steps& s) {
  ask(m, "a");
  m.set_project_path("a", ProjectPath{"/p/a", true});
  s.job = m.plan_session_reload("a");
  ASSERT_TRUE(s.job);
}

TEST(PoolReloadEvents, EachChangeOfTheShownStatePushesOneEventWithTheStatusAnswer) {
  struct Case {
    const char* name;
    Step setup;
    Step step;
    // The phase and error the step leaves; none: the shown state is as before and nothing is sent.
    std::optional<P> after;
    std::optional<std::string> error = std::nullopt;
  };
  // The phase alone does not decide whether an event is due. A second request moves a from pending
  // at generation 1 to pending at generation 2 and must be pushed, while a retry of a pending
  // reload keeps both and must not.
  const Case cases[] = {
      {"a request for an idle session", [](auto&, auto&) {}, [](auto& m, auto&) { ask(m, "a"); }, P::pending},
      {"a request while the session is admitted", [](auto& m, auto&) { ASSERT_TRUE(m.admit_session_work("a").ok()); },
       [](auto& m, auto&) { ask(m, "a"); }, P::waiting_for_turn},
      {"a request again, at the next generation", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { ask(m, "a"); }, P::pending},
      {"a retry of a failed reload",
       [](auto& m, auto&) {
         ask(m, "a");
         m.fail_unswitched_reload("a", "E_X: 失败");
       },
       [](auto& m, auto&) { ASSERT_TRUE(m.retry_runtime_reload("a").ok()); }, P::pending},
      {"an extension reload of a failed session",
       [](auto& m, auto&) {
         ask(m, "a");
         m.fail_unswitched_reload("a", "E_X: 失败");
       },
       [](auto& m, auto&) { ASSERT_TRUE(m.request_extension_reload()); }, P::pending},
      {"a reload that fails before its switch", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { m.fail_unswitched_reload("a", "E_X: 失败"); }, P::failed, "E_X: 失败"},
      {"a switch begins", [](auto& m, auto&) { ask(m, "a"); m.set_project_path("a", ProjectPath{"/p/a", true}); },
       [](auto& m, auto& s) { s.job = m.plan_session_reload("a"); ASSERT_TRUE(s.job); }, P::switching},
      {"a switch that failed", switching,
       [](auto& m, auto& s) { m.finish_isolated_reload("a", 1, s.job->switch_number, Error::plain("E_Y: 切换失败")); },
       P::failed, "E_Y: 切换失败"},
      {"a switch whose new runtime is kept", switching,
       [](auto& m, auto& s) {
         // Storing the runtime and recording the outcome happen in one step, and together they may
         // push just the final ready state.
         ASSERT_TRUE(m.store_connection("a", runtime(9)));
         m.finish_isolated_reload("a", 1, s.job->switch_number, std::optional<std::uint64_t>{9});
       },
       P::ready},
      {"a reload with nothing to switch is settled", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { m.settle_reload("a"); }, P::ready},
      {"a runtime lost while its reload waits for the turn",
       [](auto& m, auto&) {
         // The runtime is pooled before the request and the admission holds the turn, so the
         // removal hits a reload that is still waiting. The instance number must match the one
         // given to the removal.
         ASSERT_TRUE(m.store_connection("a", runtime(9)));
         m.set_project_path("a", ProjectPath{"/p/a", true});
         ASSERT_TRUE(m.admit_session_work("a").ok());
         ask(m, "a");
       },
       [](auto& m, auto&) { ASSERT_TRUE(m.remove_matching_instance("a", 9)); }, P::failed,
       std::string(kReloadReadyLost)},
      {"a session removed with its reload owed", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { m.remove_connection("a"); }, P::ready},
      // Steps that leave the shown state as it was.
      {"a request of another session", [](auto& m, auto&) { ask(m, "a"); }, [](auto& m, auto&) { ask(m, "b"); },
       std::nullopt},
      {"a retry of a reload already pending", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { ASSERT_TRUE(m.retry_runtime_reload("a").ok()); }, std::nullopt},
      {"an extension reload with nothing failed", [](auto& m, auto&) { ask(m, "a"); },
       [](auto& m, auto&) { EXPECT_FALSE(m.request_extension_reload()); }, std::nullopt},
      {"a runtime stored at the shown generation", [](auto&, auto&) {},
       [](auto& m, auto&) {
         // The request for b raises the wanted generation to 1, and a, having no entry of its own,
         // already answers ready at 1. A runtime stored at generation 1 therefore changes nothing.
         ask(m, "b");
         ASSERT_TRUE(m.store_connection("a", runtime(9)));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    // The reload worker is not under test: it never runs.
    auto pool = AcpPool::create(rt.executor(), AcpPoolConfig{}, [](std::shared_ptr<AcpPool>) -> Task<void> { co_return; });
    test::RecordingSink sink;
    Steps steps;
    {
      auto lock = rt.block_on(pool->lock());
      AcpPoolTestPeer::manager(pool).set_events(&sink);
      // Opens admissions, with no runs or maintenance to recover; the set-ups that admit work
      // depend on it.
      ASSERT_TRUE(pool->reconcile_startup_reservations({}, {}).ok());
      c.setup(AcpPoolTestPeer::manager(pool), steps);
    }
    // Counted after the set-up's lock is released, so the set-up's own events are left out. If it
    // pushed one event, the step's events start at index 1.
    const std::size_t before = sink.payloads(kRuntimeReloadEvent).size();
    nlohmann::json answer;
    {
      auto lock = rt.block_on(pool->lock());
      c.step(AcpPoolTestPeer::manager(pool), steps);
    }
    {
      auto lock = rt.block_on(pool->lock());
      answer = nlohmann::json::parse(reload_status_json(AcpPoolTestPeer::manager(pool).runtime_reload_status("a")).dump());
    }
    std::vector<nlohmann::json> sent;
    const auto all = sink.payloads(kRuntimeReloadEvent);
    // Filters by session because a request for b may push an event of its own, which must not
    // count against a.
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i]["sessionId"] == "a") sent.push_back(all[i]["state"]);
    if (!c.after) {
      // The message is built only when the expectation fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(sent.empty()) << sent.front().dump();
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], answer);
    // Checked against the table as well, because the event and the status answer could agree with
    // each other and still both be wrong.
    EXPECT_EQ(sent[0]["status"], std::string(phase_name(*c.after)));
    EXPECT_EQ(sent[0]["error"], c.error ? nlohmann::json(*c.error) : nlohmann::json(nullptr));
  }
}

}  // namespace pool_reload_events_test
}  // namespace corvane::acp
