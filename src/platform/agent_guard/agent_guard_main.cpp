// corvane-agent-guard: the parent of one agent and the last process of its tree to end.
//
//   corvane-agent-guard --parent PID --grace-ms N --report-fd FD -- PROGRAM ARGV0 [ARG...]
//
// spawn_in_new_group runs this in the agent's new session and group, with the agent's
// standard streams, working folder and environment, instead of the agent itself. The guard is
// the child subreaper of everything below it and starts PROGRAM as its only child, in the same
// group. Whatever the agent's descendants do (leave the group with setsid, fork twice, outlive
// their parents), they stay in the guard's subtree: a process whose parent ends is re-parented
// to the nearest subreaper above it, so every live descendant is a child of the guard or below
// one. That is what a periodic scan from outside could not promise: a child that detached and
// whose parent ended between two scans was out of reach.
//
// When the agent ends, the guard ends what is left (SIGTERM, and SIGKILL once `grace-ms` has
// passed), reaps everything, and only then ends itself the way the agent ended: the same exit
// code, or the same signal. So the parent's exit report is the agent's, and once the guard has
// ended, nothing of the agent's tree lives.
//
// When its parent goes (Corvane ended without clean-up: kill -9, a crash), the guard gets
// SIGTERM (PR_SET_PDEATHSIG) and ends the agent's whole tree the same way. A termination
// signal while the parent lives is the parent ending the tree (platform/process_group.h): it
// signals the group and every member it finds, so the guard only waits for the agent, sends no
// second SIGTERM (a program that restores the default action once its clean-up has begun would
// die of it), and kills what is left once `grace-ms` has passed.
//
// The agent's start is reported on the spawn's start-report pipe (FD) as spawn_in_new_group
// expects: nothing when PROGRAM was executed, a ChildFailure when it could not be. The guard
// keeps none of the agent's streams open, so the ends of its output and input stay the
// agent's. Only the C library: the guard starts with every agent and must cost next to nothing.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/spawn_report.h"

extern char** environ;

namespace {

using corvane::platform::ChildFailure;
using corvane::platform::kExec;

constexpr long kPollMillis = 10;

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
  unsigned long long start = 0;
};

bool read_stat(pid_t pid, Proc& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: fields are counted from the last ')'.
  const char* rest = std::strrchr(buf, ')');
  if (!rest) return false;
  int ppid = 0, pgrp = 0;
  char state = '?';
  unsigned long long start = 0;
  if (std::sscanf(rest + 1,
                  " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &state, &ppid, &pgrp, &start) != 4)
    return false;
  out = Proc{pid, ppid, pgrp, state, start};
  return true;
}

bool is_live(const Proc& p) { return p.state != 'Z' && p.state != 'X' && p.state != 'x'; }

// Every process below us, by parent links, from one scan of /proc.
std::vector<Proc> descendants() {
  std::vector<Proc> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      Proc p;
      if (read_stat(static_cast<pid_t>(pid), p)) all.push_back(p);
    }
    ::closedir(dir);
  }
  std::vector<Proc> out;
  std::vector<pid_t> parents{::getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const Proc& p : all) {
      if (p.ppid != parent) continue;
      out.push_back(p);
      parents.push_back(p.pid);
    }
  }
  return out;
}

// Signals `p` unless its pid names another process by now: the pidfd pins the process, and the
// start time read after it was opened tells whether it is the one the scan saw.
void signal_proc(const Proc& p, int sig) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0 && errno != ENOSYS) return;
  Proc now;
  if (read_stat(p.pid, now) && now.start == p.start) {
    if (fd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    } else {
      (void)::kill(p.pid, sig);
    }
  }
  if (fd >= 0) ::close(fd);
}

long now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Guard {
  pid_t parent = 0;
  long grace_ms = 5000;
  pid_t agent = -1;
  bool agent_done = false;
  int agent_status = 0;
  sigset_t waited{};

  // Reaps every ended child (the agent, and orphans re-parented to us); true when we have no
  // child left at all.
  bool reap() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) {
        if (r == agent) {
          agent_done = true;
          agent_status = status;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && errno == ECHILD;
    }
  }

  // Waits up to one poll for a child to change state (or any waited signal).
  void pause() {
    const timespec wait{0, kPollMillis * 1000000};
    siginfo_t info{};
    (void)::sigtimedwait(&waited, &info, &wait);
  }

  // Ends everything below us and returns once we have no child left (or, for processes that
  // even SIGKILL does not end in time, once the kill wait has passed). Nothing is sent SIGTERM
  // when our parent is ending the tree itself.
  void sweep(bool parent_terms) {
    std::vector<Proc> termed;
    const long kill_at = now_millis() + grace_ms;
    const long give_up_at = kill_at + grace_ms;
    for (;;) {
      // Every process below us is a child of ours or below one: without children, none is left.
      if (reap()) return;
      std::vector<Proc> live = descendants();
      std::erase_if(live, [](const Proc& p) { return !is_live(p); });
      const long now = now_millis();
      if (now >= give_up_at) return;
      for (const Proc& p : live) {
        if (now >= kill_at) {
          signal_proc(p, SIGKILL);
          continue;
        }
        const bool seen = std::any_of(termed.begin(), termed.end(), [&](const Proc& t) {
          return t.pid == p.pid && t.start == p.start;
        });
        if (seen) continue;
        termed.push_back(p);
        if (parent_terms) continue;
        signal_proc(p, SIGTERM);
        signal_proc(p, SIGCONT);  // a stopped process would never see the SIGTERM
      }
      pause();
    }
  }

  // Ends this process as the agent ended.
  [[noreturn]] void exit_like_agent() {
    if (!agent_done) ::_exit(128 + SIGTERM);
    if (WIFEXITED(agent_status)) ::_exit(WEXITSTATUS(agent_status));
    if (WIFSIGNALED(agent_status)) {
      const int sig = WTERMSIG(agent_status);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::kill(::getpid(), sig);
      ::_exit(128 + sig);
    }
    ::_exit(127);
  }
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
  if (report_fd >= 0) {
    const ChildFailure f{kExec, err};
    ssize_t n;
    do {
      n = ::write(report_fd, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
  }
  ::_exit(127);
}

bool parse_number(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && out >= 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: corvane-agent-guard --parent PID --grace-ms N --report-fd FD -- PROGRAM ARGV0 "
               "[ARG...]\n");
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  long parent = -1, grace = -1, report = -1;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--") == 0) break;
    long* slot = std::strcmp(argv[i], "--parent") == 0      ? &parent
                 : std::strcmp(argv[i], "--grace-ms") == 0  ? &grace
                 : std::strcmp(argv[i], "--report-fd") == 0 ? &report
                                                            : nullptr;
    if (!slot || !parse_number(argv[i + 1], *slot)) usage();
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || parent <= 0 || grace < 0 || report < 0 ||
      argc - i < 3)
    usage();
  char* const program = argv[i + 1];
  char** const agent_argv = argv + i + 2;
  const int report_fd = static_cast<int>(report);

  Guard g;
  g.parent = static_cast<pid_t>(parent);
  g.grace_ms = grace;
  // Signals are taken one at a time by sigtimedwait/sigwaitinfo, never by handlers.
  sigemptyset(&g.waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&g.waited, sig);
  ::sigprocmask(SIG_BLOCK, &g.waited, nullptr);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) < 0) report_and_exit(report_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) < 0) report_and_exit(report_fd, errno);
  // The parent may have gone before the death signal was armed: then nobody waits for an agent.
  if (::getppid() != g.parent) ::_exit(127);

  g.agent = ::fork();
  if (g.agent < 0) report_and_exit(report_fd, errno);
  if (g.agent == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    ::execve(program, agent_argv, environ);
    report_and_exit(report_fd, errno);
  }
  // The start report and the agent's streams are the agent's alone from here on.
  ::close(report_fd);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }

  bool group_termed = false;
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&g.waited, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      (void)g.reap();
      if (g.agent_done) break;
      continue;
    }
    if (::getppid() != g.parent) break;  // the parent died: the whole tree goes
    group_termed = true;
  }
  g.sweep(group_termed && g.agent_done);
  g.exit_like_agent();
}
