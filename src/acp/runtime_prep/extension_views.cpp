/*
 * Adapts the extension registry's view functions to the interfaces that runtime preparation calls.
 * The constructor builds one project consumer and one view builder, and the accessors hand out
 * those same objects. A project request goes from run_preparation_consumer through the preparation
 * cache to the wrapped step, and the outcome returns through the publisher. The general view needs
 * two stages in order: a database listing of the enabled resources, then a publish on the blocking
 * pool.
 */
#include "acp/runtime_prep/extension_views.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/runtime.h"
#include "services/db/database.h"
#include "services/extensions/project_skills.h"
#include "services/extensions/project_view.h"
#include "services/extensions/runtime_resources.h"
#include "services/extensions/runtime_view.h"

namespace corvane::acp {
namespace fs = std::filesystem;
namespace ext = services::extensions;

namespace {

constexpr std::string_view kTaskPanicked = "RUNTIME_RESOURCE_TASK_PANICKED";

// A run's own view as the configuration holds it. Holding needs nothing: the view lives as long
// as the configuration keeps this, and its folder goes with the last reference to the handle.
class SessionView final : public services::endpoints::RuntimeView {
 public:
  explicit SessionView(std::shared_ptr<ext::RuntimeViewHandle> handle) : handle_(std::move(handle)) {}
  fs::path root() const override { return handle_->root(); }
  void set_hold(bool) override {}
  std::vector<fs::path> plugin_folders() const override { return handle_->plugin_folders(); }

 private:
  std::shared_ptr<ext::RuntimeViewHandle> handle_;
};

class SessionViewBuilder final : public services::endpoints::RuntimeViewBuilder {
 public:
  explicit SessionViewBuilder(Runtime& runtime) : runtime_(runtime) {}
  Result<std::shared_ptr<services::endpoints::RuntimeView>> build(const fs::path& source,
                                                                  const fs::path& links_root,
                                                                  ext::RuntimeWork& work) override {
    auto handle = ext::build_session_runtime_view(&runtime_, source, links_root, work);
    // The builder's error wraps an Error, and only that inner part fits the result type of this
    // interface.
    if (!handle) return std::move(handle).error().error;
    return std::shared_ptr<services::endpoints::RuntimeView>(
        std::make_shared<SessionView>(std::move(*handle)));
  }

 private:
  // Callers share ownership of the builder but not of the Runtime, so the Runtime must outlive the
  // last holder of the builder.
  Runtime& runtime_;
};

}  // namespace

ProjectPreparationStep project_view_step() {
  return [](const services::DiagnosticContext& context, const ProjectPreparationRequest& request,
            ext::RuntimeWork& work) {
    return ext::publish_project_view_step(context, request.project_dir, request.general_view,
                                          request.projects_root, work);
  };
}

// Turns every failure of the step, thrown or returned, into a plain Error, so that no exception
// from it reaches the cache.
ext::PublishProjectView project_publish(ProjectPreparationStep step_fn) {
  return [step_fn = std::move(step_fn)](const services::DiagnosticContext& context,
                                        const ext::PreparationInputs& request,
                                        ext::RuntimeWork& work) -> Result<std::optional<fs::path>> {
    try {
      auto view = step_fn(context, request, work);
      // The inner error alone would lose its causes, so they are flattened into the text here.
      if (!view) return Error::from_text(view.error().full_text());
      // An empty optional is a success too: it says the project has no view of its own.
      return std::move(*view);
    } catch (const std::exception& e) {
      // The exception's own text goes to the log only; the waiters get the fixed code.
      spdlog::error("Runtime preparation step threw error={}", e.what());
      return Error::bare(std::string(kTaskPanicked));
    } catch (...) {
      return Error::bare(std::string(kTaskPanicked));
    }
  };
}

Task<void> run_preparation_consumer(ext::PreparationCache& cache,
                                    ProjectPreparationPublisher publisher) {
  std::shared_ptr<ProjectPreparationWork> work = publisher.work();
  // The work refers to its project handle weakly. Locking it once here keeps the project alive up
  // to the lookup, or shows that it is already gone.
  std::shared_ptr<ext::ProjectRuntime> handle = work->runtime();
  if (!handle) {
    work.reset();
    publisher.publish(ext::RuntimeWork::cancelled_error());
    co_return;
  }
  // This reference points into the work, so it must not be used once the work can be released.
  const ProjectPreparationRequest& request = work->request();
  // The handle is moved into the lookup, so this coroutine keeps no strong reference of its own to
  // the project.
  auto view = co_await cache.lookup({request, ext::project_preparation_roots(request.project_dir),
                                     std::move(handle), work->runtime_work(), work->creator()});
  // Starts as "no view" and is replaced in two cases: a failed lookup gives its Error, a filled
  // optional gives its path. An empty optional leaves it as it is.
  ProjectPreparationState outcome = ProjectPreparationNoView{};
  if (!view)
    outcome = std::move(view).error();
  else if (*view)
    outcome = std::move(**view);
  // Gives up the local reference before the waiters are woken. The publisher still holds the work,
  // which publish needs in order to mark it finished.
  work.reset();
  publisher.publish(std::move(outcome));
}

CachedProjectConsumer::CachedProjectConsumer(Runtime& runtime, ProjectPreparationStep step,
                                             std::shared_ptr<const Timeouts> timeouts,
                                             const Clock* clock)
    : cache_(runtime, project_publish(std::move(step)), std::move(timeouts), clock) {}

// The coroutine uses the member cache across its suspension, so this object must outlive each run.
Task<void> CachedProjectConsumer::run(ProjectPreparationPublisher publisher) {
  co_await run_preparation_consumer(cache_, std::move(publisher));
}

// The sweep job owns a copy of the links path and no pointer to this object, and its result is
// dropped, so it does not depend on the object's lifetime.
ExtensionViews::ExtensionViews(std::shared_ptr<services::Database> db, Runtime& runtime,
                               std::shared_ptr<const Timeouts> timeouts, fs::path claude_dir,
                               std::shared_ptr<ext::ProjectSkillsState> project_skills)
    : db_(std::move(db)),
      runtime_(runtime),
      claude_dir_(std::move(claude_dir)),
      project_skills_(std::move(project_skills)),
      consumer_(std::make_shared<CachedProjectConsumer>(runtime, project_view_step(), std::move(timeouts))),
      views_(std::make_shared<SessionViewBuilder>(runtime)) {
  // The views a crashed process left behind: their owner locks are free; then the lease files
  // that no live view holds any more.
  (void)runtime_.post_blocking([links = claude_dir_ / ".runtime-links"]() {
    if (const std::size_t n = ext::sweep_orphaned_runtime_views(links); n != 0)
      spdlog::info("Removed orphaned runtime views count={}", n);
    if (const std::size_t n = ext::sweep_stale_leases(links / ".leases"); n != 0)
      spdlog::info("Removed stale source leases count={}", n);
  });
}

Task<Result<fs::path>> ExtensionViews::publish_general_view(
    Runtime& runtime, services::DiagnosticContext context, fs::path views_root,
    std::shared_ptr<ext::RuntimeWork> work) {
  const fs::path skills_dir = claude_dir_ / "skills";
  auto listing = [skills_dir](services::db::Connection& conn) {
    return ext::list_enabled_runtime_resources(conn, skills_dir);
  };
  auto set = co_await db_->run(std::move(listing));
  if (!set) co_return std::move(set).error();
  // The listing ran without access to the work, so its completion is reported here by hand; the
  // publish step below receives the work itself.
  work->mark_progress();
  // Mutable because the resource set is moved out on the call, so the closure is good for one run.
  // Its captures own what the blocking thread reads, including a share of the work.
  auto publish = [context, set = std::move(*set), views_root, work]() mutable -> Result<fs::path> {
    auto published = ext::publish_global_view_step(context, std::move(set), views_root, *work);
    if (!published) return std::move(published).error().error;
    return std::move(published->view);
  };
  co_return co_await runtime.blocking(std::move(publish));
}

// Returning the one instance matters: a new consumer would start with an empty cache and could not
// reuse views prepared earlier.
std::shared_ptr<ProjectPreparationConsumer> ExtensionViews::project_consumer() {
  return consumer_;
}

std::shared_ptr<services::endpoints::RuntimeViewBuilder> ExtensionViews::view_builder() {
  return views_;
}

}  // namespace corvane::acp
