// Terminal output throughput against a bare pseudo-terminal read: a shell in a terminal of the
// manager prints a 16 MiB file (decoding, replay buffer, one output event per read, to a sink
// that only counts) against `cat` of the same file on a bare openpty pair read to EIO.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/event_sink.h"
#include "services/terminal/terminal_manager.h"

namespace terminal_bench {

namespace {

namespace fs = std::filesystem;
using corvane::services::terminal::TerminalManager;

constexpr std::size_t kFileBytes = std::size_t{16} << 20;

// Printable lines, so that nothing in them is a control sequence. Removed at exit.
struct OutputFile {
  fs::path path = fs::temp_directory_path() / ("corvane-terminal-bench-" + std::to_string(::getpid()));
  OutputFile() {
    std::ofstream out(path, std::ios::binary);
    const std::string line(79, 'x');
    for (std::size_t n = 0; n < kFileBytes; n += 80) out << line << '\n';
  }
  ~OutputFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

const fs::path& output_file() {
  static const OutputFile file;
  return file.path;
}

class CountingSink : public corvane::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event.starts_with("terminal://output/")) {
      bytes_ += payload.at("data").get_ref<const std::string&>().size();
    } else if (event.starts_with("terminal://exit/")) {
      std::lock_guard lock(mu_);
      exited_ = true;
      cv_.notify_all();
    }
  }
  void reset() {
    std::lock_guard lock(mu_);
    exited_ = false;
    bytes_ = 0;
  }
  bool wait_exit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return exited_; });
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
};

void BM_TerminalOutputThroughput(benchmark::State& state) {
  const std::string file = output_file().string();
  CountingSink sink;
  TerminalManager manager(&sink);
  std::size_t total = 0;
  for (auto _ : state) {
    sink.reset();
    if (!manager.spawn_terminal("bench", fs::temp_directory_path().string(), std::string("/bin/sh")) ||
        !manager.write_terminal("bench", "stty -echo; cat '" + file + "'; exit\n") || !sink.wait_exit()) {
      state.SkipWithError("terminal did not finish");
      return;
    }
    total += sink.bytes();
    (void)manager.kill_terminal("bench");
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_TerminalOutputThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BarePtyRead(benchmark::State& state) {
  const std::string file = output_file().string();
  std::size_t total = 0;
  for (auto _ : state) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      state.SkipWithError("forkpty failed");
      return;
    }
    if (pid == 0) {
      ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once cat has closed its side
      total += static_cast<std::size_t>(n);
    }
    ::close(master);
    int status;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_BarePtyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

}  // namespace terminal_bench
