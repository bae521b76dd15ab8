#include "chat/context_transition/transition_drive.h"

#include <optional>
#include <utility>

#include "acp/compaction/notifications.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/transition_ledger.h"
#include "chat/compaction/native_handover.h"
#include "chat/context_transition/target_runtime.h"
#include "core/event_sink.h"
#include "core/select.h"
#include "core/text.h"
#include "core/timer.h"
#include "services/compaction/context_transition_budget.h"
#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/model_catalog.h"
#include "services/session_inputs/queue_publish.h"

namespace corvane::chat::context_transition {
namespace {

namespace cs = services::compaction;
namespace ep = services::endpoints;
using nlohmann::json;
using State = cs::CompactionMaintenanceState;

bool same_model(std::string_view reported, std::string_view wanted) {
  return ep::normalize_model_id(trim(reported)) == ep::normalize_model_id(trim(wanted));
}

// The drive's steps in the ledger; each checks the preparation and the transition hold, then
// the session's runtime where it names one.
acp::TransitionLedger ledger_of(const TransitionDrive& d) {
  return acp::TransitionLedger(d.services.pool, d.session_id, d.operation_id, *d.preparation);
}

// A compaction that will never be confirmed: failed, interrupted, unknown, or not installed.
bool compaction_lost(const cs::CompactionOperation& op) {
  return op.protocol_anomaly ||
         (op.status != cs::CompactionStatus::running && op.status != cs::CompactionStatus::succeeded) ||
         op.installation == cs::CompactionInstallation::skipped;
}

bool compaction_confirmed(const State& state) {
  const auto& op = state.operation;
  return state.maintenance.request_ended && op && op->installation == cs::CompactionInstallation::installed &&
         op->fenced && op->status == cs::CompactionStatus::succeeded;
}

// Reads the store each time the source connection has written a compaction record, until the
// native compaction is confirmed and installed, or the preparation is taken away; the state
// then. A record moved by another writer (a cancellation, a recovery) is read at the latest
// after the re-read interval.
Task<Result<State>> wait_for_native_compaction(const TransitionDrive& d) {
  const Timeouts& t = transition_timeouts(d.services);
  const auto end = SteadyClock::now() + t.get(kCompactionWaitName, kCompactionWait);
  const Duration reread = t.get(kCompactionRereadName, kCompactionReread);
  std::shared_ptr<Notify> moved;
  for (;;) {
    {
      auto held = co_await ledger_of(d).read_owned_runtime(acp::ExpectedRuntime::any(),
                                                           [&](const acp::AcpRuntimeHandle* entry) {
                                                             if (!moved && entry && entry->control)
                                                               if (const acp::events::AcpSharedState* shared =
                                                                       entry->control->shared_state())
                                                                 moved = shared->maintenance_moved;
                                                             return true;
                                                           });
      if (!held) co_return std::move(held).error();
    }
    auto state = co_await cs::load_active_context_transition(d.services.db, d.operation_id);
    if (!state) co_return std::move(state).error();
    if (state->operation) {
      if (compaction_lost(*state->operation)) co_return Error::from_text(kCompactionFailed);
      if (compaction_confirmed(*state)) co_return std::move(*state);
    }
    const auto now = SteadyClock::now();
    if (now >= end) co_return Error::from_text(kCompactionUnconfirmed);
    const Duration wait = std::min<Duration>(reread, end - now);
    // A write between the read above and this wait left its wake-up behind: nothing is missed.
    // The preparation taken away (an endpoint saved meanwhile) ends the wait too.
    const acp::PreparationFlagsPtr& flags = d.preparation->flags();
    if (moved && flags)
      (void)co_await timeout(wait, select_biased(moved->notified(), flags->invalidation()));
    else if (flags)
      (void)co_await timeout(wait, flags->invalidation());
    else
      co_await sleep(wait);
  }
}

// The source does not fit even after its compaction. The record closes "failed" and the
// hold is released while the pool lock is held, so nothing takes the session between the two.
Task<Error> reject_budget(const TransitionDrive& d, const State& current, const ep::NativeContextFacts& after) {
  State rejected;
  {
    auto write = [&]() -> Task<Status> {
      auto written = co_await cs::reject_context_transition_budget(d.services.db, d.operation_id,
                                                                   current.maintenance.revision,
                                                                   std::to_string(d.source_instance),
                                                                   std::string(kBudgetRejected));
      if (!written) co_return std::move(written).error();
      rejected = std::move(*written);
      co_return Status{};
    };
    if (Status s = co_await ledger_of(d).write_and_give_back(acp::ExpectedRuntime::is(d.source_instance), write); !s)
      co_return std::move(s).error();
  }
  emit_transition_state(d.services.events, rejected);
  co_await publish_transition_queue(d.services, d.session_id);
  services::record_connection_diagnostic(kDiagnosticKind, {{"sessionId", d.session_id},
                                                           {"operationId", d.operation_id},
                                                           {"phase", "budget_rejected_after_confirmed_compact"},
                                                           {"beforeTokens", d.history_before},
                                                           {"afterTokens", after.total_tokens},
                                                           {"targetCapacity", d.target.capacity},
                                                           {"targetAttempted", false}});
  co_return Error::from_text(kBudgetRejected);
}

// The move on the same runtime: the model switched through the worker, bounded like every live
// switch so that an agent that never answers cannot hold the open record.
Task<Status> switch_source_model(const TransitionDrive& d) {
  using Pending = std::optional<Task<Status>>;
  auto pending = co_await ledger_of(d).read_owned_runtime(acp::ExpectedRuntime::is(d.source_instance),
                                                          [&](const acp::AcpRuntimeHandle* entry) -> Pending {
                                                            if (!entry || !entry->control) return std::nullopt;
                                                            return entry->control->set_model(d.target.model_id);
                                                          });
  if (!pending) co_return std::move(pending).error();
  if (!*pending) co_return Error::bare(compaction::kRuntimeUnavailable);
  co_return co_await ep::await_live_switch(
      std::move(**pending), transition_timeouts(d.services).get(ep::kLiveSwitchTimeoutName, ep::kLiveSwitchTimeout));
}

}  // namespace

Task<Result<bool>> drive_context_transition(const TransitionDrive& d) {
  const dispatch::DispatchServices& s = d.services;
  // The record must still be an open transition that nothing has bound yet.
  if (auto active = co_await cs::load_active_context_transition(s.db, d.operation_id); !active)
    co_return std::move(active).error();

  // The source runtime becomes the record's execution owner and the compaction's instance.
  auto on_source = ledger_of(d).owner_guard(acp::ExpectedRuntime::is(d.source_instance));
  auto bound = co_await compaction::bind_native_owner(*s.pool, s.db, d.session_id, d.operation_id, d.source_instance,
                                                      d.expected_revision, on_source);
  if (!bound) co_return std::move(bound).error();

  // The compaction goes to the source agent only when the history does not fit as it is.
  std::optional<std::string> command;
  if (d.compaction_needed) command = std::string(kNativeCompactionCommand);
  if (Status sent = co_await compaction::hand_native_compaction(*s.pool, d.session_id, d.operation_id, command,
                                                                on_source);
      !sent)
    co_return std::move(sent).error();
  auto current = d.compaction_needed ? co_await wait_for_native_compaction(d)
                                     : co_await cs::compaction_maintenance_state(s.db, d.operation_id);
  if (!current) co_return std::move(current).error();

  // Measured again: the history must have shrunk and fit the target, or the move is refused.
  auto after = co_await measure_runtime_context(s, d.session_id, d.source_instance, *d.preparation);
  if (!after) co_return std::move(after).error();
  const bool smaller = !d.compaction_needed || after->total_tokens < d.history_before;
  if (!smaller || !cs::context_budget_fits(*after, d.target.capacity))
    co_return co_await reject_budget(d, *current, *after);

  auto applying = co_await cs::begin_context_transition_apply(s.db, d.operation_id, current->maintenance.revision);
  if (!applying) co_return std::move(applying).error();
  emit_transition_state(s.events, *applying);

  // The target: a new agent on another endpoint, or the same agent on another model.
  std::uint64_t target_instance = d.source_instance;
  std::optional<cs::ContextTransitionRuntime> target_runtime;
  if (d.needs_new_runtime) {
    TargetRuntimeRequest request{d.operation_id, d.session_id,       d.preparation,
                                 d.source_instance, d.target,        d.native_session_id,
                                 acp::ProjectPath{d.project, false}};
    auto prepared = co_await prepare_target_runtime(s, std::move(request));
    if (!prepared) co_return std::move(prepared).error();
    target_instance = prepared->instance_id;
    target_runtime = std::move(prepared->runtime);
  } else if (Status switched = co_await switch_source_model(d); !switched) {
    co_return std::move(switched).error();
  }

  // What the target reports must be the target, with the history fitting its window.
  auto on_target = co_await measure_runtime_context(s, d.session_id, target_instance, *d.preparation);
  if (!on_target) co_return std::move(on_target).error();
  if (!cs::context_budget_fits(*on_target, d.target.capacity) || on_target->provider_capacity != d.target.capacity ||
      !same_model(on_target->model, d.target.model_id))
    co_return Error::from_text(kTargetUnconfirmed);
  services::record_connection_diagnostic(kDiagnosticKind, {{"sessionId", d.session_id},
                                                           {"operationId", d.operation_id},
                                                           {"phase", "history_checked"},
                                                           {"historyTokens", after->total_tokens},
                                                           {"instanceId", target_instance},
                                                           {"sameQuery", !d.needs_new_runtime}});

  // The row, the hold and the pool's selection move together under the pool lock.
  auto latest = co_await cs::compaction_maintenance_state(s.db, d.operation_id);
  if (!latest) co_return std::move(latest).error();
  State completed;
  {
    auto write = [&]() -> Task<Status> {
      auto written = co_await cs::complete_context_transition(s.db, d.operation_id, latest->maintenance.revision,
                                                              target_runtime, d.binding);
      if (!written) co_return std::move(written).error();
      completed = std::move(*written);
      co_return Status{};
    };
    if (Status g = co_await ledger_of(d).complete(acp::ExpectedRuntime::is(target_instance), write,
                                                  d.target.endpoint_id, d.target.model_id);
        !g)
      co_return std::move(g).error();
  }
  emit_transition_state(s.events, completed);

  co_await publish_transition_queue(s, d.session_id);
  co_return true;
}

const Timeouts& transition_timeouts(const dispatch::DispatchServices& s) {
  return s.timeouts ? *s.timeouts : s.pool->timeouts();
}

void emit_transition_state(EventSink* events, const cs::CompactionMaintenanceState& state) {
  if (events) events->emit(acp::compaction::kMaintenanceEvent, json::parse(state.to_json_text()));
}

Task<void> publish_transition_queue(const dispatch::DispatchServices& s, std::string session_id) {
  if (s.events) co_await services::session_queue::publish_queue_state(*s.events, s.db, std::move(session_id), s.trace);
}

}  // namespace corvane::chat::context_transition
