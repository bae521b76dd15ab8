/*
 * Carries one prompt from the request to the worker: it opens the session's preparation, settles
 * and stores endpoint and model, obtains a ready connection, binds the run if there is one, and
 * hands the prompt over. run_dispatch calls these steps in a fixed order, and they share one
 * Dispatch, where each leaves what later ones need. The session's preparation spans all of them
 * and is ended by dispatch_chat_request on success and failure alike. Because the pool can change
 * while a step is suspended, instance and endpoint are read again from the ledger at several
 * points. A prompt the worker reports as not dispatched gets one replacement connection; other
 * send failures go back to the caller.
 */
#include "chat/dispatch/chat_request.h"

#include <chrono>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "acp/ledger/session_ledger.h"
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
#include "chat/experts/session_set_expert.h"
#include "services/experts/expert_snapshot.h"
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

// The reference points either to the static default or into the services, so the services must
// outlive its use.
const Timeouts& timeouts_of(const DispatchServices& s) {
  static const Timeouts kDefaults;
  return s.timeouts ? *s.timeouts : kDefaults;
}

// Without an event sink this does nothing. A prompt outside a run is reported without execution
// data, so its session and input id are what identify it.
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
  // An empty id is a normal answer here; select_model turns it into kNoModelConfigured.
  return {};
}

// Finding an endpoint by model accepts an inactive entry, while the Auto check asks for active
// ones only. An id listed once as inactive and once as active counts as active, since the loop
// goes on after the first.
bool lists_model(const services::ApiEndpoint& e, std::string_view model, bool active_only) {
  for (const auto& m : e.models)
    if (m.id == model && (!active_only || m.is_active)) return true;
  return false;
}

// What one dispatch carries from its checks to the hand-off.
struct Dispatch {
  Dispatch(DispatchServices services, cd::PromptRequest request, std::optional<RunCheckpoint> prompt_run)
      : s(std::move(services)), r(std::move(request)), run(std::move(prompt_run)), ledger(s.pool, r.session_id) {}

  // Must stay declared before ledger: members are initialised in declaration order, and ledger is
  // built from s.pool and r.session_id.
  DispatchServices s;
  cd::PromptRequest r;
  std::optional<RunCheckpoint> run;  // a managed prompt's run
  // The session's preparation, held to the end of the dispatch, and the ledger's checks.
  acp::SendTicket ledger;
  // The run's input id for a managed prompt, otherwise the request's; set by open_dispatch.
  std::optional<std::string> input_id;
  std::optional<nlohmann::json> blocks;
  // Empty until select_endpoint has chosen. From then on every endpoint comparison in this
  // dispatch is made against it.
  std::string endpoint_id;
  std::string model_id;
  // True only when the request itself named a model. get_or_create sends SetModel to an existing
  // connection only in that case.
  bool explicit_model = false;
  // The agent session id read from the database after the selection was stored; empty when there
  // is none. A new connection is asked to restore it.
  std::optional<std::string> stored_agent_session;
  // The id that came back from persisting once the runtime was ready. A replacement connection
  // prefers it over the stored one.
  std::optional<std::string> returned_agent_session;
  // An expert session's binding as checked: a new agent is prepared from it.
  std::optional<services::experts::SessionExpertBinding> expert_binding;
};

// The pooled connection's diagnostic identity when it is still `instance_id`.
Task<Result<services::DiagnosticContext>> confirm_instance(acp::SendTicket& ledger, std::uint64_t instance_id) {
  // An empty pool entry fails as well as a different one: with instance 4 expected, both none and
  // 5 give kPreparedInstanceChanged.
  auto now = co_await ledger.view();
  if (now.instance_id != instance_id) co_return cd::text_error(kPreparedInstanceChanged);
  co_return now.diagnostics;
}

// The instance the session's pool entry holds now, or none.
Task<std::optional<std::uint64_t>> pooled_instance(Dispatch& d) { co_return (co_await d.ledger.view()).instance_id; }

// Readiness of `instance`: its diagnostic context, the wait, and the removal of an instance
// that did not become ready. The elapsed time in milliseconds.
Task<Result<std::uint64_t>> await_ready(Dispatch& d, const acp::AcpRuntimeHandlePtr& handle, std::uint64_t instance) {
  const auto started = std::chrono::steady_clock::now();
  auto context = co_await confirm_instance(d.ledger, instance);
  if (!context) co_return std::move(context).error();
  // A mock handle has nothing to wait for and goes straight to the elapsed time.
  if (handle->kind == acp::AcpRuntimeHandle::Kind::live) {
    if (!handle->ready) co_return cd::text_error(acp::kConnectionClosedBeforeReady);
    Status ready = co_await acp::await_connection_ready(*context, *handle->ready, std::string(acp::kEntrySend),
                                                        timeouts_of(d.s));
    if (!ready) {
      // Removed before the error is returned, so that a later dispatch does not find the instance
      // that failed to become ready. Callers therefore need no clean-up of their own for a failed
      // wait.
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

// The last gate before sending, used for the first connection and for its replacement. lost_text
// is the caller's wording for an instance that is gone, which lets the two cases be told apart.
Task<Result<HandOff>> final_checks(Dispatch& d, std::uint64_t instance, const std::optional<RunEventContext>& run,
                                   std::string_view lost_text) {
  // The stored lease is read before the lock, never under it. A recovery that moves the run on
  // after the read holds the session's recovery claim, or has already ended the run's
  // reservation, or taken the instance out of the pool; the checks under the lock see each.
  if (run) {
    if (Status s = co_await check_dispatch_lease(*d.s.runs, run->lease); !s) co_return std::move(s).error();
  }
  // Captures the dispatch by reference, which holds because check_hand_off is awaited within this
  // function.
  auto connection = [&d](const std::optional<std::string>& session_endpoint, bool same_instance) {
    return cd::check_dispatch_connection(session_endpoint, d.endpoint_id, same_instance);
  };
  std::optional<std::string> run_id;
  if (run) run_id = run->lease.run_id;
  auto entry = co_await d.ledger.check_hand_off(instance, run_id, connection, cd::text_error(kLeaseNotSent));
  // Two levels of failure: an error is a refusal with its own text, while a successful but empty
  // answer means there is no entry to send to and is reported as lost_text.
  if (!entry) co_return std::move(entry).error();
  if (!*entry) co_return cd::text_error(lost_text);
  if ((*entry)->kind == acp::AcpRuntimeHandle::Kind::mock && run) co_return cd::text_error(cd::kManagedNeedsRealRuntime);
  co_return HandOff{(*entry)->control, (*entry)->kind};
}

Task<Status> hand_off(Dispatch& d, const HandOff& h, const std::optional<RunEventContext>& run) {
  if (h.kind == acp::AcpRuntimeHandle::Kind::mock && run) co_return cd::text_error(cd::kManagedNeedsRealRuntime);
  // An entry without a control gives the same error as a worker that refused the prompt, so on the
  // first attempt hand_off_prompt replaces the connection instead of failing.
  if (!h.control) co_return acp::worker::prompt_not_dispatched();
  // The input id is passed separately only for a prompt outside a run; with a run, the run context
  // goes along instead.
  co_return co_await h.control->send_prompt(d.r.content, d.blocks, run, run ? std::nullopt : d.input_id);
}

// Step 22: the session's connection (created when it has none), its model aligned when the
// request named one. The instance number of the pool entry.
Task<Result<std::pair<acp::AcpRuntimeHandlePtr, std::uint64_t>>> get_or_create(Dispatch& d) {
  // Allows one recreation, so the loop makes at most two passes. If SetModel fails on an existing
  // connection with "channel closed", the instance is removed; the second pass then normally finds
  // no connection, creates one and returns without SetModel.
  bool recreated = false;
  for (;;) {
    auto now = co_await d.ledger.view();
    if (!now.reload) co_return std::move(now.reload).error();
    if (now.endpoint_id != d.endpoint_id) co_return cd::text_error(cd::kDispatchEndpointChanged);
    // Must be read before create_connection, because afterwards there is an entry either way and a
    // new connection could not be told from an existing one.
    const bool existed = now.has_connection;
    acp::ConnectionOptions options;
    options.expected_binding = d.expert_binding;
    auto handle = co_await d.s.launcher->create_connection(
        d.r.session_id, acp::ProjectPath{d.r.project_path, false}, d.stored_agent_session, std::move(options));
    if (!handle) co_return std::move(handle).error();
    logger()->warn("chat_send: get_or_create session_id={} existed={}", d.r.session_id, existed);
    // A connection created here comes after store_selection has written the model, so only one
    // that existed before needs aligning, and only if the request named a model.
    const bool align = existed && d.explicit_model && (*handle)->kind == acp::AcpRuntimeHandle::Kind::live;
    if (align)
      logger()->warn("chat_send: existing connection, sending SetModel to align model session_id={} model={}",
                     d.r.session_id, d.model_id);
    // The pool is asked again because creation suspends: the entry may have been removed or
    // replaced by the time the handle arrives.
    auto instance = co_await pooled_instance(d);
    if (!instance || *instance != (*handle)->instance_id) co_return cd::text_error(kConnectionLostDuringCreation);
    if (!align) co_return std::make_pair(std::move(*handle), *instance);

    // The acknowledgement is awaited within the live-switch bound, so a wedged worker cannot
    // hold the dispatch open.
    auto control = (*handle)->control;
    // Stands as the result when the handle has no control. The text is one that
    // names_stale_connection accepts, so a missing control leads to a recreation rather than a
    // final error.
    Status switched = Error::plain("Connection lost");
    if (control) {
      const Duration bound =
          timeouts_of(d.s).get(services::endpoints::kLiveSwitchTimeoutName, services::endpoints::kLiveSwitchTimeout);
      switched = co_await timeout(bound, control->set_model(d.model_id));
    }
    if (switched) co_return std::make_pair(std::move(*handle), *instance);
    const std::string t = failure_text(switched.error());
    // A failure whose text does not point to a dead connection, or a second failure after the
    // recreation, ends the dispatch.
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
    // An empty entry is fine, since the old instance may already have left. With old instance 4,
    // the pool may hold 4 or nothing; 5 means something else replaced it, and it must not be
    // removed here.
    auto now = co_await d.ledger.view();
    if (!now.reload) co_return std::move(now.reload);
    if (now.instance_id && *now.instance_id != old_instance) co_return cd::text_error(kInstanceReplaced);
  }
  std::optional<RunCheckpoint> unknown;
  if (run) {
    // The refused leg is marked before a new one is added. The checkpoint that comes back carries
    // the current revision, which bind_run_instance needs for the next leg.
    auto last = run->last_leg_identity();
    if (!last) co_return cd::text_error(kRunInstanceRequired);
    auto marked = co_await services::run_store::mark_dispatch_unknown(*d.s.runs, *last);
    if (!marked) co_return std::move(marked).error();
    unknown = std::move(*marked);
  }
  // Has to come before create_connection, which would otherwise find the old connection still in
  // the pool.
  co_await d.s.pool->remove_instance_and_dispose(d.r.session_id, old_instance);
  // Disposal suspends, so the endpoint is compared again before a connection is made for it.
  if ((co_await d.ledger.view()).endpoint_id != d.endpoint_id) co_return cd::text_error(cd::kDispatchEndpointChanged);
  // Prefers the id the ready runtime led to over the one read from the database, so that the new
  // connection continues the latest agent session.
  const std::optional<std::string> history = d.returned_agent_session ? d.returned_agent_session : d.stored_agent_session;
  auto handle = co_await d.s.launcher->create_connection(d.r.session_id, acp::ProjectPath{d.r.project_path, false},
                                                        history);
  if (!handle) co_return std::move(handle).error();
  auto instance = co_await pooled_instance(d);
  if (!instance || *instance != (*handle)->instance_id) co_return cd::text_error(kConnectionLostDuringRecreation);
  // On a failed wait await_ready has already removed the new instance; only the log line and the
  // error are left to do here.
  auto ready = co_await await_ready(d, *handle, *instance);
  if (!ready) {
    logger()->warn("Recreated connection failed to become ready, removing error={}", failure_text(ready.error()));
    co_return std::move(ready).error();
  }
  auto persisted = co_await services::endpoints::persist_dispatch_session_id(*d.s.pool, *d.s.db, d.r.session_id, *instance,
                                                                   history);
  if (!persisted) co_return std::move(persisted).error();
  std::optional<RunEventContext> context;
  // The run gets a further leg for the new instance. Without a run the context stays empty and the
  // prompt goes out under its input id.
  if (unknown) {
    auto bound = co_await bind_run_instance(d.s, d.r.session_id, *instance, std::move(*unknown));
    if (!bound) co_return std::move(bound).error();
    context = std::move(*bound);
  }
  // The same input reports "acp_ready" a second time, now with the new instance number and without
  // a wait measurement.
  emit_phase(d.s, {std::nullopt, *instance, (*handle)->generation}, d.r.session_id, d.input_id, context, "acp_ready",
             {});
  auto h = co_await final_checks(d, *instance, context, kConnectionLostAfterRecreate);
  if (!h) co_return std::move(h).error();
  // A refusal here is returned as it is. This function does not call itself again, which is what
  // limits a prompt to one replacement.
  Status sent = co_await hand_off(d, *h, context);
  if (!sent) co_return sent;
  emit_phase(d.s, {std::nullopt, *instance, (*handle)->generation}, d.r.session_id, d.input_id, context,
             "request_dispatched", {});
  co_return Status{};
}

// 1-3. The session's preparation (held to the end of the dispatch), the input's identity and
// the blocks: hand-off references are never sent; pictures are decoded off the io threads.
Task<Status> open_dispatch(Dispatch& d) {
  // An empty endpoint id in the request means the endpoint is not known yet. The preparation is
  // then opened without one, and select_endpoint attaches it after choosing.
  std::optional<std::string> endpoint;
  if (!d.r.selection.endpoint_id.empty()) endpoint = d.r.selection.endpoint_id;
  if (Status st = co_await d.ledger.open_preparation(acp::ProjectPath{d.r.project_path, false}, std::move(endpoint));
      !st)
    co_return st;
  // For a managed prompt the run's input id wins even when the request carries one, so events and
  // run refer to the same input.
  d.input_id = d.run ? std::optional<std::string>(d.run->input_id) : d.r.input_id;
  // Stripping comes before the image check, so only blocks that will really be sent are checked.
  d.blocks = cd::strip_handoff_blocks(d.r.blocks);
  auto check = [blocks = d.blocks]() { return cd::check_image_blocks(blocks); };
  co_return d.s.runtime ? co_await d.s.runtime->blocking(std::move(check)) : check();
}

// The endpoint a dispatch goes to and what it was chosen from.
struct EndpointChoice {
  // A copy, because the list it is chosen from ends with select_endpoint.
  services::ApiEndpoint endpoint;
  std::string bound;                         // the session's endpoint binding
  std::optional<std::string> session_model;  // the pool's, else the binding's
};

// 4-12. The session's binding (expert sessions: their project), the endpoint, and the
// preparation depending on it from now on.
Task<Result<EndpointChoice>> select_endpoint(Dispatch& d) {
  const cd::PromptRequest& r = d.r;
  // Comes first because its result is used throughout: the slash command check, the stored
  // endpoint and model as fallbacks, and the checked expert binding for the launch.
  auto binding = co_await resolve_session_expert(d.s, r.session_id, r.project_path);
  if (!binding) co_return std::move(binding).error();
  if (Status slash = check_expert_prompt(*binding, r.content); !slash) co_return std::move(slash).error();
  d.expert_binding = binding->checked;
  // The Auto placeholder must have been replaced by a real model id before the dispatch; it is not
  // resolved here.
  if (r.selection.model_id == kAutoModelId) co_return cd::text_error(kAutoModelUnresolved);
  // Not used for choosing the endpoint. It travels in EndpointChoice to select_model, which
  // compares it with the chosen endpoint.
  auto bound = co_await resolve_endpoint_binding(d.s, r.session_id);
  if (!bound) co_return std::move(bound).error();
  logger()->warn("chat_send: received request session_id={} model_id={} endpoint_id={} project_path={}", r.session_id,
                 r.selection.model_id, r.selection.endpoint_id, r.project_path);

  auto endpoints =
      co_await d.s.db->run([](services::db::Connection& c) { return services::db::query_api_endpoints(c); });
  if (!endpoints) co_return std::move(endpoints).error();
  auto now = co_await d.ledger.view();
  // What the pool holds now goes before the stored binding, separately for endpoint and model, so
  // one can come from the pool and the other from the row.
  std::optional<std::string> session_endpoint = now.endpoint_id ? now.endpoint_id : binding->endpoint_id;
  std::optional<std::string> session_model = now.model_id ? now.model_id : binding->model_id;
  const services::ApiEndpoint* chosen = nullptr;
  for (const auto& e : *endpoints) {
    // Only the first source that is present counts, with no fall-through. A request naming an
    // endpoint that is not configured fails even if the session has a valid one; the model lookup
    // is used only when neither names an endpoint.
    const bool match = !r.selection.endpoint_id.empty() ? e.id == r.selection.endpoint_id
                       : session_endpoint                ? e.id == *session_endpoint
                       : !r.selection.model_id.empty()   ? lists_model(e, r.selection.model_id, false)
                                                         : false;
    // The first match in list order wins, which matters when two endpoints list the same model.
    if (match) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return cd::text_error(kNoEndpointConfigured);
  d.endpoint_id = chosen->id;
  // Attached before anything further is done for this endpoint, so that the open preparation
  // depends on it; a refusal ends the dispatch.
  if (Status st = co_await d.ledger.attach_endpoint(d.endpoint_id); !st) co_return std::move(st).error();
  co_return EndpointChoice{*chosen, std::move(*bound), std::move(session_model)};
}

// 13-17. The key must be usable (a stored key that does not decode is never sent); the model:
// the requested one, the session's, the endpoint's default, its first active one. An Auto
// prompt stays on the session's endpoint.
Task<Status> select_model(Dispatch& d, const EndpointChoice& c) {
  const cd::PromptRequest& r = d.r;
  // Only checked here; the key itself is not kept. Checking now makes an unusable key fail before
  // the selection is stored or a connection created.
  auto key = cd::dispatch_api_key(d.s.db->credentials(), c.endpoint.api_key);
  if (!key) co_return std::move(key).error();
  // Empty names are skipped at every stage. With no requested model, an empty session model and an
  // empty default, the first active model is taken; if there is none either, the dispatch ends
  // with kNoModelConfigured.
  if (!r.selection.model_id.empty()) {
    d.model_id = r.selection.model_id;
    d.explicit_model = true;
  } else if (c.session_model && !c.session_model->empty()) {
    d.model_id = *c.session_model;
  } else if (!c.endpoint.default_model.empty()) {
    d.model_id = c.endpoint.default_model;
  } else {
    d.model_id = first_active_model(c.endpoint);
  }
  if (d.model_id.empty()) co_return cd::text_error(kNoModelConfigured);
  // Compares the session's bound endpoint with the chosen one and passes whether the model is
  // active there. Runs after the model is settled, since its answer depends on that id.
  if (Status st = cd::log_selection_rejection(cd::check_auto_endpoint(
          c.bound, d.endpoint_id, lists_model(c.endpoint, d.model_id, true), r.selection.auto_endpoint()));
      !st)
    co_return st;
  // A fresh view, because the key and selection checks say nothing about the pool. An Auto prompt
  // is refused if the session has left the requested endpoint since it was routed.
  auto now = co_await d.ledger.view();
  if (!now.reload) co_return std::move(now.reload);
  if (r.selection.auto_model && now.endpoint_id != r.selection.endpoint_id)
    co_return cd::text_error(kSessionEndpointChanged);
  co_return Status{};
}

// 18-20. The selection, stored (a connection it made stale is gone before we go on), and the
// stored agent session a new connection restores.
Task<Status> store_selection(Dispatch& d) {
  const std::string& session = d.r.session_id;
  // The binding is read again rather than taken from the earlier expert check, so that the
  // selection is persisted against the row as it is now.
  auto stored = co_await d.s.db->run([sid = session](services::db::Connection& c) {
    return services::endpoints::load_stored_binding(c, sid);
  });
  if (!stored) co_return std::move(stored).error();
  auto selection = d.s.pool->selection_pool();
  auto outcome = co_await services::endpoints::persist_session_selection(*selection, *d.s.db, session, d.endpoint_id,
                                                                         d.model_id, *stored, false, timeouts_of(d.s));
  if (!outcome) co_return std::move(outcome).error();
  // The row holds this selection now; the expert's frozen copy is what the launch must still find.
  if (d.expert_binding) {
    // Without this update the launch would be given the endpoint and model from before the
    // selection was stored. Its other fields keep the values that were checked.
    d.expert_binding->endpoint_id = d.endpoint_id;
    d.expert_binding->model_id = d.model_id;
  }
  // Present only when storing the selection took a connection out. Its disposal is awaited, so the
  // history below is read after that connection has ended.
  if (*outcome) {
    logger()->warn("chat_send: selection changed, disposing captured connection session_id={}", session);
    co_await (*outcome)->dispose();
  }
  auto history = co_await d.s.db->get_acp_session_id(session);
  if (!history) co_return std::move(history).error();
  d.stored_agent_session = *history;
  co_return Status{};
}

// The session's runtime as the dispatch found it ready.
struct ReadyRuntime {
  // Holds the handle so that its generation stays available for the phase events after the pool
  // entry may have changed.
  acp::AcpRuntimeHandlePtr handle;
  std::uint64_t instance = 0;
  std::uint64_t waited_ms = 0;
  services::DiagnosticContext diagnostics() const { return {std::nullopt, instance, handle->generation}; }
};

// 22-24. The session's runtime, ready, and the agent session it reports stored.
Task<Result<ReadyRuntime>> ensure_runtime(Dispatch& d) {
  auto connection = co_await get_or_create(d);
  if (!connection) co_return std::move(connection).error();
  // References into connection. The handle is moved out in the return below, so nothing may use it
  // after that.
  auto& [handle, instance] = *connection;
  auto waited = co_await await_ready(d, handle, instance);
  if (!waited) co_return std::move(waited).error();
  // Only after readiness, and with the instance number and the previously stored id, so that what
  // is recorded belongs to the runtime this dispatch waited for.
  auto persisted = co_await services::endpoints::persist_dispatch_session_id(*d.s.pool, *d.s.db, d.r.session_id,
                                                                             instance, d.stored_agent_session);
  if (!persisted) co_return std::move(persisted).error();
  d.returned_agent_session = *persisted;
  co_return ReadyRuntime{std::move(handle), instance, *waited};
}

// 25-26. The run (when the prompt belongs to one) bound to the instance, then "acp_ready".
Task<Result<std::optional<RunEventContext>>> bind_run(Dispatch& d, const ReadyRuntime& rt) {
  std::optional<RunEventContext> context;
  if (d.run) {
    // Works on a copy: d.run keeps the checkpoint from before the binding, and its revision is out
    // of date afterwards.
    auto bound_run = co_await bind_run_instance(d.s, d.r.session_id, rt.instance, *d.run);
    if (!bound_run) co_return std::move(bound_run).error();
    context = std::move(*bound_run);
  }
  services::PhaseMeasurements ready_timing;
  // Only this first event carries the wait. It covers the instance check and the readiness wait in
  // await_ready, not the creation of the connection.
  ready_timing.acp_ready_wait_ms = rt.waited_ms;
  emit_phase(d.s, rt.diagnostics(), d.r.session_id, d.input_id, context, "acp_ready", ready_timing);
  co_return context;
}

// 27-28. The hand-off; a worker that no longer took the prompt gets one new connection.
Task<Status> hand_off_prompt(Dispatch& d, const ReadyRuntime& rt, const std::optional<RunEventContext>& context) {
  // Runs after the run was bound, because the stored lease it checks is the one that binding
  // produced.
  auto h = co_await final_checks(d, rt.instance, context, kConnectionLostAfterReady);
  if (!h) co_return std::move(h).error();
  Status sent = co_await hand_off(d, *h, context);
  if (!sent) {
    // Only this error shows that the worker did not take the prompt. Any other failure leaves that
    // open, and a second send could deliver the prompt twice.
    if (!acp::worker::is_prompt_not_dispatched(sent.error())) co_return sent;
    logger()->warn("ACP connection error, recreating: {}", failure_text(sent.error()));
    std::optional<RunCheckpoint> latest;
    if (context) {
      // Loaded from the store because binding moved the run past d.run; the replacement must mark
      // the leg that was just refused.
      auto loaded = co_await d.s.runs->load(context->lease.run_id);
      if (!loaded) co_return std::move(loaded).error();
      latest = std::move(*loaded);
    }
    co_return co_await recreate_and_hand_off(d, rt.instance, std::move(latest));
  }
  emit_phase(d.s, rt.diagnostics(), d.r.session_id, d.input_id, context, "request_dispatched", {});
  co_return Status{};
}

// Each step relies on the ones before it: the model is chosen from the endpoint, the runtime is
// started from the stored selection, and the run can only be bound to an instance that is ready.
// The first failure ends the chain, and ending the preparation is left to the caller.
Task<Status> run_dispatch(Dispatch& d) {
  if (!d.s.db || !d.s.runs || !d.s.pool || !d.s.launcher) co_return Error::plain("chat dispatch is not ready");
  if (Status st = co_await open_dispatch(d); !st) co_return st;
  auto endpoint = co_await select_endpoint(d);
  if (!endpoint) co_return std::move(endpoint).error();
  if (Status st = co_await select_model(d, *endpoint); !st) co_return st;
  if (Status st = co_await store_selection(d); !st) co_return st;
  auto runtime = co_await ensure_runtime(d);
  if (!runtime) co_return std::move(runtime).error();
  auto context = co_await bind_run(d, *runtime);
  if (!context) co_return std::move(context).error();
  co_return co_await hand_off_prompt(d, *runtime, *context);
}

}  // namespace

// A case-sensitive search for fixed parts anywhere in the text, so wrapped messages such as "send:
// channel closed" match too. Changing these texts where they are produced changes which failures
// get a new connection.
bool names_stale_connection(std::string_view text) {
  return text.find("channel closed") != std::string_view::npos ||
         text.find("Failed to send prompt") != std::string_view::npos ||
         text.find("Connection lost") != std::string_view::npos;
}

// Takes its inputs by value and moves them into a Dispatch in its own frame, so the steps can hold
// references to it across every suspension.
Task<Status> dispatch_chat_request(DispatchServices services, cd::PromptRequest request,
                                   std::optional<RunCheckpoint> run) {
  Dispatch d(std::move(services), std::move(request), std::move(run));
  // Kept in a local instead of returned directly, so that the preparation is ended after a failed
  // step as well.
  Status result = co_await run_dispatch(d);
  // The preparation ends with the dispatch (its waiters are woken by the guard).
  d.ledger.end_preparation();
  co_return result;
}

// Works in two stages: the database job reads the inputs, then the session's ticket resolves them
// against the pool. The services are taken by reference, so the caller must keep them alive until
// the task ends.
Task<Result<std::string>> resolve_endpoint_binding(const DispatchServices& s, std::string session_id) {
  auto job = [sid = session_id](services::db::Connection& c) { return acp::AcpConnectionManager::read_selection_inputs(c, sid); };
  auto inputs = co_await s.db->run(std::move(job));
  if (!inputs) co_return std::move(inputs).error();
  co_return co_await acp::SendTicket(s.pool, session_id).resolve_selection(std::move(*inputs));
}

// An ordinary session returns straight after the database read. For an expert session the project
// folder must match and the expert must still pass its check; only then is checked filled, which
// later goes to the launcher as the expected binding.
Task<Result<SessionExpertBinding>> resolve_session_expert(const DispatchServices& s, std::string session_id,
                                                          std::string project_path) {
  struct Read {
    SessionExpertBinding binding;
    std::optional<services::experts::SessionExpertBinding> expert;
  };
  auto job = [sid = session_id](services::db::Connection& c) -> Result<Read> {
    Read out;
    auto bound = services::experts::load_session_binding(c, sid);
    if (!bound) {
      // A session without a row is not an error: the binding stays empty and the dispatch goes on
      // with what the request and the pool supply.
      if (bound.error().is(services::experts::kBindingSessionMissingReason)) return out;
      return std::move(bound).error();
    }
    out.binding.stored = services::endpoints::stored_binding_of(*bound);
    out.binding.endpoint_id = bound->endpoint_id;
    out.binding.model_id = bound->model_id;
    // Moved last, because the lines above still read from bound.
    if (bound->expert) out.expert = std::move(*bound);
    return out;
  };
  auto read = co_await s.db->run(std::move(job));
  if (!read) co_return std::move(read).error();
  if (!read->expert) co_return std::move(read->binding);
  SessionExpertBinding out = std::move(read->binding);
  out.expert = true;
  out.endpoint_id = read->expert->endpoint_id;
  out.model_id = read->expert->model_id;
  // Validating the folder touches the file system: never on the database thread.
  auto validate = [dir = std::move(project_path)] { return services::validate_project_dir(dir); };
  auto validated = s.runtime ? co_await s.runtime->blocking(std::move(validate)) : validate();
  if (!validated) co_return std::move(validated).error();
  // Compares the validated form of the path and not the text the request came with.
  if (*validated != read->expert->expert->project_path) co_return cd::text_error(acp::kExpertProjectMismatch);
  if (!s.runtime) co_return Error::plain("the runtime is not available");
  auto checked = co_await chat::experts::check_expert_for_send(*s.db, *s.runtime, s.pool, session_id, *read->expert->expert);
  if (!checked) co_return std::move(checked).error();
  out.skill_names = std::move(checked->skill_names);
  out.fingerprint = std::move(checked->fingerprint);
  // Also last: the comparison and the expert check above read from read->expert, which is empty of
  // content after this move.
  out.checked = std::move(read->expert);
  co_return out;
}

// Passes any text for an ordinary session; only an expert session limits slash commands, using the
// skill names found by its check.
Status check_expert_prompt(const SessionExpertBinding& binding, std::string_view text) {
  if (!binding.expert) return {};
  return cd::check_expert_slash_command(text, binding.skill_names);
}

Task<Result<services::DiagnosticContext>> confirm_connection_instance(acp::AcpPool& pool, std::string session_id,
                                                                      std::uint64_t instance_id) {
  // Takes the pool by reference but makes a shared pointer from it, so the pool must already be
  // owned by one.
  acp::SendTicket ledger(pool.shared_from_this(), std::move(session_id));
  co_return co_await confirm_instance(ledger, instance_id);
}

Task<Status> check_dispatch_lease(services::run_store::RunStore& runs, RunLease lease) {
  auto run = co_await runs.load(lease.run_id);
  if (!run) co_return std::move(run).error();
  // The lease must be the run's newest leg, not merely one of its legs. If the run has gone on to
  // leg 2, a prompt prepared for leg 1 is stopped here with kLeaseNotSent.
  const auto last = run->last_leg_identity();
  if (run->phase != services::run_store::RunPhase::running || run->recovery_pending || run->terminal || !last || *last != lease)
    co_return cd::text_error(kLeaseNotSent);
  co_return Status{};
}

Task<Result<RunEventContext>> bind_run_instance(const DispatchServices& s, std::string session_id,
                                                std::uint64_t instance_id, RunCheckpoint run) {
  // Instance and process group are read before the run is touched, so a changed instance or a
  // missing group leaves the stored run as it was.
  auto found = co_await acp::SendTicket(s.pool, session_id).instance_owner(instance_id);
  if (!found.same_instance) co_return cd::text_error(kRunInstanceChangedBare);
  // On Linux the agent's owner is its process group: a live agent not spawned yet has none to
  // record, and a run bound without one could never be verified as ended.
  std::optional<services::run_store::UnixProcessGroup> owner = std::move(found.group);
  if (found.live && !owner) co_return cd::text_error(kRunJobNotReady);
  // The revision is the one in the checkpoint passed in, so callers must hand over the latest. The
  // instance number is stored as text, the form retry_failed_run compares with.
  auto leg = co_await services::run_store::dispatch_run_leg(*s.runs, run.run_id, run.revision, std::to_string(instance_id));
  if (!leg) co_return std::move(leg).error();
  RunCheckpoint current = std::move(*leg);
  if (owner) {
    // Taken from the checkpoint that dispatch_run_leg returned, so the owner is bound to the new
    // leg and not to an earlier one. An instance that is not live and has no group skips this
    // step.
    auto lease = current.last_leg_identity();
    if (!lease) co_return cd::text_error(kRunInstanceRequired);
    auto with_owner = co_await services::run_store::bind_run_owner(*s.runs, *lease, *owner);
    if (!with_owner) co_return std::move(with_owner).error();
    current = std::move(*with_owner);
  }
  // Built from the newest checkpoint, so the lease in the context is the one final_checks will
  // look for in the store.
  auto context = current.event_context();
  if (!context) co_return cd::text_error(kRunInstanceRequired);
  co_return std::move(*context);
}

}  // namespace corvane::chat::dispatch
