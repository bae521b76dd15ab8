// The terminal manager: every terminal of the application, by the id its caller chose, behind
// one lock. The terminal commands receive it instead of the application state; it lives until
// the process ends and starts with no terminal (terminals are never kept across starts).
//
// A terminal is one shell on a pseudo-terminal, leading a session and process group of its
// own. Its output is decoded as UTF-8 and pushed to the window as "terminal://output/<id>"
// {"data": text}, and kept (the last 10000 chunks, at most about the view's scrollback; see
// ReplayBuffer) for terminal_replay; when the shell's side
// of the pseudo-terminal closes, "terminal://exit/<id>" {"exit_code": code} follows, the code
// being the shell's exit code, or null when a signal ended it. Input is queued and written by
// a thread of the terminal's own, so a shell that does not read never blocks a caller.
//
// A terminal's whole process tree ends with it: with kill_terminal, with a spawn that replaces
// it under the same id (the replaced terminal sends no further event), and when its shell exits
// by itself (what the shell left running, background jobs included, is ended then too; the
// record stays listed until it is killed). Destroying the manager ends every terminal.
//
// Flow control: a terminal stops reading its pseudo-terminal while the window is behind, so a
// flood (`yes`, `cat` of a large file) waits in the shell instead of piling up on the way to
// the page. Every output event counts its text's UTF-16 length as unacknowledged; the page
// acknowledges (acknowledge_terminal) what it has drawn. Above `high_mark` the reader pauses
// until the count falls to `low_mark`. A page that went away acknowledges nothing: a replay
// (what a page that comes back asks for first) starts the count afresh, and so does a pause
// in which nothing was acknowledged for `stall`. An event that could not be pushed (an id
// that no event name can carry, no window) is not counted.
//
// Ending a terminal waits for its processes, so spawn_terminal and kill_terminal block: call
// them from the blocking pool. The lock is held only to look up, insert or remove a record,
// never while a process is started or waited for, so other terminals stay usable meanwhile.
//
// Errors are the display texts "Terminal spawn failed: ...", "Terminal not found: <id>",
// "Terminal write failed: channel closed" and "Terminal resize failed: ...".
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace corvane {
struct EventSink;
}

namespace corvane::services::terminal {

struct ManagedTerminal;  // the record of one live terminal (terminal_manager.cpp)

struct TerminalInfo {
  std::string id;
  std::string cwd;    // the folder the shell started in
  std::string shell;  // the shell as requested or chosen
};
// {"id", "cwd", "shell"} in this order.
void to_json(nlohmann::ordered_json& j, const TerminalInfo& info);

// How long ending a terminal may take, and how far its output may run ahead of the window.
struct TerminalTimings {
  // Between the hang-up and termination signals and SIGKILL.
  std::chrono::milliseconds kill_grace{500};
  // After the shell's side closed, how long the exit event waits for the shell's exit code.
  std::chrono::milliseconds exit_code_wait{2000};
  // Unacknowledged output (UTF-16 code units) at which reading pauses, and to which it must
  // fall before reading goes on. Up to six bytes of frame each (binary output), so the high
  // mark keeps a window connection's queue to a few MiB.
  std::size_t high_mark = 512 * 1024;
  std::size_t low_mark = 128 * 1024;
  // A pause without any acknowledgement for this long: the page is taken to be gone.
  std::chrono::milliseconds stall{5000};
};

class TerminalManager {
 public:
  // `events` may be null (nothing is pushed); it must outlive the manager.
  explicit TerminalManager(EventSink* events = nullptr, TerminalTimings timings = {});
  ~TerminalManager();
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;

  // Starts `shell` (else default_terminal_shell()) in `cwd` (see terminal_working_dir) on a
  // 24 x 80 pseudo-terminal. A terminal already under `id` is replaced and ended. Blocking.
  Status spawn_terminal(const std::string& id, const std::optional<std::string>& cwd,
                        const std::optional<std::string>& shell);
  // Queues `data` for the shell, unchanged.
  Status write_terminal(const std::string& id, const std::string& data);
  Status resize_terminal(const std::string& id, std::uint16_t rows, std::uint16_t cols);
  // Removes the terminal and ends its process tree; returns once the shell has ended. Blocking.
  Status kill_terminal(const std::string& id);
  std::vector<TerminalInfo> list_terminals() const;
  // The kept output, oldest first. Every chunk in it was pushed as an event before the call
  // returned; chunks pushed later are not in it.
  // Starts the count of unacknowledged output afresh, since the page that asks redraws from it.
  Result<std::string> replay_terminal(const std::string& id) const;
  // The page has drawn `units` (UTF-16 code units) of the terminal's output events.
  Status acknowledge_terminal(const std::string& id, std::uint64_t units);

  std::size_t count() const;

 private:
  EventSink* const events_;
  const TerminalTimings timings_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ManagedTerminal>, std::less<>> terminals_;
};

}  // namespace corvane::services::terminal
