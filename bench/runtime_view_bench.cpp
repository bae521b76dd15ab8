// Publishing the general runtime view of 200 enabled skills (each a folder with a SKILL.md)
// into a fresh views folder, interleaved in every iteration with two bare loops on a temporary
// HOME, so that a change of machine load slows all three alike:
// - the links alone: the same folder layout and the same 200 symbolic links with mkdir and
//   symlink, what the links themselves cost;
// - the links with the publication's own file work: per resource the existence stat, the
//   canonical path, the metadata walk of its folder into a SHA-256, then a staging folder, the
//   links, the marker and one rename. What the publication adds beyond this is its checks
//   (identities, the link and folder checks), its diagnostic records and its locks.
// A run's own view of the published view (the 200 links again, with a shared lease on each
// source and its ancestors and the owner lock) is measured on its own; its removal is left out
// of the timing. Counters: resources linked, the mean time of each and the ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_database.h"
#include "core/hash.h"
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

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The links alone.
bool bare_links(const Fixture& f, const fs::path& root) {
  const fs::path skills = root / "view" / ".claude" / "skills";
  fs::create_directories(skills);
  for (const auto& r : f.set.skills)
    if (::symlink(r.storage_path->c_str(), (skills / r.id).c_str()) != 0) return false;
  return true;
}

// The metadata records of one folder and its files, one level deep as the fixture's are.
bool bare_walk(const std::string& folder, corvane::Digest& tree) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  tree.update("directory");
  tree.update(std::string_view(reinterpret_cast<const char*>(&st.st_mtim), sizeof st.st_mtim));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    tree.update(name);
    tree.update("file");
    tree.update(std::string_view(reinterpret_cast<const char*>(&st.st_size), sizeof st.st_size));
    tree.update(std::string_view(reinterpret_cast<const char*>(&st.st_mtim), sizeof st.st_mtim));
  }
  ::closedir(dir);
  return true;
}

// The links with the file work of a publication around them.
bool bare_publication(const Fixture& f, const fs::path& root) {
  corvane::Digest outer(corvane::Digest::Algorithm::sha256);
  corvane::Digest tree(corvane::Digest::Algorithm::sha256);
  std::vector<std::string> canonical;
  canonical.reserve(f.set.skills.size());
  for (const auto& r : f.set.skills) {
    struct stat st {};
    if (::stat(r.storage_path->c_str(), &st) != 0) return false;
    // The kernel's name of the opened folder: three calls, where realpath looks at every
    // component.
    const int fd = ::open(r.storage_path->c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char self[32], real[PATH_MAX];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(self, real, sizeof real);
    ::close(fd);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof real)) return false;
    canonical.emplace_back(real, static_cast<std::size_t>(n));
    outer.update(r.id);
    outer.update(canonical.back());
    if (!bare_walk(canonical.back(), tree)) return false;
    outer.update(corvane::to_hex(tree.finish()));
  }
  const std::string name = "general-" + corvane::to_hex(outer.finish());
  fs::create_directories(root);
  const fs::path staging = root / ".staging";
  const fs::path skills = staging / ".claude" / "skills";
  fs::create_directories(skills);
  const int folder = ::open(skills.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  bool ok = true;
  for (std::size_t i = 0; ok && i < canonical.size(); ++i)
    ok = ::symlinkat(canonical[i].c_str(), folder, f.set.skills[i].id.c_str()) == 0;
  ::close(folder);
  if (!ok) return false;
  const int marker = ::open((staging / ".ready").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (marker < 0 || ::write(marker, "ready", 5) != 5) return false;
  ::close(marker);
  return ::rename(staging.c_str(), (root / name).c_str()) == 0;
}

void BM_RuntimeView200_PublishAgainstBareInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  double publish_s = 0, links_s = 0, work_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    ext::RuntimeWork work;
    auto published = ext::publish_global_view_step({}, f.set, f.next_root("views"), work);
    const double publish = seconds_since(start);
    if (!published) state.SkipWithError(published.error().full_text().c_str());
    benchmark::DoNotOptimize(published);

    start = Clock::now();
    if (!bare_links(f, f.next_root("bare"))) state.SkipWithError("bare links");
    const double links = seconds_since(start);

    start = Clock::now();
    if (!bare_publication(f, f.next_root("bare-work"))) state.SkipWithError("bare publication");
    const double with_work = seconds_since(start);

    publish_s += publish;
    links_s += links;
    work_s += with_work;
    state.SetIterationTime(publish + links + with_work);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resources"] = kResources;
  state.counters["publish_ms"] = publish_s / n * 1e3;
  state.counters["bare_links_ms"] = links_s / n * 1e3;
  state.counters["bare_work_ms"] = work_s / n * 1e3;
  state.counters["publish_vs_links"] = publish_s / links_s;
  state.counters["publish_vs_work"] = publish_s / work_s;
}
BENCHMARK(BM_RuntimeView200_PublishAgainstBareInterleaved)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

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

}  // namespace
}  // namespace runtime_view_bench
