// Preparing a launch's runtime with 20 registered MCP servers (listed from the database and
// bound to their session entries by the application's extension registry) beside the same
// preparation with none: the cost the servers add to every agent start.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "acp/runtime_prep/runtime_preparation.h"
#include "app/runtime_extensions.h"
#include "bench_database.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

// Prepares one plain session's runtime over a database holding `servers` MCP servers, half
// stdio (searched on PATH) and half HTTP.
void prepare_with_servers(benchmark::State& state, int servers) {
  // Every launch logs how each stdio command resolved; the benchmark measures, not logs.
  struct QuietLogs {
    std::shared_ptr<spdlog::logger> connection = log_target("corvane::acp::connection");
    spdlog::level::level_enum general = spdlog::get_level(), own = connection->level();
    QuietLogs() {
      spdlog::set_level(spdlog::level::err);
      connection->set_level(spdlog::level::err);
    }
    ~QuietLogs() {
      spdlog::set_level(general);
      connection->set_level(own);
    }
  } quiet;
  Runtime rt;
  BenchDatabase data(rt, "corvane-mcp-bench");
  for (int i = 0; i < servers; ++i) {
    services::McpServerConfig c;
    c.id = "server-" + std::to_string(100 + i);
    c.source = "local";
    c.spec = i % 2 == 0 ? nlohmann::json{{"command", "sh"}, {"args", {"-c", "true"}}, {"env", {{"K", "v"}}}}
                        : nlohmann::json{{"type", "http"}, {"url", "https://mcp.example.test/" + c.id},
                                         {"headers", {{"Authorization", "Bearer t"}}}};
    if (!rt.block_on(data.db()->upsert_local_mcp_server(c))) state.SkipWithError("save failed");
  }
  acp::PreparationServices prep;
  prep.db = data.db();
  prep.runtime = &rt;
  prep.claude_dir = data.dir() / ".claude";
  prep.extensions = std::make_shared<app::AppRuntimeExtensions>(data.db(), rt, std::make_shared<Timeouts>(),
                                                              prep.claude_dir, nullptr);
  prep.projects = std::make_shared<acp::ProjectPreparations>(rt.executor(), prep.extensions->project_consumer(),
                                                            std::make_shared<Timeouts>());
  const fs::path project = data.dir() / "project";
  fs::create_directories(project);
  std::uint64_t generation = 0;
  for (auto _ : state) {
    std::vector<acp::RuntimePreparationTarget> targets{
        {"s1", project, std::nullopt, std::nullopt, acp::HistoryRequest::classify(std::nullopt)}};
    auto prepared = rt.block_on(
        acp::prepare_connection_runtime(prep, {}, std::move(targets), {}, ++generation));
    if (!prepared || prepared->config.mcp_servers.size() != static_cast<std::size_t>(servers)) {
      state.SkipWithError("preparation failed");
      break;
    }
    benchmark::DoNotOptimize(prepared->config);
  }
}

void BM_PrepareLaunchWith20McpServers(benchmark::State& state) { prepare_with_servers(state, 20); }
BENCHMARK(BM_PrepareLaunchWith20McpServers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrepareLaunchWithNoMcpServers(benchmark::State& state) { prepare_with_servers(state, 0); }
BENCHMARK(BM_PrepareLaunchWithNoMcpServers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane::bench
