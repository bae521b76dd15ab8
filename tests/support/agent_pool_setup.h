// The real agent connection pool and connection launcher of an application state, built as
// start-up builds them: admissions open (no interrupted runs to reconcile), agents launched
// from `resources` with the state's sidecar, events, database, run and trace stores and time
// limits. Call after those are in place; the caller disposes the launcher's connections.
#pragma once

#include <filesystem>

#include "acp/connection/connection_task.h"
#include "acp/connection/pool.h"
#include "app/app_state.h"
#include "core/runtime.h"

namespace corvane::test {

inline Status install_agent_pool(Runtime& rt, app::AppState& state, const std::filesystem::path& resources) {
  state.acp_pool = acp::AcpPool::create(rt.executor());
  state.acp_pool->set_timeouts(state.timeouts);
  state.execution_pool = state.acp_pool;
  {
    auto lock = rt.block_on(state.acp_pool->lock());
    if (Status s = state.acp_pool->reconcile_startup_reservations({}, {}); !s) return s;
  }
  acp::LaunchServices s;
  s.runtime = &rt;
  s.events = state.events.get();
  s.db = state.db;
  s.sidecar = state.sidecar.get();
  s.resource_root = resources;
  s.timeouts = state.timeouts;
  s.trace = state.trace_store;
  s.runs = state.run_store;
  state.acp_launcher = acp::ConnectionLauncher::create(state.acp_pool, std::move(s));
  return {};
}

}  // namespace corvane::test
