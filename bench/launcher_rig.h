// The connection launcher as start-up builds it, for the launch and reload benchmarks: a
// temporary folder with the machine's node as the provisioned runtime, the ACP test agent
// playing `scenario`, a real database holding `endpoint`, and the pool with admissions open.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_runtime_layout.h"
#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "support/pool_test_peer.h"

namespace corvane::bench {

struct LauncherRig {
  std::filesystem::path dir;
  // Declared before the runtime, so it outlives the blocking jobs the runtime still runs at the end.
  std::unique_ptr<sidecar::SidecarService> sidecar;
  Runtime rt;
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  std::shared_ptr<acp::ConnectionLauncher> launcher;
  std::shared_ptr<Timeouts> timeouts = std::make_shared<Timeouts>();
  // Set before open(): the runtime preparation of the launches, made once the database is open
  // (none: the plain preparation).
  std::function<std::shared_ptr<acp::RuntimePreparer>(LauncherRig&)> make_preparer;

  LauncherRig() = default;
  LauncherRig(const LauncherRig&) = delete;
  LauncherRig& operator=(const LauncherRig&) = delete;
  ~LauncherRig() {
    if (launcher) (void)rt.block_on(launcher->dispose_all(std::chrono::seconds(10)));
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // `f(manager)` under the pool's lock.
  template <class F>
  auto locked(F f) {
    auto run = [](std::shared_ptr<acp::AcpPool> p, F f) -> Task<std::invoke_result_t<F, acp::AcpConnectionManager&>> {
      auto lock = co_await p->lock();
      co_return f(corvane::AcpPoolTestPeer::manager(p));
    };
    return rt.block_on(run(pool, std::move(f)));
  }

  // False when a step failed (no node on the machine, a database that does not open).
  bool open(const std::string& name, const nlohmann::json& scenario, const services::ApiEndpoint& endpoint) {
    std::string tmpl = "/tmp/corvane-" + name + "-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    dir = tmpl;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) return false;
    sidecar = corvane::test::install_machine_node(dir / "res", dir / "home", node);
    if (!sidecar) return false;
    corvane::test::install_test_agent(dir / "res", scenario, dir / "record.jsonl");
    std::filesystem::create_directories(dir / "data");
    auto opened = rt.block_on(services::Database::open(dir / "data"));
    if (!opened) return false;
    db = *opened;
    auto saved = rt.block_on(
        db->run([endpoint](services::db::Connection& c) { return services::db::save_endpoint_row(c, endpoint); }));
    if (!saved) return false;
    pool = acp::AcpPool::create(rt.executor());
    pool->set_timeouts(timeouts);
    locked([](acp::AcpConnectionManager& m) {
      m.startup_recovery_pending = false;
      return 0;
    });
    acp::LaunchServices s;
    s.runtime = &rt;
    s.db = db;
    s.sidecar = sidecar.get();
    s.resource_root = dir / "res";
    s.timeouts = timeouts;
    if (make_preparer) s.preparer = make_preparer(*this);
    launcher = acp::ConnectionLauncher::create(pool, std::move(s));
    return true;
  }

};

}  // namespace corvane::bench
