// An application as start-up builds it, for the benchmarks that drive whole turns through the
// window: a temporary folder, a real database file, the machine's node as the provisioned
// runtime, the ACP test agent playing `scenario` (its received lines recorded in record.jsonl),
// the real window server with its event sink, the run and trace stores, the agent pool and
// launcher, the real dispatcher behind /ipc, session "s1" in a project folder and endpoint "e1"
// with the model "sonnet". `stage` says where a failed set-up stopped.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/support/agent_pool_setup.h"
#include "../tests/support/agent_runtime_layout.h"
#include "app/server_events.h"
#include "commands/context/app_state.h"
#include "commands/context/dispatcher.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "platform/shell/window_server.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/run_store/run_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/trace_store/trace_store.h"

namespace corvane::bench {

struct AppRig {
  std::filesystem::path dir;
  Runtime rt;
  commands::AppState state;
  shell::WindowServer server;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  bool ok = false;
  int stage = 0;

  // `scenario`: the test agent's, with its `initialize` answer.
  AppRig(const std::string& name, const nlohmann::json& scenario) {
    namespace fs = std::filesystem;
    std::string tmpl = "/tmp/corvane-" + name + "-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) { stage = 1; return; }
    dir = tmpl;
    const std::string node = corvane::test::machine_node();
    if (node.empty()) { stage = 2; return; }
    const fs::path res = dir / "resources";
    fs::create_directories(dir / "project");
    fs::create_directories(dir / "data");
    auto db = rt.block_on(services::Database::open(dir / "data", {}));
    if (!db) { stage = 3; return; }
    state.runtime = &rt;
    state.db = *db;
    state.sidecar = corvane::test::install_machine_node(res, dir / "home", node);
    if (!state.sidecar) { stage = 4; return; }
    state.resource_root = res;
    state.timeouts = std::make_shared<Timeouts>();
    if (!server.start().ok()) { stage = 5; return; }
    server.set_ready();
    state.events = std::make_unique<app::ServerEventSink>(server);
    state.run_store = std::make_shared<services::run_store::RunStore>(state.db);
    state.trace_store = services::TraceStore::create(rt.executor(), state.db, *state.events);
    state.trace_store->start();
    if (!corvane::test::install_agent_pool(rt, state, res)) { stage = 6; return; }
    dispatcher = std::make_unique<commands::Dispatcher>(state, commands::command_table());
    server.set_handler([this](shell::IpcRequest req, shell::Responder r) {
      dispatcher->dispatch(std::move(req), std::move(r));
    });
    corvane::test::install_test_agent(res, scenario, dir / "record.jsonl");
    if (!add_session("s1")) { stage = 7; return; }
    services::ApiEndpoint e;
    e.id = "e1";
    e.name = "local";
    e.url = "http://127.0.0.1:9";
    e.api_key = state.db->credentials().encode("bench-key");
    services::ApiModel m;
    m.id = "sonnet";
    m.is_active = true;
    m.context_window = 200000;
    e.models = {m};
    e.default_model = "sonnet";
    if (!rt.block_on(state.db->run([e](services::db::Connection& c) { return services::db::save_endpoint_row(c, e); })))
      { stage = 8; return; }
    ok = true;
  }
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;
  ~AppRig() {
    if (state.acp_launcher)
      (void)rt.block_on(timeout(std::chrono::seconds(10), state.acp_launcher->dispose_all(std::chrono::seconds(5))));
    state.acp_launcher.reset();
    state.trace_store.reset();
    server.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string project() const { return (dir / "project").string(); }

  bool add_session(const std::string& id) {
    const std::string project_dir = project();
    return rt.block_on(state.db->run([id, project_dir](services::db::Connection& c) -> Status {
      auto r = c.execute("INSERT INTO sessions (id, title, project_path, model, created_at, updated_at) VALUES "
                         "(?1, 't', ?2, 'sonnet', '2024-01-01', '2024-01-01')",
                         {id, project_dir});
      if (!r) return std::move(r).error();
      return {};
    })).ok();
  }
};

}  // namespace corvane::bench
