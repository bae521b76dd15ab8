/*
 * Takes one manual compaction from its command text to the session worker and answers with the
 * maintenance state read back from the database. One coroutine runs the steps in order and stops
 * at the first error; the public entry gives that error to a second coroutine, which updates the
 * stored record before anything is answered. The instance id read from the pooled connection ties
 * the later steps together, so a connection replaced during a suspension is noticed. What the
 * stored record says, not a local flag, decides how a failure is settled.
 */
#include "commands/compaction_dispatch.h"

#include <utility>

#include "acp/compaction/notifications.h"
#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "acp/startup/readiness_wait.h"
#include "chat/compaction/native_handover.h"
#include "chat/dispatch/chat_request.h"
#include "commands/compaction.h"
#include "commands/chat_send.h"
#include "commands/context/app_state.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/db/database.h"

namespace corvane::commands {
namespace {
namespace cs = services::compaction;
using State = cs::CompactionMaintenanceState;

// The static is made on the first call, so the log target is not created during static
// initialisation.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::commands::compaction");
  return log;
}

// Without an event sink the change is stored but not announced.
void emit_maintenance(AppState& state, const State& record) {
  if (state.events) state.events->emit(acp::compaction::kMaintenanceEvent, nlohmann::json::parse(record.to_json_text()));
}

// The steps up to the hand-over; any error is settled by the caller.
Task<Status> hand_over(AppState& state, const std::string& command_text, const std::string& session_id,
                       const std::string& project_path, const std::string& operation_id, std::uint64_t revision) {
  // All three are dereferenced below without another check, so they are required before the first
  // step.
  if (!state.acp_pool || !state.acp_launcher || !state.db) co_return Error::bare(kCompactionRuntimeUnavailable);
  // Only a failure matters here: it ends the dispatch before a connection is created. The resolved
  // value is not used further.
  auto expert = co_await chat::dispatch::resolve_session_expert(dispatch_services(state), session_id, project_path);
  if (!expert) co_return std::move(expert).error();
  auto history = co_await state.db->get_acp_session_id(session_id);
  if (!history) co_return Error::bare(kCompactionSessionLookupFailed);
  // The job owns a copy of the id, so it does not depend on this frame while the database runs it.
  auto job = [sid = session_id](services::db::Connection& c) {
    return acp::AcpConnectionManager::read_selection_inputs(c, sid);
  };
  auto inputs = co_await state.db->run(std::move(job));
  if (!inputs) co_return std::move(inputs).error();
  acp::SessionLedger ledger(state.acp_pool, session_id);
  // The selection is resolved before the connection is created, so an error here starts no agent.
  if (auto resolved = co_await ledger.resolve_selection(std::move(*inputs)); !resolved)
    co_return std::move(resolved).error();

  std::optional<std::string> history_id = *history;
  // The session is admitted for this request already: the connection is created for it (a
  // preheat would refuse the admitted session).
  auto started = co_await state.acp_launcher->create_connection(session_id, acp::ProjectPath{project_path, false},
                                                                std::move(history_id));
  if (!started) co_return std::move(started).error();
  auto source = co_await ledger.pooled_source();
  if (!source) co_return Error::bare(kCompactionRuntimeUnavailable);
  // Copied once and compared from here on. If the pool holds instance 7 now and 8 after the wait,
  // same_instance answers kInstanceChanged and the command does not go to 8.
  const std::uint64_t instance = source->instance_id;
  // A source that carries nothing to wait for goes straight on to the binding.
  if (source->ready && state.timeouts) {
    Status waited = co_await acp::await_connection_ready(source->diagnostics, std::move(*source->ready), "compaction",
                                                         *state.timeouts);
    if (!waited) co_return waited;
  }

  // Every section of the hand-over requires the same instance, one that takes native compaction.
  auto same_instance = [session_id, instance](acp::AcpConnectionManager& m) -> Status {
    // The instance is compared first, so a replaced connection is reported as changed even when
    // the new one also lacks native compaction.
    if (m.connection_instance(session_id) != instance) return Error::bare(cs::kInstanceChanged);
    const acp::AcpRuntimeHandle* entry = m.session_entry(session_id);
    if (!entry) return Error::bare(kCompactionRuntimeUnavailable);
    if (!entry->native_compaction_supported()) return Error::from_text(acp::worker::kCompactionUnsupported);
    return {};
  };
  // Binding comes before the hand-over so that the record names its owner before the worker can
  // act on the command. Both calls get the same check, because the connection can change between
  // them.
  auto bound = co_await chat::compaction::bind_native_owner(*state.acp_pool, state.db, session_id, operation_id,
                                                            instance, revision, same_instance);
  if (!bound) co_return std::move(bound).error();
  co_return co_await chat::compaction::hand_native_compaction(*state.acp_pool, session_id, operation_id,
                                                              command_text, same_instance);
}

// Leaves a failed dispatch where a recovery can act on it; the error to answer.
Task<Error> settle_failed_dispatch(AppState& state, const std::string& session_id, const std::string& operation_id,
                                   Error failure) {
  // Logged before settling, because the answer may become a recovery or save error and the first
  // cause would then appear only here.
  logger()->warn("manual compaction dispatch failed operation_id={} error={}", operation_id, failure.text());
  if (!state.db) co_return Error::bare(kCompactionRecoveryRequired);
  auto read = co_await cs::compaction_maintenance_state(state.db, operation_id);
  if (!read) co_return Error::bare(kCompactionRecoveryRequired);
  const cs::CompactionMaintenance& record = read->maintenance;
  // A dispatched command may have run, so the record must not be closed as not dispatched. Without
  // an instance id it is left as it stands; a failed mark does not replace the first error.
  if (record.dispatched) {
    if (record.instance_id) {
      auto marked = co_await cs::mark_compaction_instance_changed(state.db, operation_id, *record.instance_id);
      if (marked) emit_maintenance(state, *marked);
    }
    co_return failure;
  }
  auto closed = co_await cs::mark_compaction_not_dispatched(state.db, operation_id);
  if (closed) emit_maintenance(state, *closed);
  // Runs even when closing the record failed, so the session's compaction bookkeeping still ends;
  // the save error is answered after it.
  if (state.acp_pool) co_await acp::SessionLedger(state.acp_pool, session_id).finish_compaction(operation_id);
  if (!closed) co_return Error::bare(kCompactionDispatchSaveFailed);
  co_return failure;
}

}  // namespace

std::string manual_compaction_command(std::string_view instructions) {
  // For example "  keep the API notes " gives "/compact keep the API notes", and three blanks give
  // "/compact". White space inside the text stays.
  const std::string_view trimmed = trim(instructions);
  if (trimmed.empty()) return "/compact";
  return "/compact " + std::string(trimmed);
}

// The strings are taken by value and live in this coroutine's frame; the two helpers hold
// references to them and are awaited before it ends.
Task<Result<State>> dispatch_manual_compaction(AppState& state, std::string command_text, std::string session_id,
                                               std::string project_path, std::string operation_id,
                                               std::uint64_t revision) {
  Status handed = co_await hand_over(state, command_text, session_id, project_path, operation_id, revision);
  if (!handed) co_return co_await settle_failed_dispatch(state, session_id, operation_id, std::move(handed).error());
  // A successful hand-over has already required state.db. A failed read is answered without
  // settling, since the command is with the worker by now.
  auto read = co_await cs::compaction_maintenance_state(state.db, operation_id);
  if (!read) co_return Error::bare(kCompactionQueryFailed);
  co_return std::move(*read);
}

}  // namespace corvane::commands
