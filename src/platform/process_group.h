// Child processes that run in their own process group, and the lifetime of everything they
// start.
//
// Every agent (and every probe child) starts as the leader of a new session and process group.
// A group is named by UnixProcessGroup: the group id alone could be reused after the group
// died, so the identity also holds the boot id and the leader's start time, and nothing is ever
// signalled unless both still match.
//
// What a group contains: its tree, that is every process in the group or in the leader's
// session, every descendant of those (by parent links in /proc), and everything in a session
// or group that such a descendant created. So a descendant that left the group with setsid
// (Node's `detached: true`, a daemonising server) is still counted and ended with it: a new
// session starts with its creator alone, nobody outside can join it, and its id is not reused
// while it has members. Descendants are found by a scan of /proc, taken before anything is
// signalled and repeated until none is left. The link through a parent is lost when that
// parent ends before a scan saw its child: Corvane is the child subreaper of its process
// (become_child_subreaper, once at start-up), so such orphans come to it rather than to init,
// and a spawn with `subreaper` set keeps them inside its own tree while it lives. A spawn under
// the agent guard (SpawnOptions::guard) keeps them there for good: the guard outlives all of
// them and ends them before it ends itself. ProcessTree also remembers the members it has
// seen, so an agent that ends by itself does not take the knowledge of its detached children
// with it.
//
// What a spawned child gets:
//   - a new session (setsid), so it leads a group whose id equals its pid;
//   - SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG; Linux ties the death
//     signal to the spawning *thread*, so spawn from a long-lived thread such as a pool worker);
//   - standard input, output and error as chosen (a new pipe, /dev/null or ours); every other
//     descriptor is closed at exec, including ones that other code opened without O_CLOEXEC;
//   - an environment built from the allow-list of what it needs plus explicit pairs
//     (platform/environment.h), never a copy of ours;
//   - default signal dispositions and an empty signal mask.
// A program name without a slash is looked up on PATH (the child's PATH when set, else ours);
// nothing ever goes through a shell. A failed start is reported as an error with the system's
// text ("failed to start X: No such file or directory"), never as a child exit code.
//
// Zombies: a member that has exited but not been reaped no longer counts as live. Our own
// children are reaped by wait_exit/try_wait, and a group leader that is our child also by
// probe_group and the terminations (wait_exit still reports its status afterwards). As a
// subreaper we also become the parent of orphans; every scan (and every spawn) reaps those
// (waitid on each one) and only those: a child that spawn_in_new_group did not start and that runs outside our own
// session. Children that other code in this process starts (the web view's helpers) stay in
// our session and are left to whoever waits for them; nothing here waits for "any child".
// Installing SIGCHLD as SIG_IGN (or SA_NOCLDWAIT) would break all waiting: the program must not.
//
// Could not check: when /proc or the boot id cannot be read, nothing is inferred from it. A
// probe then says Unknown and a termination fails; neither ever reports a group as gone.
//
// Blocking: spawn_in_new_group returns once the child has exec'd (or failed to). wait_exit,
// the terminations and the /proc scans block; call them from the blocking pool, never from an
// io_context thread. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "platform/environment.h"
#include "platform/unique_fd.h"

namespace corvane::platform {

// Identity of a process group, safe to store and check after a restart.
struct UnixProcessGroup {
  int pgid = 0;
  std::string boot_id;                  // /proc/sys/kernel/random/boot_id at spawn time
  uint64_t leader_started_micros = 0;   // see process_start_micros

  bool operator==(const UnixProcessGroup&) const = default;
};

// JSON form {"pgid": int, "bootId": text, "leaderStartedMicros": unsigned}.
void to_json(nlohmann::json& j, const UnixProcessGroup& group);
// Reads the JSON form; a missing or mistyped field, or a pgid that is not positive, is an error.
Result<UnixProcessGroup> parse_unix_process_group(const nlohmann::json& j);

// Where the kernel's process files are read. Tests point these at folders of their own to see
// what happens when the files are missing or unreadable; signals always go to real processes.
struct ProcFiles {
  std::filesystem::path root = "/proc";
  std::filesystem::path boot_id = "/proc/sys/kernel/random/boot_id";
};

// The kernel's boot id, trimmed. Changes on every boot, so a stored identity from an earlier
// boot never matches.
Result<std::string> current_boot_id(const ProcFiles& files = {});

// Makes this process the child subreaper of its descendants (PR_SET_CHILD_SUBREAPER): an
// orphaned descendant is re-parented to us instead of to init, so it stays in reach of the
// scans here, which also reap it. Call once at start-up; calling again does no harm.
Status become_child_subreaper();

// Start time of a process in microseconds since boot (field 22 of /proc/PID/stat, which counts
// clock ticks, scaled by the tick rate; so the precision is one tick, 10 ms at USER_HZ = 100).
// Fails when the process does not exist.
Result<uint64_t> process_start_micros(pid_t pid);

enum class StdioMode {
  Pipe,     // a new pipe; our end is returned in SpawnedProcess
  Null,     // /dev/null
  Inherit,  // our own descriptor
};

struct SpawnOptions {
  std::filesystem::path program;   // absolute, relative to our cwd, or a bare name found on PATH
  std::vector<std::string> args;   // arguments after argv[0] (argv[0] is `program` as given)
  std::optional<std::filesystem::path> cwd;
  // The groups of our variables the child needs (platform/environment.h); none by default.
  EnvNeeds env_allow;
  // Names removed after the allow-list was applied (same '*' rule), before env_set.
  std::vector<std::string> env_remove;
  // Pairs set last, in order; a later pair replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env_set;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // Off for programs that must outlive us (the desktop opener); the group is still new.
  bool die_with_parent = true;
  // The child becomes the subreaper of its own descendants (kept across exec): a descendant
  // whose parent ends is re-parented to the child, so it is found below the child while the
  // child lives. For long-lived programs that start servers of their own (agents); the child
  // is then the parent of such orphans, and reaping them is its business.
  bool subreaper = false;
  // Runs the program under the agent guard found at this path (platform/agent_guard): the guard
  // takes the child's place (it leads the new group, and `pid` is its pid), starts the program
  // as its only child with the same streams, folder and environment, and ends after everything
  // below it has ended (SIGTERM, SIGKILL after `guard_grace`), with the program's exit status
  // (or signal). It is the subreaper below the program, so nothing the program starts can leave
  // its tree, and it ends that tree when we end without clean-up (its parent-death signal). A
  // start failure of the program is reported as without the guard; a missing guard fails the
  // start ("failed to start X: the agent guard G is missing").
  std::optional<std::filesystem::path> guard;
  std::chrono::milliseconds guard_grace{5000};
  // The client side of a pseudo-terminal (ours; the child gets a copy): it becomes the child's
  // standard input, output and error, whatever the three modes say, and the controlling
  // terminal of its new session, so that job control and hang-ups work as in a terminal.
  int terminal_fd = -1;
};

// The agent guard beside our own executable (it may be missing; spawn_in_new_group checks).
inline constexpr const char* kAgentGuardName = "corvane-agent-guard";
std::filesystem::path agent_guard_program();

// A started child. Destroying this closes our pipe ends but does not end or reap the process:
// call wait_exit (or terminate_group) so no zombie is left.
struct SpawnedProcess {
  pid_t pid = -1;
  UnixProcessGroup group;
  UniqueFd stdin_fd;   // write end, when stdin_mode is Pipe
  UniqueFd stdout_fd;  // read end, when stdout_mode is Pipe
  UniqueFd stderr_fd;  // read end, when stderr_mode is Pipe
};

// Calls ignore_sigpipe first: whoever spawns a child may write to its pipe.
Result<SpawnedProcess> spawn_in_new_group(const SpawnOptions& options);

// The file spawn_in_new_group would run for `program` with our own PATH (/usr/local/bin,
// /usr/bin and /bin when unset; an empty entry is the current folder): a name with a slash as
// given, else the first executable regular file named so on PATH. Nothing when that is not an
// executable regular file.
std::optional<std::filesystem::path> find_program(const std::string& program);

// A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process:
// SIGPIPE is ignored process-wide (Asio writes pipes on whichever thread runs the task, so a
// per-thread mask would not do). Idempotent and thread-safe; children get the default
// disposition back.
void ignore_sigpipe();

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// Blocks until our child `pid` ends and reaps it. Also answers for a child that terminate_group
// has already reaped.
Result<ExitStatus> wait_exit(pid_t pid);
// Reaps our child `pid` if it has ended; empty while it still runs.
Result<std::optional<ExitStatus>> try_wait(pid_t pid);

enum class GroupState {
  Alive,    // the identity matches and at least one live member exists
  Gone,     // the identity matches (or cannot be disproved) and no live member is left
  NotOurs,  // disproved: another boot, or the leader pid now belongs to a different process
  Unknown,  // could not be checked (the boot id or /proc could not be read): never "gone"
};

struct GroupStatus {
  GroupState state = GroupState::Unknown;
  std::size_t members = 0;  // live (non-zombie) members of the tree; 0 unless Alive
  std::string reason;       // why it could not be checked, or how the identity was disproved
};

GroupStatus probe_group(const UnixProcessGroup& group, const ProcFiles& files = {});

// Live (non-zombie) processes of the tree of group `pgid` (see the file comment), by a scan of
// /proc. An error when /proc cannot be read.
Result<std::size_t> count_group_members(int pgid, const ProcFiles& files = {});

struct TerminateOutcome {
  bool was_alive = false;      // members existed when termination began
  bool killed = false;         // SIGKILL was needed after the grace period
  bool verified_gone = false;  // a final scan found no live member
  std::size_t remaining = 0;   // live members at the end (0 when verified_gone)
};

// SIGTERM to the whole tree, polling every `poll` for up to `grace`, then SIGKILL and polling
// for up to `kill_wait`; every poll scans again, and members that appeared meanwhile are
// signalled too. Refuses (an error, nothing signalled) when the identity does not match or
// cannot be checked; an error, too, when a later scan cannot be read. Members left after the
// kill wait (stuck in uninterruptible sleep) are reported, not an error.
Result<TerminateOutcome> terminate_group(
    const UnixProcessGroup& group, std::chrono::milliseconds grace = std::chrono::seconds(5),
    std::chrono::milliseconds poll = std::chrono::milliseconds(10),
    std::chrono::milliseconds kill_wait = std::chrono::seconds(5), const ProcFiles& files = {});

// One process as seen once: its pid and start time, which together never name another process.
struct SeenProcess {
  int pid = 0;
  uint64_t start_ticks = 0;
  bool operator==(const SeenProcess&) const = default;
};

// The tree of a group we started, with the members seen so far. A member that outlives its
// parent and has left the group can no longer be found through either; as long as a scan saw
// it before, it still belongs to the tree and is ended with it. Thread-safe.
class ProcessTree {
 public:
  explicit ProcessTree(UnixProcessGroup group, ProcFiles files = {});

  const UnixProcessGroup& group() const { return group_; }

  // Scans /proc and remembers the tree's present members (forgetting those that ended).
  Status refresh();
  // Live members now, the remembered ones included; an error when /proc cannot be read.
  Result<std::size_t> count();
  // Ends every member as terminate_group does, the remembered ones included. A leader pid
  // that was reused after the leader was reaped disproves only the group: the remembered
  // members are still ended.
  Result<TerminateOutcome> terminate(std::chrono::milliseconds grace,
                                     std::chrono::milliseconds poll,
                                     std::chrono::milliseconds kill_wait);

 private:
  const UnixProcessGroup group_;
  const ProcFiles files_;
  std::mutex mu_;
  std::vector<SeenProcess> seen_;
};

}  // namespace corvane::platform
