// The execution view: the answer form of every run command (state, list, input state, send,
// retry, recovery), and the shared steps that build it and publish what a finished or recovered
// run changes (the session's queue, the run's steering inputs).
//
// Pool discipline: the pool lock is taken around each group of pool calls and never held across
// a database operation; after every database operation the pool is asked again.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/task.h"
#include "services/run_records/run_records.h"
#include "services/trace_store/trace_store.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::run_store {

class ExecutionPool;
class RunStore;

inline constexpr const char* kRunOwnerMismatch = "RUN_OWNER_MISMATCH";

struct ExecutionView {
  RunCheckpoint run;
  // The run's event context; none for a gateway run or a run without a leg.
  std::optional<RunEventContext> execution;
  // The session's connection is streaming a prompt.
  bool runtime_active = false;
};

// {run, execution (or null), runtimeActive}, in this order.
nlohmann::ordered_json serialize_execution_view_json(const ExecutionView& view);

// What the run steps work with. All shared; `trace` and `events` may be null (nothing is then
// recorded or emitted). `store` is the run store over `db`.
struct ExecutionServices {
  std::shared_ptr<Database> db;
  std::shared_ptr<RunStore> store;
  std::shared_ptr<ExecutionPool> pool;
  std::shared_ptr<TraceStore> trace;
  EventSink* events = nullptr;
  // The session queue switch; the input-state check records a missing run under it.
  bool queue_feature_on = true;
};

// The run as stored (the checked load of the run store).
Task<Result<RunCheckpoint>> load_run(const ExecutionServices& services, std::string run_id);

// The view of `run` as stored. Never fails; waits for the pool lock. A closed run still marked
// for recovery gets its closing trace rows requested (without waiting), and a reservation the
// pool still holds for a closed run is released, so reading a closed run also repairs the pool.
Task<ExecutionView> build_execution_view(const ExecutionServices& services, RunCheckpoint run);

// Publishes the session's queue on chat://queue (chat://queue-error when it cannot be read),
// and reports the run's steering inputs on chat://steering when they can be listed (a failed
// listing is dropped). Shared by finalisation and recovery; the caller has checked that `run`
// belongs to the session it acts for.
Task<void> publish_queue(const ExecutionServices& services, const std::string& session_id);
Task<void> report_run_steering(const ExecutionServices& services, RunCheckpoint run);

}  // namespace corvane::services::run_store
