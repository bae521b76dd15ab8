// The seams the run store and the endpoints call, over the one pool record.
#include <mutex>
#include <unordered_map>

#include "acp/ledger/pool.h"
#include "acp/startup/readiness_wait.h"
#include "core/timer.h"

namespace corvane::acp {
namespace rs = services::run_store;
namespace ep = services::endpoints;

namespace {

inline constexpr std::string_view kReleaseExitTimeout = "ACP_RELOAD_EXIT_TIMEOUT: 原会话进程尚未确认退出";

// Holds the flags and not the preparation record, so it stays usable after the lock is gone. A
// claim made here acts on the same flags that cancel_model_switch_preparation and a reload request
// use to cancel the claim.
class Token final : public ep::PreparationToken {
 public:
  explicit Token(PreparationFlagsPtr flags) : flags_(std::move(flags)) {}
  Status claim() override { return flags_->claim(); }

 private:
  PreparationFlagsPtr flags_;
};

// Keeps the handle alive after remove_connection has taken the runtime out of the pool, so that
// the caller can dispose of it later. A handle without a dispose function completes at once.
class Detached final : public ep::DetachedRuntime {
 public:
  explicit Detached(AcpRuntimeHandlePtr h) : h_(std::move(h)) {}
  std::uint64_t instance_id() const override { return h_->instance_id; }
  Task<void> dispose() override {
    if (h_->dispose) co_await h_->dispose();
  }

 private:
  AcpRuntimeHandlePtr h_;
};

// Takes its arguments by value because switch_model returns this task without awaiting it: the
// coroutine then owns the control and the model id, even if the runtime leaves the pool meanwhile.
// With no runtime or a mock there is nothing to tell and the answer is success; a live runtime
// without a control is an error.
Task<Status> send_model_switch(std::shared_ptr<RuntimeControl> control, bool live, std::string model_id) {
  if (!live) co_return Status{};
  if (!control) co_return Error::plain("Failed to send set_model: channel closed");
  co_return co_await control->set_model(std::move(model_id));
}

// Gives the disposal in retire a value to return, so that the result of timeout can be tested for
// having finished or not.
struct Done {};

// Whether the caller of a selection change holds the session: a run reservation (a dispatch, a
// compaction), or the session's admission with the caller's own preparation still active and
// not stopped. Three callers take no run: chat_set_model (a model-switch preparation), the
// unmanaged send, which passed the prompt admission and holds a dispatch preparation bound to
// no saved input, and a saved input whose selection differs from the session's (the model
// picked before the first message): it applies that selection under the dispatch preparation
// bound to it, before its run is admitted. Every look of the switch checks it again, so a stop
// between two looks refuses the rest of it.
bool holds_switch(const AcpConnectionManager& m, const std::string& session) {
  // Any reservation is enough here, whoever holds it. That it is still the same one is tested
  // separately by finish, which compares the key with the snapshot.
  if (m.reservation_key(session)) return true;
  if (!m.admitted(session)) return false;
  const DispatchPreparation* prep = m.preparation(session);
  if (!prep || !prep->flags->active() || prep->flags->invalidated()) return false;
  switch (prep->flags->kind()) {
    case PreparationKind::model_switch:
      return true;
    case PreparationKind::dispatch:
      return true;
  }
  return false;
}

}  // namespace

// ---- the selection side --------------------------------------------------------------------------

class AcpPool::Selection final : public ep::SelectionPool, public ep::SwitchPool, public ep::SwitchGuard {
 public:
  // One object serves as selection pool, switch pool and switch guard. It refers to its pool by
  // plain reference, so it must not outlive it; the pointer from selection_pool takes care of that
  // by sharing ownership of the pool.
  explicit Selection(AcpPool& pool) : pool_(pool) {}

  // The pool lock is held for as long as this object exists, so each call sees the results of the
  // ones before it with no other holder in between. Operations that take the pool lock themselves,
  // such as remove_instance_and_dispose or begin, can proceed only once it is destroyed.
  class Locked final : public ep::LockedSelectionPool {
   public:
    Locked(AcpConnectionManager& m, AsyncMutex::Guard g) : m_(m), guard_(std::move(g)) {}
    Status check_reload_admission(const std::string& s) override { return m_.check_reload_admission(s); }
    // Wider than a run reservation: an admitted session with an active, not invalidated
    // preparation also counts, as holds_switch describes.
    bool holds_run_reservation(const std::string& s) override { return holds_switch(m_, s); }
    std::optional<std::string> reservation_key(const std::string& s) override { return m_.reservation_key(s); }
    std::optional<std::string> session_endpoint(const std::string& s) override { return m_.session_endpoint(s); }
    std::optional<std::string> session_model(const std::string& s) override { return m_.session_model(s); }
    void set_session_endpoint(const std::string& s, const std::string& id) override { m_.set_session_endpoint(s, id); }
    void set_session_model(const std::string& s, const std::string& id) override { m_.set_session_model(s, id); }
    std::optional<std::uint64_t> session_instance(const std::string& s) override { return m_.connection_instance(s); }
    SessionReloadState runtime_reload_status(const std::string& s) override { return m_.runtime_reload_status(s); }
    bool has_reload_state(const std::string& s) override { return m_.reloads().has_state(s); }
    // Null for a dispatch preparation, for one that has ended and for a session with none, so a
    // caller must be ready to go on without a token to claim.
    std::shared_ptr<ep::PreparationToken> model_selection_token(const std::string& s) override {
      const auto* prep = m_.preparation(s);
      if (!prep || prep->flags->kind() != PreparationKind::model_switch || !prep->flags->active()) return nullptr;
      return std::make_shared<Token>(prep->flags);
    }
    std::optional<ep::ProjectAssociation> project_association(const std::string& s) override {
      return m_.project_path(s);
    }
    std::optional<ep::ProjectAssociation> pending_reload_project(const std::string& s) override {
      if (const ReloadRequest* r = m_.reloads().request(s)) return r->project_path;
      return std::nullopt;
    }
    void replace_pending_reload_context(ep::PendingReloadContext entry) override {
      m_.replace_reload_request(ReloadRequest{entry.session_id, entry.project, entry.endpoint_id, entry.model_id, {}});
    }
    // Only records the request and signals the gate; no reload worker is started from here.
    void request_session_reload(const std::string& s, std::string_view source) override {
      m_.request_runtime_reload(ReloadScope::session(s), source);
    }
    // Takes the runtime out of the pool under the lock and leaves its disposal to the caller, so
    // the wait for the process can happen after the lock is released.
    ep::DetachedRuntimePtr remove_connection(const std::string& s) override {
      auto removed = m_.remove_connection(s);
      if (!removed) return nullptr;
      return std::make_shared<Detached>(std::move(removed));
    }
    Task<Status> switch_model(const std::string& s, std::string model_id) override {
      // Read when the call is made, not when the task is awaited. The handle pointer is not kept;
      // only the control and the live flag go into the task.
      const auto* h = m_.session_entry(s);
      const bool live = h && h->kind == AcpRuntimeHandle::Kind::live;
      return send_model_switch(h ? h->control : nullptr, live, std::move(model_id));
    }

   private:
    AcpConnectionManager& m_;
    AsyncMutex::Guard guard_;
  };

  // SelectionPool
  Task<std::unique_ptr<ep::LockedSelectionPool>> lock() override {
    auto guard = co_await pool_.lock();
    co_return std::make_unique<Locked>(pool_.manager_, std::move(guard));
  }
  Task<void> remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id) override {
    co_await pool_.remove_instance_and_dispose(std::move(session_id), instance_id);
  }
  ep::SwitchPool& capacity_pool() override { return *this; }

  // SwitchPool
  Task<Result<ep::SwitchSnapshot>> begin(const std::string& session, const std::string& target_endpoint,
                                         bool source_known) override {
    // Takes the whole snapshot under one hold of the lock, so its instance, generation and
    // reservation key belong together. The lock is then released for the slow steps, and recheck,
    // check and finish compare the pool with this snapshot each time they take it again.
    auto lock = co_await pool_.lock();
    AcpConnectionManager& m = pool_.manager_;
    if (Status s = m.check_reload_admission(session); !s) co_return std::move(s).error();
    if (!holds_switch(m, session)) co_return Error::from_text(ep::kReservationMissing);
    auto key = m.reservation_key(session);
    const AcpRuntimeHandle* h = m.session_entry(session);
    ep::SwitchSnapshot snap;
    // The seam carries only whether a source selection was kept, not the source itself: with
    // a connection, the target must stay on the pool's endpoint with a model selected.
    snap.keeps_current_selection =
        source_known && (!h || (m.session_endpoint(session) == target_endpoint && m.session_model(session)));
    snap.source_ready_or_absent = !h || h->is_ready();
    snap.reservation_key = key;
    snap.generation = m.reload_generation_for(session);
    {
      // Locked inside the pool lock, while channel takes this mutex alone, so the two are not
      // taken in the opposite order. A session without a live runtime loses its entry, which keeps
      // channel from returning the control of an earlier switch.
      std::lock_guard l(mu_);
      if (h && h->kind == AcpRuntimeHandle::Kind::live)
        controls_[session] = h->control;
      else
        controls_.erase(session);
    }
    if (h) {
      snap.expected_instance = h->instance_id;
      const bool live = h->kind == AcpRuntimeHandle::Kind::live;
      snap.has_ready_step = live;
      // Neither candidate is set for a session with a reload entry or for a mock, so the switch
      // does not retire their runtime. Among the others, a runtime that no longer accepts control
      // is a closed candidate, and a ready one outside a turn an idle candidate; one in the middle
      // of a turn is neither.
      if (live && !m.reloads().has_state(session)) {
        // A runtime still starting is the session's next agent, not an idle one to retire:
        // the ready step waits for it, where retiring it would only start a second.
        if (!h->accepts_control())
          snap.closed_candidate = h->instance_id;
        else if (!h->turn() && h->is_ready())
          snap.idle_candidate = h->instance_id;
      }
    }
    // Present only when a saved input is bound to an active preparation and no run is reserved
    // yet. It remembers the agent history of this moment, which finish compares again.
    if (auto input = m.prepared_input(session))
      snap.history = ep::HistoryBinding{h ? h->history_id : std::nullopt, input->endpoint_id, input->model_id};
    co_return snap;
  }

  // Succeeds at once without a runtime or with a mock, as neither has a start to wait for. For a
  // live one, the receiver is copied under the lock and awaited after the block ends; waiting
  // inside it would hold up every other user of the pool until the agent had started.
  Task<Status> confirm_ready(const std::string& session) override {
    std::optional<WatchReceiver<bool>> rx;
    {
      auto lock = co_await pool_.lock();
      const auto* h = pool_.manager_.session_entry(session);
      if (!h || h->kind == AcpRuntimeHandle::Kind::mock) co_return Status{};
      rx = h->ready;
    }
    if (!rx)
      co_return Error::plain(std::string(kSourceNotReadyPrefix) + std::string(kConnectionClosedBeforeReady));
    co_return co_await confirm_source_session_ready(std::move(*rx), pool_.timeouts());
  }

  // Called between the slow steps of a switch. A refusal by the reload gate keeps its own error,
  // and everything else is reported with the text the caller passed in.
  Task<Status> recheck(const std::string& session, const ep::SwitchSnapshot& snap,
                       std::string_view mismatch) override {
    auto lock = co_await pool_.lock();
    AcpConnectionManager& m = pool_.manager_;
    if (Status s = m.check_reload_admission(session); !s) co_return s;
    // Instances are compared as optionals, so absent then and absent now counts as unchanged. If
    // instance 7 was replaced by 8, the switch ends here even though the session and its selection
    // look the same.
    if (m.connection_instance(session) != snap.expected_instance || !holds_switch(m, session) ||
        m.reload_generation_for(session) != snap.generation)
      co_return Error::from_text(mismatch);
    co_return Status{};
  }

  // Answers without the pool lock, from the control that begin stored. The pointer is a raw one:
  // the map keeps that control referenced until a later begin for the same session replaces or
  // erases it, so it should not be kept beyond the switch.
  ep::ContextChannel* channel(const std::string& session) override {
    std::lock_guard l(mu_);
    auto it = controls_.find(session);
    if (it == controls_.end() || !it->second) return nullptr;
    return it->second->context_channel();
  }

  ep::SwitchGuard& guard() override { return *this; }

  // Ends the candidate's process but leaves its pool entry in place; removing that is the work of
  // finish. The dispose function is copied under the lock and run outside it, within the time
  // limit for a released runtime.
  Task<Status> retire(const std::string& session, std::uint64_t candidate) override {
    std::function<Task<void>()> dispose;
    {
      auto lock = co_await pool_.lock();
      const auto* h = pool_.manager_.session_entry(session);
      if (h && h->instance_id == candidate) dispose = h->dispose;
    }
    // Also the way out when the candidate has already left the pool or another instance has taken
    // its place: there is nothing left to end, and the newer runtime must not be touched.
    if (!dispose) co_return Status{};
    // The function is passed as a parameter and not captured, because parameters are stored in the
    // coroutine's frame while captures live in the lambda object, which the running coroutine does
    // not keep alive.
    auto run = [](std::function<Task<void>()> d) -> Task<Done> {
      co_await d();
      co_return Done{};
    };
    auto done = co_await timeout(pool_.timeouts().get(kReleasedExitName, kReleasedExit), run(std::move(dispose)));
    if (!done) co_return Error::from_text(kReleaseExitTimeout);
    co_return Status{};
  }

  // The last look of a switch: nothing is removed unless the session still matches the snapshot.
  // The returned candidate tells the caller which instance was retired, even if it had left the
  // pool by itself before this call; an empty optional means that none was.
  Task<Result<std::optional<std::uint64_t>>> finish(const std::string& session, const ep::SwitchSnapshot& snap,
                                                    std::optional<std::uint64_t> candidate) override {
    auto lock = co_await pool_.lock();
    AcpConnectionManager& m = pool_.manager_;
    if (Status s = m.check_reload_admission(session); !s) co_return std::move(s).error();
    const auto current = m.connection_instance(session);
    const auto changed = [] { return Error::from_text(ep::kChangedBeforeAnswer); };
    if (current && current != snap.expected_instance) co_return changed();
    // A runtime that is gone is accepted only if there was a candidate, whose exit explains it.
    // With 7 expected: 7 still there passes, 8 there is a change, none there with a candidate
    // passes, and none there without a candidate is a change.
    if (!current && snap.expected_instance && !candidate) co_return changed();
    // Compared even when both keys are absent. A switch that began under a preparation is refused
    // here if a run or a compaction has reserved the session since.
    if (m.reservation_key(session) != snap.reservation_key || !holds_switch(m, session)) co_return changed();
    if (m.reload_generation_for(session) != snap.generation) co_return changed();
    if (snap.history) {
      const auto* h = m.session_entry(session);
      const std::optional<std::string> now = h ? h->history_id : std::nullopt;
      // A runtime that is gone has no history to compare, so only one still in the pool can fail
      // this test.
      if (now != snap.history->agent_session_id && h) co_return changed();
    }
    if (!candidate) co_return std::optional<std::uint64_t>();
    // Removed by its instance number and only if it is the one the snapshot saw. The lock is still
    // held from the tests above, so no other runtime can have taken its place.
    if (current && current == snap.expected_instance) (void)m.remove_matching_instance(session, *current);
    co_return candidate;
  }

  // SwitchGuard
  Task<Status> check(std::string_view session_id, std::optional<std::uint64_t> expected_instance,
                     std::uint64_t generation) override {
    // Copied before the lock is awaited, so the caller's view is not read after the wait.
    const std::string session(session_id);
    auto lock = co_await pool_.lock();
    AcpConnectionManager& m = pool_.manager_;
    if (Status s = m.check_reload_admission(session); !s) co_return s;
    if (!holds_switch(m, session) || m.connection_instance(session) != expected_instance ||
        m.reload_generation_for(session) != generation)
      co_return Error::from_text(ep::kGuardChanged);
    co_return Status{};
  }

 private:
  AcpPool& pool_;
  std::mutex mu_;  // controls_, read by channel() without the pool lock
  std::unordered_map<std::string, std::shared_ptr<RuntimeControl>> controls_;
};

// ---- the pool ------------------------------------------------------------------------------------

AcpPool::AcpPool(Executor executor, AcpPoolConfig config, ReloadWorker worker)
    : executor_(std::move(executor)), manager_(config), worker_(std::move(worker)) {
  // A pool created without a worker of its own falls back to settle_runtimeless_reloads, so the
  // starter below has a function to call.
  if (!worker_) worker_ = settle_runtimeless_reloads;
  selection_ = std::make_shared<Selection>(*this);
  // The starter hands the worker a shared pointer, which keeps the pool alive while the worker
  // runs. shared_from_this works only once a shared_ptr owns the pool, so the starter must not be
  // triggered inside this constructor; create provides that owner.
  manager_.set_reload_worker_starter([this] { spawn_detached(executor_, worker_(shared_from_this())); });
  // Runs while the lock is still held, so reload changes made in a locked stretch are published
  // before the next holder can change them again.
  mutex_.set_before_release([this] { manager_.publish_reload_changes(); });
}

AcpPool::~AcpPool() = default;

std::shared_ptr<AcpPool> AcpPool::create(Executor executor, AcpPoolConfig config, ReloadWorker worker) {
  std::shared_ptr<AcpPool> pool(new AcpPool(std::move(executor), config, std::move(worker)));
  // Admissions stay blocked until the start-up reconciliation has reserved every open run.
  pool->manager_.startup_recovery_pending = true;
  return pool;
}

std::shared_ptr<ep::SelectionPool> AcpPool::selection_pool() {
  // Points at the selection but shares ownership of the pool, which the selection refers to by
  // plain reference. The selection itself does not own the pool, so no ownership cycle arises.
  return std::shared_ptr<ep::SelectionPool>(shared_from_this(), selection_.get());
}

Task<AcpPool::Lock> AcpPool::lock() {
  // Uncontended: taken at once, without the waiter a queued lock needs. The mutex hands itself
  // straight to its oldest waiter and never looks free while one waits, so this overtakes nobody.
  if (auto free = mutex_.try_lock()) co_return std::move(*free);
  co_return co_await mutex_.lock();
}

bool AcpPool::admissions_blocked() const { return manager_.startup_recovery_pending; }

Status AcpPool::reconcile_startup_reservations(const std::vector<rs::RunCheckpoint>& open_runs,
                                               const std::vector<rs::OpenMaintenance>& maintenance) {
  return manager_.reconcile_startup_reservations(open_runs, maintenance);
}

Status AcpPool::reserve_startup_run(const std::string& session_id, const std::string& run_key) {
  return manager_.reserve_startup_run(session_id, run_key);
}

bool AcpPool::finish_run(const std::string& session_id, const std::string& run_id) {
  return manager_.finish_run(session_id, run_id);
}

bool AcpPool::session_runtime_active(const std::string& session_id) const {
  const auto* h = manager_.session_entry(session_id);
  return h && h->turn();
}

Status AcpPool::check_pending_input(const std::string& session_id) { return manager_.check_pending_input(session_id); }

void AcpPool::hold_session_gate(const std::string& session_id) { manager_.hold_session_gate(session_id); }

void AcpPool::release_session_gate(const std::string& session_id) { manager_.release_session_gate(session_id); }

// A stored admission is returned whole, as register_input_admission left it. A reservation
// recorded without one is turned into an admission that has just the session, input, endpoint and
// model filled in.
std::optional<rs::RunAdmission> AcpPool::input_reservation(const std::string& session_id,
                                                           const std::string& input_id) const {
  auto r = manager_.input_reservation(session_id, input_id);
  if (!r) return std::nullopt;
  if (r->admission) return r->admission;
  rs::RunAdmission a;
  a.session_id = r->session_id;
  a.input_id = r->input_id;
  a.endpoint_id = r->endpoint_id;
  a.model_id = r->model_id;
  return a;
}

void AcpPool::release_input_admission(const std::string& session_id, const std::string& input_id) {
  manager_.release_input_admission(session_id, input_id);
}

Status AcpPool::claim_execution_recovery(const std::string& session_id, const std::string& run_id) {
  if (manager_.startup_recovery_pending) return Error::from_text("RUN_STARTUP_RECOVERY_PENDING");
  const auto key = manager_.reservation_key(session_id);
  // The reservation may already belong to this same run, so only a different key refuses. An
  // admission or a running turn refuses too, because either means that other work has the session.
  if ((key && *key != run_id) || manager_.admitted(session_id) || session_runtime_active(session_id))
    return Error::from_text(kRecoveryOtherSend);
  // Takes the claim with takeover but leaves any runtime in the pool; removing it belongs to the
  // path through claim_run_recovery.
  return manager_.claim_recovery(session_id, run_id, /*takeover=*/true);
}

void AcpPool::release_recovery_claim(const std::string& session_id, const std::string& run_id) {
  manager_.release_recovery_claim(session_id, run_id);
}

// The forced flag becomes the takeover of claim_run_recovery: only then is the runtime removed,
// and only a live one supplies a stop task. Without it the owner still comes back, with stop_task
// left empty.
Result<rs::RecoveryRelease> AcpPool::release_recovery_for_stop(const std::string& session_id,
                                                               const std::string& run_id,
                                                               const std::optional<std::string>& instance_id,
                                                               bool forced) {
  auto claimed = manager_.claim_run_recovery(session_id, run_id, instance_id, forced);
  if (!claimed) return std::move(claimed).error();
  rs::RecoveryRelease out;
  out.owner_scope = std::move(claimed->owner);
  out.stop_task = std::move(claimed->abort_task);
  return out;
}

void AcpPool::wake_session_waiters() {
  // Relaxed is enough for a plain count, as no other data is published through it.
  wake_all_calls_.fetch_add(1, std::memory_order_relaxed);
  manager_.signal_gate();
}

// The answer describes the moment the lock was held. The session must still be admitted and have
// the very instance asked for; a replacement runtime gives changed, just like a missing one.
Task<AcpPool::Check> AcpPool::check(std::string_view session_id, std::uint64_t instance_id) {
  const std::string session(session_id);
  auto lock = co_await this->lock();
  const auto* h = manager_.session_entry(session);
  if (!manager_.admitted(session) || !h || h->instance_id != instance_id) co_return Check::changed;
  co_return h->kind == AcpRuntimeHandle::Kind::mock ? Check::mock : Check::bound;
}

Task<std::string> AcpPool::read_agent_session_id(std::string_view session_id) {
  // Copied out under the lock and used after it is released, so the request to the agent does not
  // hold up the pool, and the control stays alive even if the runtime is removed meanwhile.
  std::shared_ptr<RuntimeControl> control;
  {
    auto lock = co_await this->lock();
    const auto* h = manager_.session_entry(std::string(session_id));
    if (h && h->kind == AcpRuntimeHandle::Kind::live) control = h->control;
  }
  if (!control) co_return std::string();
  co_return co_await control->read_agent_session_id();
}

// Returns true once no disposal is counted for the session and false when the bound has run out.
// The count is read before the clock, so a bound of zero still gets one look; with 12 ms the looks
// come at about 0, 5, 10 and 12 ms. The mutex is released before each sleep.
Task<bool> AcpPool::wait_for_disposals(std::string session_id, Duration bound) {
  const TimePoint deadline = SteadyClock::now() + bound;
  for (;;) {
    {
      std::lock_guard l(disposing_mu_);
      if (!disposing_.count(session_id)) co_return true;
    }
    if (SteadyClock::now() >= deadline) co_return false;
    // A rare wait (a recovery right after a runtime ended): a short poll needs no signal kept
    // on every disposal.
    co_await sleep_until(std::min(SteadyClock::now() + std::chrono::milliseconds(5), deadline));
  }
}

// The lookup and removal happen under one lock, so of two callers naming the same instance just
// one gets the handle and disposes of it; the other receives nullopt. Otherwise the status is the
// report of the verified exit, or success after a plain disposal. The pool must stay alive until
// the task ends, since the count is taken back through it.
Task<std::optional<Status>> AcpPool::remove_instance_and_dispose(std::string session_id, std::uint64_t instance_id) {
  AcpRuntimeHandlePtr removed;
  {
    auto lock = co_await this->lock();
    removed = manager_.remove_matching_instance(session_id, instance_id);
    // Counted before the lock is given back, so nobody sees the runtime gone and not disposing.
    if (removed) {
      std::lock_guard l(disposing_mu_);
      ++disposing_[session_id];
    }
  }
  if (!removed) co_return std::nullopt;
  // Its destructor takes the count back on every way out, including an exception from the
  // disposal. It is a count because two instances of one session can be ending together: going
  // from 2 to 1 keeps the entry and wait_for_disposals waiting, and going from 1 to 0 erases it.
  // The reference to session_id is valid because the parameter lives in the coroutine's frame,
  // longer than this object.
  struct Disposed {
    AcpPool* pool;
    const std::string& session;
    ~Disposed() {
      std::lock_guard l(pool->disposing_mu_);
      if (auto it = pool->disposing_.find(session); it != pool->disposing_.end() && --it->second <= 0)
        pool->disposing_.erase(it);
    }
  } disposed{this, session_id};
  // The verified exit is the disposal itself with its report read; a runtime without one has
  // nothing to wait for beyond its plain disposal.
  if (removed->verified_exit) co_return co_await removed->verified_exit();
  if (removed->dispose) co_await removed->dispose();
  co_return Status{};
}

void AcpPool::register_input_admission(rs::RunAdmission admission) {
  InputReservation r;
  r.session_id = admission.session_id;
  r.input_id = admission.input_id;
  r.endpoint_id = admission.endpoint_id;
  r.model_id = admission.model_id;
  // Set to the input's own id, which bind_input_preparation and prepared_input both require before
  // they accept the input.
  r.dispatch_input = admission.input_id;
  // Last of the assignments, since the fields above are read from the admission before it is moved
  // away. Keeping it whole is what lets input_reservation return it unchanged.
  r.admission = std::move(admission);
  manager_.record_input_reservation(std::move(r));
}

}  // namespace corvane::acp
