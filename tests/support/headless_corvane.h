// The real program for one test: `corvane --headless` in its own process group, with the
// environment the test gives it, read up to its `CORVANE_URL=` line and ended with SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_group.h"
#include "support/test_util.h"

namespace corvane::test {

// The program built beside the tests.
inline std::filesystem::path corvane_binary() {
  if (const char* dir = std::getenv("CORVANE_TEST_BINARY_DIR"))
    return std::filesystem::path(dir) / "corvane";
  // The test program lives in <build>/tests.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "corvane";
}

class HeadlessCorvane {
 public:
  // `args` in place of --headless: a run without a display prints its address as well.
  // `program` in place of the build's own (an installed copy).
  explicit HeadlessCorvane(std::vector<std::pair<std::string, std::string>> env,
                           std::chrono::milliseconds wait = std::chrono::seconds(15),
                           std::vector<std::string> args = {"--headless"},
                           std::filesystem::path program = corvane_binary()) {
    platform::SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env_set = std::move(env);
    o.stderr_mode = platform::StdioMode::Null;
    auto child = platform::spawn_in_new_group(o);
    if (!child) return;
    child_ = std::move(*child);
    (void)read_url(wait);
  }

  // Reads on to the program's next `CORVANE_URL=` line (a restart prints one again, from the
  // same process); true when one came within `wait`. url() and its parts then name it.
  bool read_url(std::chrono::milliseconds wait) {
    if (!child_) return false;
    url_.clear();
    const auto until = std::chrono::steady_clock::now() + wait;
    constexpr std::string_view kPrefix = "CORVANE_URL=";
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      std::string line = read_line(child_->stdout_fd.get(), left);
      if (line.starts_with(kPrefix)) {
        url_ = line.substr(kPrefix.size());
        return true;
      }
      if (!line.empty()) startup_output_ += line + "\n";
      if (line.empty() && platform::try_wait(child_->pid).value_or(std::nullopt)) break;
    }
    return false;
  }
  // What the program printed since its address, up to its first pause of `quiet` (its log lines,
  // when logging is on).
  std::string read_output(std::chrono::milliseconds quiet) {
    std::string out;
    if (!child_) return out;
    for (std::string line; !(line = read_line(child_->stdout_fd.get(), quiet)).empty();) out += line + "\n";
    return out;
  }
  ~HeadlessCorvane() { (void)stop(); }
  HeadlessCorvane(const HeadlessCorvane&) = delete;
  HeadlessCorvane& operator=(const HeadlessCorvane&) = delete;

  // Empty when the program ended or stayed silent.
  const std::string& url() const { return url_; }
  // What the program printed before its address (the start-up log lines, when logging is on).
  const std::string& startup_output() const { return startup_output_; }
  // 0 once stopped, or when it never started.
  pid_t pid() const { return child_ ? child_->pid : 0; }
  // http://127.0.0.1:PORT/?token=T&w=TICKET, taken apart.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(part(":", "/"))); }
  std::string token() const { return part("token=", "&"); }
  std::string ticket() const { return part("&w=", ""); }
  std::string launch_target() const { return url_.substr(url_.find("/?")); }

  // SIGTERM, then the exit status (once; later calls answer nothing).
  std::optional<platform::ExitStatus> stop() {
    if (!child_) return std::nullopt;
    (void)platform::terminate_group(child_->group, std::chrono::seconds(5));
    auto status = platform::wait_exit(child_->pid);
    child_.reset();
    if (!status) return std::nullopt;
    return *status;
  }

 private:
  std::string part(std::string_view after, std::string_view before) const {
    auto from = url_.find(after, url_.find("127.0.0.1"));
    if (from == std::string::npos) return {};
    from += after.size();
    auto to = before.empty() ? std::string::npos : url_.find(before, from);
    return url_.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

  std::optional<platform::SpawnedProcess> child_;
  std::string url_;
  std::string startup_output_;
};

// A throw-away home below `root` for the program: its home, data and runtime folders (made
// here; the runtime folder 0700, so the private folder is taken below it), no logging, and
// launch-time downloads that fail at once instead of reaching the network.
inline std::vector<std::pair<std::string, std::string>> headless_home_env(
    const std::filesystem::path& root) {
  for (auto sub : {"home", "data", "runtime"}) std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return {{"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_RUNTIME_DIR", (root / "runtime").string()},
          {"PATH", "/usr/bin:/bin"},
          {"CORVANE_LOG", "off"},
          {"https_proxy", "http://127.0.0.1:9"},
          {"http_proxy", "http://127.0.0.1:9"}};
}

}  // namespace corvane::test
