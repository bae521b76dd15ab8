// Installing the TFS MCP package's file work from a 20 MB repository zip beside its bare parts,
// side by side in one run, against the loopback TFS stand-in (tests/peers/mock-tfs.mjs):
//   - install: the archive streamed to a private temporary file, unpacked by the package
//     extractor into a fresh staging folder, its root found and swapped into the install folder;
//   - bare: one HttpClient GET of the same bytes written to a file, plus a bare libarchive
//     extraction of that file into the same folder.
// The install row's x_bare is its median over the bare median, rounds alternating in that row.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/archive/archive_extract.h"
#include "services/extensions/package_archive.h"
#include "services/tfs_client/rest.h"
#include "services/tfs_mcp/installer.h"
#include "support/node_peer.h"
#include "support/test_util.h"

namespace tfs_mcp_bench {

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 100 * 1024;  // incompressible: the zip is ~20 MB
constexpr const char* kPat = "bench-pat-0123456789";

struct Rig {
  corvane::test::TempDir dir;
  corvane::test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  fs::path zip = dir.path() / "repo.zip";
  std::unique_ptr<corvane::test::NodePeer> peer;

  Rig() {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, zip.c_str());
    std::mt19937 gen(7);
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
    add("repo/mcp.json", R"({"mcpServers":{"quenmark-tfs-2018":{"command":"node","args":["server.mjs"]}}})");
    for (int i = 0; i < kFiles; ++i) {
      std::string body(kFileBytes, '\0');
      for (char& c : body) c = static_cast<char>(gen());
      add("repo/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin", body);
    }
    archive_write_close(a);
    archive_write_free(a);
    const nlohmann::json repo = {{"commits", {{"", {"c1"}}}}, {"zip", zip.string()}};
    std::ofstream(dir.path() / "tfs.json") << nlohmann::json{{"git", {{"MCP", {{"quenmark-tfs-2018-mcp", repo}}}}}}.dump();
    peer = std::make_unique<corvane::test::NodePeer>(
        "mock-tfs.mjs", std::vector<std::string>{(dir.path() / "tfs.json").string(), "/dev/null"});
  }
  std::string url() const {
    return services::tfs_mcp::repository_zip_url(peer->base() + "/tfs/Pellora", "MCP", "quenmark-tfs-2018-mcp");
  }
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

bool bare_download(Runtime& rt, HttpClient& client, const std::string& url, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("Authorization", services::tfs::tfs_basic_auth_header(kPat));
  req.max_body_bytes = 64ull << 20;
  req.on_body = [fd](std::string_view chunk) { return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()); };
  auto answer = rt.block_on(client.send(std::move(req)));
  ::close(fd);
  return answer && answer->status == 200;
}

bool bare_extract(const fs::path& zip, const fs::path& dest) {
  fs::create_directories(dest);
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  bool ok = archive_read_open_filename(a, zip.c_str(), 1 << 16) == ARCHIVE_OK;
  archive_entry* e = nullptr;
  while (ok && archive_read_next_header(a, &e) == ARCHIVE_OK) {
    const std::string path = (dest / archive_entry_pathname(e)).string();
    archive_entry_set_pathname(e, path.c_str());
    ok = archive_read_extract(a, e, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS) == ARCHIVE_OK;
  }
  archive_read_free(a);
  return ok;
}

}  // namespace

void BM_TfsMcpArchiveInstall20MB(benchmark::State& state) {
  Rig rig;
  Runtime rt;
  HttpClient client(rt.executor());
  Timeouts timeouts;
  services::tfs::TfsHttp http{client, timeouts};
  const fs::path install = rig.dir.path() / "mcp" / "quenmark-tfs-2018-mcp";
  std::vector<double> full, bare;
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto t0 = Clock::now();
    auto archive = rt.block_on(services::tfs_mcp::download_repository_zip(http, rig.url(), kPat));
    if (!archive) {
      state.SkipWithError(archive.error().text().c_str());
      break;
    }
    const fs::path staging = rig.dir.path() / ("staging-" + std::to_string(n));
    fs::create_directories(staging);
    services::archive::ExtractOptions options;
    options.format = services::archive::ArchiveFormat::zip;
    options.limits = services::extensions::kPackageExtractLimits;
    auto extracted = services::archive::extract_archive_tree((*archive)->path, staging, options);
    auto root = services::tfs_mcp::find_extracted_root(staging);
    Status placed = root ? services::tfs_mcp::atomic_install(*root, install) : Status(std::move(root).error());
    services::tfs_mcp::discard_backup(install);
    full.push_back(seconds_since(t0));
    if (!extracted || !placed) state.SkipWithError("the install failed");
    state.PauseTiming();
    fs::remove_all(staging);
    archive->reset();
    const fs::path file = rig.dir.path() / "bare.zip";
    const fs::path dest = rig.dir.path() / ("bare-" + std::to_string(n));
    t0 = Clock::now();
    const bool ok = bare_download(rt, client, rig.url(), file) && bare_extract(file, dest);
    bare.push_back(seconds_since(t0));
    if (!ok) state.SkipWithError("the bare download or extraction failed");
    fs::remove_all(dest);
    fs::remove(file);
    state.ResumeTiming();
  }
  state.counters["install_ms"] = median(full) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["x_bare"] = median(full) / std::max(median(bare), 1e-9);
}
BENCHMARK(BM_TfsMcpArchiveInstall20MB)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace tfs_mcp_bench
