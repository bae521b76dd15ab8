// The children of this process: the ones spawn_in_new_group started, the statuses the
// terminations reaped, waiting for a child's end, and the orphans that come to us.
#include "platform/process_reaping.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/os_error.h"

namespace corvane::platform {
namespace {

std::mutex g_spawned_mu;
std::unordered_set<pid_t>& spawned_children() {
  static std::unordered_set<pid_t> set;
  return set;
}

// Statuses reaped by the terminations, so a concurrent or later wait_exit still gets them.
std::mutex g_reaped_mu;
std::unordered_map<pid_t, int>& reaped_statuses() {
  static std::unordered_map<pid_t, int> map;
  return map;
}
constexpr size_t kMaxReaped = 1024;

std::optional<int> take_reaped(pid_t pid) {
  std::lock_guard lock(g_reaped_mu);
  auto& map = reaped_statuses();
  auto it = map.find(pid);
  if (it == map.end()) return std::nullopt;
  int status = it->second;
  map.erase(it);
  return status;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

std::shared_mutex& spawn_gate() {
  static std::shared_mutex gate;
  return gate;
}

void note_spawned(pid_t pid) {
  std::lock_guard lock(g_spawned_mu);
  spawned_children().insert(pid);
}

void forget_spawned(pid_t pid) {
  std::lock_guard lock(g_spawned_mu);
  spawned_children().erase(pid);
}

// Reaps `pid` if it is our ended child. The lock covers waitpid and the store together, so a
// wait_exit that saw ECHILD finds the status once it gets the lock.
void reap_if_our_child(pid_t pid) {
  std::lock_guard lock(g_reaped_mu);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    auto& map = reaped_statuses();
    if (map.size() >= kMaxReaped) map.erase(map.begin());
    map[pid] = status;
    forget_spawned(pid);
  }
}

void forget_reaped(pid_t pid) {
  std::lock_guard lock(g_reaped_mu);
  reaped_statuses().erase(pid);
}

// Reaps the orphans among `procs` that were re-parented to us: ended children of ours that we
// did not start and that ran outside our own session (so no other code of ours started them).
// Each is looked at again right before it is reaped, in case its pid was reused meanwhile.
void reap_adopted(const ProcFiles& files, const std::vector<ProcStat>& procs) {
  const pid_t self = ::getpid();
  const pid_t our_session = ::getsid(0);
  auto adopted_zombie = [&](const ProcStat& p) {
    return p.ppid == self && p.session != our_session && p.state == 'Z';
  };
  std::vector<ProcStat> candidates;
  for (const auto& p : procs)
    if (adopted_zombie(p)) candidates.push_back(p);
  if (candidates.empty()) return;
  std::unique_lock gate(spawn_gate());
  std::lock_guard lock(g_spawned_mu);
  for (const auto& c : candidates) {
    if (spawned_children().count(c.pid)) continue;
    auto now = read_proc_stat(files, c.pid);
    if (!now || !*now || !adopted_zombie(**now) || (*now)->start_ticks != c.start_ticks) continue;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

Status become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0)
    return fail_plain(fmt::format("cannot become the child subreaper: {}", errno_text(errno)));
  return ok_status();
}

Result<ExitStatus> wait_exit(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      forget_spawned(pid);
      return decode_status(status);
    }
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    if (err == ECHILD) {
      if (auto s = take_reaped(pid)) return decode_status(*s);
    }
    return fail_plain(fmt::format("failed to wait for process {}: {}", pid, errno_text(err)));
  }
}

Result<std::optional<ExitStatus>> try_wait(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid) {
      forget_spawned(pid);
      return std::optional<ExitStatus>(decode_status(status));
    }
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    if (err == ECHILD) {
      if (auto s = take_reaped(pid)) return std::optional<ExitStatus>(decode_status(*s));
    }
    return fail_plain(fmt::format("failed to wait for process {}: {}", pid, errno_text(err)));
  }
}

}  // namespace corvane::platform
