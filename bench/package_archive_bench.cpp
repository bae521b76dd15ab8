// Installing a skill package from a 2 000-entry zip (deflate, 4 KiB of text per file, in 50
// folders), side by side in one run:
//   - the install's file work: unpacking into a fresh staging folder through the package
//     extractor, finding the package root, and staging the package into the store (copy and
//     swap under a lease),
//   - the bare `unzip -q` of the same archive into a fresh temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "services/extensions/package_archive.h"
#include "services/extensions/package_staging.h"

namespace package_archive_bench {
namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kEntries = 2'000;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("corvane-bench-zip-" + new_uuid_v4());
  fs::path zip = dir / "package.zip";

  Fixture() {
    fs::create_directories(dir);
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, zip.c_str());
    auto add = [&](const std::string& name, const std::string& body) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
      archive_write_header(a, e);
      archive_write_data(a, body.data(), body.size());
      archive_entry_free(e);
    };
    add("pkg/skill.json", R"({"id":"bench","name":"bench","version":"1.0.0"})");
    for (int i = 1; i < kEntries; ++i)
      add("pkg/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".md",
          std::string(4096, static_cast<char>('a' + i % 26)));
    archive_write_close(a);
    archive_write_free(a);
  }
  ~Fixture() { (void)platform::remove_tree(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PackageInstallFileWork(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    const fs::path staging = f.dir / ("staging-" + std::to_string(++n));
    const fs::path target = f.dir / "store" / "skills" / "bench";
    auto format = services::extensions::extract_archive(f.zip, staging);
    if (!format) state.SkipWithError(format.error().message.c_str());
    auto root = services::extensions::find_package_root(staging, "skill.json");
    if (!root) state.SkipWithError(root.error().message.c_str());
    auto staged = services::extensions::stage_package_directory(*root, target);
    if (!staged) state.SkipWithError(staged.error().full_text().c_str());
    state.PauseTiming();
    (void)platform::remove_tree(staging);
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_PackageInstallFileWork)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_BareUnzip(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    const fs::path out = f.dir / ("unzip-" + std::to_string(++n));
    const std::string cmd = "unzip -q '" + f.zip.string() + "' -d '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
    state.PauseTiming();
    (void)platform::remove_tree(out);
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_BareUnzip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
}  // namespace package_archive_bench
