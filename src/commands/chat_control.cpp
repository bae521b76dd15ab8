#include "commands/chat_control.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection/mock_connection.h"
#include "acp/connection/session_controls.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "acp/worker/commands.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "commands/chat_send.h"
#include "commands/session.h"
#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "chat/context_transition/transition_start.h"
#include "chat/dispatch/chat_request.h"
#include "services/db/database.h"
#include "services/experts/expert_store.h"
#include "services/session_queue/queue_records.h"
#include "services/db/sqlite.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/run_inputs.h"

namespace corvane::commands {
namespace {

namespace rs = services::run_store;
namespace ep = services::endpoints;
using nlohmann::json;

Result<std::shared_ptr<acp::AcpPool>> require_pool(const AppState& state) {
  if (!state.acp_pool) return Error::plain("connection pool is not ready");
  return state.acp_pool;
}

const Timeouts& timeouts_of(const AppState& state, const acp::AcpPool& pool) {
  return state.timeouts ? *state.timeouts : pool.timeouts();
}

// ---- chat_stop ----------------------------------------------------------------------------------

// The stop of a run-bound or prepared input: queued on the worker's channel only when it has
// room now (a full or closed channel answers at once), and only to a real agent.
Status check_managed_runtime(const acp::AcpRuntimeHandle& handle) {
  if (handle.kind == acp::AcpRuntimeHandle::Kind::mock)
    return Error::plain(std::string(acp::kMockManagedRefused));
  if (!handle.control) return Error::from_text(acp::worker::kStopNotEnqueued);
  return handle.control->try_send_stop();
}

void chat_stop_diagnostics(const services::DiagnosticContext& context, const std::string& session,
                           bool not_sent, const Status& outcome, SteadyClock::time_point start) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  json fields = {
      {"source", "acp"},
      {"phase", "stop_enqueue"},
      {"sessionId", session},
      {"status", not_sent ? "not_sent" : outcome ? "enqueued" : "enqueue_failed"},
      {"error", outcome ? json(nullptr) : json(outcome.error().text())},
      {"elapsedMs", elapsed},
  };
  services::ScopedDiagnosticContext scope(context);
  services::record_connection_diagnostic(context, "stop_command", fields);
}

struct StopCall {
  AppState& state;
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  std::string session;
  SteadyClock::time_point start;
};

// Road B: the input's run R is known.
Task<Status> stop_run(StopCall& call, const std::string& run_id) {
  bool not_sent = false;
  Status outcome;
  services::DiagnosticContext context;
  if (Status owner = co_await acp::SessionLedger(call.pool, call.session).check_recovery_owner(run_id); !owner)
    co_return std::move(owner).error();
  // The pause runs without the pool's lock. A dispatch that binds the run meanwhile is told
  // apart by the run itself: a run with a dispatched leg is not closed as unsent, and its
  // agent is told to stop below; a run closed first refuses the dispatch's leg.
  auto pause = [session = call.session, run_id](services::db::Connection& c) {
    return rs::pause_queue_after_stop(c, session, run_id, true);
  };
  auto paused = co_await call.db->run(std::move(pause));
  if (!paused) co_return std::move(paused).error();
  not_sent = *paused;
  Status found = co_await acp::SessionLedger(call.pool, call.session)
                     .read_runtime([&](const acp::AcpRuntimeHandle* h, const services::DiagnosticContext& identity) {
                       if (!not_sent) {
                         if (!h) return Status(Error::from_text(kStopConnectionMissing));
                         outcome = check_managed_runtime(*h);
                       } else if (h && h->turn()) {
                         // A prompt may already be on its way to the worker (its turn is taken
                         // before the channel admits it) while its leg does not show it yet: the
                         // agent is told to stop as well, so a run closed as not sent never goes
                         // on running there.
                         (void)check_managed_runtime(*h);
                       }
                       context = identity;
                       return Status();
                     });
  if (!found) co_return std::move(found).error();
  if (call.state.events) co_await rs::publish_queue_state(*call.state.events, call.db, call.session);
  chat_stop_diagnostics(context, call.session, not_sent, outcome, call.start);
  co_return outcome;
}

Task<Result<std::optional<rs::RunCheckpoint>>> lookup_run(StopCall& call, const std::string& input_id) {
  auto found = co_await rs::resolve_run_for_input(call.db, input_id, call.session);
  // The lookup's own text says nothing the window can act on.
  if (!found) co_return Error::from_text(kStopLookupFailed);
  co_return std::move(*found);
}

// Road A: no run is stored for the input yet; its dispatch may still be preparing.
Task<Status> stop_preparation(StopCall& call, const std::string& input_id) {
  // The input's fate is written before anything else may dispatch it. The write runs outside
  // the lock; until it is done the session carries a queue-write mark, which every new input and
  // the queue dispatcher wait for (one already there does the same).
  auto stopped = co_await acp::SessionLedger(call.pool, call.session).stop_input_preparation(input_id, check_managed_runtime);
  if (stopped && stopped->owner_unknown) co_return Error::from_text(kStopOwnerUnknownBare);
  if (stopped && !stopped->unrecorded) co_return stopped->runtime;
  if (stopped) {
    std::optional<rs::PoolMarkGuard> mark;
    if (stopped->write_mark)
      mark.emplace(co_await boost::asio::this_coro::executor, call.pool,
                   acp::queue_write_release(call.pool, call.session, *stopped->write_mark));
    const Status outcome = stopped->runtime;
    auto ensure = [admission = std::move(*stopped->unrecorded),
                   queue_on = FeatureFlags::get().queue](services::db::Connection& c) {
      return rs::ensure_run_for_input(c, admission, queue_on);
    };
    auto ensured = co_await call.db->run(std::move(ensure));
    if (mark) co_await mark->release();
    if (!ensured) co_return Error::from_text(kStopInputRecordFailed);
    co_return outcome;
  }
  // Nothing was preparing: the run may have been stored meanwhile.
  auto again = co_await lookup_run(call, input_id);
  if (!again) co_return std::move(again).error();
  if (!*again) co_return Error::from_text(kStopOwnerUnknown);
  co_return co_await stop_run(call, (*again)->run_id);
}

// Road C: the whole session.
Task<Status> stop_session(StopCall& call) {
  auto stop = co_await acp::SessionLedger(call.pool, call.session).stop_session();
  if (!stop.switch_cancelled && !stop.has_runtime) co_return Error::from_text(kStopConnectionMissing);
  Status outcome = stop.has_runtime ? co_await acp::stop_runtime(std::move(stop.control),
                                                                 timeouts_of(call.state, *call.pool).get(kStopSendName, kStopSend))
                                    : Status();
  chat_stop_diagnostics(stop.diagnostics, call.session, false, outcome, call.start);
  co_return outcome;
}

// ---- chat_set_model ---------------------------------------------------------------------------

struct SwitchCall {
  AppState& state;
  std::shared_ptr<services::Database> db;
  std::shared_ptr<acp::AcpPool> pool;
  std::string session;
  std::string project_path;
  std::string endpoint_id;
  std::string model_id;
  ep::StoredSessionBinding binding;
};

// Pauses the queue when it holds pending inputs, in one transaction; the snapshot to publish.
Result<services::QueueSnapshot> pause_for_switch(services::db::Connection& c, const std::string& session) {
  auto tx = services::db::Transaction::begin(c, services::db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto snapshot = services::db::read_queue_snapshot(c, session);
  if (!snapshot) return std::move(snapshot).error();
  const bool pending = std::any_of(snapshot->inputs.begin(), snapshot->inputs.end(), [](const auto& in) {
    return in.status == services::InputDelivery::pending;
  });
  if (pending) {
    if (Status s = rs::pause_session_queue(c, session, kModelSwitchPauseReason); !s) return std::move(s).error();
    snapshot = services::db::read_queue_snapshot(c, session);
    if (!snapshot) return std::move(snapshot).error();
  }
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return std::move(*snapshot);
}

// Everything between the admission and the release; the preparation ends with it.
Task<Status> switch_session(SwitchCall& call) {
  // Shared with a context transition, which keeps it while it settles.
  auto begun = co_await acp::SessionLedger(call.pool, call.session)
                   .begin_model_switch(acp::ProjectPath{call.project_path, false}, call.binding.endpoint_id);
  if (!begun) co_return std::move(begun).error();
  std::shared_ptr<acp::PreparationGuard> preparation = std::move(*begun);

  auto pause = [session = call.session](services::db::Connection& c) { return pause_for_switch(c, session); };
  auto snapshot = co_await call.db->run(std::move(pause));
  if (!snapshot) co_return std::move(snapshot).error();
  services::session_queue::emit_queue_snapshot(call.state.events.get(), call.state.trace_store.get(), *snapshot);

  // A move to a smaller window carries the conversation across first; when that already put
  // the session on the target nothing is left to store.
  const chat::dispatch::DispatchServices services = dispatch_services(call.state);
  auto needed = co_await chat::context_transition::begin_context_transition(services, call.binding, call.endpoint_id,
                                                                            call.model_id);
  if (!needed) co_return std::move(needed).error();
  if (*needed) {
    auto moved = co_await chat::context_transition::context_transition_boxed(
        services, call.session, call.binding, call.endpoint_id, call.model_id, preparation);
    if (!moved) co_return std::move(moved).error();
    if (*moved) co_return Status();
  }

  // Otherwise the selection is stored directly, behind the capacity check that refuses a switch
  // the history would not fit.
  const std::shared_ptr<ep::SelectionPool> selection = call.pool->selection_pool();
  auto applied = co_await ep::apply_model_selection(*selection, *call.db, call.session,
                                                    call.binding, call.endpoint_id, call.model_id,
                                                    timeouts_of(call.state, *call.pool));
  if (!applied) co_return std::move(applied).error();
  // The old connection has finished before the command answers.
  if (*applied) co_await (*applied)->dispose();
  co_return Status();
}

}  // namespace

CommandTask chat_active_sessions(AppState& state, const CommandContext&, const json&) {
  auto pool = require_pool(state);
  if (!pool) co_return std::move(pool).error();
  std::vector<std::string> ids = co_await acp::active_sessions(*pool);
  co_return json(std::move(ids));
}

CommandTask chat_set_model(AppState& state, const CommandContext&, const json& json_args) {
  CommandArgs args("chat_set_model", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto model_id = args.required<std::string>("model_id");
  if (!model_id) co_return std::move(model_id).error();
  auto endpoint_id = args.required<std::string>("endpoint_id");
  if (!endpoint_id) co_return std::move(endpoint_id).error();
  if (*model_id == "__auto__") co_return Error::plain(std::string(kAutoModelRefused));
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto pool = require_pool(state);
  if (!pool) co_return std::move(pool).error();

  auto binding = co_await chat::dispatch::resolve_session_expert(dispatch_services(state), *session_id,
                                                                        *project_path);
  if (!binding) co_return std::move(binding).error();
  // The switch compares against the row as stored; a session without one cannot be switched.
  if (!binding->stored) co_return Error::plain(std::string(ep::kBindingSessionMissing));
  if (Status s = co_await services::experts::ensure_expert_endpoint_model(**db, *endpoint_id, *model_id); !s)
    co_return std::move(s).error();

  if (Status s = co_await acp::SessionLedger(*pool, *session_id).admit_model_switch(); !s)
    co_return std::move(s).error();
  // From here on the session is released however the switch ends (also when the task dies).
  rs::PoolMarkGuard gate(state.runtime->executor(), *pool, rs::PoolMarkGuard::session_gate(*session_id));
  SwitchCall call{state, *db, *pool, *session_id, *project_path, *endpoint_id, *model_id, std::move(*binding->stored)};
  Status switched = co_await switch_session(call);
  co_await acp::SessionLedger(*pool, *session_id).end_model_switch(static_cast<bool>(switched), gate);
  if (!switched) co_return std::move(switched).error();
  co_return json(nullptr);
}

CommandTask chat_stop(AppState& state, const CommandContext&, const json& json_args) {
  const auto start = SteadyClock::now();
  CommandArgs args("chat_stop", json_args);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto project_path = args.optional<std::string>("project_path");  // accepted, not used
  if (!project_path) co_return std::move(project_path).error();
  auto input_id = args.optional<std::string>("input_id");
  if (!input_id) co_return std::move(input_id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto pool = require_pool(state);
  if (!pool) co_return std::move(pool).error();

  StopCall call{state, *db, *pool, *session_id, start};
  Status stopped;
  if (!*input_id) {
    stopped = co_await stop_session(call);
  } else {
    auto run = co_await lookup_run(call, **input_id);
    if (!run) co_return std::move(run).error();
    stopped = *run ? co_await stop_run(call, (*run)->run_id) : co_await stop_preparation(call, **input_id);
  }
  if (!stopped) co_return std::move(stopped).error();
  co_return json(nullptr);
}

}  // namespace corvane::commands
