// Terminal output throughput against a bare pseudo-terminal read: a shell in a terminal of the
// manager prints a 16 MiB file (decoding, replay buffer, one output event per read, flow
// control with a stand-in page that acknowledges in the page's batches) against `cat` of the
// same file on a bare openpty pair read to EIO.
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
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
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

// Stands in for the page: counts what each output event carries (in UTF-16 code units, as the
// page does) and, on a thread of its own, acknowledges it in the page's batches, so that the
// terminal's flow control pauses and resumes as it does beside a real window.
class PageSink : public corvane::EventSink {
 public:
  static constexpr std::size_t kAckEvery = 32 * 1024;

  explicit PageSink(TerminalManager*& manager) : manager_(manager), page_([this] { draw(); }) {}
  ~PageSink() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    page_.join();
  }

  void emit(std::string_view event, const nlohmann::json&) override { ended(event); }
  corvane::Status emit_text(std::string_view event, std::string payload) override {
    if (!event.starts_with("terminal://output/")) {
      ended(event);
      return {};
    }
    const std::size_t units = data_units(payload);
    bytes_ += units;
    {
      std::lock_guard lock(mu_);
      undrawn_ += units;
    }
    cv_.notify_all();
    return {};
  }
  void reset() {
    std::lock_guard lock(mu_);
    exited_ = false;
    bytes_ = 0;
  }
  bool wait_exit() {
    std::unique_lock lock(mu_);
    return exit_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return exited_; });
  }
  std::size_t bytes() const { return bytes_; }

 private:
  // The length of the "data" string of {"data":"..."}: escapes count as the one unit they
  // stand for.
  static std::size_t data_units(std::string_view payload) {
    std::size_t n = 0;
    for (std::size_t i = 9; i + 2 < payload.size(); ++i) {
      const auto c = static_cast<unsigned char>(payload[i]);
      if (c == '\\') {
        i += payload[i + 1] == 'u' ? 5 : 1;
        ++n;
      } else if ((c & 0xC0) != 0x80) {
        n += c >= 0xF0 ? 2 : 1;
      }
    }
    return n;
  }
  void ended(std::string_view event) {
    if (!event.starts_with("terminal://exit/")) return;
    std::lock_guard lock(mu_);
    exited_ = true;
    exit_cv_.notify_all();
  }
  void draw() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || undrawn_ >= kAckEvery; });
      if (done_) return;
      const std::size_t n = undrawn_;
      undrawn_ = 0;
      lock.unlock();
      if (manager_) (void)manager_->acknowledge_terminal("bench", n);
      lock.lock();
    }
  }

  TerminalManager*& manager_;
  std::atomic<std::size_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_, exit_cv_;
  std::size_t undrawn_ = 0;
  bool exited_ = false, done_ = false;
  std::thread page_;
};

// The terminal's output with flow control on, beside the bare read below in the same run.
void BM_TerminalOutputThroughput(benchmark::State& state) {
  const std::string file = output_file().string();
  TerminalManager* manager_ptr = nullptr;
  PageSink sink(manager_ptr);
  TerminalManager manager(&sink);
  manager_ptr = &manager;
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
  manager_ptr = nullptr;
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
