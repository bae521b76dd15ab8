// Preparing a launch's runtime with the built-in Lumidex capability server bound (its settings
// read from the environments store and the database, its entry built from the shipped template)
// beside the same preparation with the server's row absent and no credentials: what the server
// adds to every agent start.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acp/runtime_prep/runtime_preparation.h"
#include "app/runtime_credentials.h"
#include "app/runtime_extensions.h"
#include "bench_database.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/source_dir.h"
#include "core/timeouts.h"
#include "services/db/registry_store.h"
#include "services/extensions/builtin_sync.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/capability_settings.h"
#include "services/lumidex/config_store.h"
#include "support/lumidex_environments.h"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

// The program's store, filled once for this process with environments whose capability server
// is on loopback and whose token is usable; false when something else filled it first.
bool capability_store_ready(const fs::path& dir) {
  // The lambda runs on the first call only, so later calls get the same answer whatever `dir` they
  // pass. The file is written under the first caller's directory, and a failed load stays false
  // for the rest of the process.
  static const bool ready = [&] {
    if (lumidex::LumidexConfigStore::process().path()) return false;
    nlohmann::json file = corvane::test::lumidex_environments_json("", "ldec_bench-token");
    // All three environments get the URL, so the result does not depend on which one is active.
    for (const char* env : {"dev", "test", "production"}) file[env]["mcp"]["capabilityUrl"] = "http://127.0.0.1:9/mcp";
    const fs::path path = dir / "lumidex.environments.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before `load` reads it.
    std::ofstream(path) << file.dump();
    lumidex::LumidexConfigSources sources;
    sources.app_data_dir = dir;
    sources.resource_root = dir;
    sources.override_file = path.string();
    return lumidex::LumidexConfigStore::process().load(sources).ok();
  }();
  return ready;
}

void prepare_capability_launch(benchmark::State& state, bool bound) {
  // `general` takes the current level before the constructor body changes it, and the destructor
  // puts it back on every return path, including the early ones.
  struct QuietLogs {
    spdlog::level::level_enum general = spdlog::get_level();
    QuietLogs() { spdlog::set_level(spdlog::level::err); }
    ~QuietLogs() { spdlog::set_level(general); }
  } quiet;
  // Declared before the database and the services that refer to it, so it is destroyed after them.
  Runtime rt;
  BenchDatabase data(rt, "corvane-lumidex-bench");
  // Checked for the unbound run too, so both runs start from the same loaded store.
  if (!capability_store_ready(data.dir())) {
    state.SkipWithError("the Lumidex store of this process holds other environments");
    return;
  }
  if (bound) {
    const fs::path bundle = fs::path(source_dir()) / "resources" / "builtin";
    // The steps run in order and the first failure skips the rest: the built-in resources are
    // synced, then the server is enabled by its id, then the project id is saved under the active
    // environment's key.
    if (!rt.block_on(services::extensions::sync_builtin_resources(*data.db(), bundle)) ||
        !rt.block_on(data.db()->set_mcp_server_enabled(std::string(lumidex::kCapabilityServerId), true)) ||
        !rt.block_on(data.db()->set_setting(lumidex::capability_project_id_key(lumidex::lumidex_active_environment()), "p-bench"))) {
      state.SkipWithError("the capability server could not be registered");
      return;
    }
  }
  acp::PreparationServices prep;
  prep.db = data.db();
  prep.runtime = &rt;
  prep.claude_dir = data.dir() / ".claude";
  prep.extensions = std::make_shared<app::AppRuntimeExtensions>(data.db(), rt, std::make_shared<Timeouts>(),
                                                              prep.claude_dir, nullptr);
  // Needs `extensions` set first, since it takes its project consumer from there.
  prep.projects = std::make_shared<acp::ProjectPreparations>(rt.executor(), prep.extensions->project_consumer(),
                                                            std::make_shared<Timeouts>());
  if (bound) prep.credentials = std::make_shared<app::AppRuntimeCredentials>(data.db());
  const fs::path project = data.dir() / "project";
  fs::create_directories(project);
  std::uint64_t generation = 0;
  const std::size_t expected = bound ? 1 : 0;
  for (auto _ : state) {
    // Built anew in each pass because the call below moves it away; this small cost is part of the
    // timing in both runs.
    std::vector<acp::RuntimePreparationTarget> targets{
        {"s1", project, std::nullopt, std::nullopt, acp::HistoryRequest::classify(std::nullopt)}};
    auto prepared = rt.block_on(acp::prepare_connection_runtime(prep, {}, std::move(targets), {}, ++generation));
    // The count must be exactly 1 when bound and 0 when not, so a server silently left out ends
    // the run instead of giving a flattering time.
    if (!prepared || prepared->config.mcp_servers.size() != expected) {
      state.SkipWithError("preparation failed");
      break;
    }
    benchmark::DoNotOptimize(prepared->config);
  }
}

void BM_PrepareLaunchWithCapabilityServer(benchmark::State& state) { prepare_capability_launch(state, true); }
BENCHMARK(BM_PrepareLaunchWithCapabilityServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrepareLaunchWithoutCapabilityServer(benchmark::State& state) { prepare_capability_launch(state, false); }
BENCHMARK(BM_PrepareLaunchWithoutCapabilityServer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane::bench
