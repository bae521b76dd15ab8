// The host-action broker: the host actions an agent asked for and the window has not answered
// yet, by request id, behind one ordinary lock. One per application, empty at start; the
// host-action handler of every agent connection and the session workers share it.
//
// An action is registered under a fresh id, delivered to the window as `corvane://host-action`
// while its turn is still open, and resolved exactly once, by whichever removes its entry
// first: the window's matching acknowledgement (acknowledge), the deadline (take from the
// waiter), the end of its turn (end_turn, from the worker's turn guard) or a stop of the
// session (cancel_for_turn). Whoever removes the entry sends the action's one result to its
// waiter, which answers the agent (await_host_action_result).
//
// The turn gate is one word per agent connection: turn number × 4 + mode (0 no turn, 1 a turn
// that may use host actions, 2 one that may not). The worker opens each turn by replacing it;
// only cancel_for_turn and end_turn lower it, under the broker lock, and end_turn only for its
// own turn number, so a late guard never closes a newer turn.
//
// The lock guards the map alone and is never held across a wait or any database work; results
// go out on one-shot channels after it is released.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/jsonrpc/connection.h"
#include "core/channel.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "chat/host_actions/host_action_protocol.h"

namespace corvane {
struct EventSink;
}

namespace corvane::chat::host_actions {

inline constexpr const char* kHostActionDeadlineName = "host_action.deadline";
inline constexpr std::chrono::seconds kHostActionDeadline{10};
inline constexpr std::string_view kHostActionEventName = "corvane://host-action";
inline constexpr std::string_view kHostActionCancelledEventName = "corvane://host-action-cancelled";

inline constexpr const char* kBusyText = "Another Corvane host action is still pending";
inline constexpr const char* kTurnEndedText = "The owning ACP turn or instance ended";
inline constexpr const char* kCancelledBeforeCompletion =
    "The Corvane host action was cancelled before completion";
inline constexpr const char* kTimedOutText =
    "Corvane host action timed out before a matching UI acknowledgement";
inline constexpr const char* kAckStatusInvalid = "Host action ACK status is invalid";
inline constexpr const char* kAckStale = "Host action request is stale or does not match";

using HostActionTurnGate = std::atomic<std::uint64_t>;

inline std::uint64_t gate_turn(std::uint64_t word) { return word >> 2; }
inline std::uint64_t gate_mode(std::uint64_t word) { return word & 3; }

struct HostActionRegistrationContext {
  std::string session_id;
  std::string project_path;
  std::string project_key;
  std::uint64_t instance_id = 0;
  std::uint64_t turn = 0;
};

struct HostActionRegistration {
  HostActionEvent event;
  Duration deadline{};
  OneshotReceiver<HostActionResult> result;
};

struct PendingHostAction {
  HostActionRegistrationContext context;
  OneshotSender<HostActionResult> result;
  HostActionName action = HostActionName::OpenFile;
};

enum class HostActionDelivery { Delivered, NotDelivered, EmissionFailed };
struct DeliveryOutcome {
  HostActionDelivery kind = HostActionDelivery::NotDelivered;
  std::string error;  // the emission's error
};

enum class AckOutcome { Accepted, InvalidStatus, Stale };

class HostActionBroker {
 public:
  // `events` receives the window events and must outlive the broker; null drops them.
  explicit HostActionBroker(EventSink* events = nullptr) : events_(events) {}

  // A registration, or the "busy" result when the session and instance already have one.
  std::variant<HostActionRegistration, HostActionResult> register_action(
      HostActionRegistrationContext context, const ValidatedHostAction& action, Duration deadline);
  // Emits the event while the action is pending, of this turn, and the gate shows that turn
  // open (mode 1); the entry stays in place when it is not delivered.
  DeliveryOutcome deliver(const HostActionEvent& event, const HostActionTurnGate& gate,
                          std::uint64_t turn);
  AckOutcome acknowledge(const HostActionAck& ack);
  // Removes the action and sends its waiter {status, message}; the window's notice, or none
  // when it was no longer pending.
  std::optional<HostActionCancelled> take(const std::string& request_id,
                                          HostActionResultStatus status, std::string message,
                                          HostActionCancelReason reason);
  // A stop: the gate lowered whatever its turn, every action of the session and instance
  // cancelled.
  void cancel_for_turn(HostActionTurnGate& gate, const std::string& session_id,
                       std::uint64_t instance_id);
  // The end of turn `turn`: the gate lowered only while it still shows that turn; that turn's
  // actions cancelled.
  void end_turn(HostActionTurnGate& gate, const std::string& session_id, std::uint64_t instance_id,
                std::uint64_t turn);

  // Emits `corvane://host-action-cancelled`; a failure is logged.
  void emit_cancelled(const HostActionCancelled& notice) const;

  std::size_t pending_count() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  // Sends each removed action its "cancelled" result and the window its notice.
  void finish_cancelled(std::vector<std::pair<std::string, PendingHostAction>> removed) const;

  EventSink* events_;
  mutable std::mutex mu_;
  std::map<std::string, PendingHostAction, std::less<>> pending_;
};

// The waiter of one delivered action: the window's result, or the time-out after `deadline`
// (monotonic), or a cancellation; then the one answer to the agent.
Task<void> await_host_action_result(std::shared_ptr<HostActionBroker> broker,
                                    std::string request_id, HostActionName action,
                                    acp::jsonrpc::Responder responder,
                                    OneshotReceiver<HostActionResult> result, Duration deadline);

}  // namespace corvane::chat::host_actions
