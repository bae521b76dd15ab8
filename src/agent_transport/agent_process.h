// One running agent process and its transport: the process in a process group of its own,
// its standard input and output as a stream of lines (one JSON-RPC message per line), its
// standard error captured, and the watch over its exit.
//
// Launch starts the program (from the blocking pool, so the parent-death signal is tied to a
// long-lived thread) in a new session and process group led by its guard (see Containment),
// with the environment of agent_command.h, and then runs two tasks of its own: the standard-error capture (each raw
// line is first offered to the line filter; a line it does not consume is redacted, handed to
// the observer, kept as a 1 MiB tail and appended to the stderr log) and the exit watch (a
// pidfd, so no thread waits per agent).
//
// Lines: an incoming line ends at a line feed, which is removed together with a carriage
// return right before it; a last line without a line feed is still delivered at end of stream.
// An outgoing line is written as its text and exactly one line feed (a line that holds a line
// feed itself is refused: it would split into two messages); lines handed over together share
// their writes. The observer sees each line before it is returned or written (an outgoing one
// redacted, agent_command.h).
//
// Containment: the agent runs under the agent guard (SpawnOptions::guard in
// platform/process_group.h), which leads a new session and group, is the agent's parent and
// the subreaper of everything below it, and ends last. So a descendant that left the group
// (setsid, Node's `detached: true`, a double fork) cannot leave the guard's tree, however
// quickly its parents end; and when Corvane itself dies without clean-up, the guard ends the
// tree. The process this transport waits for and reports on (pid, group, exit) is the guard,
// whose exit status is the agent's. While the agent runs, its group is recorded
// (group_records.h) so that a start after a crash ends what was left; the record goes once the
// tree is verified gone.
//
// Exit: when the agent process ends, whatever it left running in its tree is ended too (by the
// guard, and checked here), and then the exit is reported.
//
// Close: closes standard input, then ends the whole tree (SIGTERM, then SIGKILL after the grace
// period, scanning every 10 ms and signalling what appeared meanwhile) and succeeds only when a
// scan found no member left, forked and detached grandchildren included; the process is
// reaped. The destructor of the last handle does the same on the blocking pool when close was
// never called, so no agent outlives its transport.
//
// Thread safety: one task at a time may read lines and one (other) task at a time may write
// them; everything else may be called from any task. Cancelling read_line loses nothing (the
// bytes stay buffered for the next call); cancelling write_line or write_lines may leave a
// partial line, after which the connection is to be closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_transport/agent_command.h"
#include "agent_transport/stderr_capture.h"
#include "core/error.h"
#include "core/task.h"
#include "platform/process_group.h"

namespace corvane {
class Runtime;
}

namespace corvane::agent_transport {

// Sees each standard-error line as the agent wrote it (line end removed, bytes unchecked),
// before redaction. True consumes the line: it then reaches no observer, no tail and no log.
// Runs on the capture task for every line: it must not block.
using StderrLineFilter = std::function<bool(std::string_view raw_line)>;

struct TransportOptions {
  std::size_t stderr_tail_bytes = kStderrTailBytes;
  // The stderr log in the private folder, rotated at its cap (platform/log_rotation.h); empty
  // for none.
  std::string stderr_log_name{kStderrLogName};
  StderrLineFilter stderr_line_filter;
  // An incoming line longer than this fails read_line (the agent is misbehaving).
  std::size_t max_line_bytes = 64u << 20;
  std::chrono::milliseconds terminate_grace{5000};
  std::chrono::milliseconds terminate_poll{10};
  // The agent guard; empty: the one beside our executable (platform::agent_guard_program).
  std::filesystem::path guard_program;
  // Where the group record is kept; empty: the private folder (platform/temp_files.h).
  std::filesystem::path group_records;
};

// How a process ended, and the transport's failure text for it.
struct AgentExit {
  platform::ExitStatus status;
  // Empty when the exit code was 0; else "Process exited with exit code: N" (or "signal: N"),
  // followed by ": " and the captured standard error when there was any.
  std::string failure;
  bool success() const { return status.success(); }
};

// "exit code: N" (hexadecimal "0x%08x" when the top bit is set), or "signal: N" for a process
// a signal ended.
std::string exit_description(const platform::ExitStatus& status);

class AgentProcess : public std::enable_shared_from_this<AgentProcess> {
 public:
  // Starts the process. Errors: the system's start failure ("failed to start X: ..."),
  // "Failed to open stdin|stdout|stderr".
  static Task<Result<std::shared_ptr<AgentProcess>>> launch(Runtime& runtime, AgentLaunch launch,
                                                            TransportOptions options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  const std::string& name() const;
  // The guard's pid, which is the group's id.
  int pid() const;
  // The identity to store with a run, for owner queries after a restart.
  const platform::UnixProcessGroup& group() const;

  // The next line from standard output; nothing at end of stream.
  Task<Result<std::optional<std::string>>> read_line();
  // The next complete line already read from standard output, without waiting or copying (the
  // observer sees it as read_line's would); nothing when no whole line is buffered. The view
  // stays valid until the next read_line, which also delivers the last unterminated line at
  // end of stream. A reader drains these, then awaits read_line for more.
  std::optional<std::string_view> next_buffered_line();
  // Writes `line` and a line feed to standard input (the text is not copied: keep it alive
  // until the write has completed).
  Task<Status> write_line(std::string_view line);
  // Writes each line and a line feed after it, in order, gathered into as few writes as the
  // pipe takes (the texts are not copied: keep them alive until the write has completed). A
  // line that holds a line feed is refused; the lines before it are written.
  Task<Status> write_lines(std::span<const std::string_view> lines);
  // Closes standard input (the agent sees end of stream).
  void close_stdin();

  // Waits for the process to end (any number of waiters). The failure text includes the
  // standard error captured up to the end of its stream.
  Task<Result<AgentExit>> wait_exit();
  bool has_exited() const;

  // The captured standard error so far (with the truncation marker when bytes were dropped).
  std::string stderr_text() const;

  // Ends the process tree and waits until it is verified gone (see the file comment).
  // Idempotent. Errors: /proc could not be read, or members survived the kill ("Agent process
  // group still has active processes").
  Task<Status> close();

  struct Impl;

 private:
  explicit AgentProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// ---- owner queries by stored identity (after a restart; block: call from the blocking pool) --

// Live members of the group's tree; nothing when the identity is not ours any more (another
// boot, or the leader's pid reused), which also means nothing of ours is left to end. An error
// when it could not be checked (the boot id or /proc unreadable).
Result<std::optional<std::size_t>> agent_group_active_processes(
    const platform::UnixProcessGroup& group);

// Ends every live member of the tree (SIGTERM, then SIGKILL at `timeout`, polling every 10 ms).
// Success when nothing is left or the identity is not ours (nothing is signalled then);
// "Agent process group still has active processes" when members survive; an error when it
// could not be checked.
Status terminate_agent_group(const platform::UnixProcessGroup& group,
                             std::chrono::milliseconds timeout);

}  // namespace corvane::agent_transport
