// How a prompt turn of the session worker ends: the answers of its requests, the native
// steering boundary that closes a steered turn, the completion, and the drain of a turn whose
// connection is lost or whose agent went quiet (see worker.h).
#include "acp/events/acp_event.h"
#include "acp/protocol/session_failure.h"
#include "acp/worker/worker_impl.h"
#include "core/timer.h"
#include "services/run_store/run_store.h"

namespace corvane::acp::worker {

using events::AcpEvent;
using jsonrpc::RpcError;
using jsonrpc::RpcResult;
using nlohmann::json;
using protocol::InboxItem;

namespace {

std::optional<std::uint64_t> counter(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Result<PromptAnswer> read_prompt_answer(const json& v) {
  if (!v.is_object()) return Error::plain("prompt response is not an object");
  auto reason = v.find("stopReason");
  if (reason == v.end() || !reason->is_string()) {
    return Error::plain("prompt response has no stopReason");
  }
  PromptAnswer a;
  a.stop_reason = reason->get<std::string>();
  if (auto usage = v.find("usage"); usage != v.end() && usage->is_object()) {
    auto in = counter(*usage, "inputTokens");
    auto out = counter(*usage, "outputTokens");
    if (in && out) a.usage = events::TokenUsage{*in, *out, counter(*usage, "cachedReadTokens")};
  }
  if (auto meta = v.find("_meta"); meta != v.end() && meta->is_object()) a.meta = *meta;
  return a;
}

json usage_json(const std::optional<events::TokenUsage>& usage) {
  if (!usage) return nullptr;
  json u = {{"inputTokens", usage->input_tokens}, {"outputTokens", usage->output_tokens}};
  if (usage->cache_tokens) u["cacheTokens"] = *usage->cache_tokens;
  return u;
}

events::AcpStopReason stop_reason_of(const std::string& name) {
  auto r = events::read_stop_reason(json(name));
  return r ? *r : events::AcpStopReason::Unknown;
}

}  // namespace

// ---- a lost turn ---------------------------------------------------------------------------

// A turn that cannot go on because the connection is lost or the agent went quiet: drain what
// is in flight, then report. A lost connection is told after the turn's end (the idle time-out
// told it already): the window closes its turn at the loss, and can finalise only a run whose
// end it has seen.
Task<void> Worker::lost_turn(Turn& turn, PromptTaskGuard& guard, std::string message, bool idle_timeout) {
  DrainOutcome drained = co_await drain_prompt(turn);
  const char* what = idle_timeout ? "idle timeout" : "consecutive errors";
  switch (drained.kind) {
    case DrainKind::Drained:
      logger()->debug("ACP prompt drained after {} usage={}", what, drained.detail);
      break;
    case DrainKind::Failed:
      logger()->warn("ACP prompt drain failed after {} error={}", what, drained.detail);
      break;
    case DrainKind::Interrupted:
      logger()->warn("ACP prompt drain interrupted after {} reason={}", what, drained.detail);
      break;
  }
  if (drained.kind == DrainKind::Interrupted && turn.route.managed_run) {
    out_.error(turn.route, kDrainUnconfirmed);
    if (!idle_timeout) out_.status(turn.route, "disconnected");
    out_.worker_trace("prompt_drain_unconfirmed");
    guard.disarm();
    co_return;
  }
  p_.cells->turn_active.store(false);
  co_await finish_failed_turn(turn, std::move(message),
                              idle_timeout ? services::run_store::RunTerminalReason::error
                                           : services::run_store::RunTerminalReason::disconnected);
  if (!idle_timeout) out_.status(turn.route, "disconnected");
  out_.worker_trace(idle_timeout ? "prompt_idle_timeout" : "prompt_connection_lost");
  guard.disarm();
}

Task<void> Worker::finish_failed_turn(Turn& turn, std::string text, services::run_store::RunTerminalReason reason) {
  // What the failed turn left waiting for the user, and its compactions still open, would keep
  // its run from closing: they end with it, before its end is stored and told.
  const auto& run = turn.route.managed_run;
  const bool checked_before = run && run->recovery_required();
  co_await cancel_permissions();
  co_await events::close_standard_compactions(out_.context(), turn.route, p_.session_id, true);
  if (run && !checked_before && run->recovery_required()) {
    // A request the dead agent may not have had back put the run under the user's check,
    // which ends it; the turn still says why it ended.
    out_.error(turn.route, std::move(text));
    co_return;
  }
  services::run_store::TerminalNeighbours neighbours = terminal_neighbours();
  Route route = turn.route;
  WorkerOutput* out = &out_;
  co_await services::run_store::finish_turn(
      turn.route.managed_run, p_.services.runs.get(), neighbours, std::move(text),
      [out, route](std::string e) { out->error(route, std::move(e)); }, reason);
}

Task<DrainOutcome> Worker::drain_prompt(Turn& turn) {
  const TimePoint until = SteadyClock::now() + limits_.prompt_drain;
  std::optional<RpcResult<json>> last;
  bool stopped = false;  // the stop steps run at most once per drain
  for (;;) {
    if (turn.in_flight.empty()) co_return DrainOutcome{DrainKind::Drained, "null"};
    if (auto answer = turn.in_flight.front().response.try_take()) {
      turn.in_flight.pop_front();
      last = std::move(*answer);
      if (turn.in_flight.empty()) {
        if (*last) co_return DrainOutcome{DrainKind::Drained, (*last)->dump()};
        co_return DrainOutcome{DrainKind::Failed, last->error().text()};
      }
      continue;
    }
    if (auto command = p_.commands.try_recv()) {
      if (co_await drain_command(turn, std::move(*command), stopped)) {
        co_return DrainOutcome{DrainKind::Interrupted, "Disconnected"};
      }
      continue;
    }
    if (commands_ended()) co_return DrainOutcome{DrainKind::Interrupted, "Disconnected"};
    if (SteadyClock::now() >= until) co_return DrainOutcome{DrainKind::Interrupted, "TimedOut"};
    (void)co_await deadline(until, p_.wake->notified());
  }
}

// What a command does while a drain waits; true when the drain must end. Answers are
// settled as outside the drain; a stop or close cancels what waits for the user and asks the
// agent to cancel (once per drain); nothing that would start new agent work is sent.
Task<bool> Worker::drain_command(Turn& turn, AcpCommand command, bool& stopped) {
  const bool disconnect = std::holds_alternative<DisconnectCommand>(command);
  if (disconnect || std::holds_alternative<StopCommand>(command)) {
    if (!stopped) {
      stopped = true;
      co_await stop_turn(turn, "observed_during_drain");
    }
    co_return disconnect;
  }
  if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
    co_await answer_permission(std::move(*respond));
  } else if (auto* set = std::get_if<SetModelCommand>(&command)) {
    set->reply.send(Error::from_text(kDrainModelSwitchRefused));
  } else if (auto* mode = std::get_if<SetModeCommand>(&command)) {
    mode->reply.send(Error::from_text(kDrainModeSwitchRefused));
  } else if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
    inspect->reply.send(Result<json>(Error::from_text(kDrainModelSwitchRefused)));
  } else if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
    check->reply.send(Error::from_text(kDrainCapacityRefused));
  } else {
    out_.error(turn.route, kDrainWorkRefused);
  }
  co_return false;
}

// ---- an answer -----------------------------------------------------------------------------

// An answer of a request in flight. A value when the turn is over.
Task<std::optional<TurnEnd>> Worker::prompt_answered(Turn& turn, PromptTaskGuard& guard, std::string identity,
                                                     RpcResult<json> answer) {
  logger()->warn("ACP prompt response received");
  if (!answer) {
    logger()->warn("ACP prompt request error error={}", answer.error().text());
    if (!turn.in_flight.empty()) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, kSteeringRequestFailed);
      out_.worker_trace("steering_request_failed");
      guard.disarm();
      co_return TurnEnd::WorkerEnds;
    }
    // The session went with the agent's native program (or the agent no longer knows it):
    // this connection cannot carry another turn. It ends, and its processes with it, so the
    // next send starts a fresh agent that restores the session. A session the agent did not
    // know never had the input; a dead program had it. The turn's end is stored and told
    // before the loss: the window closes a turn at the loss, and a run whose terminal it has
    // not seen is one it cannot finalise.
    if (agent_session_gone(answer.error())) {
      logger()->warn("ACP agent session lost error={}", answer.error().text());
      co_return co_await session_lost_turn(turn, guard, answer.error().code != jsonrpc::kResourceNotFound);
    }
    // An error the agent answered proves it had the prompt (a model call that failed, say):
    // the queued input was delivered, and the connection stands, so the turn ends in that error
    // and the session stays ready for the next prompt. A failure of this side's transport
    // proves nothing: the connection is lost.
    if (answer.error().from_agent()) co_return co_await agent_failed_turn(turn, guard, answer.error().text());
    co_await finish_failed_turn(turn, answer.error().text(), services::run_store::RunTerminalReason::disconnected);
    out_.status(turn.route, "disconnected");
    p_.cells->turn_active.store(false);
    out_.worker_trace("prompt_request_failed");
    guard.disarm();
    co_return TurnEnd::WorkerEnds;
  }
  co_await emit_queued_updates(turn);
  // The run closes with the turn: what the agent answered to the inputs it was handed decides
  // their state first (each answer is bounded by its request's limit).
  if (turn.in_flight.empty()) co_await settle_session_steers(turn, true);
  auto read = read_prompt_answer(*answer);
  if (!read) {
    // An answer without a stop reason proves nothing about how the turn ended.
    read = PromptAnswer{"", std::nullopt, std::nullopt};
  }
  auto closing = co_await close_response(turn, guard, std::move(identity), std::move(*read));
  if (closing.ended) co_return TurnEnd::WorkerEnds;
  if (!turn.in_flight.empty()) co_return std::nullopt;
  if (closing.response) {
    // The installed agent ends a turn whose model calls failed with a plain "end_turn" and its
    // failure report beside it: the turn failed all the same.
    auto failure = protocol::session_failure_of(closing.response->meta);
    if (failure && failure->is_error()) {
      logger()->warn("ACP prompt answered with a failure category={}", failure->category);
      // Its connection to the native program is what was lost (the program died, or its
      // worker shut down): the agent dropped the session, as with the error answer above.
      if (failure->category == "connection") co_return co_await session_lost_turn(turn, guard, true);
      co_return co_await agent_failed_turn(turn, guard, protocol::failure_text(*failure));
    }
    co_await complete_turn(turn, guard, *closing.response);
  }
  guard.disarm();
  co_return end_of_turn(turn);
}

Task<TurnEnd> Worker::session_lost_turn(Turn& turn, PromptTaskGuard& guard, bool had_input) {
  if (had_input) co_await settle_answered_input(turn);
  co_await finish_failed_turn(turn, kAgentSessionLost, services::run_store::RunTerminalReason::disconnected);
  out_.status(turn.route, "disconnected");
  p_.cells->turn_active.store(false);
  out_.worker_trace("prompt_session_lost");
  guard.disarm();
  co_return TurnEnd::WorkerEnds;
}

Task<TurnEnd> Worker::agent_failed_turn(Turn& turn, PromptTaskGuard& guard, std::string text) {
  co_await settle_answered_input(turn);
  co_await finish_failed_turn(turn, std::move(text));
  p_.cells->turn_active.store(false);
  out_.worker_trace("prompt_request_failed");
  guard.disarm();
  // A run left open (its automatic retry on another model is on offer, or its end could not
  // be saved) is decided by the window with a fresh connection, as before.
  const bool settled =
      !turn.route.managed_run || turn.route.managed_run->event_context().terminal_event_id.has_value();
  if (!settled) {
    out_.status(turn.route, "disconnected");
    co_return TurnEnd::WorkerEnds;
  }
  out_.emit(turn.route, AcpEvent::turn_complete(std::nullopt, events::AcpStopReason::Unknown));
  co_return end_of_turn(turn);
}

// Updates the agent sent before its answer go out before the turn completes.
// A stray line among them is logged and passed over: the updates after it are the turn's.
Task<void> Worker::emit_queued_updates(Turn& turn) {
  std::vector<InboxItem> queued;
  while (auto item = inbox().try_pop()) queued.push_back(std::move(*item));
  if (queued.empty() && inbox().ended()) {
    queued.push_back(InboxItem::stream_error(
        RpcError::internal(std::string(protocol::kSessionChannelClosed), jsonrpc::LocalFailure::Closed)));
  }
  for (InboxItem& item : queued) {
    if (item.kind == InboxItem::Kind::Error) {
      logger()->warn("ACP queued update drain failed error={}", item_error_text(item));
    } else if (item.method == protocol::method::kSessionUpdate && item.update) {
      co_await out_.session_update(turn.route, &turn.trace, *item.update);
    }
  }
}

Task<Closing> Worker::close_response(Turn& turn, PromptTaskGuard& guard, std::string identity,
                                     PromptAnswer response) {
  if (!turn.route.managed_run || !p_.shared.steering_supported()) {
    co_return Closing{false, std::move(response)};
  }
  const json* boundary = nullptr;
  if (response.meta) {
    auto it = response.meta->find("corvaneSteering");
    if (it != response.meta->end()) boundary = &*it;
  }
  auto parsed = parse_steering_boundary_meta(boundary, identity);
  bool unconfirmed = !parsed;
  if (parsed) {
    if (auto* handoff = std::get_if<SteeringHandoff>(&*parsed)) {
      bool known = false;
      for (const auto& f : turn.in_flight) known = known || f.identity == handoff->next_input_id;
      if (known) co_return Closing{};
      unconfirmed = true;
    } else if (std::holds_alternative<SteeringFinal>(*parsed)) {
      turn.final_response = std::make_pair(identity, std::move(response));
    } else if (!turn.stop_requested && !p_.shared.flags->cancel_requested.load()) {
      unconfirmed = true;
    }
  }
  if (unconfirmed) {
    co_await mark_recovery(turn.route.managed_run);
    out_.error(turn.route, kSteeringUnconfirmed);
    out_.worker_trace("steering_response_unconfirmed");
    guard.disarm();
    co_return Closing{true, std::nullopt};
  }
  if (!turn.in_flight.empty()) co_return Closing{};
  co_return co_await close_final_response(turn, guard);
}

// The last request of a steered turn has answered: the turn completes with the final
// boundary's response once the stored run proves that input was the last one delivered.
Task<Closing> Worker::close_final_response(Turn& turn, PromptTaskGuard& guard) {
  if (!turn.final_response) {
    co_await mark_recovery(turn.route.managed_run);
    out_.error(turn.route, kSteeringFinalMissing);
    guard.disarm();
    co_return Closing{true, std::nullopt};
  }
  bool verified = false;
  if (p_.services.runs) {
    auto stored = co_await p_.services.runs->load(turn.route.managed_run->lease().run_id);
    verified = stored && !stored->legs.empty() && stored->legs.back().input_id &&
               *stored->legs.back().input_id == turn.final_response->first;
  }
  if (!verified) {
    co_await mark_recovery(turn.route.managed_run);
    out_.error(turn.route, kSteeringFinalUnverified);
    guard.disarm();
    co_return Closing{true, std::nullopt};
  }
  co_return Closing{false, std::move(turn.final_response->second)};
}

Task<void> Worker::complete_turn(Turn& turn, PromptTaskGuard& guard, const PromptAnswer& response) {
  const StopMeaning meaning = stop_meaning(response.stop_reason);
  // A standard compaction report left open by the agent is fenced now: the run cannot be
  // finalised while one of its compactions is open.
  co_await events::close_standard_compactions(out_.context(), turn.route, p_.session_id);
  if (!response.stop_reason.empty()) co_await settle_answered_input(turn);
  if (turn.route.managed_run && p_.services.runs) {
    Status recorded = co_await services::run_store::record_terminal(
        turn.route.managed_run, *p_.services.runs, terminal_neighbours(), meaning.terminal,
        meaning.terminal != services::run_store::RunTerminalReason::completed);
    if (!recorded) {
      out_.error(turn.route, kTurnTerminalSaveFailed);
      co_return;
    }
  }
  logger()->warn("Emitting TurnComplete after queued updates stop_reason={}", response.stop_reason);
  json summary = {{"stopReason", meaning.summary_name}, {"usage", usage_json(response.usage)}};
  p_.cells->turn_active.store(false);
  if (p_.services.neighbours.wake_queue) p_.services.neighbours.wake_queue();
  out_.emit(turn.route, AcpEvent::turn_complete(response.usage, stop_reason_of(response.stop_reason)));
  guard.disarm();
  out_.turn_end_trace(turn.route, turn.trace, meaning.turn_status, summary);
}

// An agent that does not acknowledge inputs proves delivery by answering the prompt (with any
// stop reason, a cancel included, or with an error of its own: it had the input). A queued input is settled as delivered
// while its run still runs, so that recording the terminal finds it delivered and the queue
// goes on. A settlement that fails leaves the input to the terminal's rule: delivery unknown,
// the queue paused for review.
Task<void> Worker::settle_answered_input(const Turn& turn) {
  const auto& settle = p_.services.neighbours.acknowledge_queue_input;
  if (!turn.route.managed_run || p_.shared.input_ack_supported() || !settle) co_return;
  services::run_store::RunEventContext context = turn.route.managed_run->event_context();
  if (context.input_id.empty()) co_return;
  std::string input_id = context.input_id;
  auto settled = co_await settle(p_.session_id, std::move(context), std::move(input_id));
  if (!settled)
    logger()->warn("Queued input settlement on prompt answer failed error={}", settled.error().text());
}

}  // namespace corvane::acp::worker
