// A start of a project whose runtime view is already prepared (the lookup that reuses it: two
// lock acquisitions, the availability check of its folders and no walk), next to a bare stat of
// the same inputs (the project folder, the general view and the view's ".ready" marker) in one
// run, on a temporary project with 20 skills watched by the real inotify watcher. The same stat
// handed to the blocking pool and awaited shows what of the reuse is the hop there and back.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/runtime.h"
#include "services/extensions/project_runtime.h"

namespace project_runtime_bench {
namespace {

namespace fs = std::filesystem;
namespace ext = corvane::services::extensions;
using corvane::services::extensions::RuntimeWork;

fs::path make_dir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-projectruntimebench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  fs::path dir = make_dir();
  fs::path project = dir / "project";
  fs::path views = dir / "views";
  std::shared_ptr<corvane::Timeouts> timeouts = std::make_shared<corvane::Timeouts>();
  int publishes = 0;
  ext::PreparationCache cache{
      rt,
      [this](const corvane::services::DiagnosticContext&, const ext::PreparationInputs& in, RuntimeWork&) -> corvane::Result<std::optional<fs::path>> {
        ++publishes;
        const fs::path view = in.projects_root / "project";
        fs::create_directories(view);
        std::ofstream(view / ".ready") << "";
        return std::optional<fs::path>(view);
      },
      timeouts};
  std::shared_ptr<ext::ProjectRuntime> handle = std::make_shared<ext::ProjectRuntime>();

  Fixture() {
    // Reuse for the whole run: only the lookup's own work is measured.
    timeouts->set(ext::kPreparationReuseName, std::chrono::hours(1));
    for (int i = 0; i < 20; ++i) {
      const fs::path skill = project / ".claude/skills" / ("skill-" + std::to_string(i));
      fs::create_directories(skill);
      std::ofstream(skill / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: d\n---\n";
    }
    fs::create_directories(views / "general");
    fs::create_directories(views / "projects");
    if (!lookup()) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ext::PreparationInputs inputs() const { return {project, views / "general", views / "projects"}; }
  corvane::Result<std::optional<fs::path>> lookup() {
    return rt.block_on(cache.lookup({inputs(), ext::project_preparation_roots(project), handle,
                                     std::make_shared<RuntimeWork>(), {}}));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReusePreparedProjectView(benchmark::State& state) {
  Fixture& f = fixture();
  const int before = f.publishes;
  for (auto _ : state) {
    auto view = f.lookup();
    benchmark::DoNotOptimize(view);
  }
  if (f.publishes != before) state.SkipWithError("a lookup published instead of reusing");
}
BENCHMARK(BM_ReusePreparedProjectView)->Unit(benchmark::kMicrosecond);

void BM_BareStatOfThePreparationInputs(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path paths[] = {f.project, f.views / "general", f.views / "projects/project/.ready"};
  for (auto _ : state) {
    bool all = true;
    for (const fs::path& p : paths) {
      struct stat st {};
      all = all && ::stat(p.c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_BareStatOfThePreparationInputs)->Unit(benchmark::kMicrosecond);

void BM_BareStatOnTheBlockingPool(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<fs::path> paths = {f.project, f.views / "general",
                                       f.views / "projects/project/.ready"};
  for (auto _ : state) {
    auto stat_all = [paths] {
      bool all = true;
      for (const fs::path& p : paths) {
        struct stat st {};
        all = all && ::stat(p.c_str(), &st) == 0;
      }
      return all;
    };
    bool all = f.rt.block_on(f.rt.blocking(std::move(stat_all)));
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_BareStatOnTheBlockingPool)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace project_runtime_bench
