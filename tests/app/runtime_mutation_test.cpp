// Extension changes reaching running agent sessions: the runtime mutation on a real database,
// the real pool and the ACP test agent started through the launcher with the switching
// reload worker; and the reload status the extension commands report.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/connection/reload_worker.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "commands/runtime_mutation.h"
#include "services/acp/launch_fixture.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/project_skills.h"
#include "support/pool_test_peer.h"

namespace corvane::app::runtime_mutation_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acp::AcpConnectionManager;
using acp::GlobalReloadStatus;
using acp::SessionReloadPhase;
using commands::RuntimeMutationKind;
using nlohmann::json;

// ---- the summary ---------------------------------------------------------------------------

struct SummaryCase {
  const char* name;
  std::vector<std::pair<SessionReloadPhase, std::optional<std::string>>> entries;
  GlobalReloadStatus status;
  // True where the summary should report the desired generation, 7, as applied; otherwise it
  // should report 5, where the last finished round ended.
  bool applied_reads_desired;
  std::optional<std::string> last_error;
};

// Any switching session gives reloading; failing that, pending or waiting_for_turn gives pending,
// then failed gives degraded, and what is left is applied. A failed session's error is reported
// even when another phase decides the status, as in "switching beats failed".
TEST(RuntimeReloadSummary, TheSessionsDecideTheStatusInItsOrder) {
  using P = SessionReloadPhase;
  const std::vector<SummaryCase> cases = {
      {"no entry", {}, GlobalReloadStatus::applied, true, std::nullopt},
      {"switching beats failed", {{P::switching, {}}, {P::failed, "boom"}}, GlobalReloadStatus::reloading, false, "boom"},
      {"pending beats failed", {{P::pending, {}}, {P::failed, "boom"}}, GlobalReloadStatus::pending, false, "boom"},
      {"waiting counts as pending", {{P::waiting_for_turn, {}}, {P::ready, {}}}, GlobalReloadStatus::pending, false, {}},
      {"failed and ready", {{P::failed, "x"}, {P::ready, {}}}, GlobalReloadStatus::degraded, false, "x"},
      {"all ready", {{P::ready, {}}, {P::ready, {}}}, GlobalReloadStatus::applied, true, {}},
  };
  for (const auto& c : cases) {
    // A fresh manager for each case, so the generations start over and the numbers 5 and 7 hold in
    // every row.
    AcpConnectionManager m;
    // Five generations applied, two more asked for.
    for (int g = 0; g < 5; ++g) m.request_runtime_reload(acp::ReloadScope::all(), "test");
    // Closes the round at generation 5. The two requests that follow raise only the desired
    // generation, which leaves a gap between 5 and 7 for the summary to report.
    m.end_reload_round();
    for (int g = 0; g < 2; ++g) m.request_runtime_reload(acp::ReloadScope::all(), "test");
    int n = 0;
    for (const auto& [phase, error] : c.entries) {
      acp::SessionReloadState s;
      s.status = phase;
      s.generation = 7;
      s.error = error;
      // The states are put in directly under the ids s0, s1 and so on, so phases can be combined
      // without running any reload.
      AcpPoolTestPeer::put_reload_state(m, "s" + std::to_string(n++), s);
    }
    const acp::RuntimeReloadStatus out = m.runtime_reload_summary();
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.desired_generation, 7u) << c.name;
    // With nothing outstanding the summary shows 7 as applied although the last closed round
    // stopped at 5; this holds for an empty session list too.
    EXPECT_EQ(out.applied_generation, c.applied_reads_desired ? 7u : 5u) << c.name;
    EXPECT_EQ(out.last_error, c.last_error) << c.name;
  }
  // Every key is written, lastError as null.
  EXPECT_EQ(json_record_value(acp::RuntimeReloadStatus{3, 3, GlobalReloadStatus::applied, std::nullopt}).dump(),
            R"({"desiredGeneration":3,"appliedGeneration":3,"status":"applied","lastError":null})");
}

TEST(RuntimeReloadSummary, AGenerationBeyondTheStoredRangeIsRefused) {
  // The largest signed 64-bit value is accepted. One more gives no value instead of wrapping round
  // to a negative number.
  EXPECT_EQ(acp::storable_generation(9223372036854775807ULL), 9223372036854775807LL);
  EXPECT_EQ(acp::storable_generation(9223372036854775808ULL), std::nullopt);
  EXPECT_EQ(acp::storable_generation(~0ULL), std::nullopt);
}

// ---- the mutation with real agents ---------------------------------------------------------

const json kInit = {{"result",
                     {{"protocolVersion", 1},
                      {"agentCapabilities", {{"loadSession", true}}},
                      {"authMethods", {{{"id", "gateway"}, {"name", "gateway"}}}}}}};

// Tests call start() first: it creates the pool and launcher that the other helpers use.
// ready_session() then adds a running agent, add_server() a database row, and record() sends a
// change through state_, which shares the fixture's database and pool. Effects are read back with
// status(), row(), desired() and diagnostics().
class RuntimeMutation : public acp::test_fixture::LaunchFixture {
 protected:
  void SetUp() override {
    open_launch_services(3000000);
    // Opening the services may skip or fail the test, and neither one ends this function by
    // itself.
    if (IsSkipped() || HasFatalFailure()) return;
    state_.runtime = &rt_;
    state_.db = db_;
    state_.project_skills = std::make_shared<services::extensions::ProjectSkillsState>();
  }

  // Runs f on the pool's manager while holding the pool's lock and blocks until it has finished. f
  // should return a value, not a reference into the manager, because the lock is no longer held
  // when the caller gets the result.
  template <class F>
  auto locked(F f) {
    // The pool and the callable are parameters, not captures, so they live in the coroutine frame
    // and stay valid across the wait for the lock.
    auto run = [](std::shared_ptr<acp::AcpPool> pool, F f) -> Task<std::invoke_result_t<F, AcpConnectionManager&>> {
      auto lock = co_await pool->lock();
      co_return f(AcpPoolTestPeer::manager(pool));
    };
    return rt_.block_on(run(pool_, std::move(f)));
  }

  // A reload round still writing its end must finish before the runtime it completes into goes.
  void TearDown() override {
    // pool_ is null when the test ended before start(). The wait is bounded and its result
    // dropped, so a round that does not end cannot hang the teardown.
    if (pool_) (void)corvane::test::eventually([&] { return round_over(); }, std::chrono::seconds(10));
    LaunchFixture::TearDown();
  }

  void start(json scenario = json::object()) {
    // A test may bring its own initialize answer, for example a slow one; kInit fills in only when
    // there is none.
    if (!scenario.contains("initialize")) scenario["initialize"] = kInit;
    ::corvane::test::install_test_agent(res_, scenario, record_);
    // The id "e1" and the model "sonnet" have to match what ready_session() gives its sessions.
    services::ApiEndpoint e = services::test::one_model_endpoint("e1", "http://127.0.0.1:9", "sonnet");
    ASSERT_TRUE(rt_.block_on(db_->save_endpoint(e)).ok());
    pool_ = acp::AcpPool::create(rt_.executor(), acp::AcpPoolConfig{8});
    pool_->set_timeouts(timeouts_);
    locked([](AcpConnectionManager& m) { m.startup_recovery_pending = false; });
    launcher_ = acp::ConnectionLauncher::create(pool_, launch_services());
    // The mutation and the command handlers get their pool from state_, so it must be the one in
    // which the launcher starts its sessions.
    state_.acp_pool = pool_;
  }

  // May be called repeatedly for one session: create_directories accepts an existing folder, and
  // the path is the same each time. ready_session() relies on this for the row and for the launch.
  fs::path project(const std::string& session) {
    fs::path p = dir_.path() / ("project-" + session);
    fs::create_directories(p);
    return p;
  }

  // Stores the session row, assigns the endpoint, launches the agent, then waits until the
  // connection is ready. The checks in here do not stop the test, so callers assert on the
  // returned handle, which is null when no connection was made.
  acp::AcpRuntimeHandlePtr ready_session(const std::string& session) {
    auto added = rt_.block_on(db_->run([session, dir = project(session).string()](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) "
          "VALUES (?1, 't', ?2, 'sonnet', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          {session, dir});
      if (!r) return std::move(r).error();
      return {};
    }));
    EXPECT_TRUE(added.ok()) << added.error().text();
    locked([&](AcpConnectionManager& m) { m.set_session_endpoint(session, "e1"); });
    Status pre = rt_.block_on(launcher_->preheat(session, acp::ProjectPath{project(session).string(), false}, std::nullopt));
    EXPECT_TRUE(pre.ok()) << pre.error().text();
    auto h = locked([session](AcpConnectionManager& m) { return m.connection(session); });
    // Has to come before the wait, which dereferences the handle.
    if (!h) return h;
    Status ready = rt_.block_on(acp::await_connection_ready(services::DiagnosticContext{std::nullopt, h->instance_id, h->generation},
                                                            *h->ready, std::string(acp::kEntrySend), *timeouts_));
    EXPECT_TRUE(ready.ok()) << ready.error().text();
    return h;
  }

  // A server as mcp_server_set_enabled leaves it after a real switch: pending, no generation.
  void add_server(const std::string& id, bool enabled, bool pending) {
    auto s = rt_.block_on(db_->run([=](services::db::Connection& c) -> Status {
      auto r = c.execute(
          "INSERT INTO mcp_servers (id, source, spec_json, enabled, runtime_state, reload_required) "
          "VALUES (?1, 'local', '{\"command\":\"node\"}', ?2, ?3, ?4)",
          {id, std::int64_t{enabled ? 1 : 0}, std::string(pending ? "reloadRequired" : "unloaded"),
           std::int64_t{pending ? 1 : 0}});
      if (!r) return std::move(r).error();
      return {};
    }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  // "reload_required/generation" of the server's row.
  std::string row(const std::string& id) {
    // COALESCE is needed because joining a NULL generation with || would make the whole text NULL.
    // A pending row without a generation reads "1/-", and one applied at generation 7 reads "0/7".
    auto r = rt_.block_on(db_->run([id](services::db::Connection& c) {
      return c.query_row<std::string>(
          "SELECT reload_required || '/' || COALESCE(reload_generation, '-') FROM mcp_servers WHERE id = ?1", {id},
          [](const services::db::Row& row) { return row.text(0); });
    }));
    if (!r) return r.error().text();
    // A missing row and a database error both come back as text, so they show up in the failed
    // comparison.
    return r->value_or("absent");
  }

  // The generation on the server's row ("-" for none). Where no session runs, the worker's
  // round may already have marked the row applied, so only the generation is stable.
  std::string gen(const std::string& id) {
    // "0/7" gives "7". For "absent" there is no slash: find returns npos, adding 1 wraps it to 0,
    // and the whole word comes back.
    const std::string r = row(id);
    return r.substr(r.find('/') + 1);
  }

  acp::SessionReloadState status(const std::string& session) {
    return locked([session](AcpConnectionManager& m) { return m.runtime_reload_status(session); });
  }
  std::uint64_t desired() {
    return locked([](AcpConnectionManager& m) { return m.reloads().record().desired_generation; });
  }
  // Says only that no worker is running at this moment. A wait for a particular outcome also has
  // to check the session's phase and generation.
  bool round_over() {
    return locked([](AcpConnectionManager& m) { return !m.reloads().worker_running(); });
  }

  // Returns whether the change was recorded. kInit-style agents are not needed for it: tests
  // without any session use it as well.
  bool record(RuntimeMutationKind kind, std::string id, std::optional<std::string> before,
              std::optional<std::string> after, bool changed) {
    return rt_.block_on(commands::record_runtime_mutation(
        state_, {kind, std::move(id), std::move(before), std::move(after), changed}));
  }

  // The kinds of the connection diagnostics written so far, in order.
  std::vector<json> diagnostics(std::string_view kind) {
    // Flushed first, because entries not yet written to the file would be missed by the read
    // below.
    EXPECT_TRUE(services::flush_diagnostics_timeline(5s));
    std::vector<json> out;
    std::ifstream in(dir_.path() / "run" / "corvane" / std::string(services::kAgentDiagnosticLog));
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is not an
      // object and is therefore skipped.
      json m = json::parse(l, nullptr, false);
      // Collects the fields object of each matching entry in file order, so back() is the newest
      // one.
      if (m.is_object() && m.value("kind", "") == kind) out.push_back(m["fields"]);
    }
    return out;
  }

  std::shared_ptr<acp::AcpPool> pool_;
  std::shared_ptr<acp::ConnectionLauncher> launcher_;
  commands::AppState state_;
};

TEST_F(RuntimeMutation, OnlyARealChangeIsRecorded) {
  start();
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    bool changed;
    bool recorded;
  };
  // When both fingerprints are present they decide alone: "a" to "a" is no change even with the
  // flag set, and "a" to "b" is one without it. When either is missing, the changed flag decides.
  const std::vector<Case> cases = {
      {"equal fingerprints, changed", "a", "a", true, false},
      {"before missing, not changed", std::nullopt, "a", false, false},
      {"both missing, changed", std::nullopt, std::nullopt, true, true},
      {"different fingerprints, not changed", "a", "b", false, true},
  };
  for (const auto& c : cases) {
    // Read anew for every case, because each recorded case moves the desired generation on by one.
    const std::uint64_t g = desired();
    EXPECT_EQ(record(RuntimeMutationKind::mcp_saved, "m", c.before, c.after, c.changed), c.recorded) << c.name;
    EXPECT_EQ(desired(), c.recorded ? g + 1 : g) << c.name;
  }
  // A recorded change with a fingerprint stores it in the pool.
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reloads().fingerprint(); }), std::optional<std::string>("b"));
}

TEST_F(RuntimeMutation, SwitchesLeavePreparationsAloneAndRevocationsTakeNoGeneration) {
  start();
  add_server("m", true, false);
  // This counter shows whether prepared work was invalidated. Switching a server on or off leaves
  // it as it is, while saving the server raises it by one.
  const std::uint64_t invalidations = state_.project_skills->scan->signals->change_generation.load();
  ASSERT_TRUE(record(RuntimeMutationKind::mcp_enabled, "m", std::nullopt, std::nullopt, true));
  EXPECT_EQ(state_.project_skills->scan->signals->change_generation.load(), invalidations);
  ASSERT_TRUE(record(RuntimeMutationKind::mcp_saved, "m", "x", "y", false));
  EXPECT_EQ(state_.project_skills->scan->signals->change_generation.load(), invalidations + 1);

  // Switching off: both records, no new generation bound, the stored fingerprint kept.
  const std::uint64_t g = desired();
  // The row was added as not pending, yet naming it binds it. It was bound again by the second
  // change and now carries that later generation.
  EXPECT_EQ(gen("m"), std::to_string(g));
  // With no earlier fingerprint the flag makes this a recorded change, but "z" is not stored: the
  // pool keeps "y" from the save.
  ASSERT_TRUE(record(RuntimeMutationKind::mcp_disabled, "m", std::nullopt, "z", true));
  EXPECT_EQ(state_.project_skills->scan->signals->change_generation.load(), invalidations + 1);
  EXPECT_EQ(locked([](AcpConnectionManager& m) { return m.reloads().fingerprint(); }), std::optional<std::string>("y"));
  EXPECT_EQ(gen("m"), std::to_string(g));
  const auto revoked = diagnostics("runtime_capability_revoked");
  ASSERT_FALSE(revoked.empty());
  EXPECT_EQ(revoked.back(), json({{"resource_id", "m"}}));
  const auto changed = diagnostics("runtime_configuration_changed");
  // One entry for each of the three recorded changes so far; the switch-off writes this kind in
  // addition to the revocation.
  ASSERT_GE(changed.size(), 3u);
  EXPECT_EQ(changed.back(), json({{"resource_id", "m"}, {"source", "extensions"}}));

  // A change that names no resource binds every pending row to one generation; a row that
  // carries one keeps it.
  add_server("p1", true, true);
  // Switched off but still pending: binding goes by the pending mark, not by whether the server is
  // enabled.
  add_server("p2", false, true);
  ASSERT_TRUE(record(RuntimeMutationKind::resources_installed, "", std::nullopt, std::nullopt, true));
  const std::string bound = std::to_string(desired());
  EXPECT_EQ(gen("p1"), bound);
  EXPECT_EQ(gen("p2"), bound);
  EXPECT_EQ(gen("m"), std::to_string(g));
  // The empty id is written as null, not as an empty string.
  EXPECT_TRUE(diagnostics("runtime_configuration_changed").back()["resource_id"].is_null());
}

TEST_F(RuntimeMutation, SwitchingAServerOnReloadsTheRunningSessionUnderOneGeneration) {
  start();
  auto a = ready_session("a");
  ASSERT_TRUE(a);
  add_server("m", true, true);  // switched on: pending
  const std::uint64_t before = desired();

  ASSERT_TRUE(record(RuntimeMutationKind::mcp_enabled, "m", std::nullopt, std::nullopt, true));
  const std::uint64_t g = desired();
  EXPECT_EQ(g, before + 1);
  EXPECT_EQ(gen("m"), std::to_string(g));

  // The session comes back on a new agent at that generation, and the row is then applied.
  ASSERT_TRUE(::corvane::test::wait_until([&] {
    // The generation is checked together with the phase, so a ready state left from an earlier
    // generation does not end the wait.
    auto s = status("a");
    return s.status == SessionReloadPhase::ready && s.generation == g && round_over();
  }));
  auto a2 = locked([](AcpConnectionManager& m) { return m.connection("a"); });
  ASSERT_TRUE(a2);
  // A different instance id shows that the agent was really replaced, not just given a new
  // generation number.
  EXPECT_NE(a2->instance_id, a->instance_id);
  EXPECT_EQ(a2->generation, g);
  // Polled separately, because the wait above looks only at the pool and says nothing about the
  // database row.
  ASSERT_TRUE(::corvane::test::wait_until([&] { return row("m") == "0/" + std::to_string(g); })) << row("m");
  const auto summary = locked([](AcpConnectionManager& m) { return m.runtime_reload_summary(); });
  EXPECT_EQ(summary.status, GlobalReloadStatus::applied);
  EXPECT_EQ(summary.applied_generation, g);
}

TEST_F(RuntimeMutation, AChangeDuringASwitchIsNotLost) {
  // Every agent start takes a while, so the first change's switch is still in flight when the
  // second change arrives.
  json slow = kInit;
  slow["sleepMs"] = 600;
  start({{"initialize", slow}});
  auto a = ready_session("a");
  ASSERT_TRUE(a);
  add_server("m1", true, true);
  add_server("m2", true, true);

  ASSERT_TRUE(record(RuntimeMutationKind::mcp_enabled, "m1", std::nullopt, std::nullopt, true));
  const std::uint64_t g1 = desired();
  // The second change must arrive in the middle of the switch. Sent earlier, it could be picked up
  // by the same switch and the case would go untested.
  ASSERT_TRUE(::corvane::test::wait_until([&] { return status("a").status == SessionReloadPhase::switching; }));
  ASSERT_TRUE(record(RuntimeMutationKind::mcp_enabled, "m2", std::nullopt, std::nullopt, true));
  const std::uint64_t g2 = desired();
  EXPECT_EQ(g2, g1 + 1);
  EXPECT_EQ(gen("m2"), std::to_string(g2));

  // The session ends on the second generation, not the first, and both rows are applied.
  ASSERT_TRUE(::corvane::test::wait_until([&] {
    // Being ready at g1 is not enough to end this wait; the worker has to go on to g2.
    auto s = status("a");
    return s.status == SessionReloadPhase::ready && s.generation == g2 && round_over();
  }, 30s)) << status("a").generation;
  auto a2 = locked([](AcpConnectionManager& m) { return m.connection("a"); });
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->generation, g2);
  // Each row keeps the generation it was bound to. The session runs at g2 only, and that also
  // settles m1, which was waiting for the lower g1.
  ASSERT_TRUE(::corvane::test::wait_until([&] { return row("m1") == "0/" + std::to_string(g1) && row("m2") == "0/" + std::to_string(g2); }))
      << row("m1") << " " << row("m2");
}

TEST_F(RuntimeMutation, TheReloadCommandRetriesFailedSessionsBeforeItBindsPendingRows) {
  start();
  add_server("p", true, true);
  const commands::CommandEntry* cmd = commands::find_command(commands::command_table(), "extension_runtime_reload");
  ASSERT_NE(cmd, nullptr);

  // Nothing failed: pending rows get a new generation.
  const std::uint64_t g = desired();
  auto out = rt_.block_on(cmd->handler(state_, commands::CommandContext{"main"}, json::object()));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->is_null());
  EXPECT_EQ(desired(), g + 1);
  EXPECT_EQ(gen("p"), std::to_string(g + 1));

  // A failed session entry is set back to pending without a new generation.
  ASSERT_TRUE(::corvane::test::wait_until([&] { return round_over(); }));
  // Placed after the previous round has ended, so that worker cannot touch it. "gone" has neither
  // a session row nor a connection.
  locked([](AcpConnectionManager& m) {
    acp::SessionReloadState s;
    s.status = SessionReloadPhase::failed;
    s.generation = m.reloads().record().desired_generation;
    s.error = "boom";
    AcpPoolTestPeer::put_reload_state(m, "gone", s);
  });
  out = rt_.block_on(cmd->handler(state_, commands::CommandContext{"main"}, json::object()));
  ASSERT_TRUE(out.ok());
  // Still g + 1: the retry reuses the generation already asked for, where the binding path would
  // have moved it to g + 2.
  EXPECT_EQ(desired(), g + 1);
  // The session has no runtime: the worker settles it.
  ASSERT_TRUE(::corvane::test::wait_until([&] { return !locked([](AcpConnectionManager& m) { return m.reloads().has_state("gone"); }); }));
}

}  // namespace
}  // namespace corvane::app::runtime_mutation_test
