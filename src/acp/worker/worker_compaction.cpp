// A native compaction turn of the session worker: the agent compacts its own context on one
// prompt, the maintenance record of the request moved along at each step (see worker.h).
//
// The turn marks the record dispatched before it sends anything, forwards the agent's
// compaction notices (and usage figures) to the notification handler while it waits, honours
// the first stop by cancelling the agent's turn, answers permissions, and gives up after the
// compaction idle limit without a message from the agent ("acp.compaction_idle", moved by every
// message). Any other command, a closed channel or a lost stream fails the request into the
// uncertain record. At the response the request ends; it is confirmed by its operation when
// the response was an error or when the agent reported no operation for it at all, so that a
// "/compact" answered without any report never leaves the session blocked and silent. An agent
// of the standard reports that answered normally without a report had nothing to compact: its
// operation is settled so (succeeded, a verified skip) before the request ends.
#include "acp/compaction/notifications.h"
#include "acp/worker/worker_impl.h"
#include "core/timer.h"
#include "services/compaction/maintenance_store.h"

namespace corvane::acp::worker {

using nlohmann::json;
using nlohmann::ordered_json;
using protocol::InboxItem;
namespace cs = services::compaction;

namespace {

bool stream_closed(const InboxItem& item) {
  return item.kind == InboxItem::Kind::Error && item.error && item.error->local == jsonrpc::LocalFailure::Closed;
}

}  // namespace

compaction::CompactionReporting Worker::compaction_reporting() const {
  compaction::CompactionReporting r;
  r.events = p_.services.events;
  r.db = p_.services.db;
  r.trace = p_.services.trace;
  r.finish_compaction_run = p_.services.neighbours.finish_compaction_run;
  r.moved = p_.shared.maintenance_moved;
  return r;
}

// One agent message of the compaction turn: a notice goes to the handler, anything else is
// dropped. False when the stream has ended.
Task<bool> Worker::compaction_item(InboxItem item) {
  if (stream_closed(item)) co_return false;
  if (item.method == protocol::method::kSessionUpdate && item.update &&
      compaction::is_compaction_notice(*item.update, p_.shared.standard_compaction_reports())) {
    co_await out_.session_update(idle_route(), nullptr, *item.update);
  }
  co_return true;
}

// False when the worker ends (the command channel closed or asked it to disconnect).
Task<bool> Worker::run_compaction_turn(NativeCompactionCommand command) {
  prompt_received_ = true;
  const compaction::CompactionReporting reporting = compaction_reporting();
  const std::string& operation_id = command.operation_id;
  const std::string instance = std::to_string(p_.shared.instance_id);
  auto end_streaming = [this] { p_.cells->turn_active.store(false); };
  auto fail = [&]() -> Task<void> {
    end_streaming();
    if (p_.shared.standard_compaction_reports()) p_.shared.standard_compaction->end_manual();
    co_await compaction::fail_compaction_maintenance(reporting, idle_route(), operation_id);
  };

  // A runtime that lost its native compaction never gets the command.
  if (!p_.shared.native_compaction_supported() || !p_.services.db) {
    end_streaming();
    if (p_.services.db) {
      auto closed = co_await cs::mark_compaction_not_dispatched(p_.services.db, operation_id);
      if (closed) co_await compaction::emit_compaction_maintenance(reporting, *closed);
    }
    co_return true;
  }
  auto dispatched = co_await cs::mark_compaction_dispatched(p_.services.db, operation_id, instance);
  if (!dispatched) {
    logger()->warn("native compaction not dispatched operation_id={} error={}", operation_id,
                   dispatched.error().text());
    co_await fail();
    co_return true;
  }

  if (p_.shared.standard_compaction_reports()) p_.shared.standard_compaction->begin_manual(operation_id);
  const std::string sid = p_.cells->acp_session_id();
  ordered_json content = ordered_json::array({ordered_json{{"type", "text"}, {"text", command.prompt}}});
  ordered_json meta = {{"corvaneCompaction", {{"v", 1}, {"operationId", operation_id}}}};
  jsonrpc::PendingResponse response = client().send_prompt(sid, content, meta, true);
  TimePoint deadline = SteadyClock::now() + limits_.compaction_idle;
  bool stop_seen = false;

  std::optional<jsonrpc::RpcResult<json>> answer;
  while (!answer) {
    if (auto item = take_inbox()) {
      deadline = SteadyClock::now() + limits_.compaction_idle;
      if (!co_await compaction_item(std::move(*item))) {
        logger()->warn("native compaction lost its stream operation_id={}", operation_id);
        co_await fail();
        co_return true;
      }
      continue;
    }
    if (auto taken = response.try_take()) {
      answer = std::move(taken);
      break;
    }
    if (SteadyClock::now() >= deadline) {
      logger()->warn("native compaction idle timeout operation_id={}", operation_id);
      co_await fail();
      co_return true;
    }
    if (auto next = p_.commands.try_recv()) {
      if (auto* respond = std::get_if<RespondPermissionCommand>(&*next)) {
        co_await answer_permission(std::move(*respond));
        continue;
      }
      if (std::holds_alternative<StopCommand>(*next)) {
        if (stop_seen) continue;
        stop_seen = true;
        const auto connection = stop_connection(idle_route());
        services::record_stop_command_event(diagnostic_context(), connection, p_.session_id, "compaction_observed",
                                            std::nullopt, operation_id);
        Status sent = client().cancel(sid);
        if (sent) {
          services::record_stop_command_event(diagnostic_context(), connection, p_.session_id, "cancel_submitted",
                                              std::nullopt, operation_id);
          continue;
        }
        services::record_stop_command_event(diagnostic_context(), connection, p_.session_id, "cancel_failed",
                                            sent.error().text(), operation_id);
        co_await fail();
        co_return true;
      }
      const bool disconnect = std::holds_alternative<DisconnectCommand>(*next);
      logger()->warn("native compaction ended by a command operation_id={} disconnect={}", operation_id,
                     disconnect);
      co_await fail();
      co_return !disconnect;
    }
    if (commands_ended()) {
      co_await fail();
      logger()->warn(
          "native compaction ended because the ACP command channel closed; ending session worker operation_id={}",
          operation_id);
      co_return false;
    }
    (void)co_await corvane::deadline(deadline, p_.wake->notified());
  }

  // What the agent sent before its answer belongs to the request.
  while (auto item = take_inbox()) {
    if (!co_await compaction_item(std::move(*item))) {
      co_await fail();
      co_return true;
    }
  }
  end_streaming();
  const bool response_was_error = !*answer;
  if (p_.shared.standard_compaction_reports()) {
    co_await events::close_standard_compactions(out_.context(), idle_route(), p_.session_id);
    // The installed agent answers "/compact" of a conversation it holds nothing of with a text
    // and no report: there was nothing to compact, which is an outcome, not an uncertainty.
    if (!response_was_error)
      co_await events::settle_unreported_standard_compaction(out_.context(), idle_route(), p_.session_id);
    p_.shared.standard_compaction->end_manual();
  }

  if (response_was_error) {
    logger()->warn("native compaction answered with an error operation_id={} error={}", operation_id,
                   answer->error().text());
  }
  auto stored = co_await cs::compaction_maintenance_state(p_.services.db, operation_id);
  const bool operation_stored = stored && stored->operation.has_value();
  auto ended = co_await cs::end_compaction_request(p_.services.db, operation_id, instance,
                                                   response_was_error || !operation_stored);
  if (!ended) {
    logger()->warn("native compaction request not ended operation_id={} error={}", operation_id,
                   ended.error().text());
    co_await compaction::fail_compaction_maintenance(reporting, idle_route(), operation_id);
    co_return true;
  }
  co_await compaction::emit_compaction_maintenance(reporting, *ended);
  co_return true;
}

}  // namespace corvane::acp::worker
