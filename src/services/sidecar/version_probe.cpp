/*
 * Starts an executable with `--version`, collects its output through a pipe, and judges whether
 * the answer is a usable Node version. One deadline covers both reading the output and waiting for
 * the exit, so a slow first phase leaves less time for the second. Every path that gets past the
 * spawn either reaps the child through try_wait or ends its group and then waits for it. The
 * version comparison is separate and works on text alone.
 */
#include "services/sidecar/version_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/text.h"
#include "platform/process_group.h"

namespace corvane::sidecar {
namespace {

constexpr std::size_t kMaxProbeOutput = 64 * 1024;

// Reads the pipe until end of file, the size cap or the deadline; false when the deadline
// passed first.
bool read_until_eof(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remainder below one millisecond is cut to 0 and counts as expired, which also keeps a
    // negative timeout, meaning wait for ever, away from poll.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly 65536 bytes pass; the read that crosses the cap leaves `out` above it, which the
    // caller's size check turns into a failure.
    if (out.size() > kMaxProbeOutput) return true;
  }
}

}  // namespace

std::optional<std::string> probe_version_output(const std::filesystem::path& executable,
                                                std::chrono::milliseconds timeout) {
  platform::SpawnOptions o;
  o.program = executable;
  o.args = {"--version"};
  o.env_allow = {platform::EnvNeed::basics};
  o.stdin_mode = platform::StdioMode::Null;
  o.stdout_mode = platform::StdioMode::Pipe;
  o.stderr_mode = platform::StdioMode::Null;
  auto child = platform::spawn_in_new_group(o);
  if (!child) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  bool finished = read_until_eof(child->stdout_fd.get(), out, deadline) &&
                  out.size() <= kMaxProbeOutput;
  child->stdout_fd.reset();
  // A program may close its output and keep running; it still has to end in time.
  std::optional<platform::ExitStatus> exit;
  // Skipped when reading timed out or overflowed: `exit` stays empty and the group is ended below.
  while (finished) {
    auto polled = platform::try_wait(child->pid);
    if (!polled) break;
    if (*polled) {
      exit = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(2000);
  }
  if (!exit) {
    (void)platform::terminate_group(child->group, std::chrono::milliseconds(200));
    (void)platform::wait_exit(child->pid);
    return std::nullopt;
  }
  if (!exit->success() || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> probe_node_version(const std::filesystem::path& executable,
                                              std::chrono::milliseconds timeout) {
  auto out = probe_version_output(executable, timeout);
  if (!out) return std::nullopt;
  std::string_view v = trim(*out);
  if (!v.starts_with('v')) return std::nullopt;
  return std::string(v.substr(1));
}

bool node_version_compatible(std::string_view probed, std::string_view required) {
  if (probed != required) return false;
  auto parts = split(probed, ".");
  if (parts.size() != 3) return false;
  std::uint64_t n[3];
  for (int i = 0; i < 3; ++i) {
    auto p = parts[i];
    // UINT64_MAX has 20 digits, so a longer part is refused even if it is only leading zeros.
    if (p.empty() || p.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : p) {
      if (!is_ascii_digit(c)) return false;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently: with v =
      // 1844674407370955161, the digit 5 still fits and 6 is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    n[i] = v;
  }
  const auto major = n[0], minor = n[1];
  // 20.18.9 and 22.11.0 fail on the minor number, 21.7.0 matches no branch, and 23.0.0 passes.
  return (major == 20 && minor >= 19) || (major == 22 && minor >= 12) || major >= 23;
}

}  // namespace corvane::sidecar
