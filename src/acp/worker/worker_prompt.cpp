// A prompt turn of the session worker: its opening, its loop over the agent's updates, the
// answers and the commands, the stop and the steering inputs it sends on (see worker.h). How
// a turn ends is in worker_turn_end.cpp.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <limits>

#include "acp/worker/worker_impl.h"
#include "core/text.h"
#include "core/timer.h"
#include "core/uuid.h"
#include "services/endpoints/model_catalog.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/chat_phase.h"

namespace corvane::acp::worker {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::InboxItem;
using services::run_store::ManagedRun;

namespace {

std::string path_env() {
  const char* p = std::getenv("PATH");
  if (!p || !is_valid_utf8(p)) return {};
  return p;
}

// Raises the connection's host-action gate for a new turn started by `origin`; the turn's
// sequence number.
std::uint64_t raise_host_action_gate(ConnectionCells& cells, std::uint8_t origin) {
  std::uint64_t word = cells.host_action_turn.load();
  for (;;) {
    const std::uint64_t sequence = (word >> 2) + 1;
    if (cells.host_action_turn.compare_exchange_weak(word, (sequence << 2) | (origin & 3))) return sequence;
  }
}

// Closes the turn's host-action gate when the turn ends (whatever way): only this turn's, so a
// late guard never lowers a newer turn's gate.
class HostActionTurnGuard {
 public:
  HostActionTurnGuard(std::shared_ptr<ConnectionCells> cells, std::uint64_t sequence,
                      std::function<void()> cancel, std::function<void(std::uint64_t)> end_turn)
      : cells_(std::move(cells)),
        sequence_(sequence),
        cancel_(std::move(cancel)),
        end_turn_(std::move(end_turn)) {}
  HostActionTurnGuard(const HostActionTurnGuard&) = delete;
  ~HostActionTurnGuard() {
    if (end_turn_) {
      end_turn_(sequence_);
      return;
    }
    std::uint64_t word = cells_->host_action_turn.load();
    while ((word >> 2) == sequence_ && (word & 3) != 0 &&
           !cells_->host_action_turn.compare_exchange_weak(word, word & ~std::uint64_t{3})) {
    }
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<ConnectionCells> cells_;
  std::uint64_t sequence_;
  std::function<void()> cancel_;
  std::function<void(std::uint64_t)> end_turn_;
};

}  // namespace

// Prepares the turn, sends the prompt and runs the turn to its end; false when the worker
// ends with it.
Task<bool> Worker::run_prompt_turn(PromptCommand command) {
  Turn turn;
  std::shared_ptr<ManagedRun> run;
  if (command.run_context) run = ManagedRun::create(*command.run_context);
  // The streamed turn is kept with its run, so that a crash leaves recovery what was received.
  if (run && p_.services.runs) {
    run->turn_events().keep_in(p_.services.runs->database(), co_await boost::asio::this_coro::executor);
  }
  turn.route = p_.shared.for_turn(command.input_id, run, command.origin == kGatewayOrigin);
  PromptTaskGuard guard(&out_, turn.route, p_.cells);
  HostActionTurnGuard host_guard(p_.cells, raise_host_action_gate(*p_.cells, command.origin),
                                 p_.services.neighbours.cancel_host_actions,
                                 p_.services.neighbours.end_host_action_turn);

  logger()->debug("ACP prompt received bytes={}", command.text.size());
  std::optional<services::run_store::RunEventContext> context;
  if (run) context = run->event_context();
  const std::uint64_t turn_no = open_turn_trace(turn, command, context);
  ordered_json content = build_prompt_content(command.text, command.blocks, p_.startup.endpoint_protocol);
  ordered_json meta = prompt_trace_meta(
      TurnIdentity{turn.trace.turn_id, turn_no, static_cast<std::uint64_t>(turn.trace.current_step())});

  if (run && p_.services.runs) {
    auto advanced = co_await services::run_store::advance_run_step(*p_.services.runs, run->lease());
    if (!advanced) {
      const std::string message = co_await not_sent_message(run, *context);
      out_.error(turn.route, message);
      guard.disarm();
      p_.cells->set_active_turn(std::nullopt);
      co_return true;
    }
    add_input_meta(meta, advanced->input_id, advanced->retry_used && context->continues_run);
  }
  if (p_.services.events) {
    std::optional<ordered_json> execution;
    if (run) execution = run->event_context().serialize();
    services::emit_chat_phase(*p_.services.events, diagnostic_context(), p_.session_id, command.input_id,
                              execution, "request_sent", p_.startup.resource_measurements);
  }

  const std::string sid = p_.cells->acp_session_id();
  turn.in_flight.push_back(InFlight{client().send_prompt(sid, content, meta, true), command.input_id.value_or("")});
  turn.idle_deadline = SteadyClock::now() + limits_.prompt_idle;
  const TurnEnd end = co_await prompt_loop(turn, guard);
  p_.cells->set_active_turn(std::nullopt);
  co_return end == TurnEnd::Idle;
}

// Numbers the turn and its first step, makes it the connection's active turn and writes the
// records that open it; the turn's number.
std::uint64_t Worker::open_turn_trace(Turn& turn, const PromptCommand& command,
                                      const std::optional<services::run_store::RunEventContext>& context) {
  const bool first_prompt = !prompt_received_;
  prompt_received_ = true;
  turn_base_ += 1;
  const std::uint64_t turn_no = turn_base_;
  const std::uint64_t offset = context ? context->step_offset : 0;
  const std::uint64_t first_step = offset == std::numeric_limits<std::uint64_t>::max() ? offset : offset + 1;
  turn.trace.turn_id = context && !context->lease.run_id.empty() ? context->lease.run_id : new_uuid_v4();
  turn.trace.turn_no = static_cast<std::int64_t>(turn_no);
  turn.trace.step_offset = static_cast<std::int64_t>(offset);
  turn.trace.step->store(static_cast<std::int64_t>(first_step));
  p_.cells->set_active_turn(ConnectionCells::ActiveTurn{turn.trace, turn.route});

  WorkerOutput::TurnOpening records;
  records.first_prompt = first_prompt;
  records.current_model = current_model_;
  records.endpoint_protocol = p_.startup.endpoint_protocol;
  records.runtime_meta = p_.startup.runtime_meta;
  records.continues_run = context && context->continues_run;
  records.text = command.text;
  records.blocks = command.blocks;
  out_.turn_opening_traces(turn.trace, records);
  out_.status(turn.route, "prompting");
  return turn_no;
}

Task<std::string> Worker::not_sent_message(const std::shared_ptr<ManagedRun>& run,
                                           const services::run_store::RunEventContext& context) {
  auto stored = co_await p_.services.runs->load(context.lease.run_id);
  bool stopped_before_sending = false;
  if (stored) {
    const services::run_store::RunCheckpoint& r = *stored;
    bool dispatched = false;
    for (const auto& leg : r.legs) dispatched = dispatched || leg.dispatched;
    stopped_before_sending =
        r.session_id == p_.session_id && r.input_id == context.input_id && !r.recovery_pending &&
        r.phase == services::run_store::RunPhase::closed && r.terminal &&
        r.terminal->reason == services::run_store::RunTerminalReason::not_sent && !dispatched &&
        !r.has_output && !r.has_tool_effects;
  }
  if (stopped_before_sending && p_.services.neighbours.finish_unsent_run &&
      co_await p_.services.neighbours.finish_unsent_run(run->lease().run_id)) {
    co_return std::string(kRunNotSent);
  }
  co_return std::string(kDispatchSaveFailed);
}

Task<TurnEnd> Worker::prompt_loop(Turn& turn, PromptTaskGuard& guard) {
  for (;;) {
    if (!turn.stop_requested && !p_.shared.flags->cancel_requested.load()) {
      co_await dispatch_steering(turn);
    }

    // (a) the agent's updates
    if (auto item = take_inbox()) {
      if (auto end = co_await turn_item(turn, guard, std::move(*item))) co_return *end;
      continue;
    }

    // (b) the answers of the agent's own steering requests, then of the oldest prompt request
    co_await settle_session_steers(turn, false);
    if (!turn.in_flight.empty()) {
      if (auto answer = turn.in_flight.front().response.try_take()) {
        std::string identity = std::move(turn.in_flight.front().identity);
        turn.in_flight.pop_front();
        auto next = co_await prompt_answered(turn, guard, std::move(identity), std::move(*answer));
        if (next) co_return *next;
        continue;
      }
    }

    // (c) no data for too long
    if (SteadyClock::now() >= turn.idle_deadline) {
      if (permissions_pending()) {
        turn.idle_deadline = SteadyClock::now() + limits_.prompt_idle;
        continue;
      }
      logger()->warn("ACP prompt idle timeout: no data for 15 minutes path_env={}", path_env());
      out_.status(turn.route, "disconnected");
      co_await lost_turn(turn, guard, kIdleTimeoutText, true);
      co_return TurnEnd::WorkerEnds;
    }

    // (d) commands
    if (auto command = p_.commands.try_recv()) {
      turn.idle_deadline = SteadyClock::now() + limits_.prompt_idle;
      co_await turn_command(turn, std::move(*command));
      continue;
    }
    // The pool is gone: the armed guard tells the window the turn was interrupted.
    if (commands_ended()) co_return TurnEnd::WorkerEnds;

    (void)co_await deadline(turn.idle_deadline, p_.wake->notified());
  }
}

// One inbox item during a turn; a value when the turn (and the worker) ends with it.
Task<std::optional<TurnEnd>> Worker::turn_item(Turn& turn, PromptTaskGuard& guard, InboxItem item) {
  if (item.kind == InboxItem::Kind::Error) {
    ++turn.update_errors;
    const std::string text = item_error_text(item);
    logger()->warn("ACP session update error during prompt error={} count={}", text, turn.update_errors);
    if (turn.update_errors < kStreamErrorLimit) co_return std::nullopt;
    const std::string message =
        "Connection lost after " + std::to_string(turn.update_errors) + " consecutive errors: " + text;
    logger()->error("{}", message);
    co_await lost_turn(turn, guard, message, false);
    co_return TurnEnd::WorkerEnds;
  }
  turn.update_errors = 0;
  turn.idle_deadline = SteadyClock::now() + limits_.prompt_idle;
  if (item.method == protocol::method::kSessionUpdate && item.update) {
    co_await out_.session_update(turn.route, &turn.trace, *item.update);
  }
  co_return std::nullopt;
}

Task<void> Worker::turn_command(Turn& turn, AcpCommand command) {
  if (auto* steer = std::get_if<SteerCommand>(&command)) {
    if (!is_turn_of_run(turn.route.managed_run.get(), steer->run_id)) co_return;
    for (const auto& id : turn.pending_steering)
      if (id == steer->input_id) co_return;
    for (const auto& f : turn.in_flight)
      if (f.identity == steer->input_id) co_return;
    turn.pending_steering.push_back(steer->input_id);
    co_return;
  }
  if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
    co_await answer_permission(std::move(*respond));
    co_return;
  }
  const bool disconnect = std::holds_alternative<DisconnectCommand>(command);
  if (disconnect || std::holds_alternative<StopCommand>(command)) {
    if (disconnect) turn.disconnect_requested = true;
    if (turn.stop_requested) co_return;
    logger()->debug("ACP stop requested during prompting");
    co_await stop_turn(turn, "observed");
    co_return;
  }
  if (auto* set = std::get_if<SetModelCommand>(&command)) {
    co_await set_model_in_turn(turn, std::move(*set));
  } else if (auto* mode = std::get_if<SetModeCommand>(&command)) {
    co_await switch_mode(std::move(*mode));
  } else if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
    inspect->reply.send(Result<json>(Error::from_text(kInspectDuringTurn)));
  } else if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
    check->reply.send(Error::from_text(kCapacityDuringTurn));
  }
  // Prompt and NativeCompaction: the senders' streaming check keeps them out of a turn.
}

Task<void> Worker::stop_turn(Turn& turn, std::string_view stage_name) {
  services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route), p_.session_id,
                                      stage_name, std::nullopt, std::nullopt);
  turn.stop_requested = true;
  if (p_.services.neighbours.cancel_host_actions) p_.services.neighbours.cancel_host_actions();
  co_await cancel_permissions();
  const std::string sid = p_.cells->acp_session_id();
  if (sid.empty()) co_return;
  Status sent = client().cancel(sid);
  if (!sent) {
    services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route), p_.session_id,
                                        "cancel_failed", sent.error().text(), std::nullopt);
    logger()->warn("Failed to send cancel notification to agent error={}", sent.error().text());
  } else {
    services::record_stop_command_event(diagnostic_context(), stop_connection(turn.route), p_.session_id,
                                        "cancel_submitted", std::nullopt, std::nullopt);
  }
}

Task<void> Worker::set_model_in_turn(Turn& turn, SetModelCommand command) {
  const std::string sid = p_.cells->acp_session_id();
  if (sid.empty()) co_return;  // the caller sees its reply channel close
  logger()->info("SetModel during prompting model={} stored={}", command.model_id,
                 services::endpoints::agent_model_id(p_.startup.endpoint_models, command.model_id));
  co_await switch_model(std::move(command), sid, turn.route, &turn.trace);
}

Task<void> Worker::dispatch_steering(Turn& turn) {
  const auto& n = p_.services.neighbours;
  // The agent's own form takes the input into the turn without a request of its own; the
  // Corvane form, when announced, is preferred for its boundaries and acknowledgements.
  const bool corvane_form = p_.shared.steering_supported() && p_.shared.input_ack_supported();
  while (!turn.pending_steering.empty() && turn.route.managed_run) {
    const std::string input_id = turn.pending_steering.front();
    Result<std::optional<json>> claimed =
        n.claim_steering ? co_await n.claim_steering(turn.route.managed_run->lease(), input_id)
                         : Result<std::optional<json>>(Error::plain("STEER_INPUT_UNKNOWN"));
    if (claimed && !*claimed) co_return;  // not ready yet: tried again on the next pass
    turn.pending_steering.pop_front();
    if (!claimed) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, kSteeringClaimFailed);
      continue;
    }
    auto prompt = n.build_steering_prompt
                      ? n.build_steering_prompt(**claimed, p_.startup.endpoint_protocol == "anthropic")
                      : Result<ordered_json>(Error::plain("STEER_BLOCK_INVALID"));
    if (!prompt) {
      co_await mark_recovery(turn.route.managed_run);
      out_.error(turn.route, prompt.error().text());
      co_await publish_steering(turn.route.managed_run->lease().run_id);
      continue;
    }
    if (corvane_form) {
      ordered_json meta;
      add_input_meta(meta, input_id, false);
      meta["corvaneTrace"] = prompt_trace_meta(TurnIdentity{
          turn.trace.turn_id, static_cast<std::uint64_t>(turn.trace.turn_no), 1})["corvaneTrace"];
      turn.in_flight.push_back(
          InFlight{client().send_prompt(p_.cells->acp_session_id(), *prompt, meta, true), input_id});
    } else {
      turn.session_steers.push_back(
          InFlight{client().send_session_steering(p_.cells->acp_session_id(), *prompt), input_id});
    }
    // The line waits in the connection's writer: let the writer run before this thread spends
    // itself on the view's publication, which the agent does not need (two io threads).
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await publish_steering(turn.route.managed_run->lease().run_id, input_id);
  }
}

Task<void> Worker::settle_session_steers(Turn& turn, bool wait) {
  while (!turn.session_steers.empty()) {
    InFlight& first = turn.session_steers.front();
    std::optional<jsonrpc::RpcResult<json>> answer;
    if (wait) {
      answer = co_await first.response.wait();
    } else {
      answer = first.response.try_take();
      if (!answer) co_return;  // answered in order of sending: the later ones wait too
    }
    std::string input_id = std::move(first.identity);
    turn.session_steers.pop_front();
    co_await settle_session_steer(turn, input_id, std::move(*answer));
  }
}

// "injected" is the agent's acknowledgement; "promptRequired" gives the input back to the
// client. An error or an answer of another shape proves nothing: the input stays dispatching
// and the end of the run settles it as delivery_unknown for the user to review.
Task<void> Worker::settle_session_steer(Turn& turn, const std::string& input_id, jsonrpc::RpcResult<json> answer) {
  if (!answer) {
    logger()->warn("ACP steering request failed input_id={} error={}", input_id, answer.error().text());
    co_return;
  }
  auto outcome = protocol::read_steering_outcome(*answer);
  if (!outcome) {
    logger()->warn("ACP steering answer unreadable input_id={} error={}", input_id, outcome.error().text());
    co_return;
  }
  if (*outcome == protocol::SteeringOutcome::injected) {
    co_await events::settle_input_acknowledgement(out_.context(), turn.route, p_.session_id, input_id);
    co_return;
  }
  const auto& n = p_.services.neighbours;
  if (!n.return_steering || !turn.route.managed_run) co_return;
  Status back = co_await n.return_steering(p_.session_id, turn.route.managed_run->lease(), input_id);
  if (!back) logger()->warn("Steering input not returned to the queue input_id={} error={}", input_id, back.error().text());
}

}  // namespace corvane::acp::worker
