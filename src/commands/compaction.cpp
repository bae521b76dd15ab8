/*
 * Answers the window's questions about compactions from the stored maintenance records and the
 * live connection, and starts or recovers a compaction on request. The handlers that only read map
 * a missing database and a failed query to the same error text. Starting one is an ordered
 * sequence: look up the operation id, take the session's admission in the ledger, store the
 * maintenance record, dispatch the command, then publish the queue state. The operation id ties
 * these steps together and lets a repeated request be recognised.
 */
#include "commands/compaction.h"

#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "commands/compaction_dispatch.h"
#include "commands/compaction_recovery.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "services/compaction/maintenance_store.h"
#include "services/compaction/operation_store.h"
#include "services/db/database.h"
#include "services/session_inputs/queue_publish.h"

namespace corvane::commands {
namespace {
namespace cs = services::compaction;

JsonText state_text(const cs::CompactionMaintenanceState& state) { return JsonText{state.to_json_text()}; }

}  // namespace

TextCommandTask chat_compaction_supported(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_compaction_supported", json);
  auto session_id = args.optional<std::string>("session_id");
  // A missing or malformed session id answers false like a disabled feature, since this question
  // has no error answer. The first test of session_id is for a failed read, the second for an
  // absent value.
  if (!FeatureFlags::get().manual_compaction || !state.acp_pool || !session_id || !*session_id) {
    co_return JsonText{"false"};
  }
  const bool supported = co_await acp::SessionLedger(state.acp_pool, **session_id)
                             .read_runtime([](const acp::AcpRuntimeHandle* slot, const auto&) {
                               // All three must hold: there is a connection, it accepts control
                               // requests now, and its agent can compact natively. A null slot
                               // gives false.
                               return slot && slot->accepts_control() && slot->native_compaction_supported();
                             });
  co_return JsonText{supported ? "true" : "false"};
}

TextCommandTask chat_compaction_active(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_compaction_active", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.db) co_return Error::from_text(kCompactionActiveFailed);
  auto active = co_await cs::active_compaction_maintenance(state.db, std::move(*session_id));
  if (!active) co_return Error::from_text(kCompactionActiveFailed);
  // No active maintenance is a normal answer, kept apart from a failed query so that the window
  // does not mistake an error for an idle session.
  if (!*active) co_return JsonText{"null"};
  co_return state_text(**active);
}

TextCommandTask chat_compaction_maintenance_state(AppState& state, const CommandContext&,
                                                  const nlohmann::json& json) {
  auto in = CommandArgs("chat_compaction_maintenance_state", json)
                .all<std::string, std::string>("session_id", "operation_id");
  if (!in) co_return std::move(in).error();
  auto& [session_id, operation_id] = *in;
  if (!state.db) co_return Error::bare(kCompactionQueryFailed);
  auto read = co_await cs::compaction_maintenance_state(state.db, std::move(operation_id));
  if (!read) co_return Error::bare(kCompactionQueryFailed);
  // The lookup goes by operation id alone, so the owner is compared afterwards. An operation of
  // another session yields the mismatch code and none of its state.
  if (read->maintenance.session_id != session_id) co_return Error::bare(cs::kOwnerMismatch);
  co_return state_text(*read);
}

TextCommandTask chat_compaction_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_compaction_list", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.db) co_return Error::from_text(kCompactionListFailed);
  auto list = co_await cs::list_compaction_operations(state.db, std::move(*session_id));
  if (!list) co_return Error::from_text(kCompactionListFailed);
  // Each element is already JSON text, so the array is joined by hand instead of being parsed
  // again. No operations give "[]", two give "[a,b]".
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) out += ',';
    out += (*list)[i].to_json_text();
  }
  out += ']';
  co_return JsonText{std::move(out)};
}

TextCommandTask chat_compaction_recover(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("chat_compaction_recover", json)
                .all<std::string, std::string, std::uint64_t, std::optional<bool>>("session_id", "operation_id",
                                                                                  "revision", "finish_incomplete");
  if (!in) co_return std::move(in).error();
  auto& [session_id, operation_id, revision, finish] = *in;
  // The caller's revision goes along unchanged, and a missing finish_incomplete counts as false.
  auto recovered = co_await recover_compaction(state, std::move(session_id), std::move(operation_id), revision,
                                               finish.value_or(false));
  if (!recovered) co_return std::move(recovered).error();
  co_return state_text(*recovered);
}

// ---- manual compaction ----------------------------------------------------------------------

TextCommandTask chat_compact(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("chat_compact", json)
                .all<std::string, std::string, std::string, std::optional<std::string>>(
                    "session_id", "project_path", "operation_id", "instructions");
  if (!in) co_return std::move(in).error();
  auto& [session_id, project_path, operation_id, instructions] = *in;
  if (!state.db) co_return Error::bare(kCompactionQueryFailed);

  // Absent instructions and an empty string build the same command text and therefore the same
  // fingerprint, so a retry may use either form.
  std::string command_text = manual_compaction_command(instructions.value_or(""));
  const std::string fingerprint = cs::compaction_request_fingerprint(command_text);
  // A request seen before answers what is stored: a retry never starts a second compaction.
  auto stored = co_await cs::lookup_compaction_request(state.db, operation_id);
  if (!stored) co_return Error::bare(kCompactionQueryFailed);
  if (*stored) {
    // Reusing an operation id for another session or with other instructions is a conflict.
    // Answering the stored state would make the caller believe that its new request had been
    // carried out.
    const cs::CompactionMaintenance& record = (*stored)->maintenance;
    if (record.session_id != session_id || record.request_fingerprint != fingerprint)
      co_return Error::bare(cs::kRequestConflict);
    co_return state_text(**stored);
  }
  // Tested after the lookup, so a retry of a stored operation still gets its state when the
  // feature has since been turned off or the pool is gone.
  if (!FeatureFlags::get().manual_compaction) co_return Error::from_text(kCompactionDisabled);
  if (!state.acp_pool) co_return Error::bare(kCompactionRuntimeUnavailable);
  acp::SessionLedger ledger(state.acp_pool, session_id);
  // Admission comes before the record is written: a session that refuses it leaves no maintenance
  // record behind.
  if (Status admitted = co_await ledger.admit_compaction(operation_id); !admitted)
    co_return std::move(admitted).error();
  auto begun = co_await cs::begin_compaction_maintenance(state.db, operation_id, session_id, fingerprint,
                                                         std::nullopt);
  if (!begun) {
    // Without a record nothing will be dispatched, so the admission taken above is given back
    // here. Otherwise this operation would go on holding the session.
    co_await ledger.finish_compaction(operation_id);
    co_return std::move(begun).error();
  }
  // The command text can be moved now that its fingerprint is taken. session_id is passed without
  // a move because the publishing below still needs it. The revision is the one of the record just
  // stored.
  auto dispatched = co_await dispatch_manual_compaction(state, std::move(command_text), session_id,
                                                        std::move(project_path), operation_id,
                                                        begun->maintenance.revision);
  // Published before the dispatch result is looked at, so the window sees the current queue state
  // after a failed dispatch too.
  if (state.events)
    co_await services::session_queue::publish_queue_state(*state.events, state.db, session_id, state.trace_store);
  if (!dispatched) co_return std::move(dispatched).error();
  co_return state_text(*dispatched);
}

}  // namespace corvane::commands
