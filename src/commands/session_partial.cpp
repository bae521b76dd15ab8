/*
 * Stores the partial answer of an interrupted run while holding a recovery claim on its session.
 * Arguments are read and compared first, then the claim is taken under the pool lock, the message
 * is saved, the claim is given back, and only then is the outcome answered.
 */
#include "commands/session_partial.h"

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "commands/context/app_state.h"
#include "services/db/database.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/partial_output.h"
#include "services/trace_store/trace_store.h"

namespace corvane::commands {

namespace {

using services::run_store::ExecutionPool;
using services::run_store::PoolMarkGuard;
using services::run_store::RunLease;

constexpr std::string_view kCommand = "chat_run_preserve_output";

}  // namespace

Task<Result<nlohmann::json>> preserve_run_output(std::shared_ptr<services::Database> db,
                                                 std::shared_ptr<ExecutionPool> pool,
                                                 std::shared_ptr<services::TraceStore> trace,
                                                 const nlohmann::json& args) {
  CommandArgs a(kCommand, args);
  auto session_id = a.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto lease = a.required<RunLease>("lease");
  if (!lease) co_return std::move(lease).error();
  auto message = a.required<services::Message>("message");
  if (!message) co_return std::move(message).error();

  if (message->session_id != *session_id) co_return Error("RUN_OWNER_MISMATCH", "");

  // Declared outside the block so the result outlives the lock, which is dropped before the answer
  // or any database work.
  Status claimed;
  {
    auto lock = co_await pool->lock();
    claimed = pool->claim_execution_recovery(*session_id, lease->run_id);
  }
  // A refused claim returns before the guard exists, so the guard only ever gives back a claim
  // this call obtained.
  if (!claimed) co_return std::move(claimed).error();
  // Given back however the command ends; a write already handed to the database still happens.
  PoolMarkGuard claim(co_await boost::asio::this_coro::executor, pool,
                      PoolMarkGuard::recovery_claim(*session_id, lease->run_id));

  // The message is moved, but the lease is not: its run_id is read again for the trace request.
  Status saved =
      co_await services::run_store::save_run_partial_output(db, *lease, std::move(*message));
  // Released before the save result is looked at, so success and failure both free the session
  // first. The guard covers exits that never reach this line, such as cancellation.
  co_await claim.release();
  if (!saved) co_return std::move(saved).error();

  if (trace) trace->request_closed_run(*session_id, lease->run_id);
  co_return nlohmann::json();
}

CommandTask chat_run_preserve_output(AppState& state, const CommandContext&,
                                          const nlohmann::json& args) {
  if (!state.db) co_return Error::plain("database is not open");
  if (!state.execution_pool) co_return Error::plain("execution pool is not running");
  co_return co_await preserve_run_output(state.db, state.execution_pool, state.trace_store, args);
}

}  // namespace corvane::commands
