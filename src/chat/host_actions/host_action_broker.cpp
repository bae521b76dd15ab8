#include "chat/host_actions/host_action_broker.h"

#include <spdlog/logger.h>

#include <limits>
#include <utility>

#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/time_util.h"
#include "core/timer.h"
#include "core/uuid.h"

namespace corvane::chat::host_actions {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::host_actions");
  return log;
}

std::int64_t saturating_deadline_at(Duration deadline) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  const std::int64_t add = ms < 0 ? 0 : ms;
  const std::int64_t now = now_epoch_millis();
  return add > kMax - now ? kMax : now + add;
}

HostActionResult result_of(std::string request_id, HostActionName action,
                           HostActionResultStatus status, std::optional<std::string> message) {
  HostActionResult r;
  r.request_id = std::move(request_id);
  r.action = action;
  r.status = status;
  r.message = std::move(message);
  return r;
}

HostActionCancelled notice_of(const std::string& request_id, const PendingHostAction& entry,
                              HostActionCancelReason reason) {
  HostActionCancelled n;
  n.request_id = request_id;
  n.session_id = entry.context.session_id;
  n.project_key = entry.context.project_key;
  n.instance_id = entry.context.instance_id;
  n.reason = reason;
  return n;
}

bool acknowledgement_status(HostActionResultStatus s) {
  switch (s) {
    case HostActionResultStatus::Displayed:
    case HostActionResultStatus::Empty:
    case HostActionResultStatus::NotVisible:
    case HostActionResultStatus::Unavailable:
    case HostActionResultStatus::Busy:
    case HostActionResultStatus::Error:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::variant<HostActionRegistration, HostActionResult> HostActionBroker::register_action(
    HostActionRegistrationContext context, const ValidatedHostAction& action, Duration deadline) {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : pending_) {
    if (entry.context.session_id == context.session_id &&
        entry.context.instance_id == context.instance_id) {
      return host_action_failure(action.name(), HostActionResultStatus::Busy, kBusyText);
    }
  }
  HostActionRegistration registration;
  registration.event.request_id = new_uuid_v4();
  registration.event.session_id = context.session_id;
  registration.event.project_path = context.project_path;
  registration.event.project_key = context.project_key;
  registration.event.instance_id = context.instance_id;
  registration.event.deadline_at = saturating_deadline_at(deadline);
  registration.event.action = action.name();
  registration.event.arguments = action.arguments_json();
  registration.deadline = deadline;
  auto [tx, rx] = make_oneshot<HostActionResult>();
  registration.result = std::move(rx);
  pending_.emplace(registration.event.request_id,
                   PendingHostAction{std::move(context), std::move(tx), action.name()});
  return registration;
}

DeliveryOutcome HostActionBroker::deliver(const HostActionEvent& event,
                                          const HostActionTurnGate& gate, std::uint64_t turn) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(event.request_id);
  const std::uint64_t word = gate.load();
  if (it == pending_.end() || it->second.context.turn != turn || gate_mode(word) != 1 ||
      gate_turn(word) != turn) {
    return {HostActionDelivery::NotDelivered, {}};
  }
  if (!events_) return {HostActionDelivery::EmissionFailed, "no window to deliver to"};
  Status sent = events_->emit_text(kHostActionEventName, dump_compact(event.to_json()));
  if (!sent) return {HostActionDelivery::EmissionFailed, sent.error().text()};
  return {HostActionDelivery::Delivered, {}};
}

AckOutcome HostActionBroker::acknowledge(const HostActionAck& ack) {
  if (!acknowledgement_status(ack.status)) return AckOutcome::InvalidStatus;
  PendingHostAction entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(ack.request_id);
    if (it == pending_.end()) return AckOutcome::Stale;
    const PendingHostAction& e = it->second;
    if (ack.version != kHostActionProtocolVersion || ack.session_id != e.context.session_id ||
        ack.project_key != e.context.project_key || ack.instance_id != e.context.instance_id ||
        ack.action != e.action) {
      return AckOutcome::Stale;
    }
    entry = std::move(it->second);
    pending_.erase(it);
  }
  (void)entry.result.send(result_of(ack.request_id, entry.action, ack.status, ack.message));
  return AckOutcome::Accepted;
}

std::optional<HostActionCancelled> HostActionBroker::take(const std::string& request_id,
                                                          HostActionResultStatus status,
                                                          std::string message,
                                                          HostActionCancelReason reason) {
  PendingHostAction entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return std::nullopt;
    entry = std::move(it->second);
    pending_.erase(it);
  }
  (void)entry.result.send(result_of(request_id, entry.action, status, std::move(message)));
  return notice_of(request_id, entry, reason);
}

void HostActionBroker::cancel_for_turn(HostActionTurnGate& gate, const std::string& session_id,
                                       std::uint64_t instance_id) {
  std::vector<std::pair<std::string, PendingHostAction>> removed;
  {
    std::lock_guard lock(mu_);
    std::uint64_t word = gate.load();
    while (gate_mode(word) != 0 && !gate.compare_exchange_weak(word, word & ~std::uint64_t{3})) {
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.context.session_id == session_id &&
          it->second.context.instance_id == instance_id) {
        removed.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  finish_cancelled(std::move(removed));
}

void HostActionBroker::end_turn(HostActionTurnGate& gate, const std::string& session_id,
                                std::uint64_t instance_id, std::uint64_t turn) {
  std::vector<std::pair<std::string, PendingHostAction>> removed;
  {
    std::lock_guard lock(mu_);
    std::uint64_t word = gate.load();
    if (gate_turn(word) == turn && (gate_mode(word) == 1 || gate_mode(word) == 2)) {
      (void)gate.compare_exchange_strong(word, turn << 2);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto& c = it->second.context;
      if (c.session_id == session_id && c.instance_id == instance_id && c.turn == turn) {
        removed.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  finish_cancelled(std::move(removed));
}

void HostActionBroker::finish_cancelled(
    std::vector<std::pair<std::string, PendingHostAction>> removed) const {
  for (auto& [id, entry] : removed) {
    (void)entry.result.send(
        result_of(id, entry.action, HostActionResultStatus::Cancelled, kTurnEndedText));
    emit_cancelled(notice_of(id, entry, HostActionCancelReason::Cancelled));
  }
}

void HostActionBroker::emit_cancelled(const HostActionCancelled& notice) const {
  Status sent = events_ ? events_->emit_text(kHostActionCancelledEventName,
                                             dump_compact(notice.to_json()))
                        : Status(Error::plain("no window to deliver to"));
  if (!sent) {
    logger()->warn("Failed to deliver Corvane host action cancellation error={}",
                   sent.error().text());
  }
}

Task<void> await_host_action_result(std::shared_ptr<HostActionBroker> broker,
                                    std::string request_id, HostActionName action,
                                    acp::jsonrpc::Responder responder,
                                    OneshotReceiver<HostActionResult> result, Duration deadline) {
  HostActionResult answer;
  auto first = co_await timeout(deadline, result.recv());
  if (first) {
    answer = std::move(*first);
  } else if (!first.error().is(kDeadlineReason)) {
    answer = result_of(request_id, action, HostActionResultStatus::Cancelled,
                       kCancelledBeforeCompletion);
  } else {
    if (auto notice = broker->take(request_id, HostActionResultStatus::Timeout, kTimedOutText,
                                   HostActionCancelReason::Timeout)) {
      broker->emit_cancelled(*notice);
    }
    auto second = co_await result.recv();
    answer = second ? std::move(*second)
                    : result_of(request_id, action, HostActionResultStatus::Timeout, kTimedOutText);
  }
  Status sent = responder.respond(answer.to_json());
  if (!sent) {
    logger()->warn("Failed to respond to Corvane host action request error={}", sent.error().text());
  }
}

}  // namespace corvane::chat::host_actions
