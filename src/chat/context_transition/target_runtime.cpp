#include "chat/context_transition/target_runtime.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/connection/connection_task.h"
#include "acp/connection/instance_ids.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/transition_ledger.h"
#include "acp/startup/readiness_wait.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/compaction/context_transition_store.h"
#include "services/compaction/maintenance_store.h"
#include "services/run_store/owner_probe.h"

namespace corvane::chat::context_transition {

namespace cs = services::compaction;
namespace ep = services::endpoints;
namespace rs = services::run_store;

namespace {

// Codes travel split ("CODE: message"), so callers can test them with Error::is.
Error text_error(std::string_view text) { return Error::from_text(text); }

const Timeouts& timeouts_of(const dispatch::DispatchServices& s) {
  static const Timeouts kDefaults;
  return s.timeouts ? *s.timeouts : kDefaults;
}

// The pool's own reading of a maintenance record, from the stored form.
acp::TransitionMaintenance pool_view(const cs::CompactionMaintenance& record) {
  return acp::TransitionMaintenance::from_json(nlohmann::json::parse(record.to_json_text()));
}

// The source's recorded owner, checked on the blocking pool and never terminated. Only a
// process group can be looked at on this platform: a record that names just a Windows job has
// no owner that can be checked, and is accepted only when the source was seen to end cleanly.
Task<Status> check_source_owner(Runtime& runtime, const cs::CompactionMaintenance& source, bool disposed_cleanly) {
  rs::ExecutionOwner owner;
  owner.unix_process_group = source.unix_process_group;
  auto check = [owner, disposed_cleanly]() -> Result<std::optional<std::string>> {
    return rs::check_execution_owner(owner, /*terminate=*/false, /*accept_missing=*/disposed_cleanly);
  };
  auto checked = co_await runtime.blocking(std::move(check));
  if (!checked) co_return text_error(kOwnerCheckIncomplete);
  if (*checked) co_return Error::from_text(**checked);
  co_return Status{};
}

}  // namespace

Task<Result<ep::NativeContextFacts>> measure_runtime_context(const dispatch::DispatchServices& services,
                                                             std::string session_id, std::uint64_t expected_instance,
                                                             const acp::PreparationGuard& preparation) {
  acp::TransitionLedger ledger(services.pool, session_id, {}, preparation);
  using Inspection = std::optional<Task<Result<ep::NativeContextFacts>>>;
  auto inspection = co_await ledger.read_prepared_runtime([&](const acp::AcpRuntimeHandle* entry) -> Inspection {
    if (!entry || entry->instance_id != expected_instance) return std::nullopt;
    return entry->inspect_context(services.timeouts);
  });
  if (!inspection) co_return std::move(inspection).error();
  if (!*inspection) co_return text_error(kRunInstanceChanged);
  auto facts = co_await std::move(**inspection);
  if (!facts) co_return std::move(facts).error();
  // Facts of a runtime that is no longer the session's say nothing about the conversation now.
  auto same = co_await ledger.read_prepared_runtime(
      [&](const acp::AcpRuntimeHandle* entry) { return entry && entry->instance_id == expected_instance; });
  if (!same) co_return std::move(same).error();
  if (!*same) co_return text_error(kRunInstanceChanged);
  co_return std::move(*facts);
}

Task<Result<ep::AgentRuntimeConfig>> capture_transition_runtime_snapshot(const dispatch::DispatchServices& services,
                                                                        std::string session_id,
                                                                        acp::ProjectPath project,
                                                                        std::optional<std::string> native_session_id,
                                                                        const acp::PreparationGuard& preparation) {
  if (!services.launcher) co_return text_error(acp::kRuntimeCaptureUnavailable);
  acp::PreparationRequest request;
  request.session_id = session_id;
  request.project_dir = project.project;
  if (native_session_id && !trim(*native_session_id).empty()) request.history_id = std::move(native_session_id);
  request.generation = preparation.generation();
  {
    auto selection = co_await acp::TransitionLedger(services.pool, session_id, {}, preparation).prepared_selection();
    if (!selection) co_return std::move(selection).error();
    request.endpoint_id = std::move(selection->endpoint_id);
    request.model_id = std::move(selection->model_id);
    request.context = std::move(selection->diagnostics);
  }
  std::shared_ptr<acp::RuntimePreparer> preparer = services.launcher->services().preparer;
  if (!preparer) co_return text_error(acp::kRuntimeCaptureUnavailable);
  co_return co_await preparer->capture(std::move(request));
}

Task<Result<PreparedTargetRuntime>> prepare_target_runtime(dispatch::DispatchServices services,
                                                           TargetRuntimeRequest request) {
  const TargetRuntimeRequest& r = request;
  if (!r.preparation || !services.pool || !services.launcher || !services.db || !services.runtime)
    co_return Error::plain("the context transition runtime is not ready");
  acp::AcpPool& pool = *services.pool;
  acp::TransitionLedger ledger(services.pool, r.session_id, r.operation_id, *r.preparation);
  using Expected = acp::ExpectedRuntime;
  const Timeouts& timeouts = timeouts_of(services);

  // The record as it stands: its owner is the source's, its revision the one to extend.
  auto s1 = co_await cs::load_active_context_transition(services.db, r.operation_id);
  if (!s1) co_return std::move(s1).error();

  // The source leaves the pool while the transition still holds it. Its latest usage report
  // goes with the conversation: the new agent loads that history and reports nothing of it
  // before its first turn.
  using Figure = std::optional<acp::events::ContextUsageFigure>;
  auto usage = co_await ledger.read_owned_runtime(Expected::is(r.source_instance),
                                                  [](const acp::AcpRuntimeHandle* source) -> Figure {
                                                    if (source && source->control)
                                                      if (const acp::events::AcpSharedState* shared =
                                                              source->control->shared_state())
                                                        return shared->context_usage->fresh();
                                                    return std::nullopt;
                                                  });
  if (!usage) co_return std::move(usage).error();
  const Figure carried = std::move(*usage);
  const std::optional<Status> disposal = co_await pool.remove_instance_and_dispose(r.session_id, r.source_instance);

  // Nothing of the source may still run when the new agent starts on its conversation.
  const bool disposed_cleanly = disposal && disposal->ok();
  if (Status s = co_await check_source_owner(*services.runtime, s1->maintenance, disposed_cleanly); !s)
    co_return std::move(s).error();

  // The selection names the target from here, so the capture below is the target's.
  if (Status s = co_await ledger.select_as_owner(Expected::exactly(std::nullopt), r.target.endpoint_id,
                                                 r.target.model_id);
      !s)
    co_return std::move(s).error();

  // The frozen configuration of the target, confirmed to resume this conversation on the
  // target model and window.
  auto snapshot = co_await capture_transition_runtime_snapshot(services, r.session_id, r.project,
                                                               r.native_session_id, *r.preparation);
  if (!snapshot) co_return std::move(snapshot).error();
  if (Status s = ep::check_transition_target_capacity(*snapshot, r.session_id, r.native_session_id,
                                                      r.target.model_id, r.target.capacity);
      !s)
    co_return std::move(s).error();
  auto frozen = std::make_shared<const ep::AgentRuntimeConfig>(std::move(*snapshot));
  // Resolved before the lock: finding the program touches the file system.
  auto program = co_await services.launcher->resolve_connection_program(r.session_id);
  if (!program) co_return std::move(program).error();

  // Under one lock: the instance number, its first record and the connection, so nobody
  // can create a connection or move the selection between the record and the pool.
  PreparedTargetRuntime out;
  cs::ContextTransitionRuntime& runtime = out.runtime;
  std::optional<acp::ReadyReceiver> ready;
  std::shared_ptr<acp::RuntimeControl> control;
  {
    auto record = [&]() -> Task<Result<acp::TransitionMaintenance>> {
      auto instance = co_await acp::allocate_instance_id(services.db);
      if (!instance) co_return std::move(instance).error();
      out.instance_id = *instance;
      runtime.instance_id = std::to_string(*instance);
      auto s2 = co_await cs::record_context_transition_target(services.db, r.operation_id, runtime,
                                                              s1->maintenance.revision);
      if (!s2) co_return std::move(s2).error();
      co_return pool_view(s2->maintenance);
    };
    auto create = [&](acp::AcpConnectionManager& m, const acp::TransitionMaintenance& record) -> Status {
      auto created = services.launcher->commit_transition_connection(m, r.session_id, r.project, r.native_session_id,
                                                                     *r.preparation, out.instance_id, record, frozen,
                                                                     std::move(*program));
      if (!created) return std::move(created).error();
      return {};
    };
    auto adopt = [&](const acp::AcpRuntimeHandle& entry) {
      ready = entry.ready;
      control = entry.control;
      // Without the model: the new agent's own confirmed model is the one its figure is for.
      const acp::events::AcpSharedState* shared = control ? control->shared_state() : nullptr;
      if (shared && carried) shared->context_usage->record(carried->used, carried->size, std::nullopt);
    };
    if (Status s = co_await ledger.commit_target(record, create, adopt, text_error(kRuntimeUnavailable)); !s)
      co_return std::move(s).error();
  }
  const TimePoint deadline = SteadyClock::now() + timeouts.get(kIdentityWaitName, kIdentityWait);

  // The new agent's process group, known once it has been spawned.
  for (;;) {
    {
      auto read = [&]() -> Task<Status> {
        if (control) runtime.unix_process_group = control->process_group();
        co_return Status{};
      };
      if (Status s = co_await ledger.write_as_owner(Expected::is(out.instance_id), read); !s)
        co_return std::move(s).error();
    }
    if (runtime.unix_process_group) break;
    if (SteadyClock::now() >= deadline) co_return text_error(kIdentityNotReady);
    co_await sleep(timeouts.get(kIdentityPollName, kIdentityPoll));
  }

  // The complete identity on the record, read again under the same lock.
  {
    auto write = [&]() -> Task<Status> {
      auto s3 = co_await cs::compaction_maintenance_state(services.db, r.operation_id);
      if (!s3) co_return std::move(s3).error();
      auto s4 = co_await cs::record_context_transition_target(services.db, r.operation_id, runtime,
                                                              s3->maintenance.revision);
      if (!s4) co_return std::move(s4).error();
      co_return Status{};
    };
    if (Status s = co_await ledger.write_as_owner(Expected::is(out.instance_id), write); !s)
      co_return std::move(s).error();
  }

  // Ready, and still the session's runtime.
  if (!ready) co_return text_error(kRuntimeUnavailable);
  if (Status s = co_await acp::wait_for_connection_ready(*ready, timeouts); !s) co_return std::move(s).error();
  if (Status s = co_await ledger.check_owner(Expected::is(out.instance_id)); !s) co_return std::move(s).error();
  co_return out;
}

}  // namespace corvane::chat::context_transition
