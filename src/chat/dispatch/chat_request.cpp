#include "chat/dispatch/chat_request.h"

#include <chrono>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "acp/worker/commands.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/chat_dispatch/input_blocks.h"
#include "services/db/database.h"
#include "services/db/expert_seams.h"
#include "services/db/project_identity.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/endpoints/session_identity.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/legs.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/chat_phase.h"

namespace corvane::chat::dispatch {
namespace cd = services::chat_dispatch;
namespace {

using services::run_store::RunCheckpoint;
using services::run_store::RunEventContext;
using services::run_store::RunLease;

constexpr const char* kDispatchTarget = "corvane::chat_dispatch";

// A failure's text as it reaches the window.
std::string failure_text(const Error& e) { return e.text(); }

auto logger() { return log_target(kDispatchTarget); }

const Timeouts& timeouts_of(const DispatchServices& s) {
  static const Timeouts kDefaults;
  return s.timeouts ? *s.timeouts : kDefaults;
}

void emit_phase(const DispatchServices& s, const services::DiagnosticContext& context, const std::string& session_id,
                const std::optional<std::string>& input_id, const std::optional<RunEventContext>& run,
                std::string_view phase, services::PhaseMeasurements measurements) {
  if (!s.events) return;
  std::optional<nlohmann::ordered_json> execution;
  if (run) execution = run->serialize();
  emit_chat_phase(*s.events, context, session_id, input_id, execution, phase, measurements);
}

// The first model of the endpoint that is active, or empty.
std::string first_active_model(const services::ApiEndpoint& e) {
  for (const auto& m : e.models)
    if (m.is_active) return m.id;
  return {};
}

bool lists_model(const services::ApiEndpoint& e, std::string_view model, bool active_only) {
  for (const auto& m : e.models)
    if (m.id == model && (!active_only || m.is_active)) return true;
  return false;
}

// What one dispatch carries from its checks to the hand-off.
struct Dispatch {
  DispatchServices s;
  cd::PromptRequest r;
  std::optional<RunCheckpoint> run;  // a managed prompt's run
  std::optional<acp::PreparationGuard> claim;
  std::optional<std::string> input_id;
  std::optional<nlohmann::json> blocks;
  std::string endpoint_id;
  std::string model_id;
  bool explicit_model = false;
  std::optional<std::string> stored_agent_session;
  std::optional<std::string> returned_agent_session;
};

// The instance the session's pool entry holds now, or none.
Task<std::optional<std::uint64_t>> pooled_instance(acp::AcpPool& pool, const std::string& session) {
  auto lock = co_await pool.lock();
  co_return pool.manager().connection_instance(session);
}

// Readiness of `instance`: its diagnostic context, the wait, and the removal of an instance
// that did not become ready. The elapsed time in milliseconds.
Task<Result<std::uint64_t>> await_ready(Dispatch& d, const acp::AcpRuntimeHandlePtr& handle, std::uint64_t instance) {
  const auto started = std::chrono::steady_clock::now();
  auto context = co_await confirm_connection_instance(*d.s.pool, d.r.session_id, instance);
  if (!context) co_return std::move(context).error();
  if (handle->kind == acp::AcpRuntimeHandle::Kind::live) {
    if (!handle->ready) co_return cd::text_error(acp::kConnectionClosedBeforeReady);
    Status ready = co_await acp::await_connection_ready(*context, *handle->ready, std::string(acp::kEntrySend),
                                                        timeouts_of(d.s));
    if (!ready) {
      co_await d.s.pool->remove_instance_and_dispose(d.r.session_id, instance);
      co_return std::move(ready).error();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The checks under the lock just before the hand-off, and the hand-off's control.
struct HandOff {
  std::shared_ptr<acp::RuntimeControl> control;
  acp::AcpRuntimeHandle::Kind kind = acp::AcpRuntimeHandle::Kind::live;
};

Task<Result<HandOff>> final_checks(Dispatch& d, std::uint64_t instance, const std::optional<RunEventContext>& run,
                                   std::string_view lost_text) {
  // The stored lease is read before the lock, never under it. A recovery that moves the run on
  // after the read holds the session's recovery claim, or has already ended the run's
  // reservation, or taken the instance out of the pool; the checks under the lock see each.
  if (run) {
    if (Status s = co_await check_dispatch_lease(*d.s.runs, run->lease); !s) co_return std::move(s).error();
  }
  auto lock = co_await d.s.pool->lock();
  auto& m = d.s.pool->manager();
  if (Status s = m.check_preparation(d.r.session_id, *d.claim, nullptr); !s) co_return std::move(s).error();
  if (Status s = cd::check_dispatch_connection(m.session_endpoint(d.r.session_id), d.endpoint_id,
                                           m.connection_instance(d.r.session_id) == instance);
      !s)
    co_return std::move(s).error();
  if (run) {
    if (m.recovery_claim(d.r.session_id)) co_return cd::text_error(kLeaseNotSent);
    if (Status s = m.require_run_instance(d.r.session_id, run->lease.run_id); !s) co_return std::move(s).error();
  }
  auto entry = m.connection(d.r.session_id);
  if (!entry) co_return cd::text_error(lost_text);
  if (entry->kind == acp::AcpRuntimeHandle::Kind::mock && run) co_return cd::text_error(cd::kManagedNeedsRealRuntime);
  co_return HandOff{entry->control, entry->kind};
}

Task<Status> hand_off(Dispatch& d, const HandOff& h, const std::optional<RunEventContext>& run) {
  if (h.kind == acp::AcpRuntimeHandle::Kind::mock && run) co_return cd::text_error(cd::kManagedNeedsRealRuntime);
  if (!h.control) co_return acp::worker::prompt_not_dispatched();
  co_return co_await h.control->send_prompt(d.r.content, d.blocks, run, run ? std::nullopt : d.input_id);
}

// Step 22: the session's connection (created when it has none), its model aligned when the
// request named one. The instance number of the pool entry.
Task<Result<std::pair<acp::AcpRuntimeHandlePtr, std::uint64_t>>> get_or_create(Dispatch& d) {
  bool recreated = false;
  for (;;) {
    bool existed = false;
    {
      auto lock = co_await d.s.pool->lock();
      auto& m = d.s.pool->manager();
      if (Status s = m.check_reload_state(d.r.session_id); !s) co_return std::move(s).error();
      if (m.session_endpoint(d.r.session_id) != d.endpoint_id) co_return cd::text_error(cd::kDispatchEndpointChanged);
      existed = m.connection(d.r.session_id) != nullptr;
    }
    auto handle = co_await d.s.launcher->create_connection(
        d.r.session_id, acp::ProjectPath{d.r.project_path, false}, d.stored_agent_session);
    if (!handle) co_return std::move(handle).error();
    logger()->warn("chat_send: get_or_create session_id={} existed={}", d.r.session_id, existed);
    const bool align = existed && d.explicit_model && (*handle)->kind == acp::AcpRuntimeHandle::Kind::live;
    if (align)
      logger()->warn("chat_send: existing connection, sending SetModel to align model session_id={} model={}",
                     d.r.session_id, d.model_id);
    auto instance = co_await pooled_instance(*d.s.pool, d.r.session_id);
    if (!instance || *instance != (*handle)->instance_id) co_return cd::text_error(kConnectionLostDuringCreation);
    if (!align) co_return std::make_pair(std::move(*handle), *instance);

    // The acknowledgement is awaited within the live-switch bound, so a wedged worker cannot
    // hold the dispatch open.
    auto control = (*handle)->control;
    Status switched = Error::plain("Connection lost");
    if (control) {
      const Duration bound =
          timeouts_of(d.s).get(services::endpoints::kLiveSwitchTimeoutName, services::endpoints::kLiveSwitchTimeout);
      switched = co_await timeout(bound, control->set_model(d.model_id));
    }
    if (switched) co_return std::make_pair(std::move(*handle), *instance);
    const std::string t = failure_text(switched.error());
    if (recreated || !names_stale_connection(t))
      co_return Error::plain(std::string(kModelSwitchFailedPrefix) + t);
    logger()->warn("chat_send: stale connection during model alignment, recreating once session_id={} error={}",
                   d.r.session_id, t);
    co_await d.s.pool->remove_instance_and_dispose(d.r.session_id, *instance);
    recreated = true;
  }
}

// Steps R1 to R11: after the worker refused the prompt at admission, one new connection.
Task<Status> recreate_and_hand_off(Dispatch& d, std::uint64_t old_instance, std::optional<RunCheckpoint> run) {
  {
    auto lock = co_await d.s.pool->lock();
    auto& m = d.s.pool->manager();
    if (Status s = m.check_reload_state(d.r.session_id); !s) co_return s;
    if (auto now = m.connection_instance(d.r.session_id); now && *now != old_instance)
      co_return cd::text_error(kInstanceReplaced);
  }
  std::optional<RunCheckpoint> unknown;
  if (run) {
    auto last = run->last_leg_identity();
    if (!last) co_return cd::text_error(kRunInstanceRequired);
    auto marked = co_await services::run_store::mark_dispatch_unknown(*d.s.runs, *last);
    if (!marked) co_return std::move(marked).error();
    unknown = std::move(*marked);
  }
  co_await d.s.pool->remove_instance_and_dispose(d.r.session_id, old_instance);
  {
    auto lock = co_await d.s.pool->lock();
    if (d.s.pool->manager().session_endpoint(d.r.session_id) != d.endpoint_id)
      co_return cd::text_error(cd::kDispatchEndpointChanged);
  }
  const std::optional<std::string> history = d.returned_agent_session ? d.returned_agent_session : d.stored_agent_session;
  auto handle = co_await d.s.launcher->create_connection(d.r.session_id, acp::ProjectPath{d.r.project_path, false},
                                                        history);
  if (!handle) co_return std::move(handle).error();
  auto instance = co_await pooled_instance(*d.s.pool, d.r.session_id);
  if (!instance || *instance != (*handle)->instance_id) co_return cd::text_error(kConnectionLostDuringRecreation);
  auto ready = co_await await_ready(d, *handle, *instance);
  if (!ready) {
    logger()->warn("Recreated connection failed to become ready, removing error={}", failure_text(ready.error()));
    co_return std::move(ready).error();
  }
  auto persisted = co_await services::endpoints::persist_dispatch_session_id(*d.s.pool, *d.s.db, d.r.session_id, *instance,
                                                                   history);
  if (!persisted) co_return std::move(persisted).error();
  std::optional<RunEventContext> context;
  if (unknown) {
    auto bound = co_await bind_run_instance(d.s, d.r.session_id, *instance, std::move(*unknown));
    if (!bound) co_return std::move(bound).error();
    context = std::move(*bound);
  }
  emit_phase(d.s, {std::nullopt, *instance, (*handle)->generation}, d.r.session_id, d.input_id, context, "acp_ready",
             {});
  auto h = co_await final_checks(d, *instance, context, kConnectionLostAfterRecreate);
  if (!h) co_return std::move(h).error();
  Status sent = co_await hand_off(d, *h, context);
  if (!sent) co_return sent;
  emit_phase(d.s, {std::nullopt, *instance, (*handle)->generation}, d.r.session_id, d.input_id, context,
             "request_dispatched", {});
  co_return Status{};
}

Task<Status> run_dispatch(Dispatch& d) {
  auto& s = d.s;
  auto& r = d.r;
  if (!s.db || !s.runs || !s.pool || !s.launcher) co_return Error::plain("chat dispatch is not ready");

  // 1. The session's preparation, held to the end of the dispatch.
  {
    auto lock = co_await s.pool->lock();
    std::optional<std::string> endpoint;
    if (!r.selection.endpoint_id.empty()) endpoint = r.selection.endpoint_id;
    auto claim = s.pool->manager().begin_dispatch_preparation(r.session_id, acp::ProjectPath{r.project_path, false},
                                                              endpoint);
    if (!claim) co_return std::move(claim).error();
    d.claim.emplace(std::move(*claim));
  }

  // 2. The input's identity.
  d.input_id = d.run ? std::optional<std::string>(d.run->input_id) : r.input_id;

  // 3. Blocks: hand-off references are never sent; pictures are decoded off the io threads.
  d.blocks = cd::strip_handoff_blocks(r.blocks);
  {
    auto check = [blocks = d.blocks]() { return cd::check_image_blocks(blocks); };
    Status pictures = s.runtime ? co_await s.runtime->blocking(std::move(check)) : check();
    if (!pictures) co_return pictures;
  }

  // 4-5. The session's binding (expert sessions: their project).
  auto binding = co_await resolve_session_expert(s, r.session_id, r.project_path);
  if (!binding) co_return std::move(binding).error();

  // 6-8.
  if (r.selection.model_id == kAutoModelId) co_return cd::text_error(kAutoModelUnresolved);
  auto bound = co_await resolve_endpoint_binding(s, r.session_id);
  if (!bound) co_return std::move(bound).error();
  logger()->warn("chat_send: received request session_id={} model_id={} endpoint_id={} project_path={}", r.session_id,
                 r.selection.model_id, r.selection.endpoint_id, r.project_path);

  // 9-11. The endpoint.
  auto endpoints = co_await s.db->run([](services::db::Connection& c) { return services::db::query_api_endpoints(c); });
  if (!endpoints) co_return std::move(endpoints).error();
  std::optional<std::string> session_endpoint;
  std::optional<std::string> session_model;
  {
    auto lock = co_await s.pool->lock();
    auto& m = s.pool->manager();
    session_endpoint = m.session_endpoint(r.session_id);
    if (!session_endpoint) session_endpoint = binding->endpoint_id;
    session_model = m.session_model(r.session_id);
    if (!session_model) session_model = binding->model_id;
  }
  const services::ApiEndpoint* chosen = nullptr;
  for (const auto& e : *endpoints) {
    const bool match = !r.selection.endpoint_id.empty() ? e.id == r.selection.endpoint_id
                       : session_endpoint                ? e.id == *session_endpoint
                       : !r.selection.model_id.empty()   ? lists_model(e, r.selection.model_id, false)
                                                         : false;
    if (match) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return cd::text_error(kNoEndpointConfigured);
  d.endpoint_id = chosen->id;

  // 12. The preparation depends on the chosen endpoint from now on.
  {
    auto lock = co_await s.pool->lock();
    if (Status st = s.pool->manager().attach_preparation_context(r.session_id, *d.claim, d.endpoint_id, std::nullopt);
        !st)
      co_return st;
  }

  // 13. The key must be usable; a stored key that does not decode is never sent.
  auto key = cd::dispatch_api_key(s.db->credentials(), chosen->api_key);
  if (!key) co_return std::move(key).error();

  // 14-15. The model.
  if (!r.selection.model_id.empty()) {
    d.model_id = r.selection.model_id;
    d.explicit_model = true;
  } else if (session_model && !session_model->empty()) {
    d.model_id = *session_model;
  } else if (!chosen->default_model.empty()) {
    d.model_id = chosen->default_model;
  } else {
    d.model_id = first_active_model(*chosen);
  }
  if (d.model_id.empty()) co_return cd::text_error(kNoModelConfigured);
  if (Status st = cd::log_selection_rejection(
          cd::check_auto_endpoint(*bound, d.endpoint_id, lists_model(*chosen, d.model_id, true), r.selection.auto_endpoint()));
      !st)
    co_return st;

  // 17.
  {
    auto lock = co_await s.pool->lock();
    auto& m = s.pool->manager();
    if (Status st = m.check_reload_state(r.session_id); !st) co_return st;
    if (r.selection.auto_model && m.session_endpoint(r.session_id) != r.selection.endpoint_id)
      co_return cd::text_error(kSessionEndpointChanged);
  }

  // 18. The selection, stored; a connection it made stale is gone before we go on.
  auto stored = co_await s.db->run([sid = r.session_id](services::db::Connection& c) {
    return services::endpoints::load_stored_binding(c, sid);
  });
  if (!stored) co_return std::move(stored).error();
  auto selection = s.pool->selection_pool();
  auto outcome = co_await services::endpoints::persist_session_selection(*selection, *s.db, r.session_id, d.endpoint_id,
                                                               d.model_id, *stored, false, timeouts_of(s));
  if (!outcome) co_return std::move(outcome).error();
  if (*outcome) {
    logger()->warn("chat_send: selection changed, disposing captured connection session_id={}", r.session_id);
    co_await (*outcome)->dispose();
  }

  // 20. The stored agent session, restored by a new connection.
  auto history = co_await s.db->get_acp_session_id(r.session_id);
  if (!history) co_return std::move(history).error();
  d.stored_agent_session = *history;

  // 22-23.
  auto connection = co_await get_or_create(d);
  if (!connection) co_return std::move(connection).error();
  auto& [handle, instance] = *connection;
  auto waited = co_await await_ready(d, handle, instance);
  if (!waited) co_return std::move(waited).error();

  // 24.
  auto persisted =
      co_await services::endpoints::persist_dispatch_session_id(*s.pool, *s.db, r.session_id, instance, d.stored_agent_session);
  if (!persisted) co_return std::move(persisted).error();
  d.returned_agent_session = *persisted;

  // 25-26.
  std::optional<RunEventContext> context;
  if (d.run) {
    auto bound_run = co_await bind_run_instance(s, r.session_id, instance, *d.run);
    if (!bound_run) co_return std::move(bound_run).error();
    context = std::move(*bound_run);
  }
  const services::DiagnosticContext diag{std::nullopt, instance, handle->generation};
  services::PhaseMeasurements ready_timing;
  ready_timing.acp_ready_wait_ms = *waited;
  emit_phase(s, diag, r.session_id, d.input_id, context, "acp_ready", ready_timing);

  // 27-28.
  auto h = co_await final_checks(d, instance, context, kConnectionLostAfterReady);
  if (!h) co_return std::move(h).error();
  Status sent = co_await hand_off(d, *h, context);
  if (!sent) {
    if (!acp::worker::is_prompt_not_dispatched(sent.error())) co_return sent;
    logger()->warn("ACP connection error, recreating: {}", failure_text(sent.error()));
    std::optional<RunCheckpoint> latest;
    if (context) {
      auto loaded = co_await s.runs->load(context->lease.run_id);
      if (!loaded) co_return std::move(loaded).error();
      latest = std::move(*loaded);
    }
    co_return co_await recreate_and_hand_off(d, instance, std::move(latest));
  }
  emit_phase(s, diag, r.session_id, d.input_id, context, "request_dispatched", {});
  co_return Status{};
}

}  // namespace

bool names_stale_connection(std::string_view text) {
  return text.find("channel closed") != std::string_view::npos ||
         text.find("Failed to send prompt") != std::string_view::npos ||
         text.find("Connection lost") != std::string_view::npos;
}

Task<Status> dispatch_chat_request(DispatchServices services, cd::PromptRequest request,
                                   std::optional<RunCheckpoint> run) {
  Dispatch d{std::move(services), std::move(request), std::move(run)};
  Status result = co_await run_dispatch(d);
  // The preparation ends with the dispatch (its waiters are woken by the guard).
  d.claim.reset();
  co_return result;
}

Task<Result<std::string>> resolve_endpoint_binding(const DispatchServices& s, std::string session_id) {
  auto job = [sid = session_id](services::db::Connection& c) { return acp::AcpConnectionManager::read_selection_inputs(c, sid); };
  auto inputs = co_await s.db->run(std::move(job));
  if (!inputs) co_return std::move(inputs).error();
  auto lock = co_await s.pool->lock();
  co_return s.pool->manager().resolve_session_selection(session_id, *inputs);
}

Task<Result<SessionExpertBinding>> resolve_session_expert(const DispatchServices& s, std::string session_id,
                                                          std::string project_path) {
  struct Read {
    SessionExpertBinding binding;
    std::string expert_project;  // the expert session's bound folder, validated when stored
  };
  auto job = [sid = std::move(session_id)](services::db::Connection& c) -> Result<Read> {
    Read out;
    auto stored = services::endpoints::load_stored_binding(c, sid);
    if (stored) {
      out.binding.endpoint_id = stored->endpoint_id;
      out.binding.model_id = stored->model_id;
      out.binding.stored = std::move(*stored);
    } else if (stored.error().text() != services::endpoints::kBindingSessionMissing) {
      return std::move(stored).error();
    }
    auto expert = services::db::get_session_binding(c, sid);
    if (!expert) return std::move(expert).error();
    if (!*expert) return out;
    out.binding.expert = true;
    out.binding.endpoint_id = (*expert)->endpoint_id;
    out.binding.model_id = (*expert)->model;
    out.expert_project = std::move((*expert)->project_dir);
    return out;
  };
  auto read = co_await s.db->run(std::move(job));
  if (!read) co_return std::move(read).error();
  if (!read->binding.expert) co_return std::move(read->binding);
  // Validating the folder touches the file system: never on the database thread.
  auto validate = [dir = std::move(project_path)] { return services::validate_project_dir(dir); };
  auto validated = s.runtime ? co_await s.runtime->blocking(std::move(validate)) : validate();
  if (!validated) co_return std::move(validated).error();
  if (*validated != read->expert_project) co_return cd::text_error(acp::kExpertProjectMismatch);
  co_return std::move(read->binding);
}

Task<Result<services::DiagnosticContext>> confirm_connection_instance(acp::AcpPool& pool, std::string session_id,
                                                            std::uint64_t instance_id) {
  auto lock = co_await pool.lock();
  auto& m = pool.manager();
  if (m.connection_instance(session_id) != instance_id) co_return cd::text_error(kPreparedInstanceChanged);
  co_return m.diagnostic_context(session_id);
}

Task<Status> check_dispatch_lease(services::run_store::RunStore& runs, RunLease lease) {
  auto run = co_await runs.load(lease.run_id);
  if (!run) co_return std::move(run).error();
  const auto last = run->last_leg_identity();
  if (run->phase != services::run_store::RunPhase::running || run->recovery_pending || run->terminal || !last || *last != lease)
    co_return cd::text_error(kLeaseNotSent);
  co_return Status{};
}

Task<Result<RunEventContext>> bind_run_instance(const DispatchServices& s, std::string session_id,
                                                std::uint64_t instance_id, RunCheckpoint run) {
  std::optional<services::run_store::UnixProcessGroup> owner;
  {
    auto lock = co_await s.pool->lock();
    const auto* h = s.pool->manager().session_entry(session_id);
    if (!h || h->instance_id != instance_id) co_return cd::text_error(kRunInstanceChangedBare);
    // On Linux the agent's owner is its process group: a live agent not spawned yet has none
    // to record, and a run bound without one could never be verified as ended.
    if (h->kind == acp::AcpRuntimeHandle::Kind::live) {
      if (h->control) owner = h->control->process_group();
      if (!owner) co_return cd::text_error(kRunJobNotReady);
    }
  }
  auto leg = co_await services::run_store::dispatch_run_leg(*s.runs, run.run_id, run.revision, std::to_string(instance_id));
  if (!leg) co_return std::move(leg).error();
  RunCheckpoint current = std::move(*leg);
  if (owner) {
    auto lease = current.last_leg_identity();
    if (!lease) co_return cd::text_error(kRunInstanceRequired);
    auto with_owner = co_await services::run_store::bind_run_owner(*s.runs, *lease, *owner);
    if (!with_owner) co_return std::move(with_owner).error();
    current = std::move(*with_owner);
  }
  auto context = current.event_context();
  if (!context) co_return cd::text_error(kRunInstanceRequired);
  co_return std::move(*context);
}

}  // namespace corvane::chat::dispatch
