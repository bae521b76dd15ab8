#include "app/setup.h"

#include "app/app_state.h"
#include "core/logging.h"
#include "app/main_window.h"
#include "core/runtime.h"
#include "platform/folders.h"
#include "services/auth/auth_state.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_state.h"
#include "services/lumidex/config_store.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_store.h"
#include "services/sidecar/sidecar_service.h"
#include "services/trace_store/trace_store.h"

namespace corvane::app {
namespace {

Error fatal(std::string_view text, const Error& cause) {
  return Error::plain(fmt::format("{}: {}", text, cause.text()));
}

}  // namespace

Result<SetupOutcome> setup_app(AppState& state, std::vector<platform::SubmenuSpec> menu) {
  // 1-2. The application data folder.
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fatal(kFatalResolveAppData, data_dir.error());
  if (Status made = platform::ensure_dir(*data_dir); !made) return fatal(kFatalCreateAppData, made.error());
  state.app_data_dir = *data_dir;

  // 3. The provisioning service, from the manifest beside the executable.
  state.resource_root = platform::resource_root();
  auto sidecar = sidecar::SidecarService::create(state.resource_root);
  if (!sidecar) return fatal(kFatalSidecar, sidecar.error());
  state.sidecar = std::move(*sidecar);

  // 4. The Lumidex environments, for the whole process.
  auto lumidex_path =
      lumidex::LumidexConfigStore::initialize(state.app_data_dir, state.resource_root);
  if (!lumidex_path) return fatal(kFatalLumidex, lumidex_path.error());
  log_target("lumidex")->info(
      "Initialized Lumidex environment configuration path={} environment={}",
      lumidex_path->string(), lumidex::environment_name(lumidex::lumidex_active_environment()));

  // 5. The database.
  auto db = state.runtime->block_on(services::Database::open(state.app_data_dir));
  if (!db) return fatal(kFatalDatabase, db.error());
  state.db = std::move(*db);

  // The endpoint state: session bindings and the reload seam of endpoint edits; and the one HTTP
  // pool the endpoint commands send through.
  state.endpoints = std::make_shared<services::endpoints::EndpointState>();
  state.http();

  // 6. The connection pool, with admissions blocked until the reconciliation below. Until the
  // pool of agent connections exists, its connectionless state stands in for it.
  state.run_store = std::make_shared<services::run_store::RunStore>(state.db);
  state.execution_pool = std::make_shared<services::run_store::ConnectionlessPool>();

  // 7. Start-up reconciliation: interrupted queues are paused, then every open run and open
  // maintenance operation is reserved in the pool. While the block stays, the execution list
  // repeats this.
  switch (state.runtime->block_on(
      services::run_store::reconcile_startup_executions(state.db, *state.execution_pool))) {
    case services::run_store::StartupReconciliation::reconciled:
      break;
    case services::run_store::StartupReconciliation::checkpoints_unavailable:
      log_target(kShellTarget)
          ->warn("Startup execution checkpoints unavailable; admissions remain blocked");
      break;
    case services::run_store::StartupReconciliation::reservations_refused:
      log_target(kShellTarget)->warn("Startup execution reservations require recovery");
      break;
  }

  // 8. The trace store; its recorder waits for the start signal below.
  state.trace_store =
      services::TraceStore::create(state.runtime->executor(), state.db, *state.events);

  // 9: the legacy Lumidex MCP settings migration joins here.

  // 10. The sign-in state.
  auto auth = state.runtime->block_on(state.db->load_auth_session());
  if (!auth) return fatal(kFatalAuth, auth.error());
  state.auth = std::make_shared<services::AuthService>(std::move(*auth));

  // 11-15: the monitor facts, the device report service, the token reporter, the project,
  // updater, marketplace, host-action and gateway states join here.

  // 16. AppState is complete: the recorder may start writing.
  state.trace_store->start();

  // 17: the terminal manager joins here.

  // 18-19.
  SetupOutcome outcome;
  outcome.tasks = start_launch_tasks(state);
  outcome.main_window = create_main_window(state, std::move(menu));
  return outcome;
}

}  // namespace corvane::app
