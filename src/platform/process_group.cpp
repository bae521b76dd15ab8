#include "platform/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "platform/small_file.h"
#include "platform/spawn_report.h"

extern char** environ;

namespace corvane::platform {
namespace {

// ---- /proc

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;
};

// A process that ended between the listing and the read leaves ENOENT (or ESRCH once its
// files are being torn down); any other failure means we could not look.
bool is_gone_error(int err) { return err == ENOENT || err == ESRCH; }
// Where /proc hides other users' processes (hidepid=1) their files refuse us. Such a process
// cannot have been started by us, nor could we signal it.
bool is_foreign_error(int err) { return err == EACCES || err == EPERM; }

std::filesystem::path stat_path(const ProcFiles& files, long pid) {
  return files.root / std::to_string(pid) / "stat";
}

// /proc/PID/stat: "pid (comm) state ppid pgrp session ... starttime ...". The command name may
// hold blanks and parentheses, so fields are counted from the last ')'. Nothing when the
// process does not exist (or, with `skip_foreign`, belongs to another user); an error when the
// file could not be read or makes no sense.
Result<std::optional<ProcStat>> read_proc_stat(const ProcFiles& files, long pid,
                                               bool skip_foreign = false) {
  const auto path = stat_path(files, pid);
  int err = 0;
  auto text = read_small_file(path, 64 * 1024, &err);
  if (!text) {
    if (is_gone_error(err) || (skip_foreign && is_foreign_error(err))) return std::optional<ProcStat>();
    return fail_plain(fmt::format("cannot read {}: {}", path.string(), text.error().message));
  }
  // Nothing to read: the process was being torn down.
  if (text->empty()) return std::optional<ProcStat>();
  auto bad = [&] { return fail_plain(fmt::format("cannot read {}: unexpected contents", path.string())); };
  auto close = text->rfind(')');
  if (close == std::string::npos) return bad();
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return bad();
  ProcStat st;
  st.pid = static_cast<pid_t>(pid);
  st.state = fields[0].front();
  try {
    st.ppid = static_cast<pid_t>(std::stol(std::string(fields[1])));
    st.pgrp = static_cast<pid_t>(std::stol(std::string(fields[2])));
    st.session = static_cast<pid_t>(std::stol(std::string(fields[3])));
    st.start_ticks = std::stoull(std::string(fields[19]));
  } catch (const std::exception&) {
    return bad();
  }
  return std::optional<ProcStat>(st);
}

// Every process in /proc, or an error when the listing or one of its entries could not be read.
Result<std::vector<ProcStat>> scan_processes(const ProcFiles& files) {
  DIR* dir = ::opendir(files.root.c_str());
  if (!dir) return fail_plain(fmt::format("cannot read {}: {}", files.root.string(), errno_text(errno)));
  std::vector<ProcStat> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fail_plain(fmt::format("cannot read {}: {}", files.root.string(), errno_text(err)));
      return out;
    }
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto st = read_proc_stat(files, pid, /*skip_foreign=*/true);
    if (!st) {
      ::closedir(dir);
      return std::move(st).error();
    }
    if (*st) out.push_back(**st);
  }
}

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

// ---- children we started, so that the orphan reaper never takes one of them
//
// A spawn holds the gate shared from fork to registration; the reaper holds it exclusively, so
// it never sees a fresh child of ours before the child is registered.

std::shared_mutex g_spawn_gate;
std::mutex g_spawned_mu;
std::unordered_set<pid_t>& spawned_children() {
  static std::unordered_set<pid_t> set;
  return set;
}

void note_spawned(pid_t pid) {
  std::lock_guard lock(g_spawned_mu);
  spawned_children().insert(pid);
}

void forget_spawned(pid_t pid) {
  std::lock_guard lock(g_spawned_mu);
  spawned_children().erase(pid);
}

// ---- statuses reaped by the terminations, so a concurrent or later wait_exit still gets them

std::mutex g_reaped_mu;
std::unordered_map<pid_t, int>& reaped_statuses() {
  static std::unordered_map<pid_t, int> map;
  return map;
}
constexpr size_t kMaxReaped = 1024;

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

std::optional<int> take_reaped(pid_t pid) {
  std::lock_guard lock(g_reaped_mu);
  auto& map = reaped_statuses();
  auto it = map.find(pid);
  if (it == map.end()) return std::nullopt;
  int status = it->second;
  map.erase(it);
  return status;
}

void forget_reaped(pid_t pid) {
  std::lock_guard lock(g_reaped_mu);
  reaped_statuses().erase(pid);
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// ---- environment and program lookup

bool name_matches(std::string_view name, std::string_view pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return name == pattern;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (name_matches(name, p)) return true;
  return false;
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

Result<EnvList> build_environment(const SpawnOptions& o) {
  EnvList env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    if (matches_any(name, o.env_allow) && !matches_any(name, o.env_remove))
      env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& pair : o.env_set) {
    const std::string& name = pair.first;
    const std::string& value = pair.second;
    if (!valid_env_name(name))
      return fail_plain(fmt::format("invalid environment variable name \"{}\"", name));
    if (value.find('\0') != std::string::npos)
      return fail_plain(fmt::format("environment variable {} holds a NUL character", name));
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != env.end()) {
      it->second = value;
    } else {
      env.emplace_back(name, value);
    }
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is searched on the child's PATH (else ours), like execvp, but without its
// fall-back of running a file that is not executable through /bin/sh.
std::optional<std::string> resolve_program(const std::string& program, const EnvList& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path_var;
  auto it = std::find_if(env.begin(), env.end(), [](const auto& kv) { return kv.first == "PATH"; });
  if (it != env.end()) {
    path_var = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  } else {
    path_var = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest(path_var);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    auto candidate = (std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / program).string();
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// ---- the child between fork and exec: async-signal-safe calls only

struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // or null
  int stdio[3];     // source descriptor for 0, 1, 2 (all >= 3), or -1 to keep ours
  int terminal_fd;  // the pseudo-terminal to make the controlling terminal, or -1
  int report_fd;
  bool die_with_parent;
  bool subreaper;
  bool guarded;  // exe is the agent guard, which reports on report_fd itself
  pid_t parent_pid;
  unsigned max_fd;  // for the fallback when close_range is missing
};

[[noreturn]] void fail_child(const ChildPlan& p, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n;
  do {
    n = ::write(p.report_fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);

  if (::setsid() < 0) fail_child(p, kSetsid, errno);
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_child(p, kDeathSignal, errno);
    // The parent may have gone before the death signal was armed.
    if (::getppid() != p.parent_pid) ::_exit(127);
  }
  if (p.subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) fail_child(p, kSubreaper, errno);
  // After setsid the new session has no controlling terminal yet; this one becomes it.
  if (p.terminal_fd >= 0 && ::ioctl(p.terminal_fd, TIOCSCTTY, 0) < 0) fail_child(p, kStdio, errno);

  for (int target = 0; target < 3; ++target) {
    if (p.stdio[target] >= 0) {
      if (::dup2(p.stdio[target], target) < 0) fail_child(p, kStdio, errno);
    } else {
      int flags = ::fcntl(target, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  // Descriptors other code opened without O_CLOEXEC must not reach the child either.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (unsigned fd = 3; fd < p.max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  // The guard starts the program itself and tells on the same pipe whether it could.
  if (p.guarded && ::fcntl(p.report_fd, F_SETFD, 0) < 0) fail_child(p, kStdio, errno);

  if (p.cwd && ::chdir(p.cwd) < 0) fail_child(p, kChdir, errno);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.exe, p.argv, p.envp);
  fail_child(p, kExec, errno);
}

// Keeps every descriptor the child duplicates away from 0-2, so that placing one stream never
// overwrites the source of another.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail_plain(fmt::format("fcntl: {}", errno_text(errno)));
  return UniqueFd(moved);
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail_plain(fmt::format("pipe: {}", errno_text(errno)));
  UniqueFd r(fds[0]), w(fds[1]);
  auto r2 = above_stdio(std::move(r));
  if (!r2) return std::move(r2).error();
  auto w2 = above_stdio(std::move(w));
  if (!w2) return std::move(w2).error();
  return std::make_pair(std::move(*r2), std::move(*w2));
}

std::string child_failure_text(const std::string& program, const std::optional<std::string>& cwd,
                               const ChildFailure& f) {
  std::string err = errno_text(f.err);
  switch (f.stage) {
    case kExec:
      return fmt::format("failed to start {}: {}", program, err);
    case kChdir:
      return fmt::format("failed to start {}: cannot enter working directory {}: {}", program,
                         cwd.value_or(""), err);
    case kSetsid:
      return fmt::format("failed to start {}: setsid: {}", program, err);
    case kDeathSignal:
    case kSubreaper:
      return fmt::format("failed to start {}: prctl: {}", program, err);
    default:
      return fmt::format("failed to start {}: cannot set up standard streams: {}", program, err);
  }
}

uint64_t ticks_to_micros(uint64_t ticks) {
  static const long ticks_per_second = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  // Split to keep the multiplication far from overflow.
  const uint64_t tps = static_cast<uint64_t>(ticks_per_second);
  return ticks / tps * 1'000'000 + ticks % tps * 1'000'000 / tps;
}

enum class Identity { Matches, Disproved, Unknown };
struct IdentityCheck {
  Identity state = Identity::Unknown;
  std::string reason;
};

IdentityCheck check_identity(const UnixProcessGroup& g, const ProcFiles& files) {
  if (g.pgid <= 1) return {Identity::Disproved, fmt::format("invalid process group id {}", g.pgid)};
  if (g.pgid == ::getpgrp() || g.pgid == ::getsid(0))
    return {Identity::Disproved, "refusing to signal our own process group"};
  auto boot = current_boot_id(files);
  if (!boot) return {Identity::Unknown, boot.error().message};
  if (*boot != g.boot_id)
    return {Identity::Disproved,
            fmt::format("process group {} does not match its record: it was started in another boot",
                        g.pgid)};
  auto leader = read_proc_stat(files, g.pgid);
  if (!leader) return {Identity::Unknown, leader.error().message};
  // A leader that is gone proves nothing: the rest of its group may still run.
  if (*leader && ticks_to_micros((*leader)->start_ticks) != g.leader_started_micros)
    return {Identity::Disproved,
            fmt::format("process group {} does not match its record: process {} is a different process",
                        g.pgid, g.pgid)};
  return {Identity::Matches, {}};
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
  std::unique_lock gate(g_spawn_gate);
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

bool same_process(const ProcStat& p, const SeenProcess& s) {
  return p.pid == s.pid && p.start_ticks == s.start_ticks;
}

// The tree in one scan: the processes of group `pgid` and of its session (none when `pgid` is
// 0), the `seen` processes that still run as seen, and, from each of those, its children and
// everything in a session or group it belongs to. A process named like the group's leader but
// started at another time than `leader_micros` is a stranger that reuses the id: then the
// group's own members are all gone, and the group names nothing of ours. Zombies link members
// (a session outlives its leader) but are left out of the answer unless `with_zombies`.
// Nothing of our own session is ever a member.
std::vector<ProcStat> tree_members(const std::vector<ProcStat>& procs, pid_t pgid,
                                   std::optional<uint64_t> leader_micros,
                                   const std::vector<SeenProcess>& seen) {
  const pid_t self = ::getpid();
  const pid_t our_session = ::getsid(0);
  if (pgid > 0 && leader_micros) {
    for (const auto& p : procs)
      if (p.pid == pgid && ticks_to_micros(p.start_ticks) != *leader_micros) pgid = 0;
  }
  std::unordered_map<pid_t, std::vector<std::size_t>> by_parent, by_session, by_group;
  for (std::size_t i = 0; i < procs.size(); ++i) {
    by_parent[procs[i].ppid].push_back(i);
    by_session[procs[i].session].push_back(i);
    by_group[procs[i].pgrp].push_back(i);
  }
  std::vector<bool> in(procs.size(), false);
  std::unordered_set<pid_t> sessions, groups;
  std::vector<std::size_t> queue;
  auto add = [&](std::size_t i) {
    const ProcStat& p = procs[i];
    if (in[i] || p.pid <= 1 || p.pid == self || p.session == our_session) return;
    in[i] = true;
    queue.push_back(i);
  };
  auto add_all = [&](const std::unordered_map<pid_t, std::vector<std::size_t>>& index, pid_t key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (std::size_t i : it->second) add(i);
  };
  if (pgid > 0) {
    sessions.insert(pgid);
    groups.insert(pgid);
    add_all(by_session, pgid);
    add_all(by_group, pgid);
  }
  for (std::size_t i = 0; i < procs.size(); ++i)
    for (const auto& s : seen)
      if (same_process(procs[i], s)) add(i);
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const ProcStat p = procs[queue[next]];
    add_all(by_parent, p.pid);
    if (sessions.insert(p.session).second) add_all(by_session, p.session);
    if (groups.insert(p.pgrp).second) add_all(by_group, p.pgrp);
  }
  std::vector<ProcStat> out;
  for (std::size_t i = 0; i < procs.size(); ++i)
    if (in[i]) out.push_back(procs[i]);
  return out;
}

std::vector<ProcStat> live_only(std::vector<ProcStat> members) {
  std::erase_if(members, [](const ProcStat& p) { return !is_live_state(p.state); });
  return members;
}

// One look at the tree: a scan of /proc, the orphans in it reaped, and the live members.
Result<std::vector<ProcStat>> look_at_tree(const ProcFiles& files, pid_t pgid,
                                           std::optional<uint64_t> leader_micros,
                                           const std::vector<SeenProcess>& seen) {
  auto procs = scan_processes(files);
  if (!procs) return std::move(procs).error();
  reap_adopted(files, *procs);
  return live_only(tree_members(*procs, pgid, leader_micros, seen));
}

void remember(std::vector<SeenProcess>& seen, const std::vector<ProcStat>& members) {
  for (const auto& m : members) {
    SeenProcess s{m.pid, m.start_ticks};
    if (std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(s);
  }
}

// Signals one process, unless the pid now names another one: the pidfd pins the process, and
// its start time, read after the pidfd was opened, tells whether it is the one we saw.
void signal_process(const ProcFiles& files, const ProcStat& p, int sig) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  const int open_err = errno;
  UniqueFd guard(fd >= 0 ? fd : -1);
  if (fd < 0 && open_err != ENOSYS) return;  // gone already
  auto now = read_proc_stat(files, p.pid);
  if (!now || !*now || (*now)->start_ticks != p.start_ticks) return;
  if (fd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
  } else {
    (void)::kill(p.pid, sig);  // a kernel without pidfds: the window for a reuse is tiny
  }
}

// The group is signalled as a whole as well (that also reaches members forked after the scan),
// but only while the scan shows live members in it: then its id cannot have been reused.
void signal_members(const ProcFiles& files, pid_t pgid, const std::vector<ProcStat>& members,
                    int sig) {
  bool group_sent = false;
  if (pgid > 0 && std::any_of(members.begin(), members.end(),
                              [pgid](const ProcStat& p) { return p.pgrp == pgid; })) {
    (void)::kill(-pgid, sig);
    group_sent = true;
  }
  // Members the group signal reached are not signalled a second time: a program that has begun
  // its clean-up on the first SIGTERM and restored the default action would die of the second.
  for (const auto& m : members)
    if (!group_sent || m.pgrp != pgid) signal_process(files, m, sig);
}

// SIGTERM, then SIGKILL, to the tree of `pgid` (0: only the `seen` processes and what descends
// from them), until a scan finds no live member. Every scan adds its members to `seen`.
Result<TerminateOutcome> terminate_tree(const ProcFiles& files, pid_t pgid,
                                        std::optional<uint64_t> leader_micros,
                                        std::vector<SeenProcess>& seen,
                                        std::chrono::milliseconds grace,
                                        std::chrono::milliseconds poll,
                                        std::chrono::milliseconds kill_wait) {
  if (poll <= std::chrono::milliseconds::zero()) poll = std::chrono::milliseconds(1);
  TerminateOutcome out;
  // The leader, when it is our child, is reaped last: until then its pid stays taken, so the
  // group's id keeps naming this group.
  auto finish = [&](TerminateOutcome o) {
    if (pgid > 0) reap_if_our_child(pgid);
    return o;
  };
  auto members = look_at_tree(files, pgid, leader_micros, seen);
  if (!members) return std::move(members).error();
  if (members->empty()) {
    out.verified_gone = true;
    return finish(out);
  }
  out.was_alive = true;
  std::vector<SeenProcess> termed;
  bool group_termed = false;
  auto send_term = [&](const std::vector<ProcStat>& live) {
    std::vector<ProcStat> fresh;
    for (const auto& m : live) {
      SeenProcess s{m.pid, m.start_ticks};
      if (std::find(termed.begin(), termed.end(), s) != termed.end()) continue;
      termed.push_back(s);
      fresh.push_back(m);
    }
    if (fresh.empty()) return;
    // The group as a whole is signalled once. A member found later (one that started after the
    // first round) is signalled alone: signalling the group again would hand a second SIGTERM to
    // members already ending, and a program that restores the default action once it has begun
    // its own clean-up would die of it instead of finishing.
    if (!group_termed) {
      group_termed = true;
      signal_members(files, pgid, fresh, SIGTERM);
      signal_members(files, pgid, fresh, SIGCONT);  // a stopped member would never see the SIGTERM
      return;
    }
    for (const auto& m : fresh) signal_process(files, m, SIGTERM);
    for (const auto& m : fresh) signal_process(files, m, SIGCONT);
  };
  // A pause between scans ends early when the leader ends: under the agent guard the leader is
  // the last of the tree to end, so the next scan finds the tree gone without waiting a poll.
  UniqueFd leader;
  if (pgid > 0 && std::any_of(members->begin(), members->end(), [&](const ProcStat& m) {
        return m.pid == pgid && (!leader_micros || ticks_to_micros(m.start_ticks) == *leader_micros);
      }))
    leader = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0)));
  auto pause = [&](std::chrono::steady_clock::duration d) {
    if (leader) {
      pollfd pfd{leader.get(), POLLIN, 0};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
      if (::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(1, ms))) > 0) leader.reset();
      return;
    }
    std::this_thread::sleep_for(d);
  };
  // Scans until the tree is empty (true) or the limit passes (false), signalling what it finds.
  auto wait_empty = [&](std::chrono::milliseconds limit, auto&& send) -> Result<bool> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      remember(seen, *members);
      if (members->empty()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      send(*members);
      pause(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
      members = look_at_tree(files, pgid, leader_micros, seen);
      if (!members) return std::move(members).error();
    }
  };
  send_term(*members);
  auto emptied = wait_empty(grace, send_term);
  if (!emptied) return std::move(emptied).error();
  if (*emptied) {
    out.verified_gone = true;
    return finish(out);
  }
  out.killed = true;
  auto send_kill = [&](const std::vector<ProcStat>& live) { signal_members(files, pgid, live, SIGKILL); };
  send_kill(*members);
  emptied = wait_empty(kill_wait, send_kill);
  if (!emptied) return std::move(emptied).error();
  out.verified_gone = *emptied;
  out.remaining = out.verified_gone ? 0 : members->size();
  return finish(out);
}

}  // namespace

// ---- identity

void to_json(nlohmann::json& j, const UnixProcessGroup& group) {
  j = nlohmann::json{{"pgid", group.pgid},
                     {"bootId", group.boot_id},
                     {"leaderStartedMicros", group.leader_started_micros}};
}

Result<UnixProcessGroup> parse_unix_process_group(const nlohmann::json& j) {
  if (!j.is_object()) return fail_plain("invalid type: expected struct UnixProcessGroup");
  UnixProcessGroup g;
  auto pgid = j.find("pgid");
  if (pgid == j.end()) return fail_plain("missing field `pgid`");
  if (!pgid->is_number_integer() || pgid->get<int64_t>() <= 0 || pgid->get<int64_t>() > INT_MAX)
    return fail_plain("invalid value for `pgid`: expected a positive 32-bit integer");
  g.pgid = static_cast<int>(pgid->get<int64_t>());
  auto boot = j.find("bootId");
  if (boot == j.end()) return fail_plain("missing field `bootId`");
  if (!boot->is_string()) return fail_plain("invalid type for `bootId`: expected a string");
  g.boot_id = boot->get<std::string>();
  auto start = j.find("leaderStartedMicros");
  if (start == j.end()) return fail_plain("missing field `leaderStartedMicros`");
  if (!start->is_number_unsigned())
    return fail_plain("invalid value for `leaderStartedMicros`: expected an unsigned integer");
  g.leader_started_micros = start->get<uint64_t>();
  return g;
}

Result<std::string> current_boot_id(const ProcFiles& files) {
  auto read = read_small_file(files.boot_id, 4096);
  if (!read) return fail_plain(fmt::format("cannot read the boot id: {}", read.error().message));
  std::string text = std::move(*read);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  text.erase(0, lead);
  if (text.empty()) return fail_plain("cannot read the boot id: empty");
  return text;
}

Result<uint64_t> process_start_micros(pid_t pid) {
  if (pid <= 0) return fail_plain(fmt::format("no process {}", pid));
  auto st = read_proc_stat(ProcFiles{}, pid);
  if (!st) return std::move(st).error();
  if (!*st) return fail_plain(fmt::format("no process {}", pid));
  return ticks_to_micros((*st)->start_ticks);
}

Status become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0)
    return fail_plain(fmt::format("cannot become the child subreaper: {}", errno_text(errno)));
  return ok_status();
}

// ---- spawning

std::filesystem::path agent_guard_program() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / kAgentGuardName;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  auto found = resolve_program(program, EnvList{});
  if (!found || !is_executable_file(*found)) return std::nullopt;
  return std::filesystem::path(*found);
}

Result<SpawnedProcess> spawn_in_new_group(const SpawnOptions& o) {
  ignore_sigpipe();
  // Orphans that came to us since the last scan (a clipboard server replaced by the next one)
  // are reaped here too, so they cannot pile up while no agent runs.
  if (auto procs = scan_processes(ProcFiles{})) reap_adopted(ProcFiles{}, *procs);
  const std::string program = o.program.string();
  if (program.empty()) return fail_plain("failed to start: the program path is empty");
  if (program.find('\0') != std::string::npos)
    return fail_plain("failed to start: the program path holds a NUL character");

  auto env = build_environment(o);
  if (!env) return std::move(env).error();
  auto exe = resolve_program(program, *env);
  if (!exe) return fail_plain(fmt::format("failed to start {}: {}", program, errno_text(ENOENT)));

  std::vector<std::string> arg_text;
  arg_text.reserve(o.args.size() + 1);
  arg_text.push_back(program);
  for (const auto& a : o.args) {
    if (a.find('\0') != std::string::npos)
      return fail_plain(fmt::format("failed to start {}: an argument holds a NUL character", program));
    arg_text.push_back(a);
  }
  std::optional<std::string> guard;
  if (o.guard) {
    // Absolute: the child enters its working folder before it runs the guard.
    std::error_code ec;
    guard = std::filesystem::absolute(*o.guard, ec).string();
    if (!is_executable_file(*guard))
      return fail_plain(fmt::format("failed to start {}: the agent guard {} is missing", program, *guard));
  }
  std::vector<std::string> env_text;
  env_text.reserve(env->size());
  for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::optional<std::string> cwd;
  if (o.cwd) cwd = o.cwd->string();

  // Our ends and the child's ends of the chosen streams.
  UniqueFd ours[3], theirs[3];
  UniqueFd null_fd;
  UniqueFd terminal;
  if (o.terminal_fd >= 0) {
    int copy = ::fcntl(o.terminal_fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail_plain(fmt::format("failed to start {}: terminal: {}", program, errno_text(errno)));
    terminal = UniqueFd(copy);
  }
  const bool on_terminal = static_cast<bool>(terminal);
  const StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  for (int i = 0; i < 3 && !on_terminal; ++i) {
    if (modes[i] == StdioMode::Pipe) {
      auto p = make_pipe();
      if (!p) return fail_plain(fmt::format("failed to start {}: {}", program, p.error().message));
      if (i == 0) {
        theirs[i] = std::move(p->first);
        ours[i] = std::move(p->second);
      } else {
        ours[i] = std::move(p->first);
        theirs[i] = std::move(p->second);
      }
    } else if (modes[i] == StdioMode::Null && !null_fd) {
      UniqueFd n(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!n) return fail_plain(fmt::format("failed to start {}: /dev/null: {}", program, errno_text(errno)));
      auto moved = above_stdio(std::move(n));
      if (!moved) return fail_plain(fmt::format("failed to start {}: {}", program, moved.error().message));
      null_fd = std::move(*moved);
    }
  }
  auto report = make_pipe();
  if (!report) return fail_plain(fmt::format("failed to start {}: {}", program, report.error().message));
  UniqueFd report_r = std::move(report->first), report_w = std::move(report->second);
  if (guard) {
    const std::vector<std::string> guard_args = {
        *guard, "--parent", std::to_string(::getpid()), "--grace-ms",
        std::to_string(std::max<std::int64_t>(0, o.guard_grace.count())), "--report-fd",
        std::to_string(report_w.get()), "--", *exe};
    arg_text.insert(arg_text.begin(), guard_args.begin(), guard_args.end());
    exe = *guard;
  }
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildPlan plan{};
  plan.exe = exe->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd ? cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = on_terminal                   ? terminal.get()
                    : modes[i] == StdioMode::Pipe ? theirs[i].get()
                    : modes[i] == StdioMode::Null ? null_fd.get()
                                                  : -1;
  }
  plan.terminal_fd = on_terminal ? terminal.get() : -1;
  plan.report_fd = report_w.get();
  plan.die_with_parent = o.die_with_parent;
  plan.subreaper = o.subreaper;
  plan.guarded = guard.has_value();
  plan.parent_pid = ::getpid();
  struct rlimit rl {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                    ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20))
                    : 4096u;

  // With every signal blocked, no handler of ours can run in the child before it has reset
  // the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int fork_errno;
  {
    std::shared_lock gate(g_spawn_gate);
    pid = ::fork();
    if (pid == 0) run_child(plan);
    fork_errno = errno;
    if (pid > 0) note_spawned(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail_plain(fmt::format("failed to start {}: fork: {}", program, errno_text(fork_errno)));

  report_w.reset();
  for (auto& t : theirs) t.reset();
  null_fd.reset();
  terminal.reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_spawned(pid);
    if (got < sizeof failure) return fail_plain(fmt::format("failed to start {}", program));
    return fail_plain(child_failure_text(program, cwd, failure));
  }

  forget_reaped(pid);
  SpawnedProcess out;
  out.pid = pid;
  out.group.pgid = pid;
  auto boot = current_boot_id();
  if (!boot) {
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid);
    return std::move(boot).error();
  }
  out.group.boot_id = std::move(*boot);
  // The child is ours and not yet reaped, so its /proc entry exists even if it has exited.
  auto start = process_start_micros(pid);
  out.group.leader_started_micros = start.value_or(0);
  out.stdin_fd = std::move(ours[0]);
  out.stdout_fd = std::move(ours[1]);
  out.stderr_fd = std::move(ours[2]);
  return out;
}

// ---- waiting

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

// ---- liveness and termination

Result<std::size_t> count_group_members(int pgid, const ProcFiles& files) {
  if (pgid <= 0) return std::size_t{0};
  auto members = look_at_tree(files, pgid, std::nullopt, {});
  if (!members) return std::move(members).error();
  return members->size();
}

GroupStatus probe_group(const UnixProcessGroup& group, const ProcFiles& files) {
  const auto id = check_identity(group, files);
  if (id.state == Identity::Disproved) return {GroupState::NotOurs, 0, id.reason};
  if (id.state == Identity::Unknown) return {GroupState::Unknown, 0, id.reason};
  reap_if_our_child(group.pgid);
  auto members = look_at_tree(files, group.pgid, group.leader_started_micros, {});
  if (!members) return {GroupState::Unknown, 0, members.error().message};
  if (members->empty()) return {GroupState::Gone, 0, {}};
  return {GroupState::Alive, members->size(), {}};
}

Result<TerminateOutcome> terminate_group(const UnixProcessGroup& group,
                                         std::chrono::milliseconds grace,
                                         std::chrono::milliseconds poll,
                                         std::chrono::milliseconds kill_wait,
                                         const ProcFiles& files) {
  const auto id = check_identity(group, files);
  if (id.state != Identity::Matches) return fail_plain(id.reason);
  std::vector<SeenProcess> seen;
  return terminate_tree(files, group.pgid, group.leader_started_micros, seen, grace, poll,
                        kill_wait);
}

ProcessTree::ProcessTree(UnixProcessGroup group, ProcFiles files)
    : group_(std::move(group)), files_(std::move(files)) {}

Status ProcessTree::refresh() {
  std::lock_guard lock(mu_);
  auto members = look_at_tree(files_, group_.pgid, group_.leader_started_micros, seen_);
  if (!members) return std::move(members).error();
  seen_.clear();
  remember(seen_, *members);
  return ok_status();
}

Result<std::size_t> ProcessTree::count() {
  std::lock_guard lock(mu_);
  auto members = look_at_tree(files_, group_.pgid, group_.leader_started_micros, seen_);
  if (!members) return std::move(members).error();
  return members->size();
}

Result<TerminateOutcome> ProcessTree::terminate(std::chrono::milliseconds grace,
                                                std::chrono::milliseconds poll,
                                                std::chrono::milliseconds kill_wait) {
  std::lock_guard lock(mu_);
  // Our own group in this boot: no record to check, and a reused leader pid is caught by
  // every scan (the group then names nothing of ours, and only what was seen is ended).
  auto out = terminate_tree(files_, group_.pgid, group_.leader_started_micros, seen_, grace, poll,
                            kill_wait);
  if (out && out->verified_gone) seen_.clear();
  return out;
}

}  // namespace corvane::platform
