#include "platform/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace corvane::platform {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// ---- /proc

struct ProcStat {
  char state = '?';
  long pgrp = 0;
  uint64_t start_ticks = 0;
};

bool read_small_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) return false;
  }
}

// /proc/PID/stat: "pid (comm) state ppid pgrp ... starttime ...". The command name may hold
// blanks and parentheses, so fields are counted from the last ')'.
std::optional<ProcStat> read_proc_stat(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  std::string text;
  if (!read_small_file(path, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat st;
  st.state = fields[0].front();
  try {
    st.pgrp = std::stol(std::string(fields[2]));
    st.start_ticks = std::stoull(std::string(fields[19]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

// ---- statuses reaped by terminate_group, so a concurrent or later wait_exit still gets them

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

enum ChildStage : int { kSetsid = 1, kDeathSignal, kStdio, kChdir, kExec };
struct ChildFailure {
  int stage;
  int err;
};

struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // or null
  int stdio[3];     // source descriptor for 0, 1, 2 (all >= 3), or -1 to keep ours
  int report_fd;
  bool die_with_parent;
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
      return fmt::format("failed to start {}: prctl: {}", program, err);
    default:
      return fmt::format("failed to start {}: cannot set up standard streams: {}", program, err);
  }
}

Status check_identity(const UnixProcessGroup& g) {
  if (g.pgid <= 1) return fail_plain(fmt::format("invalid process group id {}", g.pgid));
  if (g.pgid == ::getpgrp()) return fail_plain("refusing to signal our own process group");
  auto boot = current_boot_id();
  if (!boot) return std::move(boot).error();
  if (*boot != g.boot_id)
    return fail_plain(fmt::format(
        "process group {} does not match its record: it was started in another boot", g.pgid));
  auto start = process_start_micros(g.pgid);
  if (start && *start != g.leader_started_micros)
    return fail_plain(fmt::format(
        "process group {} does not match its record: process {} is a different process", g.pgid,
        g.pgid));
  return ok_status();
}

bool wait_until_empty(int pgid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (poll <= std::chrono::milliseconds::zero()) poll = std::chrono::milliseconds(1);
  for (;;) {
    reap_if_our_child(pgid);
    if (count_group_members(pgid) == 0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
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

Result<std::string> current_boot_id() {
  std::string text;
  if (!read_small_file("/proc/sys/kernel/random/boot_id", text))
    return fail_plain(fmt::format("cannot read the boot id: {}", errno_text(errno)));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  text.erase(0, lead);
  if (text.empty()) return fail_plain("cannot read the boot id: empty");
  return text;
}

Result<uint64_t> process_start_micros(pid_t pid) {
  if (pid <= 0) return fail_plain(fmt::format("no process {}", pid));
  auto st = read_proc_stat(pid);
  if (!st) return fail_plain(fmt::format("no process {}", pid));
  static const long ticks_per_second = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  // Split to keep the multiplication far from overflow.
  uint64_t tps = static_cast<uint64_t>(ticks_per_second);
  return st->start_ticks / tps * 1'000'000 + st->start_ticks % tps * 1'000'000 / tps;
}

// ---- spawning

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
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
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
  const StdioMode modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  for (int i = 0; i < 3; ++i) {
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

  ChildPlan plan{};
  plan.exe = exe->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cwd ? cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = modes[i] == StdioMode::Pipe ? theirs[i].get()
                    : modes[i] == StdioMode::Null ? null_fd.get()
                                                  : -1;
  }
  plan.report_fd = report_w.get();
  plan.die_with_parent = o.die_with_parent;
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
  pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail_plain(fmt::format("failed to start {}: fork: {}", program, errno_text(fork_errno)));

  report_w.reset();
  for (auto& t : theirs) t.reset();
  null_fd.reset();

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
    if (r == pid) return decode_status(status);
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
    if (r == pid) return std::optional<ExitStatus>(decode_status(status));
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    if (err == ECHILD) {
      if (auto s = take_reaped(pid)) return std::optional<ExitStatus>(decode_status(*s));
    }
    return fail_plain(fmt::format("failed to wait for process {}: {}", pid, errno_text(err)));
  }
}

// ---- liveness and termination

std::size_t count_group_members(int pgid) {
  if (pgid <= 0) return 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  std::size_t count = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto st = read_proc_stat(pid);
    if (st && st->pgrp == pgid && is_live_state(st->state)) ++count;
  }
  ::closedir(dir);
  return count;
}

GroupStatus probe_group(const UnixProcessGroup& group) {
  if (auto ok = check_identity(group); !ok) return {GroupState::NotOurs, 0};
  reap_if_our_child(group.pgid);
  std::size_t n = count_group_members(group.pgid);
  if (n == 0) return {GroupState::Gone, 0};
  return {GroupState::Alive, n};
}

Result<TerminateOutcome> terminate_group(const UnixProcessGroup& group,
                                         std::chrono::milliseconds grace,
                                         std::chrono::milliseconds poll,
                                         std::chrono::milliseconds kill_wait) {
  if (auto ok = check_identity(group); !ok) return std::move(ok).error();
  const int pgid = group.pgid;
  TerminateOutcome out;
  reap_if_our_child(pgid);
  if (count_group_members(pgid) == 0) {
    out.verified_gone = true;
    return out;
  }
  out.was_alive = true;
  if (::kill(-pgid, SIGTERM) < 0) {
    if (errno != ESRCH)
      return fail_plain(fmt::format("failed to signal process group {}: {}", pgid, errno_text(errno)));
  } else {
    // A stopped member would never see the SIGTERM.
    ::kill(-pgid, SIGCONT);
  }
  if (wait_until_empty(pgid, grace, poll)) {
    out.verified_gone = true;
    return out;
  }
  // The leader may have gone during the grace period; never SIGKILL a pid that was reused.
  if (auto ok = check_identity(group); !ok) return std::move(ok).error();
  out.killed = true;
  if (::kill(-pgid, SIGKILL) < 0 && errno != ESRCH)
    return fail_plain(fmt::format("failed to kill process group {}: {}", pgid, errno_text(errno)));
  out.verified_gone = wait_until_empty(pgid, kill_wait, poll);
  out.remaining = out.verified_gone ? 0 : count_group_members(pgid);
  return out;
}

}  // namespace corvane::platform
