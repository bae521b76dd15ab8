// Installing a skill package from a 2 000-entry zip (deflate, 4 KiB of text per file, in 50
// folders), interleaved in one run:
//   - the install's file work: unpacking into a fresh staging folder through the package
//     extractor, finding the package root, and staging the package into the store (a copy,
//     then the swap under a lease, and the old copy removed),
//   - the bare `unzip -q` of the same archive into a fresh temporary folder,
//   - the bare tools doing the install's file work (unzip, cp -r, mv, mv, rm -rf).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One iteration of each, in turn (each round replaces the install of the round before, as a
// second install of a package does): the install's file work, the bare `unzip`, and the bare
// tools doing the same file work as the install: `unzip` into a staging folder, `cp -r` of the
// package root beside the installed copy, the two renames of the swap and `rm -rf` of the old
// copy. Removing the staging folder is left out of all three. Counters: the median of each and
// the ratios of the medians (install / bare), and the install's unpacking alone.
void BM_PackageInstall_AgainstBareInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path store = f.dir / "store" / "skills";
  const fs::path target = store / "bench";
  const fs::path tools_store = f.dir / "tools-store";
  fs::create_directories(tools_store);
  std::vector<double> ours, unpacked, unzip, tools;
  int n = 0;
  for (auto _ : state) {
    ++n;
    const fs::path staging = f.dir / ("staging-" + std::to_string(n));
    auto t0 = std::chrono::steady_clock::now();
    auto format = services::extensions::extract_archive(f.zip, staging);
    if (!format) state.SkipWithError(format.error().message.c_str());
    unpacked.push_back(seconds_since(t0));
    auto root = services::extensions::find_package_root(staging, "skill.json");
    if (!root) state.SkipWithError(root.error().message.c_str());
    auto staged = services::extensions::stage_package_directory(*root, target);
    if (!staged) state.SkipWithError(staged.error().full_text().c_str());
    ours.push_back(seconds_since(t0));

    const fs::path out = f.dir / ("unzip-" + std::to_string(n));
    const std::string unzip_cmd = "unzip -q '" + f.zip.string() + "' -d '" + out.string() + "'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(unzip_cmd.c_str()) != 0) state.SkipWithError("unzip failed");
    unzip.push_back(seconds_since(t0));

    const fs::path tools_staging = f.dir / ("tools-staging-" + std::to_string(n));
    const std::string s = tools_store.string();
    const std::string tools_cmd = "unzip -q '" + f.zip.string() + "' -d '" + tools_staging.string() +
                                  "' && cp -r '" + tools_staging.string() + "/pkg' '" + s +
                                  "/.installing' && { [ ! -e '" + s + "/bench' ] || mv '" + s + "/bench' '" +
                                  s + "/.backup'; } && mv '" + s + "/.installing' '" + s + "/bench' && rm -rf '" +
                                  s + "/.backup'";
    t0 = std::chrono::steady_clock::now();
    if (std::system(tools_cmd.c_str()) != 0) state.SkipWithError("the bare tools failed");
    tools.push_back(seconds_since(t0));

    state.PauseTiming();
    for (const fs::path& p : {staging, out, tools_staging}) (void)platform::remove_tree(p);
    state.ResumeTiming();
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["entries"] = kEntries;
  state.counters["install_ms"] = median(ours) * 1e3;
  state.counters["unpack_ms"] = median(unpacked) * 1e3;  // of which the unpacking
  state.counters["unzip_ms"] = median(unzip) * 1e3;
  state.counters["tools_ms"] = median(tools) * 1e3;
  state.counters["x_unzip"] = median(ours) / median(unzip);
  state.counters["x_tools"] = median(ours) / median(tools);
}
BENCHMARK(BM_PackageInstall_AgainstBareInterleaved)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

}  // namespace
}  // namespace package_archive_bench
