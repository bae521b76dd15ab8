// What the launcher tests share: a temporary folder with the agent runtime's resources (the
// machine's node as the provisioned one), a real database file whose runtime instance numbers
// start at `instance_base`, a private folder of its own for the per-agent logs (in the user's
// folder, logs that earlier runs left under the same instance numbers name pids that other
// processes may hold now), and short stop and terminate limits. A test without node on the
// machine skips itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/sidecar/sidecar_service.h"
#include "support/agent_runtime_layout.h"
#include "support/recording_sink.h"
#include "support/test_util.h"

namespace corvane::acp::test_fixture {

class LaunchFixture : public ::testing::Test {
 protected:
  // Callers return from their SetUp when this skipped or failed (`IsSkipped() || HasFatalFailure()`).
  void open_launch_services(unsigned long long instance_base) {
    using namespace std::chrono_literals;
    node_ = corvane::test::machine_node();
    if (node_.empty()) GTEST_SKIP() << "no node on this machine";
    const std::filesystem::path run = dir_.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    runtime_dir_.emplace("XDG_RUNTIME_DIR", run.string());
    res_ = dir_.path() / "resources";
    std::filesystem::create_directories(res_ / "bin");
    sidecar_ = corvane::test::install_machine_node(res_, dir_.path() / "home", node_);
    ASSERT_TRUE(sidecar_);
    timeouts_->set(kTaskStopName, 500ms);
    timeouts_->set(kAgentTerminateGraceName, 500ms);
    timeouts_->set("acp.replay_drain_quiet", 50ms);
    std::filesystem::create_directories(dir_.path() / "data");
    services::DatabaseOptions options;
    options.credentials = services::test::test_codec();
    auto opened = rt_.block_on(services::Database::open(dir_.path() / "data", std::move(options)));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_ = std::move(*opened);
    const std::string base = std::to_string(instance_base + ::getpid() * 1000ULL);
    ASSERT_TRUE(rt_.block_on(db_->set_setting("acp_runtime_instance_high_water", base)).ok());
  }

  // What a launcher of these tests is given: this fixture's runtime, sink, database, Node,
  // resources and time limits.
  LaunchServices launch_services() {
    LaunchServices s;
    s.runtime = &rt_;
    s.events = &sink_;
    s.db = db_;
    s.sidecar = sidecar_.get();
    s.resource_root = res_;
    s.timeouts = timeouts_;
    return s;
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (launcher_) (void)rt_.block_on(timeout(10s, launcher_->dispose_all(5s)));
  }

  corvane::test::TempDir dir_;
  std::optional<corvane::test::ScopedEnv> runtime_dir_;
  std::filesystem::path record_ = dir_.path() / "record.jsonl";
  std::string node_;
  std::filesystem::path res_;
  corvane::test::RecordingSink sink_;
  std::shared_ptr<Timeouts> timeouts_ = std::make_shared<Timeouts>();
  // Declared before the runtime, so it outlives every blocking job the runtime still runs at
  // the end (a switch that began before the disposal can still be resolving its agent program).
  std::unique_ptr<sidecar::SidecarService> sidecar_;
  Runtime rt_;
  std::shared_ptr<services::Database> db_;
  std::shared_ptr<AcpPool> pool_;
  std::shared_ptr<ConnectionLauncher> launcher_;
};

}  // namespace corvane::acp::test_fixture
