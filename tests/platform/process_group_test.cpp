#include "platform/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using test::read_all;
using test::read_line;

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.env_allow = {EnvNeed::basics};
  return o;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ends a child that a failing test left behind, so no sleep outlives the suite.
struct GroupReaper {
  SpawnedProcess* child;
  ~GroupReaper() {
    if (!child || child->pid <= 0) return;
    // Only a child that is still ours and running: its group id cannot have been reused.
    auto running = try_wait(child->pid);
    if (running.ok() && !running->has_value()) {
      ::kill(-child->pid, SIGKILL);
      (void)wait_exit(child->pid);
    }
  }
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(ProcessGroup, ChildLeadsNewSessionWithRecordedIdentity) {
  auto child = spawn_in_new_group(shell("echo ready; sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  EXPECT_EQ(read_line(child->stdout_fd.get()), "ready");

  EXPECT_EQ(::getpgid(child->pid), child->pid);
  EXPECT_EQ(::getsid(child->pid), child->pid);
  EXPECT_EQ(child->group.pgid, child->pid);
  EXPECT_EQ(child->group.boot_id, current_boot_id().value());
  EXPECT_EQ(child->group.leader_started_micros, process_start_micros(child->pid).value());
  EXPECT_NE(child->group.leader_started_micros, 0u);
  EXPECT_FALSE(child->stdin_fd.valid());  // stdin defaults to /dev/null

  auto outcome = terminate_group(child->group, 2s, 10ms, 2s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->verified_gone);
}

TEST(ProcessGroup, TerminateEndsShellAndItsGrandchildren) {
  auto child = spawn_in_new_group(shell("sleep 30 & sleep 30 & echo ready; wait"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");

  EXPECT_GE(count_group_members(child->group.pgid).value(), 3u);
  GroupStatus status = probe_group(child->group);
  EXPECT_EQ(status.state, GroupState::Alive);
  EXPECT_GE(status.members, 3u);

  auto outcome = terminate_group(child->group, 2s, 10ms, 2s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->was_alive);
  EXPECT_FALSE(outcome->killed);
  EXPECT_TRUE(outcome->verified_gone);
  EXPECT_EQ(outcome->remaining, 0u);
  EXPECT_EQ(count_group_members(child->group.pgid).value(), 0u);
  EXPECT_EQ(probe_group(child->group).state, GroupState::Gone);

  // terminate_group reaped the leader; its status is still there for the waiter.
  auto exit = wait_exit(child->pid);
  ASSERT_TRUE(exit.ok()) << exit.error().message;
  EXPECT_EQ(exit->signal, SIGTERM);
  child->pid = -1;

  // A group that is already gone is not an error.
  auto again = terminate_group(child->group, 100ms, 10ms, 100ms);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->was_alive);
  EXPECT_TRUE(again->verified_gone);
}

TEST(ProcessGroup, AMemberStartedDuringTheGraceDoesNotEarnTheOthersASecondTerm) {
  // The leader answers SIGTERM by restoring the default action and starting one more child, as
  // a program does that begins its own clean-up. That child is signalled alone; signalling the
  // group again would kill the leader in the middle of its clean-up.
  auto child = spawn_in_new_group(
      shell("trap 'trap - TERM; sleep 0.3; exit 0' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");

  auto outcome = terminate_group(child->group, 3s, 10ms, 2s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->verified_gone);
  EXPECT_FALSE(outcome->killed);

  auto exit = wait_exit(child->pid);
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << "ended by signal " << exit->signal.value_or(0);
  child->pid = -1;
}

TEST(ProcessGroup, MemberIgnoringTermIsKilledAfterGrace) {
  // The ignored disposition survives exec, so the sleep ignores SIGTERM too.
  auto child = spawn_in_new_group(shell("trap '' TERM; echo ready; sleep 30; echo survived"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");

  auto start = std::chrono::steady_clock::now();
  auto outcome = terminate_group(child->group, 150ms, 10ms, 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->was_alive);
  EXPECT_TRUE(outcome->killed);
  EXPECT_TRUE(outcome->verified_gone);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  auto exit = wait_exit(child->pid);
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->signal, SIGKILL);
  child->pid = -1;
}

TEST(ProcessGroup, MismatchedIdentityIsNeverSignalled) {
  auto child = spawn_in_new_group(shell("echo ready; sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");

  struct Case {
    const char* what;
    UnixProcessGroup group;
  };
  UnixProcessGroup real = child->group;
  UnixProcessGroup other_boot = real, other_start = real, init_group = real, no_group = real,
                   own_group = real;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  other_start.leader_started_micros += 10'000;
  init_group.pgid = 1;  // kill(-1) would signal every process we may signal
  no_group.pgid = 0;
  own_group.pgid = ::getpgrp();
  own_group.leader_started_micros = process_start_micros(::getpgrp()).value_or(0);
  const Case cases[] = {{"another boot", other_boot},
                        {"another leader start", other_start},
                        {"pgid 1", init_group},
                        {"pgid 0", no_group},
                        {"our own group", own_group}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(probe_group(c.group).state, GroupState::NotOurs);
    auto outcome = terminate_group(c.group, 50ms, 10ms, 50ms);
    EXPECT_FALSE(outcome.ok());
    EXPECT_TRUE(process_exists(child->pid));
    EXPECT_FALSE(try_wait(child->pid).value().has_value());
  }
  EXPECT_EQ(probe_group(real).state, GroupState::Alive);
  ASSERT_TRUE(terminate_group(real, 2s, 10ms, 2s).ok());
}

// Present, and neither a zombie nor gone.
bool running(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends a process by pid when a failing test left it behind.
struct PidReaper {
  pid_t pid = 0;
  ~PidReaper() {
    if (pid > 0 && running(pid)) ::kill(pid, SIGKILL);
  }
};

// When the boot id or /proc cannot be read, nothing about the group is known: the probe says
// so and never "gone", the count and the termination fail, and nothing is signalled.
TEST(ProcessGroup, UnreadableProcFilesAreNeverGone) {
  auto child = spawn_in_new_group(shell("echo ready; sleep 30"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");
  const UnixProcessGroup group = child->group;

  test::TempDir dir;
  const std::filesystem::path boot_file = dir.path() / "boot_id";
  test::write_file(boot_file, group.boot_id + "\n");
  const std::filesystem::path boot_folder = dir.path() / "boot-folder";
  std::filesystem::create_directories(boot_folder);
  // A /proc whose listing works but one of whose entries cannot be read.
  const std::filesystem::path broken_entry = dir.path() / "broken-entry";
  std::filesystem::create_directories(broken_entry / "777777" / "stat");
  // A /proc where the leader's own file cannot be read, and one where it makes no sense.
  const std::filesystem::path broken_leader = dir.path() / "broken-leader";
  std::filesystem::create_directories(broken_leader / std::to_string(group.pgid) / "stat");
  const std::filesystem::path garbled = dir.path() / "garbled";
  std::filesystem::create_directories(garbled / std::to_string(group.pgid));
  test::write_file(garbled / std::to_string(group.pgid) / "stat", "no fields here\n");

  struct Case {
    const char* what;
    ProcFiles files;
    bool count_fails;  // whether the plain count (no identity) fails too
  };
  const Case cases[] = {
      {"boot id missing", {"/proc", dir.path() / "no-boot-id"}, false},
      {"boot id unreadable", {"/proc", boot_folder}, false},
      {"/proc missing", {dir.path() / "no-proc", boot_file}, true},
      {"a /proc entry unreadable", {broken_entry, boot_file}, true},
      {"the leader's entry unreadable", {broken_leader, boot_file}, true},
      {"the leader's entry garbled", {garbled, boot_file}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GroupStatus st = probe_group(group, c.files);
    EXPECT_EQ(st.state, GroupState::Unknown);
    EXPECT_FALSE(st.reason.empty());
    EXPECT_FALSE(terminate_group(group, 50ms, 10ms, 50ms, c.files).ok());
    EXPECT_EQ(count_group_members(group.pgid, c.files).ok(), !c.count_fails);
    EXPECT_TRUE(running(child->pid));
  }
  // The files are really read from where they are given: an empty /proc of our own shows none.
  const std::filesystem::path empty = dir.path() / "empty";
  std::filesystem::create_directories(empty);
  EXPECT_EQ(probe_group(group, {empty, boot_file}).state, GroupState::Gone);
  EXPECT_EQ(probe_group(group).state, GroupState::Alive);
  ASSERT_TRUE(terminate_group(group, 2s, 10ms, 2s).ok());
}

// A descendant that leaves the group with setsid is still part of it: found through its
// parent (the shell), counted, and ended with the group.
TEST(ProcessGroup, DescendantThatCalledSetsidIsEndedWithTheGroup) {
  auto child = spawn_in_new_group(shell("setsid sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  const pid_t detached = std::stoi(read_line(child->stdout_fd.get()));
  PidReaper detached_reaper{detached};
  for (int i = 0; i < 500 && ::getsid(detached) != detached; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(::getsid(detached), detached);  // a session of its own, outside the group

  EXPECT_EQ(count_group_members(child->group.pgid).value(), 2u);
  EXPECT_EQ(probe_group(child->group).members, 2u);
  auto outcome = terminate_group(child->group, 2s, 10ms, 2s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->verified_gone);
  EXPECT_FALSE(running(detached));
  EXPECT_EQ(probe_group(child->group).state, GroupState::Gone);
}

// A daemon's double fork: the middle process ends at once, so the detached grandchild has no
// parent in the tree. A child that is a subreaper becomes its parent; another child loses it.
TEST(ProcessGroup, SubreaperChildKeepsDoubleForkedOrphansInItsTree) {
  ASSERT_TRUE(become_child_subreaper().ok());  // the lost orphan comes to us, not to init
  for (bool subreaper : {true, false}) {
    SCOPED_TRACE(subreaper);
    SpawnOptions o = shell("(setsid sleep 30 & echo $!); echo ready; exec sleep 30");
    o.subreaper = subreaper;
    auto child = spawn_in_new_group(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    GroupReaper reaper{&*child};
    const pid_t orphan = std::stoi(read_line(child->stdout_fd.get()));
    PidReaper orphan_reaper{orphan};
    ASSERT_EQ(read_line(child->stdout_fd.get()), "ready");
    const pid_t parent_wanted = subreaper ? child->pid : ::getpid();
    for (int i = 0; i < 500 && ::getsid(orphan) != orphan; ++i) std::this_thread::sleep_for(2ms);
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = test::read_file("/proc/" + std::to_string(orphan) + "/status");
      if (status.find("\nPPid:\t" + std::to_string(parent_wanted) + "\n") != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(status.find("\nPPid:\t" + std::to_string(parent_wanted) + "\n"), std::string::npos)
        << status;

    EXPECT_EQ(count_group_members(child->group.pgid).value(), subreaper ? 2u : 1u);
    auto outcome = terminate_group(child->group, 2s, 10ms, 2s);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome->verified_gone);
    EXPECT_EQ(running(orphan), !subreaper);
  }
}

// A member that outlived its parent and left the group can only be known from an earlier look:
// the tree remembers it and ends it with the rest.
TEST(ProcessTree, RemembersADetachedMemberWhoseParentEnded) {
  ASSERT_TRUE(become_child_subreaper().ok());
  SpawnOptions o = shell("setsid sleep 30 & echo $!; read line");
  o.stdin_mode = StdioMode::Pipe;
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  const pid_t detached = std::stoi(read_line(child->stdout_fd.get()));
  PidReaper detached_reaper{detached};
  for (int i = 0; i < 500 && ::getsid(detached) != detached; ++i) std::this_thread::sleep_for(2ms);

  ProcessTree tree(child->group);
  ASSERT_TRUE(tree.refresh().ok());
  child->stdin_fd.reset();  // the shell reads end of input and ends
  ASSERT_TRUE(wait_exit(child->pid).ok());
  child->pid = -1;
  ASSERT_TRUE(running(detached));
  EXPECT_EQ(count_group_members(child->group.pgid).value(), 0u);  // the group alone lost it
  EXPECT_EQ(tree.count().value(), 1u);

  auto outcome = tree.terminate(2s, 10ms, 2s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->was_alive);
  EXPECT_TRUE(outcome->verified_gone);
  // It had been re-parented to us; the scan that found it ended also reaped it.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(detached)));
  EXPECT_EQ(tree.count().value(), 0u);
}

// The scans reap orphans that were re-parented to us, and only those: the exit status of a
// child that we spawned, or that other code of this process forked, stays for its waiter. Both
// looks do it: a scan of a group, and the start of the next child.
TEST(ProcessGroup, OrphanReaperLeavesChildrenThatOthersWaitFor) {
  ASSERT_TRUE(become_child_subreaper().ok());
  auto zombie = [](pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      if (!running(pid)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  const std::pair<const char*, std::function<void(pid_t)>> looks[] = {
      {"group scan", [](pid_t pgid) { ASSERT_TRUE(count_group_members(pgid).ok()); }},
      {"next start",
       [](pid_t) {
         auto next = spawn_in_new_group(shell("exit 0"));
         ASSERT_TRUE(next.ok()) << next.error().message;
         ASSERT_TRUE(wait_exit(next->pid).ok());
       }},
  };
  for (const auto& [name, look] : looks) {
    SCOPED_TRACE(name);
    // Spawned by us: in a session of its own, like an orphan, but ours to wait for.
    auto spawned = spawn_in_new_group(shell("exit 3"));
    ASSERT_TRUE(spawned.ok()) << spawned.error().message;
    // Forked by other code of this process: stays in our session.
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(4);
    ASSERT_GT(forked, 0);
    // An orphan: its parent ends at once, so it is re-parented to us.
    auto parent = spawn_in_new_group(shell("setsid sh -c 'sleep 0.2' & echo $!"));
    ASSERT_TRUE(parent.ok()) << parent.error().message;
    const pid_t orphan = std::stoi(read_line(parent->stdout_fd.get()));
    ASSERT_TRUE(wait_exit(parent->pid).ok());

    ASSERT_TRUE(zombie(spawned->pid));
    ASSERT_TRUE(zombie(forked));
    ASSERT_TRUE(zombie(orphan));
    look(parent->group.pgid);

    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan)));
    auto st = wait_exit(spawned->pid);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->code, std::optional<int>(3));
    int status = 0;
    ASSERT_EQ(::waitpid(forked, &status, 0), forked);
    EXPECT_EQ(WEXITSTATUS(status), 4);
  }
}

TEST(ProcessGroup, SpawningThreadExitKillsChildUnlessDetached) {
  for (bool die_with_parent : {true, false}) {
    SCOPED_TRACE(die_with_parent);
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.stdout_mode = StdioMode::Null;
    o.stderr_mode = StdioMode::Null;
    o.die_with_parent = die_with_parent;
    std::optional<Result<SpawnedProcess>> spawned;
    std::thread([&] { spawned.emplace(spawn_in_new_group(o)); }).join();
    ASSERT_TRUE(spawned->ok()) << spawned->error().message;
    SpawnedProcess& child = **spawned;
    GroupReaper reaper{&child};
    if (die_with_parent) {
      auto exit = wait_exit(child.pid);
      ASSERT_TRUE(exit.ok());
      EXPECT_EQ(exit->signal, SIGKILL);
      child.pid = -1;
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(try_wait(child.pid).value().has_value());
    }
  }
}

// The child's environment is the allow-list's and nothing else: what the builder gives
// (platform/environment_test.cpp has its rules), exec'd as it is.
TEST(ProcessGroup, EnvironmentHoldsOnlyAllowedAndSetVariables) {
  test::ScopedEnv secret("CORVANE_TEST_SECRET", "hunter2");
  test::ScopedEnv other("CORVANE_TEST_OTHER_PROGRAM_KEY", "other");
  test::ScopedEnv locale("LC_TIME", "C");
  test::ScopedEnv removed("LC_PAPER", "a4");
  // As the window sets one for its own libraries: no child inherits it, though it has a
  // group's prefix.
  test::ScopedEnv own("GTK_CORVANE_TEST_OWN", "window");
  keep_from_children("GTK_CORVANE_TEST_OWN");
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.env_allow = {EnvNeed::basics, EnvNeed::desktop};
  o.env_remove = {"LC_PAPER"};
  o.env_set = {{"CORVANE_TEST_GIVEN", "given"}};
  auto expected = child_environment(o.env_allow, o.env_remove, o.env_set);
  ASSERT_TRUE(expected.ok());
  std::set<std::string> wanted;
  for (const auto& [k, v] : *expected) wanted.insert(k + "=" + v);
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::string out = read_all(child->stdout_fd.get());
  ASSERT_TRUE(wait_exit(child->pid).value().success());
  EXPECT_EQ(lines_of(out), wanted);
  EXPECT_TRUE(wanted.count("LC_TIME=C"));
  EXPECT_TRUE(wanted.count("CORVANE_TEST_GIVEN=given"));
  for (const char* absent : {"hunter2", "CORVANE_TEST_OTHER", "LC_PAPER", "GTK_CORVANE_TEST_OWN"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
}

TEST(ProcessGroup, BadEnvironmentPairsAreRefused) {
  for (const char* name : {"", "A=B"}) {
    SpawnOptions o;
    o.program = "/usr/bin/env";
    o.env_set = {{name, "x"}};
    auto child = spawn_in_new_group(o);
    ASSERT_FALSE(child.ok()) << name;
    EXPECT_NE(child.error().message.find("invalid environment variable name"), std::string::npos);
  }
}

TEST(ProcessGroup, StartFailuresCarryTheSystemText) {
  test::TempDir dir;
  auto not_executable = dir.path() / "data.txt";
  test::write_file(not_executable, "plain text\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> cwd;
    std::string expected;
  };
  const Case cases[] = {
      {"/nonexistent/corvane-prog", {}, "failed to start /nonexistent/corvane-prog: No such file or directory"},
      {"corvane-no-such-program", {}, "failed to start corvane-no-such-program: No such file or directory"},
      {not_executable, {}, "failed to start " + not_executable.string() + ": Permission denied"},
      {"/bin/true", dir.path() / "missing",
       "failed to start /bin/true: cannot enter working directory " + (dir.path() / "missing").string() +
           ": No such file or directory"},
      {"", {}, "failed to start: the program path is empty"},
  };
  // The agent guard reports its program's start failures as a direct start would.
  for (bool guarded : {false, true}) {
    for (const auto& c : cases) {
      SpawnOptions o;
      o.program = c.program;
      o.cwd = c.cwd;
      o.env_allow = {EnvNeed::basics};
      if (guarded) o.guard = agent_guard_program();
      auto child = spawn_in_new_group(o);
      ASSERT_FALSE(child.ok()) << c.program << " guarded " << guarded;
      EXPECT_EQ(child.error().message, c.expected) << "guarded " << guarded;
    }
  }
  SpawnOptions o = shell("exit 0");
  o.guard = dir.path() / "no-guard";
  auto child = spawn_in_new_group(o);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message,
            "failed to start /bin/sh: the agent guard " + o.guard->string() + " is missing");
}

// ---- the agent guard

SpawnOptions guarded(std::string script, std::chrono::milliseconds grace = 100ms) {
  SpawnOptions o = shell(std::move(script));
  o.guard = agent_guard_program();
  o.guard_grace = grace;
  return o;
}

// The guard ends as its program ended: the parent's exit report is the program's.
TEST(AgentGuard, EndsWithTheProgramsExitCodeOrSignal) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -USR1 $$", {std::nullopt, SIGUSR1}},
      {"kill -KILL $$", {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_in_new_group(guarded(c.script));
    ASSERT_TRUE(child.ok()) << child.error().message;
    GroupReaper reaper{&*child};
    auto st = wait_exit(child->pid);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(st->code, c.expected.code);
    EXPECT_EQ(st->signal, c.expected.signal);
  }
}

// A program that double-forks a detached child (setsid, the middle process ends at once) and
// exits at once: the orphan comes to the guard, which ends it (SIGKILL, as it ignores SIGTERM)
// before it ends itself. No scan from outside has to catch it in between.
TEST(AgentGuard, ADetachedDoubleForkOfAProgramThatExitsAtOnceEndsBeforeTheGuard) {
  auto child = spawn_in_new_group(
      guarded("setsid sh -c '(trap \"\" TERM; exec sleep 30) & echo $!'; exit 0"));
  ASSERT_TRUE(child.ok()) << child.error().message;
  GroupReaper reaper{&*child};
  const pid_t orphan = std::stoi(read_line(child->stdout_fd.get()));
  PidReaper orphan_reaper{orphan};
  auto st = wait_exit(child->pid);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(running(orphan));
  EXPECT_EQ(count_group_members(child->group.pgid).value(), 0u);
}

// Armed too late, the parent-death signal would never come: a guard whose parent is not the
// one it was told about starts nothing.
TEST(AgentGuard, StartsNothingWhenItsParentIsAlreadyGone) {
  test::TempDir dir;
  const auto marker = dir.path() / "ran";
  SpawnOptions o;
  o.program = agent_guard_program();
  o.args = {"--parent", "1", "--grace-ms", "0", "--report-fd", "2", "--", "/bin/sh", "sh", "-c",
            "touch " + marker.string()};
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  auto st = wait_exit(child->pid);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, std::optional<int>(127));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessGroup, FindProgramLooksUpWhatSpawnWouldRun) {
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto other = dir.path() / "other";
  std::filesystem::create_directories(bin / "corvane-a-folder");
  std::filesystem::create_directories(other);
  auto make = [](const std::filesystem::path& p, mode_t mode) {
    test::write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
  };
  make(bin / "corvane-plain", 0644);
  make(other / "corvane-plain", 0755);  // the first *executable* match wins
  make(bin / "corvane-tool", 0755);
  test::ScopedEnv path("PATH", bin.string() + "::" + other.string());
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {"corvane-tool", bin / "corvane-tool"},
      {"corvane-plain", other / "corvane-plain"},
      {"corvane-a-folder", std::nullopt},
      {"corvane-no-such-program", std::nullopt},
      {(bin / "corvane-tool").string(), bin / "corvane-tool"},
      {(bin / "corvane-plain").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program(c.program), c.found) << c.program;
}

TEST(ProcessGroup, WritingToAChildThatLeftFailsWithEpipe) {
  SpawnOptions o = shell("exit 0");
  o.stdin_mode = StdioMode::Pipe;
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_TRUE(wait_exit(child->pid).value().success());
  // The reader is gone: the write fails instead of ending this process with SIGPIPE.
  const char text[] = "nobody reads this\n";
  EXPECT_EQ(::write(child->stdin_fd.get(), text, sizeof text - 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessGroup, PipesCarryInputOutputAndErrors) {
  test::TempDir dir;
  SpawnOptions o = shell("read line; echo \"out:$line\"; echo \"err:$(pwd)\" >&2; exit 3");
  o.cwd = dir.path();
  o.stdin_mode = StdioMode::Pipe;
  auto child = spawn_in_new_group(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_TRUE(child->stdin_fd.valid());
  const char input[] = "hello world\n";
  ASSERT_EQ(::write(child->stdin_fd.get(), input, sizeof input - 1), ssize_t(sizeof input - 1));
  child->stdin_fd.reset();
  EXPECT_EQ(read_all(child->stdout_fd.get()), "out:hello world\n");
  EXPECT_EQ(read_all(child->stderr_fd.get()), "err:" + dir.path().string() + "\n");
  auto exit = wait_exit(child->pid);
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 3);
  EXPECT_FALSE(exit->signal.has_value());
}

TEST(ProcessGroup, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor opened without O_CLOEXEC, as careless library code would.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto child = spawn_in_new_group(shell("ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::string out = read_all(child->stdout_fd.get());
  ASSERT_TRUE(wait_exit(child->pid).value().success());
  EXPECT_EQ(lines_of(out), (std::set<std::string>{"0", "1", "2"}));
}

TEST(ProcessGroup, WaitingForSomethingNotOurChildFails) {
  auto r = wait_exit(1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No child processes"), std::string::npos);
}

TEST(ProcessGroup, StartTimeIsStableAndMissingProcessesFail) {
  auto a = process_start_micros(::getpid());
  auto b = process_start_micros(::getpid());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a % 1000, 0u);  // whole clock ticks
  EXPECT_FALSE(process_start_micros(0).ok());
  EXPECT_FALSE(process_start_micros(std::numeric_limits<pid_t>::max()).ok());
  auto boot = current_boot_id();
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot->size(), 36u);
}

TEST(ProcessGroup, IdentityJsonRoundTripsAndRejectsBadFields) {
  UnixProcessGroup g{4242, "5edec939-17e4-4d9d-8be0-4057fa48d06e", 123456789};
  nlohmann::json j = g;
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"pgid":4242,"bootId":"5edec939-17e4-4d9d-8be0-4057fa48d06e","leaderStartedMicros":123456789})"));
  auto back = parse_unix_process_group(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, g);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "invalid type: expected struct UnixProcessGroup"},
      {R"({"bootId":"b","leaderStartedMicros":1})", "missing field `pgid`"},
      {R"({"pgid":0,"bootId":"b","leaderStartedMicros":1})", "invalid value for `pgid`: expected a positive 32-bit integer"},
      {R"({"pgid":-4,"bootId":"b","leaderStartedMicros":1})", "invalid value for `pgid`: expected a positive 32-bit integer"},
      {R"({"pgid":1.5,"bootId":"b","leaderStartedMicros":1})", "invalid value for `pgid`: expected a positive 32-bit integer"},
      {R"({"pgid":4294967296,"bootId":"b","leaderStartedMicros":1})", "invalid value for `pgid`: expected a positive 32-bit integer"},
      {R"({"pgid":1,"leaderStartedMicros":1})", "missing field `bootId`"},
      {R"({"pgid":1,"bootId":7,"leaderStartedMicros":1})", "invalid type for `bootId`: expected a string"},
      {R"({"pgid":1,"bootId":"b"})", "missing field `leaderStartedMicros`"},
      {R"({"pgid":1,"bootId":"b","leaderStartedMicros":-1})", "invalid value for `leaderStartedMicros`: expected an unsigned integer"},
  };
  for (const auto& c : cases) {
    auto r = parse_unix_process_group(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

}  // namespace
}  // namespace corvane::platform
