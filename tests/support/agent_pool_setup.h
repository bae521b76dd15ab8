// The real agent connection pool and connection launcher of an application state, built as
// start-up builds them: admissions open (no interrupted runs to reconcile), agents launched
// from `resources` with the state's sidecar, events, database, run and trace stores and time
// limits, and the queue dispatcher over them. Call after those are in place; the caller disposes
// the launcher's connections.
// `neighbours` are the worker's hooks into other services (the queue's acknowledgement); the
// agent's background results and steering take start-up's own road unless they are given.
#pragma once

#include <filesystem>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/events/notification_handler.h"
#include "commands/context/app_state.h"
#include "app/setup.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "agent_runtime_layout.h"

namespace corvane::test {

// `preparer`: the runtime preparation of each launch; the plain one when null.
inline Status install_agent_pool(Runtime& rt, commands::AppState& state, const std::filesystem::path& resources,
                                 acp::worker::WorkerNeighbours neighbours = {},
                                 std::shared_ptr<acp::RuntimePreparer> preparer = nullptr) {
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
  s.neighbours = std::move(neighbours);
  if (!s.neighbours.claim_steering) app::fill_steering_neighbours(state, s.neighbours);
  if (!s.neighbours.finish_compaction_run) app::fill_compaction_neighbours(state, s.neighbours);
  s.preparer = std::move(preparer);
  s.notification_seams = app::worker_notification_seams(state);
  state.acp_launcher = acp::ConnectionLauncher::create(state.acp_pool, std::move(s));
  app::install_queue_dispatcher(state);
  return {};
}

// The machine's Node, provisioned under `home`, as the runtime of agents laid out under `res`:
// the state's sidecar, resource folder and time limits (a short task stop). False when the
// machine has no Node or it could not be laid out.
inline bool use_machine_agent_runtime(commands::AppState& state, const std::filesystem::path& res,
                                      const std::filesystem::path& home) {
  const std::string node = machine_node();
  if (node.empty()) return false;
  state.sidecar = install_machine_node(res, home, node);
  if (!state.sidecar) return false;
  state.resource_root = res;
  state.timeouts = std::make_shared<Timeouts>();
  state.timeouts->set(acp::kTaskStopName, std::chrono::milliseconds(500));
  return true;
}

// Endpoint "e1" at the mock model API `base` (key "test-key"), with the models "sonnet" (its
// default) and "opus", saved in the state's database.
inline Status save_mock_endpoint(Runtime& rt, commands::AppState& state, const std::string& base) {
  services::ApiEndpoint e;
  e.id = "e1";
  e.name = "mock";
  e.url = base;
  e.api_key = state.db->credentials().encode("test-key");
  for (const char* id : {"sonnet", "opus"}) {
    services::ApiModel m;
    m.id = id;
    m.is_active = true;
    m.supports_images = true;
    m.context_window = 200000;
    e.models.push_back(m);
  }
  e.default_model = "sonnet";
  return rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); }));
}

}  // namespace corvane::test
