// The runtime fingerprint over 200 enabled skills (each a folder with a SKILL.md of 2 KiB and
// three reference files of 4 KiB), read from a real registry, next to a bare SHA-256 of the
// same files' bytes in one run, on a temporary HOME and database. The fingerprint reads
// metadata only; the bare digest opens and reads every file. Counters: resources, nodes of
// the fingerprint's walk, and bytes of the bare digest.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_database.h"
#include "core/hash.h"
#include "core/runtime.h"
#include "services/db/sqlite.h"
#include "services/extensions/runtime_fingerprint.h"

namespace fingerprint_bench {
namespace {

namespace fs = std::filesystem;
namespace ext = corvane::services::extensions;

constexpr int kResources = 200;

struct Fixture {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-fingerprintbench"};
  fs::path home = data.dir() / "home";
  std::vector<fs::path> files;

  Fixture() {
    ::setenv("HOME", home.c_str(), 1);
    const fs::path store = home / ".corvane" / ".claude" / "skills";
    std::string rows;
    for (int i = 0; i < kResources; ++i) {
      const std::string id = "skill-" + std::to_string(i);
      const fs::path folder = store / id;
      fs::create_directories(folder / "references");
      files.push_back(folder / "SKILL.md");
      std::ofstream(files.back()) << std::string(2048, 's');
      for (int r = 0; r < 3; ++r) {
        files.push_back(folder / "references" / ("ref-" + std::to_string(r) + ".md"));
        std::ofstream(files.back()) << std::string(4096, 'r');
      }
      rows += "INSERT INTO extension_resources (id, kind, source, name, storage_path, enabled) VALUES ('" +
              id + "', 'skill', 'local', '" + id + "', '" + folder.string() + "', 1);";
    }
    auto setup = [rows](corvane::services::db::Connection& c) { return c.execute_batch(rows); };
    if (!rt.block_on(data.db()->run(std::move(setup)))) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RuntimeFingerprint200Resources(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    auto work = std::make_shared<ext::RuntimeWork>();
    auto fp = f.rt.block_on(ext::compute_runtime_fingerprint(f.rt, *f.data.db(), work));
    if (!fp) state.SkipWithError(fp.error().text().c_str());
    nodes = work->nodes();
    benchmark::DoNotOptimize(fp);
  }
  state.counters["resources"] = kResources;
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_RuntimeFingerprint200Resources)->Unit(benchmark::kMillisecond);

void BM_BareSha256OfTheResourceFiles(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    corvane::Digest digest(corvane::Digest::Algorithm::sha256);
    for (const auto& p : f.files) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      bytes += text.str().size();
      digest.update(text.str());
    }
    benchmark::DoNotOptimize(digest.finish());
  }
  state.counters["resources"] = kResources;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareSha256OfTheResourceFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fingerprint_bench
