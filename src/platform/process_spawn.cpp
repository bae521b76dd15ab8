// Starting a child in a new process group: its environment and program, its streams, and
// what it does between fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/environment.h"
#include "platform/process_group.h"
#include "platform/process_reaping.h"
#include "platform/process_scan.h"
#include "platform/spawn_report.h"

namespace corvane::platform {
namespace {

// ---- environment and program lookup

using EnvList = EnvPairs;

Result<EnvList> build_environment(const SpawnOptions& o) {
  return child_environment(o.env_allow, o.env_remove, o.env_set);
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

// What the child runs: its program, arguments and environment as exec takes them.
struct ChildCommand {
  std::string exe;                   // the file to exec: the program's, or the guard's
  std::vector<std::string> args;     // argv, argv[0] first
  std::vector<std::string> env;      // NAME=value
  std::optional<std::string> cwd;
  std::optional<std::string> guard;  // the agent guard, absolute, when it runs under one
};

Result<ChildCommand> prepare_command(const SpawnOptions& o, const std::string& program) {
  auto env = build_environment(o);
  if (!env) return std::move(env).error();
  auto exe = resolve_program(program, *env);
  if (!exe) return fail_plain(fmt::format("failed to start {}: {}", program, errno_text(ENOENT)));
  ChildCommand cmd;
  cmd.exe = std::move(*exe);
  cmd.args.reserve(o.args.size() + 1);
  cmd.args.push_back(program);
  for (const auto& a : o.args) {
    if (a.find('\0') != std::string::npos)
      return fail_plain(fmt::format("failed to start {}: an argument holds a NUL character", program));
    cmd.args.push_back(a);
  }
  if (o.guard) {
    // Absolute: the child enters its working folder before it runs the guard.
    std::error_code ec;
    cmd.guard = std::filesystem::absolute(*o.guard, ec).string();
    if (!is_executable_file(*cmd.guard))
      return fail_plain(fmt::format("failed to start {}: the agent guard {} is missing", program, *cmd.guard));
  }
  cmd.env.reserve(env->size());
  for (const auto& [k, v] : *env) cmd.env.push_back(k + "=" + v);
  if (o.cwd) cmd.cwd = o.cwd->string();
  return cmd;
}

// Under the guard the child runs the guard, and the guard the program, as its only child.
void wrap_in_guard(ChildCommand& cmd, const SpawnOptions& o, int report_fd) {
  const std::vector<std::string> guard_args = {
      *cmd.guard, "--parent", std::to_string(::getpid()), "--grace-ms",
      std::to_string(std::max<std::int64_t>(0, o.guard_grace.count())), "--report-fd",
      std::to_string(report_fd), "--", cmd.exe};
  cmd.args.insert(cmd.args.begin(), guard_args.begin(), guard_args.end());
  cmd.exe = *cmd.guard;
}

// Pointers into `texts`, ended by a null pointer, as exec takes them.
std::vector<char*> exec_list(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child's standard streams: our ends, and the ends the child gets.
struct ChildStreams {
  StdioMode modes[3] = {};
  UniqueFd ours[3], theirs[3];
  UniqueFd null_fd;
  UniqueFd terminal;  // replaces all three when set

  // The descriptor that becomes the child's stream `i`, or -1 to keep ours.
  int source(int i) const {
    if (terminal) return terminal.get();
    if (modes[i] == StdioMode::Pipe) return theirs[i].get();
    if (modes[i] == StdioMode::Null) return null_fd.get();
    return -1;
  }
  // Once the child has them, the child's ends are its own.
  void close_child_ends() {
    for (auto& t : theirs) t.reset();
    null_fd.reset();
    terminal.reset();
  }
};

Result<ChildStreams> open_streams(const SpawnOptions& o, const std::string& program) {
  ChildStreams s;
  s.modes[0] = o.stdin_mode;
  s.modes[1] = o.stdout_mode;
  s.modes[2] = o.stderr_mode;
  if (o.terminal_fd >= 0) {
    int copy = ::fcntl(o.terminal_fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail_plain(fmt::format("failed to start {}: terminal: {}", program, errno_text(errno)));
    s.terminal = UniqueFd(copy);
    return s;
  }
  for (int i = 0; i < 3; ++i) {
    if (s.modes[i] == StdioMode::Pipe) {
      auto p = make_pipe();
      if (!p) return fail_plain(fmt::format("failed to start {}: {}", program, p.error().message));
      // Standard input is the pipe's read end; the child writes the other two.
      s.theirs[i] = std::move(i == 0 ? p->first : p->second);
      s.ours[i] = std::move(i == 0 ? p->second : p->first);
    } else if (s.modes[i] == StdioMode::Null && !s.null_fd) {
      UniqueFd n(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!n) return fail_plain(fmt::format("failed to start {}: /dev/null: {}", program, errno_text(errno)));
      auto moved = above_stdio(std::move(n));
      if (!moved) return fail_plain(fmt::format("failed to start {}: {}", program, moved.error().message));
      s.null_fd = std::move(*moved);
    }
  }
  return s;
}

ChildPlan make_plan(const ChildCommand& cmd, const std::vector<char*>& argv,
                    const std::vector<char*>& envp, const ChildStreams& streams,
                    const SpawnOptions& o, int report_fd) {
  ChildPlan plan{};
  plan.exe = cmd.exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.stdio[i] = streams.source(i);
  plan.terminal_fd = streams.terminal ? streams.terminal.get() : -1;
  plan.report_fd = report_fd;
  plan.die_with_parent = o.die_with_parent;
  plan.subreaper = o.subreaper;
  plan.guarded = cmd.guard.has_value();
  plan.parent_pid = ::getpid();
  struct rlimit rl {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                    ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20))
                    : 4096u;
  return plan;
}

int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child shares our memory until it execs (we wait for that), on a stack of its own: a copy
// of the whole address space, which a fork makes and exec throws away, cost most of a start.
// Every signal is blocked meanwhile, so that no handler of ours can run in the child before it
// has reset the dispositions; the child is registered before the orphan reaper can see it.
Result<pid_t> fork_child(const ChildPlan& plan, const std::string& program) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED)
    return fail_plain(fmt::format("failed to start {}: mmap: {}", program, errno_text(errno)));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int fork_errno;
  {
    std::shared_lock gate(spawn_gate());
    pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                  const_cast<ChildPlan*>(&plan));
    fork_errno = errno;
    if (pid > 0) note_spawned(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return fail_plain(fmt::format("failed to start {}: fork: {}", program, errno_text(fork_errno)));
  return pid;
}

// Reads the start report: nothing comes when the program runs (the pipe closes at exec);
// otherwise the child, which then ends, is reaped and its failure is the error.
Status await_exec(const UniqueFd& report_r, pid_t pid, const std::string& program,
                  const std::optional<std::string>& cwd) {
  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return ok_status();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_spawned(pid);
  if (got < sizeof failure) return fail_plain(fmt::format("failed to start {}", program));
  return fail_plain(child_failure_text(program, cwd, failure));
}

// The identity of the group that the new child `pid` leads; the child is ended when it cannot
// be known.
Result<UnixProcessGroup> identify_group(pid_t pid) {
  UnixProcessGroup group;
  group.pgid = pid;
  auto boot = current_boot_id();
  if (!boot) {
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid);
    return std::move(boot).error();
  }
  group.boot_id = std::move(*boot);
  // The child is ours and not yet reaped, so its /proc entry exists even if it has exited.
  auto start = process_start_micros(pid);
  group.leader_started_micros = start.value_or(0);
  return group;
}

}  // namespace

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
  if (auto procs = scan_own_children(ProcFiles{})) reap_adopted(ProcFiles{}, *procs);
  const std::string program = o.program.string();
  if (program.empty()) return fail_plain("failed to start: the program path is empty");
  if (program.find('\0') != std::string::npos)
    return fail_plain("failed to start: the program path holds a NUL character");

  auto cmd = prepare_command(o, program);
  if (!cmd) return std::move(cmd).error();
  auto streams = open_streams(o, program);
  if (!streams) return std::move(streams).error();
  auto report = make_pipe();
  if (!report) return fail_plain(fmt::format("failed to start {}: {}", program, report.error().message));
  UniqueFd report_r = std::move(report->first), report_w = std::move(report->second);
  if (cmd->guard) wrap_in_guard(*cmd, o, report_w.get());
  std::vector<char*> argv = exec_list(cmd->args);
  std::vector<char*> envp = exec_list(cmd->env);
  const ChildPlan plan = make_plan(*cmd, argv, envp, *streams, o, report_w.get());

  auto pid = fork_child(plan, program);
  if (!pid) return std::move(pid).error();
  report_w.reset();
  streams->close_child_ends();
  if (Status started = await_exec(report_r, *pid, program, cmd->cwd); !started)
    return std::move(started).error();

  forget_reaped(*pid);
  auto group = identify_group(*pid);
  if (!group) return std::move(group).error();
  SpawnedProcess out;
  out.pid = *pid;
  out.group = std::move(*group);
  out.stdin_fd = std::move(streams->ours[0]);
  out.stdout_fd = std::move(streams->ours[1]);
  out.stderr_fd = std::move(streams->ours[2]);
  return out;
}

}  // namespace corvane::platform
