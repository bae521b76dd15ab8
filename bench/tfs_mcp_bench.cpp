// The package installers' road beside its bare parts, side by side in one run, against the
// loopback TFS stand-in (tests/peers/mock-tfs.mjs):
//   - a 20 MB repository zip through the shared pieces (services/packages: streamed to a private
//     temporary file, unpacked by the package extractor into a fresh staging folder, its root
//     found and swapped into the install folder) beside one HttpClient GET of the same bytes
//     written to a file plus a bare libarchive extraction of that file into the same folder;
//   - the marketplace listing of 200 repositories, half of them installed (the installation
//     rows read, each folder looked at, the items built) beside one bare GET of the same answer.
// Each row's x_bare is its median over the bare median, rounds alternating in that row.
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
#include "bench_database.h"
#include "services/marketplace/installations.h"
#include "services/marketplace/records.h"
#include "services/marketplace_listing/listing.h"
#include "services/tfs_client/rest.h"
#include "services/packages/package_swap.h"
#include "services/packages/repository_archive.h"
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
    return services::packages::repository_zip_url(peer->base() + "/tfs/Pellora", "MCP", "quenmark-tfs-2018-mcp", "master");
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
    const fs::path staging_dir = rig.dir.path() / ("staging-" + std::to_string(n));
    auto staging = rt.block_on(services::packages::fetch_repository_staging(
        rt, http, rig.peer->base() + "/tfs/Pellora", "MCP", "quenmark-tfs-2018-mcp", {"master"}, kPat, staging_dir));
    if (!staging) {
      state.SkipWithError(staging.error().text().c_str());
      break;
    }
    auto root = services::tfs_mcp::find_extracted_root((*staging)->path);
    Status placed = root ? services::packages::replace_package_dir(*root, install) : Status(std::move(root).error());
    services::packages::remove_package_backup(install);
    full.push_back(seconds_since(t0));
    if (!placed) state.SkipWithError("the install failed");
    state.PauseTiming();
    staging->reset();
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

void BM_MarketplaceListing200(benchmark::State& state) {
  corvane::test::TempDir dir;
  nlohmann::json repos = nlohmann::json::object();
  for (int i = 0; i < 200; ++i)
    repos["pkg-" + std::to_string(i)] = {{"id", "r" + std::to_string(i)}, {"description", "包 " + std::to_string(i)}};
  std::ofstream(dir.path() / "tfs.json") << nlohmann::json{{"git", {{"MCP", repos}}}}.dump();
  corvane::test::NodePeer peer("mock-tfs.mjs", {(dir.path() / "tfs.json").string(), "/dev/null"});
  Runtime rt;
  bench::BenchDatabase db(rt, "marketplace-bench");
  HttpClient client(rt.executor());
  Timeouts timeouts;
  services::tfs::TfsHttp http{client, timeouts};
  // Every other repository installed, with a folder and a registered server.
  Status seeded = rt.block_on(db.db()->run([&](services::db::Connection& c) -> Status {
    for (int i = 0; i < 200; i += 2) {
      const std::string id = "r" + std::to_string(i);
      fs::create_directories(dir.path() / "mcp" / id);
      services::marketplace::MarketplaceInstallation row;
      row.id = "pellora:mcp:" + id;
      row.kind = "mcp";
      row.tfs_project = "MCP";
      row.repository_id = id;
      row.repository_name = "pkg-" + std::to_string(i);
      row.mcp_server_ids = {"srv-" + id};
      row.local_commit = "c1";
      row.install_path = (dir.path() / "mcp" / id).string();
      if (Status s = services::marketplace::save_installation(c, row); !s) return s;
      auto r = c.execute("INSERT INTO mcp_servers (id, source, spec_json) VALUES (?1, 'marketplace', '{}')", {"srv-" + id});
      if (!r) return std::move(r).error();
    }
    return {};
  }));
  if (!seeded) {
    state.SkipWithError(seeded.error().text().c_str());
    return;
  }
  const services::tfs::PelloraAccess access{peer.base() + "/tfs/Pellora", kPat};
  const std::string url = peer.base() + "/tfs/Pellora/MCP/_apis/git/repositories?api-version=4.1";
  std::vector<double> full, bare;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto items = rt.block_on(services::marketplace::list_marketplace_items(rt, *db.db(), http, access,
                                                                           services::marketplace::MarketplaceKind::mcp, false));
    full.push_back(seconds_since(t0));
    if (!items || items->size() != 200) state.SkipWithError("the listing failed");
    state.PauseTiming();
    HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Authorization", services::tfs::tfs_basic_auth_header(kPat));
    t0 = Clock::now();
    auto answer = rt.block_on(client.send(std::move(req)));
    bare.push_back(seconds_since(t0));
    if (!answer || answer->status != 200) state.SkipWithError("the bare GET failed");
    state.ResumeTiming();
  }
  state.counters["ours_ms"] = median(full) * 1e3;
  state.counters["bare_ms"] = median(bare) * 1e3;
  state.counters["x_bare"] = median(full) / std::max(median(bare), 1e-9);
}
BENCHMARK(BM_MarketplaceListing200)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace tfs_mcp_bench
