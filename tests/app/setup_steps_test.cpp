// Set-up's steps run in their fixed order on a fresh home: which member of AppState each step
// creates, the empty state each starts with, the launch time handed on from the process entry,
// and the monitor facts the device-report service is given.
//
// The Lumidex environments are a process-wide store that can be filled once, so only one test
// of this program runs the set-up steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "acp/connection/connection_task.h"
#include "acp/events/notification_handler.h"
#include "commands/context/app_state.h"
#include "app/exit_cleanup.h"
#include "app/setup.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "services/account/device_service.h"
#include "services/account/token_reporter.h"
#include "services/connection_pool/connection_shared_list.h"
#include "services/db/database.h"
#include "services/db/sqlite.h"
#include "services/extensions/project_skills.h"
#include "services/gateway/gateway_service.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/permissions/permission_rules.h"
#include "services/legacy_import/legacy_roots.h"
#include "services/marketplace/marketplace_map.h"
#include "services/project_files/project_file_state.h"
#include "services/run_store/execution_pool.h"
#include "services/terminal/terminal_manager.h"
#include "services/updater/updater_state.h"
#include "support/recording_sink.h"
#include "support/test_util.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;
using Members = std::vector<std::string>;

// The members of AppState that are set, in the order of the struct.
Members set_members(const commands::AppState& s) {
  // A member without an entry here is never reported, so the step that creates it would seem to
  // create nothing. Add new members to this list and to the expected table together. The runtime
  // and events are left out because the test sets them itself before the first step.
  const std::pair<const char*, bool> all[] = {
      {"sidecar", s.sidecar != nullptr},
      {"db", s.db != nullptr},
      {"endpoints", s.endpoints != nullptr},
      {"run_store", s.run_store != nullptr},
      {"execution_pool", s.execution_pool != nullptr},
      {"acp_launcher", s.acp_launcher != nullptr},
      {"trace_store", s.trace_store != nullptr},
      {"auth", s.auth != nullptr},
      {"device_service", s.device_service != nullptr},
      {"token_reporter", s.token_reporter != nullptr},
      {"project_skills", s.project_skills != nullptr},
      {"legacy_roots", s.legacy_roots != nullptr},
      {"project_file_watch", s.project_file_watch != nullptr},
      {"project_files", s.project_files != nullptr},
      {"native_file_drops", s.native_file_drops != nullptr},
      {"updater", s.updater != nullptr},
      {"marketplace_map", s.marketplace_map != nullptr},
      {"permission_rules", s.permission_rules != nullptr},
      {"host_actions", s.host_actions != nullptr},
      {"gateway", s.gateway != nullptr},
      {"connection_shared_list", s.connection_shared_list != nullptr},
      {"terminals", s.terminals != nullptr},
  };
  Members out;
  // Keeps the order of the list above, which also fixes the order of names within one step of the
  // expected table.
  for (const auto& [name, set] : all)
    if (set) out.push_back(name);
  return out;
}

// Runs the steps one at a time on a single AppState, notes which members each one adds, then
// checks the state the new services start in.
TEST(SetupSteps, CreateEveryMemberInTheFixedOrderWithItsEmptyState) {
  // Declared first and so destroyed last: the folder outlives the environment settings, the
  // runtime and the state that use it.
  TempDir root;
  // Both variables point into the temporary folder, so the steps find a fresh home and not the
  // data of the user running the tests.
  ScopedEnv data("XDG_DATA_HOME", (root.path() / "data").string());
  ScopedEnv home("HOME", (root.path() / "home").string());
  ScopedEnv lumidex_file("CORVANE_LUMIDEX_CONFIG_FILE", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);  // no monitor to read: the facts stay absent
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

  // The state keeps a plain pointer to the runtime, so the runtime is declared before it and
  // outlives it.
  Runtime rt;
  commands::AppState state;
  state.runtime = &rt;
  state.events = std::make_unique<corvane::test::RecordingSink>();
  // Taken by the process entry before set-up; set-up hands it on and never takes its own.
  state.launch_time_ms = 1'700'000'000'123;

  std::vector<std::pair<std::string, Members>> created;
  // Must be empty at the start, or a member that was already set would never be credited to a
  // step.
  Members before = set_members(state);
  ASSERT_TRUE(before.empty());
  for (const SetupStep& step : setup_steps()) {
    Status done = step.run(state);
    // Stops at the first failure, since later steps would otherwise run on a state that lacks this
    // step's members.
    ASSERT_TRUE(done.ok()) << step.name << ": " << done.error().text();
    Members after = set_members(state);
    // Holds what is set now but was not before. For the connection pool step, sidecar and db are
    // already there, which leaves endpoints, run_store and execution_pool. A step that replaced or
    // cleared a member would not show up here.
    Members appeared;
    for (const auto& m : after)
      if (std::find(before.begin(), before.end(), m) == before.end()) appeared.push_back(m);
    created.emplace_back(std::string(step.name), appeared);
    before = std::move(after);
  }
  // An empty list marks a step that sets none of the tracked members, but its place still counts:
  // startup reconciliation, for one, comes right after the connection pool. The steps follow their
  // running order and not that of the struct, so acp_launcher appears after trace_store and
  // project_skills.
  const std::vector<std::pair<std::string, Members>> expected = {
      {"app data folder", {}},
      {"sidecar", {"sidecar"}},
      {"lumidex environments", {}},
      {"database", {"db"}},
      {"connection pool", {"endpoints", "run_store", "execution_pool"}},
      {"startup reconciliation", {}},
      {"trace store", {"trace_store"}},
      {"project skills", {"project_skills"}},
      {"connection launcher", {"acp_launcher"}},
      {"legacy lumidex settings", {}},
      {"sign-in state", {"auth"}},
      {"device service", {"device_service"}},
      {"token reporter", {"token_reporter"}},
      {"legacy roots", {"legacy_roots"}},
      {"project file watch", {"project_file_watch"}},
      {"project files", {"project_files"}},
      {"native file drops", {"native_file_drops"}},
      {"updater", {"updater"}},
      {"marketplace map", {"marketplace_map"}},
      {"permission rules", {"permission_rules"}},
      {"host actions", {"host_actions"}},
      {"gateway", {"gateway"}},
      {"connection shared list", {"connection_shared_list"}},
      {"trace recorder start", {}},
      {"terminal manager", {"terminals"}},
  };
  // One comparison covers names, order and members, so adding, moving or renaming a step means
  // changing the table too.
  EXPECT_EQ(created, expected);

  // The app folder is made under XDG_DATA_HOME, not under HOME.
  EXPECT_EQ(state.app_data_dir, root.path() / "data" / "com.corvane.app");
  EXPECT_TRUE(fs::is_directory(state.app_data_dir));
  EXPECT_FALSE(state.execution_pool->admissions_blocked()) << "nothing open to reconcile";

  const auto& facts = state.device_service->facts();
  // The value is a fixed number set before the steps ran, so a step that read the clock for itself
  // would fail here.
  EXPECT_EQ(facts.launch_time_ms, 1'700'000'000'123u);
  EXPECT_EQ(facts.app_id, "com.corvane.app");
  EXPECT_EQ(facts.app_version, "3.3.4");
  EXPECT_EQ(facts.screen_resolution, std::nullopt);
  EXPECT_EQ(facts.scale_factor, std::nullopt);
  // Nothing requested, here and in the counters below, shows that set-up creates these services
  // without yet asking them for a report, flush or refresh.
  EXPECT_TRUE(state.device_service->reports_requested().empty());

  EXPECT_EQ(state.token_reporter->app_version(), "3.3.4");
  EXPECT_EQ(state.token_reporter->flushes_requested(), 0u);
  EXPECT_EQ(state.project_skills->refreshes_requested(), 0u);
  // The older release's folders under this run's HOME and XDG data folder are candidates.
  const auto& legacy = state.legacy_roots->roots;
  // Only the presence of the two folders is checked, so other candidates in the list do not fail
  // the test.
  EXPECT_NE(std::find(legacy.begin(), legacy.end(), root.path() / "home" / ".corvane"), legacy.end());
  EXPECT_NE(std::find(legacy.begin(), legacy.end(), root.path() / "data" / "Corvane"), legacy.end());
  EXPECT_TRUE(state.legacy_roots->include_installed_mcp_files);
  EXPECT_EQ(rt.block_on(state.project_file_watch->watched_folders()), 0u);
  // Nothing has been admitted yet, so a path outside any project is refused.
  EXPECT_FALSE(state.project_files->external_file_admitted("/", "/etc/passwd"));
  EXPECT_TRUE(state.project_files->save_lock().try_lock().has_value()) << "the save lock starts free";
  // The full text is compared, so the order of the fields and the explicit nulls matter as well as
  // the values.
  EXPECT_EQ(json_record_text(rt.block_on(state.updater->status())),
            R"({"state":"unavailable","available":false,)"
            R"("unavailableReason":"更新检查未配置或当前环境不支持","currentVersion":"3.3.4",)"
            R"("update":null,"progress":null,"error":null})");
  EXPECT_EQ(state.marketplace_map->installing(), 0u);
  EXPECT_EQ(state.host_actions->pending_count(), 0u);
  const auto rules = state.permission_rules->snapshot();
  EXPECT_TRUE(rules.rules.empty());
  EXPECT_FALSE(rules.global_allow) << "until the window's first sync every request is shown";
  // Set-up creates the gateway object but does not start it.
  EXPECT_FALSE(state.gateway->spawned());
  EXPECT_FALSE(state.gateway->shutdown_signalled());
  EXPECT_EQ(rt.block_on(state.connection_shared_list->size()), 0u);
  EXPECT_EQ(state.terminals->count(), 0u);

  // Every connection's worker stores the agent's background results in the state's database.
  const auto& seams = state.acp_launcher->services().notification_seams;
  // The seam is called below, so the test has to stop here if it was never set.
  ASSERT_TRUE(seams.store_background_result);
  // The background result belongs to session s1, which a fresh database does not have, so its row
  // is added first.
  Status session = rt.block_on(state.db->run([](services::db::Connection& c) {
    return c.execute_batch("INSERT INTO sessions (id, title, model) VALUES ('s1', 't', 'm')");
  }));
  ASSERT_TRUE(session.ok()) << session.error().text();
  const std::string id = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  auto stored = rt.block_on(seams.store_background_result(
      "s1", {{"v", 1}, {"id", id}, {"text", "done"}, {"failed", false}, {"occurredAtMs", 1765954800000}}));
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  // The stored id joins a fixed prefix, the session id and the result's own id, so the same result
  // id in two sessions gives two different message ids.
  EXPECT_EQ((*stored)["id"], "background:s1:" + id);
  // Looks in the state's own database, because the answer alone would not prove that a row was
  // written, or that it has the assistant role.
  auto rows = rt.block_on(state.db->run([](services::db::Connection& c) {
    return c.query_i64("SELECT COUNT(*) FROM messages WHERE session_id = 's1' AND role = 'assistant'");
  }));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, 1);

  // Comes last, once nothing more is read from the state. The event has to return true even with
  // an empty set of launch tasks.
  LaunchTasks none;
  EXPECT_TRUE(handle_window_event(state, none, "main", WindowEvent::destroyed));
}

TEST(LaunchTime, IsTheCurrentTimeInWholeMilliseconds) {
  // The exact time cannot be known, so it is bracketed by two clock readings. A value in seconds
  // would fall below the first. Equality is allowed because all three readings can land in the
  // same millisecond.
  const auto before = static_cast<std::uint64_t>(now_epoch_millis());
  const std::uint64_t taken = commands::launch_time_now();
  const auto after = static_cast<std::uint64_t>(now_epoch_millis());
  EXPECT_LE(before, taken);
  EXPECT_LE(taken, after);
}

TEST(ScreenFacts, ResolutionAndScaleOnlyWhenUsable) {
  // Neither value is caught by a plain test for zero or less: every ordered comparison with NaN is
  // false, and infinity is greater than zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<platform::MonitorInfo> monitor;
    std::optional<std::string> resolution;
    std::optional<double> scale;
  };
  // Resolution and scale are judged separately. A monitor of 0 by 1080 at scale 2.0 loses its
  // resolution but keeps 2.0, while 1920 by 1080 at scale 0.0 keeps 1920x1080 and loses the scale.
  // With no monitor, both are absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {platform::MonitorInfo{1920, 1080, 1.0}, "1920x1080", 1.0},
      {platform::MonitorInfo{3840, 2160, 1.5}, "3840x2160", 1.5},
      {platform::MonitorInfo{0, 1080, 2.0}, std::nullopt, 2.0},
      {platform::MonitorInfo{1920, 0, 2.0}, std::nullopt, 2.0},
      {platform::MonitorInfo{1920, 1080, 0.0}, "1920x1080", std::nullopt},
      {platform::MonitorInfo{1920, 1080, -1.0}, "1920x1080", std::nullopt},
      {platform::MonitorInfo{1920, 1080, nan}, "1920x1080", std::nullopt},
      {platform::MonitorInfo{1920, 1080, inf}, "1920x1080", std::nullopt},
  };
  for (const auto& c : cases) {
    ScreenFacts f = screen_facts(c.monitor);
    // Comparing the optionals themselves checks presence and value together: an absent fact equals
    // only an absent one, so a 0x1080 text or a NaN scale that slipped through would fail.
    EXPECT_EQ(f.resolution, c.resolution);
    EXPECT_EQ(f.scale_factor, c.scale);
  }
}

}  // namespace
}  // namespace corvane::app
