// The extension view (`extension_state`) over 500 registered skills with nothing changed on disk
// since the last scan, next to its floor in one run: a bare SQLite read of the same rows plus a
// bare stat() of every path the view's refresh watches (the roots and the 500 folders). The view
// takes the scan lock, finds the cache current, reads the registry, folds and orders the list,
// checks each folder and reads the reload summary. Counters: resources, watched paths.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bench_database.h"
#include "commands/context/app_state.h"
#include "commands/extension_state.h"
#include "core/runtime.h"
#include "services/db/registry_store.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/project_skills.h"
#include "services/extensions/resource_scan.h"

namespace extension_state_bench {
namespace {

namespace fs = std::filesystem;
namespace ext = corvane::services::extensions;

constexpr int kResources = 500;

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-extstatebench"};
  fs::path home = data.dir() / "home";
  corvane::commands::AppState state;
  sqlite3* bare = nullptr;
  std::vector<fs::path> watched;

  Fixture() {
    ::setenv("HOME", home.c_str(), 1);
    const fs::path store = home / ".agents" / "skills";
    for (int i = 0; i < kResources; ++i) {
      const std::string id = "skill-" + std::to_string(i);
      fs::create_directories(store / id);
      std::ofstream(store / id / "SKILL.md") << "---\nname: " << id << "\ndescription: d\n---\n# " << id << "\n";
    }
    state.runtime = &rt;
    state.db = data.db();
    state.app_data_dir = data.dir();
    state.project_skills = std::make_shared<ext::ProjectSkillsState>();
    // The first look scans and registers the 500 skills; the measured ones find nothing new.
    auto first = rt.block_on(corvane::commands::extension_state(state, {"main"}, nlohmann::json::object()));
    if (!first) std::abort();
    bare = data.open_bare(SQLITE_OPEN_READONLY);
    auto paths = rt.block_on(state.db->run(
        [](corvane::services::db::Connection& c) { return corvane::services::db::list_resource_storage_paths(c); }));
    if (!paths || paths->size() != kResources) std::abort();
    ext::ScanSources sources;
    sources.app_data_dir = data.dir();
    sources.user_claude_dirs = {home / ".claude"};
    watched = ext::resource_scan_inputs(sources, *paths, ext::user_skill_roots(sources.app_data_dir));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExtensionStateUnchanged500(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    auto view = f.rt.block_on(corvane::commands::extension_state(f.state, {"main"}, nlohmann::json::object()));
    if (!view) st.SkipWithError(view.error().text().c_str());
    benchmark::DoNotOptimize(view);
  }
  st.counters["resources"] = kResources;
  st.counters["watched"] = static_cast<double>(f.watched.size());
}
BENCHMARK(BM_ExtensionStateUnchanged500)->Unit(benchmark::kMillisecond);

void BM_BareListingAndRootStats(benchmark::State& st) {
  Fixture& f = fixture();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(f.bare,
                         "SELECT id, kind, source, name, version, description, enabled, validation_status, "
                         "validation_errors, installed_at, updated_at, manifest_json, lifecycle_state, "
                         "runtime_state, runtime_error, dependency_status_json, permission_requests_json, "
                         "reload_required, last_runtime_at, storage_path FROM extension_resources "
                         "ORDER BY kind, name",
                         -1, &stmt, nullptr) != SQLITE_OK)
    std::abort();
  for (auto _ : st) {
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int c = 0; c < 20; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    sqlite3_reset(stmt);
    struct stat sb {};
    int found = 0;
    for (const fs::path& p : f.watched) found += ::stat(p.c_str(), &sb) == 0;
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(found);
  }
  sqlite3_finalize(stmt);
  st.counters["resources"] = kResources;
  st.counters["watched"] = static_cast<double>(f.watched.size());
}
BENCHMARK(BM_BareListingAndRootStats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace extension_state_bench
