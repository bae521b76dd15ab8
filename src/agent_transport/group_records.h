// Records of the agents' process groups that are still running, so that a start after a crash
// ends what the crashed run left.
//
// Each launch writes one small file into the private folder (platform/temp_files.h), named
// "agent-group-<pgid>-<leaderStartedMicros>.json":
//   {"group": UnixProcessGroup (platform/process_group.h), "owner": {"pid", "startedMicros"}}
// and removes it once the group's tree is verified gone. The owner is the Corvane process that
// launched the agent. The agent guard already ends an agent's tree when its owner dies; a
// record is what is left when even the guard did not get to run its clean-up (it was killed
// with its owner, or the machine stalled).
//
// end_leftover_agents, at start-up, ends the group of every record whose owner no longer runs
// (no process with that pid and start time; another Corvane that is still running keeps its
// agents), after the group's identity has been checked (boot id and leader start time, so a
// reused pid is never signalled), and then removes the record. A record of another boot or of
// a group that has gone is removed without signalling anything. A record that cannot be read
// is removed with a warning; one whose group could not be ended is kept for the next start.
//
// Blocking (file system, /proc, termination waits): call from the blocking pool. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process_group.h"

namespace corvane::agent_transport {

struct AgentGroupRecord {
  platform::UnixProcessGroup group;
  int owner_pid = 0;
  std::uint64_t owner_started_micros = 0;
};

// The record of `group` owned by this process.
Result<AgentGroupRecord> own_group_record(const platform::UnixProcessGroup& group);

// Writes (or replaces) the record in `folder`.
Status write_group_record(const std::filesystem::path& folder, const AgentGroupRecord& record);
// Removes the record of `group` from `folder`; a missing one is success.
Status remove_group_record(const std::filesystem::path& folder,
                           const platform::UnixProcessGroup& group);

struct LeftoverSweep {
  std::size_t ended = 0;            // groups that had live members and were ended
  std::size_t removed = 0;          // records removed (ended, gone, not ours, unreadable)
  std::vector<std::string> errors;  // groups that could not be ended, records that could not go
};

// See the file comment. `grace`: SIGTERM to SIGKILL, and the kill wait.
LeftoverSweep end_leftover_agents(const std::filesystem::path& folder,
                                  std::chrono::milliseconds grace);

}  // namespace corvane::agent_transport
