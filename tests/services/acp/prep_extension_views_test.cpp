// The task that carries out one project preparation request: what its waiters receive when the
// step succeeds, fails with causes or throws.
#include <gtest/gtest.h>

#include <stdexcept>

#include "acp/runtime_prep/extension_views.h"
#include "core/runtime.h"

namespace corvane::acp {
namespace prep_extension_views_test {

namespace fs = std::filesystem;
namespace ext = services::extensions;

// The expected text is the outcome in the form the test loop renders it: a view path, "none", or
// an error with its full text.
struct Case {
  const char* what;
  ProjectPreparationStep step;
  std::string expected;
};

TEST(PreparationConsumer, PublishesTheStepsOutcomeAsItsWaitersReadIt) {
  Runtime rt;
  const Case cases[] = {
      {"a view", [](auto&, auto&, auto&) { return ext::StepResult<std::optional<fs::path>>(fs::path("/v/project-1")); },
       "view /v/project-1"},
      {"no view", [](auto&, auto&, auto&) { return ext::StepResult<std::optional<fs::path>>(std::optional<fs::path>()); },
       "none"},
      {"an error with its cause",
       [](auto&, auto&, auto&) {
         // The context is put in front of its cause, so the waiter reads the general problem
         // first, then the failed operation, then the system's text for the error number.
         return ext::StepResult<std::optional<fs::path>>(
             ext::StepError::os("Failed to read directory /p", ENOENT).context(Error::plain("Global runtime extension view is unavailable")));
       },
       "error: Global runtime extension view is unavailable: Failed to read directory /p: No such file or directory"},
      {"a throw",
       [](auto&, auto&, auto&) -> ext::StepResult<std::optional<fs::path>> { throw std::runtime_error("boom"); },
       "error: RUNTIME_RESOURCE_TASK_PANICKED"},
  };
  // All cases ask for the same project, so each one gets its own table. With a shared table, a
  // later case could meet the work left by an earlier one.
  for (const Case& c : cases) {
    auto timeouts = std::make_shared<Timeouts>();
    auto table = std::make_shared<ProjectPreparations>(
        rt.executor(), std::make_shared<CachedProjectConsumer>(rt, c.step, timeouts), timeouts);
    const ProjectPreparationRequest request{"/p", "/views/general", "/views/projects"};
    auto r = rt.block_on(table->await_project_preparation({}, request));
    // Success without a view is a result of its own, not an error, so the outer result is tested
    // before the optional inside it.
    const std::string got = !r ? "error: " + r.error().text() : *r ? "view " + (*r)->string() : "none";
    EXPECT_EQ(got, c.expected) << c.what;
    // The work is still listed after its waiter has been answered, for failures and throws too. It
    // must already be finished by then, or a caller that has its answer could still find the
    // project busy.
    auto work = table->current_work("/p");
    ASSERT_TRUE(work) << c.what;
    EXPECT_TRUE(work->finished()) << c.what << ": finished before its outcome was published";
  }
}

}  // namespace prep_extension_views_test
}  // namespace corvane::acp
