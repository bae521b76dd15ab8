// The extension registry as the runtime preparation of an agent connection sees it: the general
// view published from the enabled resources of the registry, each project's view laid out by
// one preparation task per request, and every run's own view of links under source leases.
//
// The application's RuntimeExtensions (src/app/runtime_extensions.h) builds on this; it is made
// once, before the connection launcher (the project table fixes its consumer when it is built).
// Construction hands the sweep of the per-run views that a crashed process left to the
// blocking pool. Thread-safe; every file step runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "acp/runtime_prep/runtime_preparation.h"
#include "core/timeouts.h"
#include "services/extensions/project_runtime.h"
#include "services/extensions/view_fs.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}
namespace corvane::services::extensions {
class ProjectSkillsState;
}

namespace corvane::acp {

class ExtensionViews : public RuntimeExtensions {
 public:
  // `claude_dir` is the agent configuration root; `runtime` must outlive the object; `timeouts`
  // sets how long a project's prepared view is reused.
  ExtensionViews(std::shared_ptr<services::Database> db, Runtime& runtime,
                 std::shared_ptr<const Timeouts> timeouts, std::filesystem::path claude_dir,
                 std::shared_ptr<services::extensions::ProjectSkillsState> project_skills);

  Task<Result<std::filesystem::path>> publish_general_view(
      Runtime& runtime, services::DiagnosticContext context, std::filesystem::path views_root,
      std::shared_ptr<services::extensions::RuntimeWork> work) override;
  std::shared_ptr<ProjectPreparationConsumer> project_consumer() override;
  std::shared_ptr<services::endpoints::RuntimeViewBuilder> view_builder() override;

 protected:
  std::shared_ptr<services::Database> db_;
  Runtime& runtime_;
  std::filesystem::path claude_dir_;
  std::shared_ptr<services::extensions::ProjectSkillsState> project_skills_;
  std::shared_ptr<ProjectPreparationConsumer> consumer_;
  std::shared_ptr<services::endpoints::RuntimeViewBuilder> views_;
};

// What a project preparation does on the blocking pool: the project's view, none, or the error.
using ProjectPreparationStep = std::function<services::extensions::StepResult<std::optional<std::filesystem::path>>(
    const services::DiagnosticContext& creator, const ProjectPreparationRequest& request,
    services::extensions::RuntimeWork& work)>;

// The project view step (publish_project_view_step) as a ProjectPreparationStep.
ProjectPreparationStep project_view_step();

// `step` as the preparation cache's publish step: its error as the full text (message and causes
// joined by ": "), "RUNTIME_RESOURCE_TASK_PANICKED" when it threw.
services::extensions::PublishProjectView project_publish(ProjectPreparationStep step);

// One project preparation request carried out (the task the table starts per request): the
// cache's lookup for the work's project handle under the request's work and its creator's
// diagnostic context (the prepared view reused while nothing it depends on changed, else
// published again), then the outcome published: the view, no view, or the error. A work whose
// handle the table already let go (every waiter left) gets "RUNTIME_RESOURCE_WORK_CANCELLED".
Task<void> run_preparation_consumer(services::extensions::PreparationCache& cache,
                                    ProjectPreparationPublisher publisher);

// The project table's consumer: run_preparation_consumer with a cache whose publish step is
// `step`. `runtime`, `timeouts` and `clock` (null: the real one) must outlive it.
class CachedProjectConsumer final : public ProjectPreparationConsumer {
 public:
  CachedProjectConsumer(Runtime& runtime, ProjectPreparationStep step,
                        std::shared_ptr<const Timeouts> timeouts, const Clock* clock = nullptr);
  Task<void> run(ProjectPreparationPublisher publisher) override;

 private:
  services::extensions::PreparationCache cache_;
};

}  // namespace corvane::acp
