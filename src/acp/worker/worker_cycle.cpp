// The session worker between turns, for the model cycles the agent runs on its own (see
// agent_cycle.h): such a cycle holds the connection's turn like a prompt does, so that an input
// typed meanwhile waits in the queue, and its events are the connection's background work
// ("acp://background-event"). It ends at its result's usage report and is stored once as a
// background result of the session; a stop or a lost agent keeps it as unfinished.
#include "acp/worker/worker_impl.h"
#include "core/uuid.h"

namespace corvane::acp::worker {

using nlohmann::json;

namespace {

bool carries_background_result(const protocol::SessionNotification& n) {
  return n.meta && n.meta->is_object() && n.meta->contains("corvaneBackground");
}

// What the cycle shows: its text, thinking, tool cards and plan. Its usage, model and other
// session facts stay on the connection's own road (the window's header reads them there).
bool shown_in_cycle(const protocol::SessionUpdate& update) {
  return std::holds_alternative<protocol::AgentMessageChunk>(update) ||
         std::holds_alternative<protocol::AgentThoughtChunk>(update) ||
         std::holds_alternative<protocol::ToolCallStarted>(update) ||
         std::holds_alternative<protocol::ToolCallProgress>(update) ||
         std::holds_alternative<protocol::PlanUpdateKind>(update);
}

}  // namespace

Task<void> Worker::idle_update(const protocol::SessionNotification& notification) {
  const protocol::SessionUpdate& update = notification.update;
  if (cycle_stopped_) {
    // The rest of a cycle the user stopped, up to its result, is no cycle of its own.
    if (events::AgentCycle::ends(update)) cycle_stopped_ = false;
    co_await out_.session_update(idle_route(), nullptr, notification);
    co_return;
  }
  if (!cycle_ && events::AgentCycle::opens(update) && !carries_background_result(notification)) {
    // A prompt or compaction that took the turn first owns what follows: the agent folds its
    // own cycle into that turn.
    bool expected = false;
    if (p_.cells->turn_active.compare_exchange_strong(expected, true)) {
      p_.cells->agent_cycle.store(true);
      cycle_.emplace(new_uuid_v4(), events::trace_now_ms());
      cycle_route_ = idle_route();
      cycle_route_.background = true;
      cycle_model_.reset();
      cycle_answered_ = false;
      logger()->info("ACP agent started a model cycle of its own cycle={}", cycle_->id());
      out_.worker_trace("agent_cycle_started");
    }
  }
  if (!cycle_) {
    co_await out_.session_update(idle_route(), nullptr, notification);
    co_return;
  }
  if (carries_background_result(notification)) {
    // The agent reports the cycle's result in Corvane's own form: that record is the one kept.
    cycle_answered_ = true;
    co_await out_.session_update(idle_route(), nullptr, notification);
    co_return;
  }
  co_await out_.session_update(shown_in_cycle(update) ? cycle_route_ : idle_route(), nullptr, notification);
  cycle_->take(update);
  if (events::AgentCycle::ends(update)) {
    cycle_model_ = events::AgentCycle::reported_model(update);
    co_await end_cycle(false);
  }
}

Task<void> Worker::stop_cycle() {
  if (!cycle_) co_return;
  const std::string sid = p_.cells->acp_session_id();
  if (!sid.empty()) {
    if (Status sent = client().cancel(sid); !sent)
      logger()->warn("ACP cancel of the agent's own cycle failed error={}", sent.error().text());
  }
  co_await end_cycle(true);
  cycle_stopped_ = true;
}

Task<void> Worker::end_cycle(bool interrupted) {
  if (!cycle_) co_return;
  events::AgentCycle cycle = std::move(*cycle_);
  cycle_.reset();
  logger()->info("ACP agent's own model cycle ended cycle={} interrupted={}", cycle.id(), interrupted);
  out_.worker_trace(interrupted ? "agent_cycle_interrupted" : "agent_cycle_ended");
  if (!cycle_answered_) {
    const std::optional<std::string>& model = cycle_model_ ? cycle_model_ : current_model_;
    if (auto record = cycle.record(interrupted, model)) {
      const events::NotificationContext& ctx = out_.context();
      Result<json> stored = Error::plain(std::string(events::kBackgroundUnavailable));
      if (ctx.seams.store_agent_cycle)
        stored = co_await ctx.seams.store_agent_cycle(p_.session_id, std::move(record->value),
                                                      std::move(record->blocks));
      events::announce_background_result(ctx, p_.session_id, stored);
    }
  }
  out_.emit(cycle_route_, events::AcpEvent::turn_complete(
                              std::nullopt, interrupted ? events::AcpStopReason::Cancelled
                                                        : events::AcpStopReason::EndTurn));
  p_.cells->agent_cycle.store(false);
  p_.cells->turn_active.store(false);
  if (p_.services.neighbours.agent_cycle_ended) p_.services.neighbours.agent_cycle_ended();
}

}  // namespace corvane::acp::worker
