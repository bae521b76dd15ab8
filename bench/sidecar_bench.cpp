// Agent runtime figures, side by side in one run:
//   - the archive check (SHA-512 over a 100 MiB file in 8 KiB blocks) vs `sha512sum` on the
//     same file,
//   - transport line throughput (lines written to and read back from `cat` through
//     AgentProcess) vs a bare pipe to `cat` with plain read/write, run first; the transport
//     row's x_bare_rate is its lines per second over the bare row's, and x_bare_side_by_side
//     the same ratio of medians over rounds that alternate with bare rounds in the same row
//     (lines_per_s, bare_lines_per_s), the steadier figure on a busy machine.
//     The bare `cat` runs in a session of its own, as every agent does (its guard leads one):
//     with autogrouped scheduling a process in another session is scheduled as a group of its
//     own, and on a loaded machine each line that wakes it then takes the writer's CPU from it
//     (a line or two per hand-over instead of a pipe's worth). A `cat` in the benchmark's own
//     session, which does not pay that, is timed in the same rounds as well
//     (bare_same_session_lines_per_s, x_bare_same_session).
//   - the same with all the lines queued at once (AgentProcess::write_lines, as the
//     connection's writer hands over what it finds queued) vs a bare writer that writes the
//     same 32 lines to a writev.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "agent_transport/agent_process.h"
#include "core/hash.h"
#include "core/runtime.h"
#include "services/sidecar/integrity.h"

namespace sidecar_bench {

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kLines = 50'000;
const std::string kLine = "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"text\":\"" +
                          std::string(140, 'x') + "\"}}";

struct BigFile {
  fs::path path = fs::temp_directory_path() / ("corvane-bench-100m-" + std::to_string(::getpid()));
  std::string sri;
  BigFile() {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(path, std::ios::binary);
    Digest d(Digest::Algorithm::sha512);
    for (std::size_t n = 0; n < kFileBytes / block.size(); ++n) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      d.update(block);
    }
    sri = "sha512-" + base64_of(d.finish());
  }
  ~BigFile() { fs::remove(path); }
  static std::string base64_of(const std::string& raw) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += i + 1 < raw.size() ? t[(v >> 6) & 63] : '=';
      out += i + 2 < raw.size() ? t[v & 63] : '=';
    }
    return out;
  }
};

BigFile& big_file() {
  static BigFile f;
  return f;
}

void BM_ArchiveCheckSha512(benchmark::State& state) {
  auto& f = big_file();
  for (auto _ : state) {
    auto ok = sidecar::verify_package_checksum(f.path, f.sri);
    if (!ok.ok() || !*ok) state.SkipWithError("digest mismatch");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ArchiveCheckSha512)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha512sumProgram(benchmark::State& state) {
  auto& f = big_file();
  const std::string cmd = "sha512sum '" + f.path.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha512sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha512sumProgram)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Lines per second of the bare row, for the transport row's ratio (the bare row runs first).
double g_bare_lines_per_s = 0;

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

// `cat` on two plain pipes, written by one thread and read by another: the baseline.
struct BareCat {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  pid_t pid = -1;
  bool start(bool own_session = true) {
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      if (own_session) (void)::setsid();
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execlp("cat", "cat", nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    return pid > 0;
  }
  // kLines through `cat`, `per_write` of them to a writev (each line and its line feed as
  // two pieces, as the transport writes them); the seconds it took.
  double round(int per_write = 1) {
    static constexpr char kFeed = '\n';
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      std::vector<iovec> pieces;
      for (int i = 0; i < kLines; i += per_write) {
        pieces.clear();
        for (int k = 0; k < per_write && i + k < kLines; ++k) {
          pieces.push_back({const_cast<char*>(kLine.data()), kLine.size()});
          pieces.push_back({const_cast<char*>(&kFeed), 1});
        }
        std::size_t at = 0;
        while (at < pieces.size()) {
          ssize_t n = ::writev(to[1], pieces.data() + at, static_cast<int>(pieces.size() - at));
          if (n <= 0) return;
          for (auto done = static_cast<std::size_t>(n); done > 0;) {
            const std::size_t step = std::min(done, pieces[at].iov_len);
            pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + step;
            pieces[at].iov_len -= step;
            done -= step;
            if (pieces[at].iov_len == 0) ++at;
          }
        }
      }
    });
    int lines = 0;
    char buf[8192];
    while (lines < kLines) {
      ssize_t n = ::read(from[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    writer.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ~BareCat() {
    if (pid <= 0) return;
    ::close(to[1]);
    ::close(from[0]);
    ::waitpid(pid, nullptr, 0);
  }
};

void BM_BarePipeThroughCat(benchmark::State& state) {
  BareCat bare;
  if (!bare.start()) {
    state.SkipWithError("cat did not start");
    return;
  }
  double seconds = 0;
  for (auto _ : state) seconds += bare.round();
  g_bare_lines_per_s = static_cast<double>(state.iterations()) * kLines / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * (kLine.size() + 1)));
}
BENCHMARK(BM_BarePipeThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<void> write_lines(std::shared_ptr<agent_transport::AgentProcess> p, int n) {
  for (int i = 0; i < n; ++i) (void)co_await p->write_line(kLine);
}

// All the lines queued at once, as the connection's writer finds them after a burst.
Task<void> write_queued(std::shared_ptr<agent_transport::AgentProcess> p, int n) {
  const std::vector<std::string_view> lines(static_cast<std::size_t>(n), kLine);
  (void)co_await p->write_lines(lines);
}

// The lines a writev of the transport carries when they are queued together.
constexpr int kLinesPerWrite = 32;

// Read as the JSON-RPC reader reads: the whole lines already buffered in place, then a wait.
Task<int> read_lines(std::shared_ptr<agent_transport::AgentProcess> p, int n) {
  int got = 0;
  while (got < n) {
    while (got < n && p->next_buffered_line()) ++got;
    if (got == n) break;
    auto l = co_await p->read_line();
    if (!l.ok() || !*l) break;
    ++got;
  }
  co_return got;
}

// Written one by one (`queued` false) or queued all at once; the bare writer writes one line
// to a write, or as many to a writev as the transport does.
void transport_through_cat(benchmark::State& state, bool queued) {
  auto& rt = runtime();
  agent_transport::AgentLaunch l;
  l.command = "cat";
  agent_transport::TransportOptions o;
  o.stderr_log_name.clear();
  auto p = rt.block_on(agent_transport::AgentProcess::launch(rt, std::move(l), o));
  if (!p.ok()) {
    state.SkipWithError(p.error().message.c_str());
    return;
  }
  auto agent = *p;
  // Bare rounds after each transport round (outside the timed part): on a shared machine the
  // load changes between rows, so the ratio that counts is the one of rounds run side by side.
  BareCat bare, same_session;
  const bool side_by_side = bare.start() && same_session.start(false);
  std::vector<double> ours, theirs, same;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto writer = spawn(rt.executor(), queued ? write_queued(agent, kLines) : write_lines(agent, kLines));
    const int got = rt.block_on(read_lines(agent, kLines));
    (void)rt.block_on(writer.join());
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (got != kLines) state.SkipWithError("lines lost");
    state.PauseTiming();
    if (side_by_side) {
      const int per_write = queued ? kLinesPerWrite : 1;
      theirs.push_back(bare.round(per_write));
      same.push_back(same_session.round(per_write));
    }
    state.ResumeTiming();
  }
  const double seconds = std::accumulate(ours.begin(), ours.end(), 0.0);
  if (g_bare_lines_per_s > 0 && !queued)
    state.counters["x_bare_rate"] = static_cast<double>(state.iterations()) * kLines / seconds / g_bare_lines_per_s;
  if (!theirs.empty()) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["lines_per_s"] = kLines / median(ours);
    state.counters["bare_lines_per_s"] = kLines / median(theirs);
    state.counters["x_bare_side_by_side"] = median(theirs) / median(ours);
    state.counters["bare_same_session_lines_per_s"] = kLines / median(same);
    state.counters["x_bare_same_session"] = median(same) / median(ours);
  }
  (void)rt.block_on(agent->close());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * (kLine.size() + 1)));
}
void BM_TransportLinesThroughCat(benchmark::State& state) { transport_through_cat(state, false); }
BENCHMARK(BM_TransportLinesThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportQueuedLinesThroughCat(benchmark::State& state) { transport_through_cat(state, true); }
BENCHMARK(BM_TransportQueuedLinesThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

}  // namespace sidecar_bench
