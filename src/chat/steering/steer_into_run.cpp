#include "chat/steering/steer_into_run.h"

#include <utility>

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "acp/worker/commands.h"
#include "acp/worker/steering_prompt.h"
#include "chat/dispatch/chat_request.h"
#include "chat/steering/steering_seams.h"
#include "core/channel.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/session_queue/steering_store.h"
#include "services/session_queue/queue_capture.h"
#include "services/session_inputs/queue_publish.h"
#include "services/session_queue/queue_store.h"

namespace corvane::chat::steering {
namespace {

namespace rs = services::run_store;
namespace sq = services::session_queue;
using services::QueueDraft;
using services::QueueRequest;
using rs::SteeringView;

// The session's queue-write registration from admission to release. Released by release(); a
// registration whose holder is destroyed first (a cancelled command) is released on the pool's
// executor, so that the session's queue never stays locked for writes.
class WriteRegistration {
 public:
  WriteRegistration(std::shared_ptr<acp::AcpPool> pool, std::string session, std::uint64_t token)
      : pool_(std::move(pool)), session_(std::move(session)), token_(token) {}
  WriteRegistration(const WriteRegistration&) = delete;
  WriteRegistration& operator=(const WriteRegistration&) = delete;
  ~WriteRegistration() {
    if (!pool_) return;
    // The executor is read before the pool is moved into the release: the two arguments of
    // one call may be evaluated in either order.
    const auto executor = pool_->executor();
    spawn_detached(executor, release_on(std::move(pool_), std::move(session_), token_));
  }
  Task<void> release() {
    auto pool = std::move(pool_);
    if (pool) co_await release_on(std::move(pool), session_, token_);
  }

 private:
  static Task<void> release_on(std::shared_ptr<acp::AcpPool> pool, std::string session, std::uint64_t token) {
    co_await acp::SessionLedger(std::move(pool), std::move(session)).release_queue_write(token);
  }
  std::shared_ptr<acp::AcpPool> pool_;
  std::string session_;
  std::uint64_t token_ = 0;
};

bool same_blocks(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

template <class F>
auto on_blocking(Runtime* runtime, F f) -> Task<decltype(f())> {
  if (runtime) co_return co_await runtime->blocking(std::move(f));
  co_return f();
}

// Phase A: a stored steering input of the same id answers the listed view when the request is
// the same; another request under that id is refused.
Task<Result<std::optional<SteeringView>>> replay(const SteerServices& s, const SteeringView& listed,
                                                 const QueueRequest& r) {
  using Answer = std::optional<SteeringView>;
  const services::QueuedInput* stored = nullptr;
  for (const auto& in : listed.inputs)
    if (in.input_id == r.input_id) stored = &in;
  if (!stored) co_return Answer();
  auto project = co_await on_blocking(s.runtime, [p = r.project_path] { return services::validate_project_dir(p); });
  if (!project) co_return std::move(project).error();
  auto draft = QueueDraft::read_json(nlohmann::json(stored->draft));
  if (!draft) co_return std::move(draft).error();
  const services::QueueConfig& c = draft->config;
  const bool same = draft->content == r.content && same_blocks(draft->blocks, r.blocks) && c.project_path == *project &&
                    c.endpoint_id == r.endpoint_id && c.model_id == r.model_id && c.auto_model == r.auto_model;
  if (!same) co_return Error::from_text(kSteerReplayConflict);
  co_return Answer(listed);
}

Status check_slot(const acp::AcpRuntimeHandle* slot) {
  if (!slot) return Error::from_text(kSteerRuntimeUnavailable);
  if (!slot->control) return Error::from_text(acp::worker::kSteerUnsupported);
  if (auto refused = slot->control->check_steering()) return Error::from_text(*refused);
  return {};
}

// Phase C, and again in step 12 with the run's selection: nothing in the pool stands against
// steering this run now.
acp::SessionLedger::SteeringChecks steering_checks(const rs::RunCheckpoint* run) {
  acp::SessionLedger::SteeringChecks checks;
  checks.runtime = check_slot;
  if (run)
    checks.selection = [run](const std::optional<std::string>& endpoint, const std::optional<std::string>& model) -> Status {
      if (!endpoint || *endpoint != run->endpoint_id || !model || *model != run->model_id)
        return Error::from_text(kSteerTurnConfigChanged);
      return {};
    };
  return checks;
}

// Steps 13: a request with pictures needs an endpoint that takes them.
Task<Status> check_images(const SteerServices& s, const QueueRequest& r) {
  if (!acp::worker::blocks_contain_image(r.blocks)) co_return Status();
  dispatch::DispatchServices d;
  d.db = s.db;
  d.pool = s.pool;
  d.runtime = s.runtime;
  auto endpoint_id = co_await dispatch::resolve_endpoint_binding(d, r.session_id);
  if (!endpoint_id) co_return std::move(endpoint_id).error();
  auto endpoints = co_await s.db->list_api_endpoints();
  if (!endpoints) co_return Error::from_text(kSteerConfigReadFailed);
  for (const auto& e : *endpoints) {
    if (e.id != *endpoint_id) continue;
    if (e.protocol != "anthropic") co_return Error::from_text(acp::worker::kSteerImagesUnsupported);
    co_return Status();
  }
  co_return Error::from_text(kSteerEndpointUnavailable);
}

// Phase D under the registration: capture, recheck, store, announce, hand over.
Task<Result<std::string>> register_and_hand_over(const SteerServices& s, std::optional<std::uint64_t> queued_revision,
                                                 const std::string& run_id, const rs::RunCheckpoint& listed_run,
                                                 std::shared_ptr<sq::CaptureSources> sources, const QueueRequest& r) {
  // The prompt check reads only the draft's text and blocks, never its configuration,
  // which is not captured yet: it runs in the capture's blocking job on the draft with an empty
  // configuration, and its result is looked at in its own place below. The job owns its copy
  // of the draft: a cancelled steer frees this frame while the job may still run.
  auto prompt_checked = std::make_shared<Status>();
  auto check_prompt = [prompt_checked,
                       draft_json = nlohmann::json(
                           QueueDraft{r.input_id, r.session_id, r.content, r.blocks, services::QueueConfig{}}.serialize())] {
    auto built = acp::worker::build_steering_prompt(draft_json, true);
    if (!built) *prompt_checked = Status(std::move(built).error());
  };
  auto captured = co_await sq::capture_bound_queue_config(sq::CaptureServices{s.db, s.runtime}, r, std::move(sources),
                                                          std::move(check_prompt));
  if (!captured) co_return std::move(captured).error();
  services::QueueConfig config = std::move(captured->config);
  // A session the capture found without an expert has none to check: no second read of it.
  if (captured->expert) {
    dispatch::DispatchServices d;
    d.db = s.db;
    d.pool = s.pool;
    d.runtime = s.runtime;
    auto expert = co_await dispatch::resolve_session_expert(d, r.session_id, config.project_path);
    if (!expert) co_return std::move(expert).error();
    if (Status slash = dispatch::check_expert_prompt(*expert, r.content); !slash) co_return std::move(slash).error();
  }
  if (Status st = co_await acp::SessionLedger(s.pool, r.session_id).check_steering(run_id, steering_checks(&listed_run)); !st)
    co_return std::move(st).error();
  if (Status st = co_await check_images(s, r); !st) co_return std::move(st).error();

  if (!*prompt_checked) co_return std::move(*prompt_checked).error();
  QueueDraft draft{r.input_id, r.session_id, r.content, r.blocks, std::move(config)};

  // The announcement holds every input of the run with its draft: its text is written on the
  // blocking pool while the registration's commit syncs, and used only once the commit is done.
  auto [text_tx, text_rx] = make_oneshot<std::string>();
  auto stored = co_await s.db->run([queued_revision, run_id, draft, runtime = s.runtime,
                                    tx = std::make_shared<OneshotSender<std::string>>(std::move(text_tx))](
                                       services::db::Connection& c) mutable {
    auto registered =
        rs::register_steering_input(c, queued_revision, run_id, draft, [&](std::shared_ptr<const SteeringView> v) {
          if (!runtime) return;
          // Refused after shut-down: the closure is dropped with its sender, and the text is
          // written below.
          (void)runtime->post_blocking([v = std::move(v), tx]() mutable { tx->send(v->to_text()); });
        });
    // Without a text on its way (a repeat, a refusal) the receiver hears at once that none comes.
    tx.reset();
    return registered;
  });
  if (!stored) co_return std::move(stored).error();
  const SteeringServices publish{s.db, s.events, s.trace};
  if (queued_revision && s.events) {
    auto queue = co_await sq::load_queue_snapshot(s.db, r.session_id);
    if (queue) sq::emit_queue_snapshot(s.events, s.trace.get(), *queue);
  }
  auto written = co_await text_rx.recv();
  std::string announced = publish_steering_view(publish, **stored, r.input_id,
                                                written ? std::move(*written) : (*stored)->to_text());

  // The hand-over is created under the lock (its checks read the live runtime then) and awaited
  // without it; the control is kept alive until it is done.
  std::shared_ptr<acp::RuntimeControl> control;
  std::optional<Task<Status>> hand_over = co_await acp::SessionLedger(s.pool, r.session_id)
                                              .read_runtime([&](const acp::AcpRuntimeHandle* slot, const auto&) {
                                                std::optional<Task<Status>> sent;
                                                if (slot && slot->control) {
                                                  control = slot->control;
                                                  sent.emplace(control->send_steer(run_id, r.input_id));
                                                }
                                                return sent;
                                              });
  Status handed = hand_over ? co_await std::move(*hand_over) : Status(Error::from_text(kSteerRuntimeUnavailable));
  if (handed) co_return announced;

  auto settled = co_await s.db->run([run_id, session = r.session_id, input = r.input_id](services::db::Connection& c) {
    return rs::mark_steering_not_sent(c, run_id, session, input);
  });
  if (!settled) co_return Error::from_text(kSteerHandOverUnknown);
  co_return publish_steering_view(publish, *settled, r.input_id, settled->to_text());
}

}  // namespace

Task<Result<std::string>> steer_into_run(SteerServices s, std::optional<std::uint64_t> queued_revision,
                                          std::string expected_run_id, QueueRequest request) {
  // A new input needs only the run (the inputs are listed, their drafts parsed, for a repeat) and
  // the stored sources of its capture, read in the same job; they are looked at only once the
  // steer is admitted, so every failure keeps its place.
  struct Listed {
    SteeringView view;
    std::shared_ptr<sq::CaptureSources> sources;
  };
  auto found = co_await s.db->run([session = request.session_id, expected_run_id,
                                   input = request.input_id](services::db::Connection& c) -> Result<Listed> {
    auto view = rs::list_run_steering_holding(c, session, expected_run_id, input);
    if (!view) return std::move(view).error();
    std::shared_ptr<sq::CaptureSources> sources;
    if (view->inputs.empty()) sources = sq::read_capture_sources(c, session);
    return Listed{std::move(*view), std::move(sources)};
  });
  if (!found) co_return std::move(found).error();
  const SteeringView* listed = &found->view;
  auto repeated = co_await replay(s, *listed, request);
  if (!repeated) co_return std::move(repeated).error();
  if (*repeated) co_return (*repeated)->to_text();

  if (!s.steering_on) co_return Error::from_text(kSteerDisabled);
  if (queued_revision && !s.queue_on) co_return Error::from_text(kQueueDisabled);

  std::optional<WriteRegistration> write;
  {
    auto token = co_await acp::SessionLedger(s.pool, request.session_id)
                     .admit_steering_write(expected_run_id, steering_checks(nullptr));
    if (!token) co_return std::move(token).error();
    write.emplace(s.pool, request.session_id, *token);
  }
  auto result = co_await register_and_hand_over(s, queued_revision, expected_run_id, listed->run,
                                               std::move(found->sources), request);
  co_await write->release();
  co_return result;
}

Task<Result<std::string>> steer_queued_input(SteerServices s, std::string session_id, std::string expected_run_id,
                                              std::string input_id, std::uint64_t revision) {
  auto listed = co_await s.db->run([session_id, expected_run_id](services::db::Connection& c) {
    return rs::list_run_steering(c, session_id, expected_run_id);
  });
  if (!listed) co_return std::move(listed).error();
  for (const auto& in : listed->inputs)
    if (in.input_id == input_id) co_return listed->to_text();
  auto queue = co_await sq::load_queue_snapshot(s.db, session_id);
  if (!queue) co_return std::move(queue).error();
  const services::QueuedInput* entry = queue->input(input_id);
  if (!entry) co_return Error::from_text(kSteerQueuedMissing);
  auto draft = QueueDraft::read_json(nlohmann::json(entry->draft));
  if (!draft) co_return std::move(draft).error();
  QueueRequest request;
  request.session_id = session_id;
  request.input_id = input_id;
  request.content = draft->content;
  request.blocks = draft->blocks;
  request.project_path = draft->config.project_path;
  request.endpoint_id = draft->config.endpoint_id;
  request.model_id = draft->config.model_id;
  request.auto_model = draft->config.auto_model;
  co_return co_await steer_into_run(std::move(s), revision, std::move(expected_run_id), std::move(request));
}

Task<bool> steering_supported(std::shared_ptr<acp::AcpPool> pool, bool steering_on, std::string session_id) {
  if (!steering_on || !pool) co_return false;
  co_return co_await acp::SessionLedger(std::move(pool), std::move(session_id))
      .read_runtime([](const acp::AcpRuntimeHandle* slot, const auto&) {
        if (!slot || slot->kind != acp::AcpRuntimeHandle::Kind::live || !slot->accepts_control() || !slot->control)
          return false;
        return slot->control->probe_steering();
      });
}

}  // namespace corvane::chat::steering
