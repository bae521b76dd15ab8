/*
 * Lets callers that want the same project's view at the same time share one work.
 * await_project_preparation acquires the project's slot, start_or_join places a new work there or
 * adds a waiter to the running one, and a detached consumer task publishes the final state over a
 * watch channel. Each waiter then loops over that channel and a ticker, which reports progress and
 * detects a stall. The in-flight slot is read and replaced only under its mutex.
 */
#include "acp/runtime_prep/project_preparation.h"

#include <nlohmann/json.hpp>

#include "acp/ledger/preparations.h"
#include "core/select.h"
#include "core/timer.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::acp {

// Each work gets a RuntimeWork of its own, so cancelling one leaves the cancellation flag of its
// successor untouched.
ProjectPreparationWork::ProjectPreparationWork(ProjectPreparationRequest request,
                                               services::DiagnosticContext creator,
                                               WatchReceiver<ProjectPreparationState> results,
                                               const Clock* clock,
                                               std::weak_ptr<services::extensions::ProjectRuntime> runtime)
    : request_(std::move(request)),
      creator_(std::move(creator)),
      work_(std::make_shared<services::extensions::RuntimeWork>(clock)),
      results_(std::move(results)),
      runtime_(std::move(runtime)) {}

void ProjectPreparationPublisher::publish(ProjectPreparationState state) {
  // A publisher that was moved from holds no work, and publishing through it does nothing.
  if (!work_) return;
  // Set before the send: a waiter woken by the result may be the last to leave, and its destructor
  // must already see the work as finished or it would cancel it.
  work_->finished_.store(true);
  sender_.send(std::move(state));
}

Task<void> NoProjectResourcesConsumer::run(ProjectPreparationPublisher publisher) {
  publisher.publish(ProjectPreparationNoView{});
  co_return;
}

ProjectPreparations::ProjectPreparations(Executor executor,
                                         std::shared_ptr<ProjectPreparationConsumer> consumer,
                                         std::shared_ptr<const Timeouts> timeouts,
                                         const Clock* clock, std::size_t capacity)
    : ProjectPreparations(std::move(executor), std::move(consumer), std::move(timeouts),
                          std::make_shared<services::extensions::ProjectRuntimeCache>(capacity),
                          clock) {}

ProjectPreparations::ProjectPreparations(
    Executor executor, std::shared_ptr<ProjectPreparationConsumer> consumer,
    std::shared_ptr<const Timeouts> timeouts,
    std::shared_ptr<services::extensions::ProjectRuntimeCache> projects, const Clock* clock)
    : executor_(std::move(executor)),
      consumer_(std::move(consumer)),
      timeouts_(std::move(timeouts)),
      clock_(clock),
      projects_(std::move(projects)) {}

std::shared_ptr<ProjectPreparationWork> ProjectPreparations::current_work(
    const std::filesystem::path& project_dir) const {
  // A finished work can still be returned here, because publishing does not clear the slot.
  auto slot = projects_->find(project_dir);
  if (!slot) return nullptr;
  std::lock_guard lk(slot->in_flight_mu);
  // Only this table writes the in-flight slot, always with its own work type.
  return std::static_pointer_cast<ProjectPreparationWork>(slot->in_flight);
}

Result<std::shared_ptr<ProjectPreparationWork>> ProjectPreparations::start_or_join(
    const std::shared_ptr<services::extensions::ProjectRuntime>& slot,
    const services::DiagnosticContext& context, const ProjectPreparationRequest& request) {
  // One lock covers both the check and the replacement, so two simultaneous callers cannot each
  // start a work for the same project.
  std::lock_guard lk(slot->in_flight_mu);
  auto current = std::static_pointer_cast<ProjectPreparationWork>(slot->in_flight);
  // A finished work is replaced whatever its outcome, so a failure is not handed to later callers.
  // Reusing an earlier view is left to the consumer.
  if (!current || current->finished()) {
    auto [sender, receiver] = make_watch<ProjectPreparationState>(ProjectPreparationRunning{});
    // The waiter count of a new work begins at 1, which already stands for this caller; only the
    // join path below adds to it.
    auto work = std::make_shared<ProjectPreparationWork>(request, context, std::move(receiver),
                                                         clock_, slot);
    slot->in_flight = work;
    spawn_detached(executor_, consumer_->run(ProjectPreparationPublisher(work, std::move(sender))));
    return work;
  }
  // A different request cancels the running work and is then refused by the next check. Later
  // callers, even with the original request, are refused too until that work finishes; the next
  // call after that starts a new one.
  if (!current->request().same_as(request)) current->cancel();
  if (current->cancelled()) return Error::from_text(kResourceWorkCancelling);
  // Counted only after the refusals above, since a refused caller creates no ProjectWaiter to give
  // the share back.
  current->waiters_.fetch_add(1);
  return current;
}

// One waiter's share of a work: leaving last before the work finished cancels it.
class ProjectWaiter {
 public:
  explicit ProjectWaiter(std::shared_ptr<ProjectPreparationWork> work) : work_(std::move(work)) {}
  // A copy would give the same share back twice.
  ProjectWaiter(const ProjectWaiter&) = delete;
  ProjectWaiter& operator=(const ProjectWaiter&) = delete;
  ~ProjectWaiter() {
    // fetch_sub returns the count before the subtraction. With two waiters the first to leave sees
    // 2 and does nothing; the second sees 1 and cancels the work if it is unfinished.
    if (work_->waiters_.fetch_sub(1) == 1 && !work_->finished()) work_->cancel();
  }

 private:
  std::shared_ptr<ProjectPreparationWork> work_;
};

namespace {

using Outcome = Result<std::optional<std::filesystem::path>>;

// The final result of a settled state; none while it runs.
std::optional<Outcome> settled(const ProjectPreparationState& state) {
  if (std::holds_alternative<ProjectPreparationRunning>(state)) return std::nullopt;
  if (auto* view = std::get_if<std::filesystem::path>(&state))
    return Outcome(std::optional<std::filesystem::path>(*view));
  if (std::holds_alternative<ProjectPreparationNoView>(state))
    return Outcome(std::optional<std::filesystem::path>());
  return Outcome(std::get<Error>(state));
}

}  // namespace

Task<Outcome> ProjectPreparations::await_project_preparation(services::DiagnosticContext context,
                                                             ProjectPreparationRequest request) {
  // Stays in this frame until the wait ends, which keeps the project handle alive for the work's
  // weak reference.
  auto slot = projects_->acquire(request.project_dir);
  if (!slot) co_return std::move(slot).error();
  auto joined = start_or_join(*slot, context, request);
  if (!joined) co_return std::move(joined).error();
  std::shared_ptr<ProjectPreparationWork> work = std::move(*joined);
  // Takes over the share start_or_join has already counted. From here every exit, including a
  // destroyed coroutine frame, gives it back.
  ProjectWaiter waiter(work);

  const RuntimeProgress::Ptr progress = RuntimeProgress::current(context);
  // A caller that joined reports the counters of the shared work as well, not only the one that
  // started it.
  if (progress) progress->set_resource_work(work->runtime_work());

  services::record_connection_diagnostic(
      context, "preparation_consumer",
      nlohmann::json{{"producer", work->creator().to_json()}, {"consumers", work->waiters()}});

  const Duration tick_period = timeouts_->get(kPreparationTickName, kPreparationTickDefault);
  const Duration stall_window = timeouts_->get(kResourceStallName, kResourceStallDefault);
  auto results = work->subscribe();
  Interval ticker(tick_period, MissedTickPolicy::Skip);
  bool tick_due = true;  // the first tick is due at once
  for (;;) {
    // The state is read before any stall check, so a result that is already there wins over a
    // stall. Marking it as seen makes the wait below wake only for a newer state.
    if (auto done = settled(results.borrow_and_update().value)) co_return std::move(*done);
    if (tick_due) {
      tick_due = false;
      if (progress) progress->publish();
      const services::extensions::RuntimeWork& counters = *work->runtime_work();
      // Time since the work last advanced, with last_progress_ms counted from its start. At 130 s
      // after the start with last progress at 10000 ms this gives 120 s, which reaches the default
      // window. A caller that joins late is measured against the same work and may give up at its
      // first check.
      const Duration since_progress = counters.clock().steady_now() - counters.started() -
                                      std::chrono::milliseconds(counters.last_progress_ms());
      if (since_progress >= stall_window) co_return Error::from_text(kResourcePreparationStalled);
      continue;
    }
    auto woke = co_await select_biased(results.changed(), ticker.tick());
    if (woke.index() == 0) {
      // False means the publisher is gone. A final state may have been sent just before that, so
      // the channel is read once more before the task is reported as closed.
      if (!std::get<0>(woke)) {
        if (auto done = settled(results.borrow().value)) co_return std::move(*done);
        co_return Error::from_text(kResourceTaskClosed);
      }
    } else {
      // Only sets the flag, so the loop looks at the state again before it judges a stall.
      tick_due = true;
    }
  }
}

}  // namespace corvane::acp
