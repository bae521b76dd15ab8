// Laying out a project's runtime view once for every session that starts in the project at the
// same time, and waiting for it while it advances on disk.
//
// The layout itself is the extension registry's (ProjectPreparationConsumer); this module uses
// the registry's table of project runtimes (services::extensions::ProjectRuntimeCache, at most
// kProjectSlotCapacity projects) as its slots, keeping a project's work in its in-flight slot, and decides
// whether a preparation starts a new work, joins the running one or is refused because a
// superseded work is still winding down, and watches the work's filesystem counters: a waiter
// gives up after "acp.resource_stall" (120 s) without progress, checking every
// "acp.preparation_tick" (1 s, the first check at once). A work whose last waiter leaves before
// it finished is cancelled; a stall alone does not stop it.
//
// Results of await_project_preparation: the project's view folder, none (the work produced no
// project view), or an error text (the texts below, or the work's own error unchanged).
//
// Threads: the table and each in-flight slot take short std::mutex locks, never held across an
// await; the waiter count and the flags are atomics; counters are raised by the work's blocking
// threads. The consumer runs as a detached task on the given executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/startup/timeout_table.h"
#include "acp/startup/runtime_progress.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_context.h"
#include "services/endpoints/runtime_views.h"
#include "services/extensions/project_runtime.h"

namespace corvane::acp {

inline constexpr std::string_view kResourceWorkCancelling =
    "RUNTIME_RESOURCE_WORK_CANCELLING: previous filesystem work has not returned";
inline constexpr std::string_view kResourceTaskClosed = "RUNTIME_RESOURCE_TASK_CLOSED";
inline constexpr std::string_view kResourceCapacity = services::extensions::kResourceCapacity;
inline constexpr std::size_t kProjectSlotCapacity = services::extensions::kProjectRuntimeCapacity;

// {project_dir, general_view, projects_root}; equal requests: PreparationInputs::same_as.
using ProjectPreparationRequest = services::extensions::PreparationInputs;

// The state of a work's result: running, the project view, no project view, or an error.
struct ProjectPreparationRunning {};
struct ProjectPreparationNoView {};
using ProjectPreparationState =
    std::variant<ProjectPreparationRunning, std::filesystem::path, ProjectPreparationNoView, Error>;

class ProjectPreparationWork final : public services::extensions::InFlightPreparation {
 public:
  ProjectPreparationWork(ProjectPreparationRequest request, services::DiagnosticContext creator,
                         WatchReceiver<ProjectPreparationState> results, const Clock* clock,
                         std::weak_ptr<services::extensions::ProjectRuntime> runtime = {});

  const ProjectPreparationRequest& request() const { return request_; }
  // The project's runtime handle (its cached preparation, scan state and watcher); none once the
  // table let it go, which happens only after every waiter left.
  std::shared_ptr<services::extensions::ProjectRuntime> runtime() const { return runtime_.lock(); }
  const services::DiagnosticContext& creator() const { return creator_; }
  // The runtime-work handle the layout runs under; its flag is the cancellation flag.
  const std::shared_ptr<services::extensions::RuntimeWork>& runtime_work() const { return work_; }
  bool cancelled() const { return work_->cancelled(); }
  void cancel() override { work_->cancel(); }
  bool finished() const override { return finished_.load(); }
  std::uint64_t waiters() const { return waiters_.load(); }
  WatchReceiver<ProjectPreparationState> subscribe() const { return results_; }

 private:
  friend class ProjectPreparationPublisher;
  friend class ProjectPreparations;
  friend class ProjectWaiter;
  ProjectPreparationRequest request_;
  services::DiagnosticContext creator_;
  std::shared_ptr<services::extensions::RuntimeWork> work_;
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> waiters_{1};
  WatchReceiver<ProjectPreparationState> results_;
  // Weak: the handle keeps the work in its in-flight slot.
  std::weak_ptr<services::extensions::ProjectRuntime> runtime_;
};

// The one writer of a work's result, handed to the consumer. Publishing marks the work
// finished; dropping it unpublished closes the result channel (kResourceTaskClosed).
class ProjectPreparationPublisher {
 public:
  ProjectPreparationPublisher(std::shared_ptr<ProjectPreparationWork> work,
                              WatchSender<ProjectPreparationState> sender)
      : work_(std::move(work)), sender_(std::move(sender)) {}
  ProjectPreparationPublisher(ProjectPreparationPublisher&&) noexcept = default;
  // `state` must not be running.
  void publish(ProjectPreparationState state);
  const std::shared_ptr<ProjectPreparationWork>& work() const { return work_; }

 private:
  std::shared_ptr<ProjectPreparationWork> work_;
  WatchSender<ProjectPreparationState> sender_;
};

// The layout of a project's runtime view, implemented by the extension registry. Runs as its
// own task; publishes once (or drops the publisher).
class ProjectPreparationConsumer {
 public:
  virtual ~ProjectPreparationConsumer() = default;
  virtual Task<void> run(ProjectPreparationPublisher publisher) = 0;
};

// While the extension registry is not built, no project has enabled resources of its own: the
// work finishes at once without a project view, and the project uses the general view.
class NoProjectResourcesConsumer final : public ProjectPreparationConsumer {
 public:
  Task<void> run(ProjectPreparationPublisher publisher) override;
};

class ProjectPreparations {
 public:
  // `timeouts` and `clock` (null: the real one) must outlive the table. Without `projects`, a
  // table of its own with `capacity` projects.
  ProjectPreparations(Executor executor, std::shared_ptr<ProjectPreparationConsumer> consumer,
                      std::shared_ptr<const Timeouts> timeouts, const Clock* clock = nullptr,
                      std::size_t capacity = kProjectSlotCapacity);
  ProjectPreparations(Executor executor, std::shared_ptr<ProjectPreparationConsumer> consumer,
                      std::shared_ptr<const Timeouts> timeouts,
                      std::shared_ptr<services::extensions::ProjectRuntimeCache> projects,
                      const Clock* clock = nullptr);

  // Starts or joins the project's work and waits for its result. `context` is the calling
  // task's diagnostic context: it names the starting connection whose progress the work's
  // counters go to, and becomes the creator of a new work.
  Task<Result<std::optional<std::filesystem::path>>> await_project_preparation(
      services::DiagnosticContext context, ProjectPreparationRequest request);

  // The project's current work (tests, diagnostics).
  std::shared_ptr<ProjectPreparationWork> current_work(
      const std::filesystem::path& project_dir) const;

 const std::shared_ptr<services::extensions::ProjectRuntimeCache>& projects() const {
    return projects_;
  }

 private:
  Result<std::shared_ptr<ProjectPreparationWork>> start_or_join(
      const std::shared_ptr<services::extensions::ProjectRuntime>& slot,
      const services::DiagnosticContext& context, const ProjectPreparationRequest& request);

  Executor executor_;
  std::shared_ptr<ProjectPreparationConsumer> consumer_;
  std::shared_ptr<const Timeouts> timeouts_;
  const Clock* clock_;
  std::shared_ptr<services::extensions::ProjectRuntimeCache> projects_;
};

}  // namespace corvane::acp
