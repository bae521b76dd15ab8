// Publishing the general runtime view of 200 enabled skills (each a folder with a SKILL.md)
// into a fresh views folder every iteration, next to a bare loop that makes the same folder
// layout and the same 200 symbolic links with mkdir and symlink alone, in one run on a temporary
// HOME. The publication adds the existence trim, the two digests, the identity pass, the
// staging folder, the marker and the one rename; the bare loop is what the links themselves
// cost. A run's own view of the published view (the 200 links again, with a shared lease on
// each source and its ancestors and the owner lock) is measured beside them; its removal is
// left out of the timing. Counters: resources linked.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench_database.h"
#include "core/runtime.h"
#include "services/extensions/runtime_view.h"

namespace runtime_view_bench {
namespace {

namespace fs = std::filesystem;
namespace ext = corvane::services::extensions;

constexpr int kResources = 200;

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{1, 1}};
  corvane::bench::BenchDatabase data{rt, "corvane-runtimeviewbench"};
  fs::path home = data.dir() / "home";
  fs::path store = home / ".corvane" / ".claude" / "skills";
  ext::RuntimeResourceSet set;
  int round = 0;

  Fixture() {
    ::setenv("HOME", home.c_str(), 1);
    for (int i = 0; i < kResources; ++i) {
      const std::string id = "skill-" + std::to_string(i);
      fs::create_directories(store / id);
      std::ofstream(store / id / "SKILL.md") << "---\nname: " << id << "\ndescription: d\n---\n";
      set.skills.push_back(ext::RuntimeResourceRef{id, (store / id).string(), true});
    }
  }
  // A views folder no iteration has used, so every publication builds its view.
  fs::path next_root(const char* what) { return data.dir() / what / std::to_string(round++); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PublishGeneralView200Resources(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path views = f.next_root("views");
    ext::RuntimeWork work;
    auto published = ext::publish_global_view_step({}, f.set, views, work);
    if (!published) state.SkipWithError(published.error().full_text().c_str());
    benchmark::DoNotOptimize(published);
  }
  state.counters["resources"] = kResources;
}
BENCHMARK(BM_PublishGeneralView200Resources)->Unit(benchmark::kMillisecond);

void BM_RunViewOf200Resources(benchmark::State& state) {
  Fixture& f = fixture();
  ext::RuntimeWork publish_work;
  auto general = ext::publish_global_view_step({}, f.set, f.next_root("run-source"), publish_work);
  if (!general) {
    state.SkipWithError(general.error().full_text().c_str());
    return;
  }
  const fs::path links = f.home / ".corvane" / ".claude" / ".runtime-links";
  for (auto _ : state) {
    ext::RuntimeWork work;
    auto view = ext::build_session_runtime_view(nullptr, general->view, links, work);
    if (!view) state.SkipWithError(view.error().full_text().c_str());
    state.PauseTiming();
    view = ext::StepResult<std::shared_ptr<ext::RuntimeViewHandle>>(ext::StepError(corvane::Error::plain("released")));
    state.ResumeTiming();
  }
  state.counters["resources"] = kResources;
}
BENCHMARK(BM_RunViewOf200Resources)->Unit(benchmark::kMillisecond);

void BM_BareMkdirSymlink200Resources(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const fs::path skills = f.next_root("bare") / "view" / ".claude" / "skills";
    fs::create_directories(skills);
    for (const auto& r : f.set.skills)
      if (::symlink(r.storage_path->c_str(), (skills / r.id).c_str()) != 0) state.SkipWithError("symlink");
  }
  state.counters["resources"] = kResources;
}
BENCHMARK(BM_BareMkdirSymlink200Resources)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace runtime_view_bench
