// The updater's, the announcements' and the documents' paths next to their bare floors, each
// pair in one run:
//   - a 200 MiB package downloaded into the staging folder with its signature digest computed
//     as it streams and checked at the end, vs a bare HttpClient stream of the same bytes to a
//     file, both from tests/peers/package-server.mjs on 127.0.0.1;
//   - one announcement query of 100 pages (5000 announcements, each checked), vs 100 bare GETs
//     of the same pages, from tests/peers/mock-announcement-server.mjs;
//   - document_list with a query over 10,000 documents, vs a bare SELECT of the same rows;
//   - the download's per-chunk progress events (one per 64 KiB of the 200 MiB package, written
//     and emitted as the download command does) reaching one connected page of the window
//     server, vs the same frames written bare, one WebSocket message each, to the same reader.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/server_events.h"
#include "bench_database.h"
#include "counting_page.h"
#include "core/record_codec.h"
#include "platform/shell/window_server.h"
#include "services/updater/updater_state.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/cloud_announcements/announcement_query.h"
#include "services/online_documents/document_store.h"
#include "services/updater/update_engine.h"
#include "support/node_peer.h"
#include "support/update_signing.h"

namespace updates_bench {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace upd = corvane::services::updater;
namespace ann = corvane::services::cloud_announcements;
namespace docs = corvane::services::online_documents;

// 200u << 20 is 209,715,200 bytes. The package is written in 1 MiB chunks, so this must stay a
// whole number of MiB or the file would come out shorter than the figure used for throughput.
constexpr std::size_t kPackageBytes = 200u << 20;

// Member order matters: the database and the HTTP client take rt, and root is built from the data
// folder. Destruction runs in reverse, so the peer goes before the folder it serves from.
struct Download {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-updatebench"};
  corvane::HttpClient http{rt.executor()};
  corvane::test::UpdateSigningKey key;
  fs::path root = data.dir() / "corvane";
  std::unique_ptr<corvane::test::NodePeer> peer;
  upd::UpdaterConfig config;
  upd::PendingUpdate update;
  corvane::Timeouts timeouts;

  Download() {
    fs::create_directories(root / "versions");
    const fs::path pkg = data.dir() / "package.bin";
    {
      // The fixed seed gives the same package bytes in each run, so runs can be compared.
      std::mt19937_64 gen(7);
      std::string chunk(1 << 20, '\0');
      std::ofstream out(pkg, std::ios::binary);
      // Signing takes the whole package as one string, so it is gathered here beside the file. The
      // enclosing block frees these 200 MiB before anything is measured.
      std::string all;
      for (std::size_t i = 0; i < kPackageBytes / chunk.size(); ++i) {
        for (auto& c : chunk) c = static_cast<char>(gen());
        out << chunk;
        all += chunk;
      }
      update.signature = key.sign(all);
    }
    // The temporary stream closes at the end of this statement, so the routes are fully on disk
    // before the peer starts and is given their path.
    std::ofstream(data.dir() / "routes.json") << json{{"routes", {{"/p.bin", {{"file", pkg.string()}}}}}}.dump();
    peer = std::make_unique<corvane::test::NodePeer>("package-server.mjs",
                                                     std::vector<std::string>{(data.dir() / "routes.json").string()});
    // No benchmark state exists here to report a failure to, and without the server both download
    // figures would mean nothing.
    if (!peer->running()) std::abort();
    config.pubkey = key.configured_pubkey();
    config.install_root = root;
    update.version = "9.9.9";
    update.url = peer->base() + "/p.bin";
  }
};

// Built on the first call and then shared, so the two download benchmarks use one package and one
// server. Both call it before their timing loop, which keeps the setup out of the measured time.
Download& download() {
  static Download d;
  return d;
}

void BM_UpdateDownloadVerified(benchmark::State& state) {
  auto& d = download();
  std::uint64_t events = 0;
  for (auto _ : state) {
    upd::DownloadHooks hooks;
    // The count runs on over all iterations; dividing by the iterations at the end gives the
    // events of one download.
    hooks.on_progress = [&events](const upd::UpdateProgress&) { ++events; };
    auto file = d.rt.block_on(upd::download_update(d.http, d.config, d.update, d.timeouts, std::move(hooks)));
    if (!file) {
      state.SkipWithError(file.error().text().c_str());
      return;
    }
    // Removing the file lets the next iteration start from an empty place. It happens inside the
    // timed loop, and the bare stream pays for the same step.
    fs::remove(file->path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
  state.counters["chunks"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
// The iteration count is fixed because each pass moves 200 MiB; three passes transfer 629,145,600
// bytes.
BENCHMARK(BM_UpdateDownloadVerified)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareStreamToAFile(benchmark::State& state) {
  auto& d = download();
  for (auto _ : state) {
    const fs::path out = d.data.dir() / "bare.bin";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    corvane::HttpRequest req;
    req.url = d.update.url;
    // One byte above the package size, so the full body stays under the limit.
    req.max_body_bytes = kPackageBytes + 1;
    // A short or failed write makes the callback return false, so the client hears that the chunk
    // was not stored in full.
    req.on_body = [fd](std::string_view chunk) { return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()); };
    auto sent = d.rt.block_on(d.http.send(std::move(req)));
    ::fsync(fd);
    ::close(fd);
    // Checked only after the descriptor is closed, so the error path does not leave it open.
    if (!sent || sent->status != 200) {
      state.SkipWithError("the bare stream failed");
      return;
    }
    fs::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_BareStreamToAFile)->Unit(benchmark::kMillisecond)->Iterations(3);

struct Pages {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-annbench"};
  corvane::HttpClient http{rt.executor()};
  std::unique_ptr<corvane::test::NodePeer> peer;
  Pages() {
    // 100 pages of 50 give the 5000 announcements of the query. The stream is a temporary, so the
    // file is complete before the peer reads it.
    std::ofstream(data.dir() / "sources.json")
        << json{{"sources", {{"/a", {{"etag", "\"g\""}, {"generate", {{"pages", 100}, {"perPage", 50}}}}}}}}.dump();
    peer = std::make_unique<corvane::test::NodePeer>("mock-announcement-server.mjs",
                                                     std::vector<std::string>{(data.dir() / "sources.json").string()});
    if (!peer->running()) std::abort();
  }
};

// The query and the bare GETs share this one server, so both are answered from the same generated
// pages.
Pages& pages() {
  static Pages p;
  return p;
}

void BM_AnnouncementQueryOf100Pages(benchmark::State& state) {
  auto& p = pages();
  std::size_t items = 0;
  for (auto _ : state) {
    ann::AnnouncementCache cache;  // every run unconditional, as a first query is
    auto r = p.rt.block_on(ann::query_announcements(p.http, p.peer->base() + "/a", cache));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // Holds the count of the latest iteration only; it is reported after the loop so that a query
    // that stopped early shows up as fewer than 5000.
    items = r->size();
  }
  state.counters["announcements"] = static_cast<double>(items);
}
BENCHMARK(BM_AnnouncementQueryOf100Pages)->Unit(benchmark::kMillisecond);

void BM_Bare100Gets(benchmark::State& state) {
  auto& p = pages();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      corvane::HttpRequest req;
      // The offsets run 0, 50, 100 and so on up to 4950 for i = 99, which covers each page once.
      // Each request is waited for before the next is sent.
      req.url = p.peer->base() + "/a?limit=50&offset=" + std::to_string(50 * i);
      auto r = p.rt.block_on(p.http.send(std::move(req)));
      if (!r || r->status != 200) {
        state.SkipWithError("a bare GET failed");
        return;
      }
      benchmark::DoNotOptimize(r->body);
    }
  }
}
BENCHMARK(BM_Bare100Gets)->Unit(benchmark::kMillisecond);

// One table of 10,000 rows serves both document benchmarks: the store reads it through the
// database service, the floor through its own SQLite handle.
struct Documents {
  corvane::Runtime rt{corvane::RuntimeOptions{2, 2}};
  corvane::bench::BenchDatabase data{rt, "corvane-docbench"};
  sqlite3* bare = nullptr;
  Documents() {
    auto fill = [](corvane::services::db::Connection& c) -> corvane::Status {
      // One transaction around all the inserts avoids a commit for each of the 10,000 rows.
      auto tx = corvane::services::db::Transaction::begin(c, corvane::services::db::TxKind::immediate);
      if (!tx) return std::move(tx).error();
      // Every hundredth title, i = 0, 100 up to 9900, gets the words "Release Guide". That makes
      // exactly 100 matches, the number the query benchmark checks for.
      for (int i = 0; i < 10000; ++i) {
        auto r = c.execute(
            "INSERT INTO online_documents (id, title, url, provider, tags_json, notes) VALUES (?1, ?2, ?3, 'generic', ?4, ?5)",
            {"d" + std::to_string(i), "Document " + std::to_string(i) + (i % 100 == 0 ? " Release Guide" : ""),
             "https://docs.example.com/" + std::to_string(i), std::string(R"(["team","draft"])"), std::string("notes of the document")});
        if (!r) return std::move(r).error();
      }
      return tx->commit();
    };
    // A half-filled table would still give timings, but wrong ones, so a failed fill ends the
    // program.
    if (!rt.block_on(data.db()->run(std::move(fill)))) std::abort();
    // Opened after the fill has committed, so this read-only connection finds all the rows.
    bare = data.open_bare(SQLITE_OPEN_READONLY);
  }
};

Documents& documents() {
  static Documents d;
  return d;
}

void BM_DocumentListWithAQuery(benchmark::State& state) {
  auto& d = documents();
  std::size_t found = 0;
  for (auto _ : state) {
    docs::DocumentListFilter filter;
    // The titles spell it "Release Guide", so the expected 100 hits also need a search that
    // ignores case.
    filter.query = "release guide";
    auto r = d.rt.block_on(docs::list_online_documents(*d.data.db(), filter));
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    found = r->size();
  }
  // A timing over the wrong result set is of no use, so the run is marked as failed when the last
  // iteration found anything but 100.
  if (found != 100) state.SkipWithError("the search found another number of documents");
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_DocumentListWithAQuery)->Unit(benchmark::kMillisecond);

void BM_BareSelectOfTheDocuments(benchmark::State& state) {
  auto& d = documents();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    // There is no WHERE clause: all 10,000 rows are sorted and stepped through. Preparing the
    // statement is part of each iteration, so its cost is in the figure.
    sqlite3_prepare_v2(d.bare,
                       "SELECT id, category_id, title, url, provider, provider_file_id, tags_json, notes, content, "
                       "metadata_warning, created_at, updated_at FROM online_documents ORDER BY updated_at DESC, title ASC",
                       -1, &st, nullptr);
    std::size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Column 2 is the title. Reading it and passing it to DoNotOptimize keeps the fetch from
      // being dropped as unused work.
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
      ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareSelectOfTheDocuments)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kProgressChunk = 64u << 10;
// 209,715,200 / 65,536 = 3200 events for one package. Both progress benchmarks send this many
// frames and wait for this many.
constexpr std::uint64_t kProgressEvents = kPackageBytes / kProgressChunk;
constexpr std::string_view kProgressEvent = "update://progress";

// Numbers events from 0: i = 0 reports 65,536 bytes and i = 3199 reports 209,715,200, the full
// total. The speed also grows with i, so each text differs, and both benchmarks get the same
// payloads.
upd::UpdateProgress progress_at(std::uint64_t i) {
  upd::UpdateProgress p;
  p.downloaded_bytes = (i + 1) * kProgressChunk;
  p.total_bytes = kPackageBytes;
  p.bytes_per_second = 180'000'000 + i;
  return p;
}

// Written at the end of BM_BareProgressFrames and read by BM_UpdateProgressToAPage. It stays 0
// when the floor has not run, for example under a benchmark filter, and the ratio is then left
// out.
double g_bare_progress_ns = 0;

void BM_UpdateProgressToAPage(benchmark::State& state) {
  corvane::shell::WindowServer server;
  if (!server.start().ok()) return state.SkipWithError("window server");
  // Requests from the page are answered with null at once; only the events matter here. The
  // handler is set before the server is declared ready.
  server.set_handler([](corvane::shell::IpcRequest, corvane::shell::Responder r) { r.ok(nullptr); });
  server.set_ready();
  corvane::app::ServerEventSink sink(server);
  corvane::bench::CountingPage page(server.port(), server.token());
  while (server.connection_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double total = 0;
  for (auto _ : state) {
    // Clears the count of the previous iteration before the clock starts, so old frames cannot
    // satisfy the next wait.
    page.reset();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kProgressEvents; ++i)
      (void)sink.emit_text(kProgressEvent, corvane::json_record_text(progress_at(i)));
    // The clock stops when the page has the 3200 frames, not when the last one is emitted, so
    // delivery is part of the figure. A frame that never arrives shows here, which is why the emit
    // results are dropped above.
    const bool all = page.wait_for(kProgressEvents);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!all) return state.SkipWithError("progress frames lost");
  }
  const double n = static_cast<double>(state.iterations()) * kProgressEvents;
  state.counters["ns_per_event"] = total * 1e9 / n;
  state.counters["frames_per_message"] = page.frames_per_message();
  // A value of 2 means that an event costs twice as much through the window server as a bare frame
  // does.
  if (g_bare_progress_ns > 0) state.counters["x_bare"] = total * 1e9 / n / g_bare_progress_ns;
  server.stop();
}

// The floor: a plain Beast WebSocket server that writes the same frame texts, already built,
// one message each, to the same reading page.
void BM_BareProgressFrames(benchmark::State& state) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  // Built before the clock starts, so the floor times writing and reading alone, not the making of
  // the JSON text.
  std::vector<std::string> frames;
  for (std::uint64_t i = 0; i < kProgressEvents; ++i)
    frames.push_back(R"({"event":")" + std::string(kProgressEvent) + R"(","payload":)" +
                     corvane::json_record_text(progress_at(i)) + "}");
  asio::io_context io;
  // Port 0 lets the system pick a free port; the endpoint is then asked which one it was.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The mutex guards rounds and done, through which the benchmark thread drives the writer.
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  bool done = false;
  // The thread blocks in accept until the page below connects. It captures locals by reference, so
  // it must be joined before they go.
  std::thread writer([&] {
    websocket::stream<asio::ip::tcp::socket> ws(acceptor.accept());
    ws.accept();
    ws.text(true);
    for (int round = 1;; ++round) {
      {
        std::unique_lock lock(mu);
        // rounds is a counter, not a flag, so a round announced before the writer waits is still
        // seen: in its second pass it goes on once rounds is 2. The lock is released before the
        // frames are written.
        cv.wait(lock, [&] { return rounds >= round || done; });
        if (done) break;
      }
      for (const auto& f : frames) ws.write(asio::buffer(f));
    }
    boost::beast::error_code ec;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });
  double total = 0;
  {
    // The inner scope ends the page only after the writer is joined. The token is a filler, as
    // this bare server checks none.
    corvane::bench::CountingPage page(port, "unused");
    for (auto _ : state) {
      page.reset();
      const auto t0 = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu);
        ++rounds;
      }
      cv.notify_all();
      const bool all = page.wait_for(kProgressEvents);
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!all) {
        state.SkipWithError("bare frames lost");
        break;
      }
    }
    {
      // Reached after a normal end and after the break on lost frames alike, so the writer is told
      // to stop before the join.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    writer.join();
  }
  const double n = static_cast<double>(state.iterations()) * kProgressEvents;
  // Kept for the product row as well, which divides its own figure by this one.
  g_bare_progress_ns = total * 1e9 / n;
  state.counters["ns_per_event"] = g_bare_progress_ns;
}
// The floor first, so the product row can print its ratio.
BENCHMARK(BM_BareProgressFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is used because the sending and reading happen on other threads, whose work the CPU
// time of this one would miss.
BENCHMARK(BM_UpdateProgressToAPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace updates_bench
