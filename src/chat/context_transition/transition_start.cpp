#include "chat/context_transition/transition_start.h"

#include <optional>
#include <utility>

#include "acp/compaction/notifications.h"
#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "acp/ledger/transition_ledger.h"
#include "chat/experts/session_set_expert.h"
#include "acp/startup/readiness_wait.h"
#include "chat/compaction/native_handover.h"
#include "chat/context_transition/target_runtime.h"
#include "chat/context_transition/transition_drive.h"
#include "core/event_sink.h"
#include "core/uuid.h"
#include "services/compaction/context_transition_budget.h"
#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::chat::context_transition {
namespace {

namespace cs = services::compaction;
namespace ep = services::endpoints;
using nlohmann::json;


struct Start {
  dispatch::DispatchServices s;
  std::string session_id;
  ep::StoredSessionBinding binding;
  std::string target_endpoint_id;
  std::string target_model_id;
  // Shared with the caller: a caller that goes away leaves it to the run until the run ends.
  std::shared_ptr<const acp::PreparationGuard> preparation;
};

// The source selection in the pool, the source runtime up, ready, idle, able to
// compact natively and still on the stored agent session; its instance number.
Task<Result<std::uint64_t>> ready_source(const Start& st, const cs::ContextSelections& selections,
                                         const std::string& project, const std::string& native_session_id) {
  const dispatch::DispatchServices& s = st.s;
  acp::TransitionLedger ledger(s.pool, st.session_id, {}, *st.preparation);
  if (Status c = co_await ledger.confirm_source_selection(selections.source.endpoint_id, selections.source.model_id,
                                                          Error::from_text(kSourceSelectionChanged));
      !c)
    co_return std::move(c).error();

  // An existing connection is kept; without one a connection resuming the native session starts.
  acp::ConnectionOptions options;
  options.preparation = st.preparation.get();
  auto started = co_await s.launcher->create_connection(st.session_id, acp::ProjectPath{project, false},
                                                        native_session_id, std::move(options));
  if (!started) co_return std::move(started).error();
  auto source = co_await acp::SessionLedger(s.pool, st.session_id).pooled_source();
  if (!source) co_return Error::bare(compaction::kRuntimeUnavailable);
  const std::uint64_t instance = source->instance_id;
  if (source->ready) {
    Status waited = co_await acp::await_connection_ready(source->diagnostics, std::move(*source->ready),
                                                         "context_transition",
                                                         transition_timeouts(s));
    if (!waited) {
      (void)co_await s.pool->remove_instance_and_dispose(st.session_id, instance);
      co_return std::move(waited).error();
    }
  }

  // The session's runtime, still this one, idle and able to compact natively: the agent's
  // session id read from it.
  auto agent_session = co_await ledger.read_prepared_runtime(
      [&](const acp::AcpRuntimeHandle* entry) -> Result<Task<std::string>> {
        if (!entry) return Error::bare(compaction::kRuntimeUnavailable);
        if (entry->instance_id != instance) return Error::from_text(acp::kRunInstanceChanged);
        if (entry->turn() || !entry->native_compaction_supported() || !entry->control)
          return Error::from_text(kSourceNotIdle);
        return entry->control->read_agent_session_id();
      });
  if (!agent_session) co_return std::move(agent_session).error();
  if (!*agent_session) co_return std::move(*agent_session).error();
  if (co_await std::move(**agent_session) != native_session_id) co_return Error::from_text(kHistoryUnconfirmed);
  if (Status c = co_await ledger.check_preparation(); !c) co_return std::move(c).error();
  co_return instance;
}

// A failed drive leaves no session blocked.
Task<void> settle_failed_drive(const Start& st, const std::string& operation_id) {
  const dispatch::DispatchServices& s = st.s;
  auto read = co_await cs::compaction_maintenance_state(s.db, operation_id);
  if (!read) co_return;
  const cs::CompactionMaintenance& record = read->maintenance;
  if (record.closed) co_return;
  if (!record.dispatched && !record.recovery_pending &&
      record.transition_phase() == cs::ContextTransitionPhase::preparing) {
    auto closed = co_await cs::mark_compaction_not_dispatched(s.db, operation_id);
    if (!closed) co_return;
    co_await acp::TransitionLedger(s.pool, st.session_id, operation_id, *st.preparation).give_back_hold_or_finish();
    emit_transition_state(s.events, *closed);
    co_await publish_transition_queue(s, st.session_id);
    co_return;
  }
  if (record.instance_id) {
    auto marked = co_await cs::mark_compaction_instance_changed(s.db, operation_id, *record.instance_id);
    if (marked) {
      emit_transition_state(s.events, *marked);
      co_await publish_transition_queue(s, st.session_id);
    }
  }
}

Task<Result<bool>> run_context_transition(Start st) {
  const dispatch::DispatchServices& s = st.s;
  // Asked again here: the caller's answer may be older than the endpoints.
  auto needed = co_await begin_context_transition(s, st.binding, st.target_endpoint_id, st.target_model_id);
  if (!needed || !*needed) co_return needed;

  // A session whose agent holds no history switches without a transition.
  auto history = co_await s.db->get_acp_session_id(st.session_id);
  if (!history) co_return std::move(history).error();
  if (!*history) co_return false;
  const std::string native_session_id = **history;

  // The binding the caller read must be the one stored now.
  auto fresh = co_await s.db->run(
      [id = st.session_id](services::db::Connection& c) { return ep::load_stored_binding(c, id); });
  if (!fresh) co_return std::move(fresh).error();
  if (*fresh != st.binding) co_return Error::from_text(kSelectionChanged);

  auto selections = co_await cs::resolve_context_selections(s.db, *st.binding.endpoint_id, *st.binding.model_id,
                                                            st.target_endpoint_id, st.target_model_id);
  if (!selections) co_return std::move(selections).error();
  const bool needs_new_runtime =
      st.binding.has_expert() || selections->target.endpoint_id != selections->source.endpoint_id;

  auto session = co_await s.db->run(
      [id = st.session_id](services::db::Connection& c) { return services::db::query_session(c, id); });
  if (!session) co_return std::move(session).error();
  if (!*session || !(*session)->project_path) co_return Error::bare(std::string(kProjectRequired));
  const std::string project = *(*session)->project_path;
  // An expert session moves only while its expert is usable and its agent runs on its view.
  if (st.binding.has_expert()) {
    auto bound = co_await services::experts::get_session_binding(*s.db, st.session_id);
    if (!bound) co_return std::move(bound).error();
    if (bound->expert && s.runtime) {
      auto checked = co_await experts::check_expert_for_send(*s.db, *s.runtime, s.pool, st.session_id, *bound->expert);
      if (!checked) co_return std::move(checked).error();
    }
  }

  auto source_instance = co_await ready_source(st, *selections, project, native_session_id);
  if (!source_instance) co_return std::move(source_instance).error();

  // Untrusted figures refuse the move; a history that fits on the same runtime needs none.
  auto facts = co_await measure_runtime_context(s, st.session_id, *source_instance, *st.preparation);
  if (!facts) co_return std::move(facts).error();
  const bool compaction_needed = !cs::context_budget_fits(*facts, selections->target.capacity);
  if (!cs::verify_source_budget(*facts, selections->source)) co_return Error::from_text(kSourceBudgetUnconfirmed);
  if (compaction_needed && !s.manual_compaction_on) co_return Error::from_text(kCompactionDisabled);
  if (!compaction_needed && !needs_new_runtime) co_return false;

  // The record opens under the transition hold, so no other work takes the session meanwhile.
  const std::string operation_id = new_uuid_v4();
  cs::ContextTransition transition;
  transition.source = selections->source;
  transition.target = selections->target;
  transition.native_session_id = native_session_id;
  transition.phase = cs::ContextTransitionPhase::preparing;
  acp::TransitionLedger ledger(s.pool, st.session_id, operation_id, *st.preparation);
  if (Status owned = co_await ledger.take_hold(); !owned) co_return std::move(owned).error();
  auto opened = co_await cs::begin_compaction_maintenance(
      s.db, operation_id, st.session_id, cs::compaction_request_fingerprint(kNativeCompactionCommand),
      std::move(transition));
  if (!opened) {
    if (Status released = co_await ledger.give_back_hold(); !released) co_return std::move(released).error();
    co_return std::move(opened).error();
  }
  // Unreadable now: the record stays open in "preparing" with the hold taken, for the recovery.
  auto state = co_await cs::compaction_maintenance_state(s.db, operation_id);
  if (!state) co_return std::move(state).error();
  emit_transition_state(s.events, *state);
  services::record_connection_diagnostic(
      kDiagnosticKind,
      {{"sessionId", st.session_id},
       {"operationId", operation_id},
       {"phase", "source_budget_verified"},
       {"providerCapacity", selections->source.capacity},
       {"nativeCapacity", facts->native_capacity},
       {"usageAutoCompactThreshold", facts->threshold ? json(*facts->threshold) : json(nullptr)},
       {"historyTokens", facts->total_tokens},
       {"outputReserve", facts->output_reserve},
       {"maintenanceReserve", facts->maintenance_reserve},
       {"measurement", "native_full_context"}});

  TransitionDrive drive{s,
                        operation_id,
                        st.session_id,
                        &*st.preparation,
                        *source_instance,
                        state->maintenance.revision,
                        compaction_needed,
                        facts->total_tokens,
                        selections->target,
                        needs_new_runtime,
                        native_session_id,
                        project,
                        st.binding};
  auto driven = co_await drive_context_transition(drive);
  if (driven) co_return true;
  co_await settle_failed_drive(st, operation_id);
  co_return std::move(driven).error();
}

// The run as a task of its own. A caller that went away meanwhile could not give the session's
// gate back (the transition still held the session); that is done once the run has let go.
Task<Result<bool>> run_shielded(Start st) {
  auto result = co_await run_context_transition(st);
  std::weak_ptr<const acp::PreparationGuard> watch = st.preparation;
  st.preparation.reset();
  if (watch.expired()) co_await acp::give_back_gate(st.s.pool, st.session_id);
  co_return result;
}

}  // namespace

std::string_view compaction_runtime_unavailable() { return compaction::kRuntimeUnavailable; }

Task<Result<bool>> begin_context_transition(const dispatch::DispatchServices& services,
                                            const ep::StoredSessionBinding& binding, std::string target_endpoint_id,
                                            std::string target_model_id) {
  if (!binding.endpoint_id || !binding.model_id) co_return false;
  co_return co_await cs::context_transition_needed(services.db, std::move(target_endpoint_id),
                                                   std::move(target_model_id), binding.endpoint_id,
                                                   binding.model_id);
}

Task<Result<bool>> context_transition_boxed(dispatch::DispatchServices services, std::string session_id,
                                            ep::StoredSessionBinding binding, std::string target_endpoint_id,
                                            std::string target_model_id,
                                            std::shared_ptr<const acp::PreparationGuard> preparation) {
  // A task of its own: once the record is open the run must reach its settlement even when its
  // caller is abandoned (a closed window, a dispatcher shutting down); only the wait stops then.
  const Executor executor = services.pool->executor();
  Start start{std::move(services), std::move(session_id), std::move(binding), std::move(target_endpoint_id),
              std::move(target_model_id), std::move(preparation)};
  auto handle = spawn(executor, run_shielded(std::move(start)));
  co_return co_await handle.join();
}

}  // namespace corvane::chat::context_transition
