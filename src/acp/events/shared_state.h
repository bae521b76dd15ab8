// AcpSharedState: what every emitter of one agent connection's events needs to know.
//
// One value per connection is made when the connection is created; the session worker, the
// pool's handle and the permission handler each hold a copy. Copies share, through pointers,
// the things that must be one per connection: the event sequence counter, and the flags the
// start-up and the stop command set (capabilities and cancel). The turn's own values — the
// input id and the managed run — are plain members of a copy: the worker makes the turn's copy
// with for_turn() and hands it to whatever emits for that turn, so no emitter ever reads a
// value that another task is changing.
//
// Sequence numbers: every caller takes the number of an event itself, immediately before it
// emits, with next_seq() (the counter's value before an atomic increment). Numbers are unique
// and increasing per connection; a session update takes one number for its trace records and
// its event.
//
// Thread safety: a copy may be read from any thread; next_seq() and the flags are atomics.
// Changing a copy's plain members is the holder's business (one task each).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/events/standard_compaction.h"
#include "services/diagnostics/diagnostic_context.h"

namespace corvane::services::run_store {
class ManagedRun;
}

namespace corvane::acp::events {

// Set by the start-up from the agent's announced capabilities; read by the pool's handle.
struct AcpConnectionFlags {
  std::atomic<bool> steering_supported{false};
  std::atomic<bool> native_compaction_supported{false};
  std::atomic<bool> input_ack_supported{false};
  // The agent takes an input into its running turn through `_session/steering` (the installed
  // agent's form, announced under the top-level `_meta.steering` of its initialize answer).
  std::atomic<bool> session_steering_supported{false};
  // The agent reports its compactions as the standard `compaction_update` (it answers the
  // client capability `session.compaction`) and takes "/compact" as a prompt: its updates are
  // read as compaction notices (standard_compaction.h).
  std::atomic<bool> standard_compaction_reports{false};
  // Stop was requested: visible at once to the worker and to steering checks.
  std::atomic<bool> cancel_requested{false};
};

// The last pushed event of each session-state kind (model list, model, usage, MCP readiness):
// a turn's event log starts with them, so that a page that joins during the turn also has what
// its header shows.
struct ConnectionStateEvents {
  void remember(std::string_view type, std::string text) {
    std::lock_guard lock(mutex);
    for (auto& held : latest) {
      if (held.first == type) {
        held.second = std::move(text);
        return;
      }
    }
    latest.emplace_back(std::string(type), std::move(text));
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& held : latest) out.push_back(held.second);
    return out;
  }

  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> latest;
};

struct AcpSharedState {
  // Runtime instance id of the agent process.
  std::uint64_t instance_id = 0;
  // The connection's events go to "acp://background-event" instead of "acp://event".
  bool background = false;
  // Input whose turn the connection is running.
  std::optional<std::string> input_id;
  // The run of the current turn, when the turn is a managed run.
  std::shared_ptr<services::run_store::ManagedRun> managed_run;
  // The connection's identity in diagnostic records (batch, instance, generation); without it
  // a diagnostic takes the emitting thread's context.
  std::optional<services::DiagnosticContext> diagnostic_context;

  std::shared_ptr<std::atomic<std::uint64_t>> event_seq =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AcpConnectionFlags> flags = std::make_shared<AcpConnectionFlags>();
  std::shared_ptr<ConnectionStateEvents> state_events = std::make_shared<ConnectionStateEvents>();
  std::shared_ptr<StandardCompactionReports> standard_compaction =
      std::make_shared<StandardCompactionReports>();

  static AcpSharedState create(std::uint64_t instance_id, bool background = false) {
    AcpSharedState s;
    s.instance_id = instance_id;
    s.background = background;
    return s;
  }

  // The number of the next event: the counter's value before the increment.
  std::uint64_t next_seq() const { return event_seq->fetch_add(1, std::memory_order_relaxed); }

  // A copy for one turn: same counter and flags, this turn's input and run.
  AcpSharedState for_turn(std::optional<std::string> turn_input_id,
                          std::shared_ptr<services::run_store::ManagedRun> run) const {
    AcpSharedState s = *this;
    s.input_id = std::move(turn_input_id);
    s.managed_run = std::move(run);
    return s;
  }

  bool steering_supported() const { return flags->steering_supported.load(); }
  bool native_compaction_supported() const { return flags->native_compaction_supported.load(); }
  bool input_ack_supported() const { return flags->input_ack_supported.load(); }
  bool session_steering_supported() const { return flags->session_steering_supported.load(); }
  bool standard_compaction_reports() const { return flags->standard_compaction_reports.load(); }
  // Steering can go into a running turn in one of the two forms.
  bool any_steering_supported() const {
    return (steering_supported() && input_ack_supported()) || session_steering_supported();
  }
};

}  // namespace corvane::acp::events
