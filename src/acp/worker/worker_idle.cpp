// The session worker between turns: the idle loop, the commands it serves and the close of the
// agent session (see worker.h).
#include "acp/worker/worker_impl.h"
#include "core/timer.h"
#include "services/compaction/context_transition_budget.h"
#include "services/db/database.h"

namespace corvane::acp::worker {

using nlohmann::json;
using protocol::InboxItem;

namespace {

// Completes once the requester of a context request has given up (its wait ran out).
template <class T>
Task<void> requester_gone(const OneshotSender<T>* reply) {
  while (!reply->is_closed()) co_await sleep(std::chrono::milliseconds(20));
}

}  // namespace

Task<void> Worker::idle_loop() {
  for (;;) {
    if (p_.cells->native_program_gone.load()) {
      // The agent dropped the session with its native program: a prompt or a model switch
      // would be refused ("Resource not found"). The worker ends unasked, so the next send
      // starts a fresh agent that restores the session; the session itself is gone, nothing
      // to close.
      logger()->warn("ACP agent native program died while idle; the connection ends");
      out_.status(idle_route(), "disconnected");
      out_.worker_trace("idle_native_program_died");
      co_return;
    }
    bool commands_first = (rng_() & 1) != 0;
    std::optional<InboxItem> item;
    std::optional<AcpCommand> command;
    bool closed = false;
    for (int source = 0; source < 2 && !item && !command && !closed; ++source) {
      if ((source == 0) == commands_first) {
        command = p_.commands.try_recv();
        if (!command && commands_ended()) closed = true;
      } else {
        item = take_inbox();
      }
    }
    if (closed) {
      co_await close_session();
      co_return;
    }
    if (item) {
      if (!co_await idle_item(std::move(*item))) co_return;
      continue;
    }
    if (command) {
      if (!co_await idle_command(std::move(*command))) co_return;
      continue;
    }
    co_await p_.wake->notified();
  }
}

// False when the worker ends.
Task<bool> Worker::idle_item(InboxItem item) {
  if (item.kind == InboxItem::Kind::Error) {
    ++idle_update_errors_;
    const std::string text = item_error_text(item);
    logger()->warn("ACP session update error in idle error={} count={}", text, idle_update_errors_);
    if (idle_update_errors_ < kStreamErrorLimit) co_return true;
    const std::string message = "Connection lost in idle: " + std::to_string(idle_update_errors_) +
                                " consecutive errors: " + text;
    logger()->error("{}", message);
    out_.status(idle_route(), "disconnected");
    out_.error(idle_route(), message);
    out_.worker_trace("idle_connection_lost");
    co_return false;
  }
  idle_update_errors_ = 0;
  if (!prompt_received_) co_return true;
  if (item.method == protocol::method::kSessionUpdate && item.update) co_await idle_update(*item.update);
  co_return true;
}

// False when the worker ends.
Task<bool> Worker::idle_command(AcpCommand command) {
  // A limit changed since the last command applies from this one (a turn keeps its own).
  limits_ = ConnectionLimits::read(p_.services.timeouts.get());
  if (std::holds_alternative<DisconnectCommand>(command)) {
    co_await close_session();
    co_return false;
  }
  // A turn of ours owns what the agent sends from now on, the end of a stopped cycle too.
  if (std::holds_alternative<PromptCommand>(command) || std::holds_alternative<NativeCompactionCommand>(command))
    cycle_stopped_ = false;
  if (auto* prompt = std::get_if<PromptCommand>(&command)) co_return co_await run_prompt_turn(std::move(*prompt));
  if (auto* steer = std::get_if<SteerCommand>(&command)) {
    // No turn runs, so nothing reaches the agent; the input's state is shown as stored.
    co_await publish_steering(steer->run_id);
  } else if (auto* compaction = std::get_if<NativeCompactionCommand>(&command)) {
    co_return co_await run_compaction_turn(std::move(*compaction));
  } else if (auto* respond = std::get_if<RespondPermissionCommand>(&command)) {
    co_await answer_permission(std::move(*respond));
  } else if (std::holds_alternative<StopCommand>(command)) {
    stop_in_idle();
    co_await stop_cycle();
    co_await cancel_permissions();
  } else if (auto* set = std::get_if<SetModelCommand>(&command)) {
    co_await set_model_idle(std::move(*set));
  } else if (auto* mode = std::get_if<SetModeCommand>(&command)) {
    co_await switch_mode(std::move(*mode));
  } else if (auto* inspect = std::get_if<InspectContextCommand>(&command)) {
    co_await inspect_context(std::move(*inspect));
  } else if (auto* check = std::get_if<CheckContextCapacityCommand>(&command)) {
    co_await check_context_capacity(std::move(*check));
  }
  co_return true;
}

void Worker::stop_in_idle() {
  logger()->debug("ACP stop received in idle");
  services::record_stop_command_event(diagnostic_context(), stop_connection(idle_route()), p_.session_id,
                                      "idle", std::nullopt, std::nullopt);
  if (p_.services.neighbours.cancel_host_actions) p_.services.neighbours.cancel_host_actions();
}

namespace {
// An agent without Corvane's context requests (the installed one among them) answers them as an
// unknown method: its standard usage report stands in for them.
bool unserved(const jsonrpc::RpcError& e) { return e.from_agent() && e.code == jsonrpc::kMethodNotFound; }
}  // namespace

// The connection's fresh usage figure, else the stored usage of the session's last assistant
// message, as facts; kUsageUnknown when neither exists. A figure or a stored turn that names
// no model is taken for the model the connection runs on.
Task<Result<services::endpoints::NativeContextFacts>> Worker::usage_facts() {
  namespace ep = services::endpoints;
  std::optional<ep::ContextUsage> usage;
  if (auto fresh = p_.shared.context_usage ? p_.shared.context_usage->fresh() : std::nullopt)
    usage = ep::ContextUsage{fresh->model, fresh->used, fresh->size};
  if (!usage && p_.services.db) {
    auto stored = co_await p_.services.db->run(
        [session = p_.session_id](services::db::Connection& c) { return ep::stored_turn_usage(c, session); });
    if (!stored) co_return std::move(stored).error();
    usage = std::move(*stored);
  }
  if (!usage) co_return Error::from_text(ep::kUsageUnknown);
  if (usage->model.empty()) usage->model = current_model_.value_or("");
  co_return services::compaction::facts_from_usage(*usage, ep::configured_window(p_.startup.endpoint_models, usage->model));
}

Task<void> Worker::inspect_context(InspectContextCommand command) {
  if (command.reply.is_closed()) co_return;
  auto raced = co_await select_biased(client().inspect_context(p_.cells->acp_session_id()),
                                      requester_gone(&command.reply));
  if (raced.index() != 0) co_return;  // abandoned: nobody waits for the answer
  auto facts = std::get<0>(std::move(raced));
  if (facts) {
    command.reply.send(Result<json>(std::move(*facts)));
  } else if (unserved(facts.error())) {
    auto usage = co_await usage_facts();
    command.reply.send(usage ? Result<json>(json(usage->to_ordered_json())) : Result<json>(std::move(usage).error()));
  } else {
    command.reply.send(Result<json>(Error::plain(facts.error().text())));
  }
}

Task<void> Worker::check_context_capacity(CheckContextCapacityCommand command) {
  if (command.reply.is_closed()) co_return;
  auto raced = co_await select_biased(
      client().check_context_capacity(p_.cells->acp_session_id(), command.capacity),
      requester_gone(&command.reply));
  if (raced.index() != 0) co_return;
  auto fits = std::get<0>(std::move(raced));
  if (!fits && unserved(fits.error())) {
    auto usage = co_await usage_facts();
    if (!usage) {
      command.reply.send(Status(std::move(usage).error()));
    } else if (usage->total_tokens != 0 &&  // a conversation with nothing in it fits any window
               !services::compaction::history_fits(*usage, command.capacity)) {
      command.reply.send(Status(services::endpoints::history_too_large(usage->total_tokens, command.capacity)));
    } else {
      command.reply.send(Status());
    }
  } else {
    command.reply.send(fits ? Status() : Status(Error::plain(fits.error().text())));
  }
}

Task<void> Worker::set_model_idle(SetModelCommand command) {
  const std::string sid = p_.cells->acp_session_id();
  if (sid.empty()) {
    logger()->warn("SetModel skipped: no ACP session ID");
    command.reply.send(Error::plain(kNoSessionForModelSwitch));
    co_return;
  }
  logger()->info("SetModel in idle loop sid={} model={}", sid, command.model_id);
  co_await switch_model(std::move(command), sid, idle_route(), nullptr);
}

Task<void> Worker::close_session() {
  logger()->debug("ACP disconnecting");
  session_closed_ = true;
  co_await cancel_permissions();
  if (initialize_.agent_capabilities.session_close()) {
    auto closed = co_await client().close_session(p_.cells->acp_session_id());
    if (!closed) {
      const std::string text = closed.error().local == jsonrpc::LocalFailure::TimedOut
                                   ? std::string("ACP session close timed out")
                                   : closed.error().text();
      logger()->warn("ACP graceful session close failed; bounded process cleanup will follow error={}", text);
    }
  }
  out_.worker_trace("runtime_disposed");
}

}  // namespace corvane::acp::worker
