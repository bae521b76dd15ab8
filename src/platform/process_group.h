// Child processes that run in their own process group, and the groups' lifetime.
//
// Every agent (and every probe child) starts as the leader of a new session and process group,
// so that the whole tree it forks can be counted and ended as one, also by a later run of the
// program after a restart. A group is named by UnixProcessGroup: the group id alone could be
// reused after the group died, so the identity also holds the boot id and the leader's start
// time, and nothing is ever signalled unless both still match.
//
// What a spawned child gets:
//   - a new session (setsid), so it leads a group whose id equals its pid;
//   - SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG; Linux ties the death
//     signal to the spawning *thread*, so spawn from a long-lived thread such as a pool worker);
//   - standard input, output and error as chosen (a new pipe, /dev/null or ours); every other
//     descriptor is closed at exec, including ones that other code opened without O_CLOEXEC;
//   - an environment built only from an allow-list of our own variables plus explicit pairs;
//   - default signal dispositions and an empty signal mask.
// A program name without a slash is looked up on PATH (the child's PATH when set, else ours);
// nothing ever goes through a shell. A failed start is reported as an error with the system's
// text ("failed to start X: No such file or directory"), never as a child exit code.
//
// Zombies: a member that has exited but not been reaped no longer counts as live. Our own
// children are reaped by wait_exit/try_wait, and a group leader that is our child also by
// probe_group and terminate_group (wait_exit still reports its status afterwards); zombies of
// other parents are not counted, since they can no longer run or be signalled. Installing
// SIGCHLD as SIG_IGN (or SA_NOCLDWAIT) would break all waiting: the program must not.
//
// Blocking: spawn_in_new_group returns once the child has exec'd (or failed to). wait_exit,
// terminate_group and the /proc scans block; call them from the blocking pool, never from an
// io_context thread. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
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

// The kernel's boot id, trimmed. Changes on every boot, so a stored identity from an earlier
// boot never matches.
Result<std::string> current_boot_id();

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
  // Names copied from our environment when set; a name ending in '*' copies every variable
  // with that prefix ("LC_*").
  std::vector<std::string> env_allow;
  // Names removed after the allow-list was applied (same '*' rule), before env_set.
  std::vector<std::string> env_remove;
  // Pairs set last, in order; a later pair replaces an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env_set;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
  // Off for programs that must outlive us (the desktop opener); the group is still new.
  bool die_with_parent = true;
};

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
  NotOurs,  // another boot, or the leader pid now belongs to a different process
};

struct GroupStatus {
  GroupState state = GroupState::Gone;
  std::size_t members = 0;  // live (non-zombie) members; 0 unless Alive
};

GroupStatus probe_group(const UnixProcessGroup& group);

// Live (non-zombie) processes whose process group is `pgid`, by a scan of /proc.
std::size_t count_group_members(int pgid);

struct TerminateOutcome {
  bool was_alive = false;      // members existed when termination began
  bool killed = false;         // SIGKILL was needed after the grace period
  bool verified_gone = false;  // a final scan found no live member
  std::size_t remaining = 0;   // live members at the end (0 when verified_gone)
};

// SIGTERM to the whole group, polling every `poll` for up to `grace`, then SIGKILL and polling
// for up to `kill_wait`. Refuses (an error, nothing signalled) when the identity does not match.
// Members left after the kill wait (stuck in uninterruptible sleep) are reported, not an error.
Result<TerminateOutcome> terminate_group(
    const UnixProcessGroup& group, std::chrono::milliseconds grace = std::chrono::seconds(5),
    std::chrono::milliseconds poll = std::chrono::milliseconds(10),
    std::chrono::milliseconds kill_wait = std::chrono::seconds(5));

}  // namespace corvane::platform
