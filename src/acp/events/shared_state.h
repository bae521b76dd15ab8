// AcpSharedState: what every emitter of one agent connection's events needs to know.
//
// One value per connection is made when the connection is created; the session worker, the
// pool's handle and the permission handler each hold a copy. Copies share, through pointers,
// the things that must be one per connection: the event sequence counter, the flags the
// start-up and the stop command set (capabilities and cancel), the agent's latest context
// usage report, and the wake-up of a compaction record's move. The turn's own values — the
// input id, the managed run and whether a remote device started it — are plain members of a
// copy: the worker makes the turn's copy with for_turn() and hands it to whatever emits for
// that turn, so no emitter ever reads a value that another task is changing.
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
#include "core/sync.h"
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

// The agent's latest standard `usage_update` on this connection: how much of its window the
// session's context holds, the window it grants for the model, and the model. The agent sends
// one after every assistant message and after a compaction, with the model under
// `_meta["_claude/model"]` when it knows it; a report without a model keeps the one named last
// (or the one the connection last switched to).
//
// Freshness: every turn taken on the connection (a prompt or a native compaction) begins a new
// epoch, so a figure taken before it says nothing of the context after it. A figure is fresh
// when it was reported in the current epoch: the last turn's or compaction's own final report,
// or one sent between turns (the agent's own compaction). A confirmed model switch keeps the
// figure fresh: the history is the same, and until its next report the agent's window is the
// one it last named.
struct ContextUsageFigure {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::string model;  // empty: never named
  std::uint64_t epoch = 0;
  bool operator==(const ContextUsageFigure&) const = default;
};

class LatestContextUsage {
 public:
  void record(std::uint64_t used, std::uint64_t size, std::optional<std::string> model) {
    std::lock_guard lock(mutex_);
    if (model && !model->empty()) model_ = std::move(*model);
    figure_ = ContextUsageFigure{used, size, model_, epoch_};
  }
  void turn_began() {
    std::lock_guard lock(mutex_);
    ++epoch_;
  }
  void model_confirmed(std::string model) {
    std::lock_guard lock(mutex_);
    model_ = std::move(model);
    if (figure_) figure_->model = model_;
  }
  // The latest figure, whatever its epoch.
  std::optional<ContextUsageFigure> latest() const {
    std::lock_guard lock(mutex_);
    return figure_;
  }
  // The latest figure when it was reported since the last turn began.
  std::optional<ContextUsageFigure> fresh() const {
    std::lock_guard lock(mutex_);
    if (figure_ && figure_->epoch == epoch_) return figure_;
    return std::nullopt;
  }
  std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ContextUsageFigure> figure_;
  std::string model_;
  std::uint64_t epoch_ = 0;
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
  // The current turn came from a paired remote device: the window shows it as such and keeps
  // nothing of it.
  bool remote_turn = false;
  // The connection's identity in diagnostic records (batch, instance, generation); without it
  // a diagnostic takes the emitting thread's context.
  std::optional<services::DiagnosticContext> diagnostic_context;

  std::shared_ptr<std::atomic<std::uint64_t>> event_seq =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<AcpConnectionFlags> flags = std::make_shared<AcpConnectionFlags>();
  std::shared_ptr<ConnectionStateEvents> state_events = std::make_shared<ConnectionStateEvents>();
  std::shared_ptr<StandardCompactionReports> standard_compaction =
      std::make_shared<StandardCompactionReports>();
  std::shared_ptr<LatestContextUsage> context_usage = std::make_shared<LatestContextUsage>();
  // Woken each time a compaction record of this connection is written and emitted.
  std::shared_ptr<Notify> maintenance_moved = std::make_shared<Notify>();

  static AcpSharedState create(std::uint64_t instance_id, bool background = false) {
    AcpSharedState s;
    s.instance_id = instance_id;
    s.background = background;
    return s;
  }

  // The number of the next event: the counter's value before the increment.
  std::uint64_t next_seq() const { return event_seq->fetch_add(1, std::memory_order_relaxed); }

  // A copy for one turn: same counter and flags, this turn's input, run and origin.
  AcpSharedState for_turn(std::optional<std::string> turn_input_id,
                          std::shared_ptr<services::run_store::ManagedRun> run,
                          bool remote = false) const {
    AcpSharedState s = *this;
    s.input_id = std::move(turn_input_id);
    s.managed_run = std::move(run);
    s.remote_turn = remote;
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
