// The availability check of a prepared runtime on real folders: what makes it unusable (a
// folder gone, a view without its marker or with a link in the marker's place) is a plain
// false, a cancelled work is an error even when everything is there, and every look counts as
// progress of the work.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/timeouts.h"
#include "services/extensions/runtime_work.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

class PreparedRuntimeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(general);
    fs::create_directories(project);
    fs::create_directories(view);
    corvane::test::write_file(view / ".ready", "");
  }
  TempDir dir;
  const fs::path general = dir.path() / "general";
  const fs::path project = dir.path() / "project";
  const fs::path view = dir.path() / "view";
};

TEST_F(PreparedRuntimeCheck, AnswersFalseForWhatIsGoneAndTrueOtherwise) {
  RuntimeWork work;
  fs::create_directories(dir.path() / "bare");
  fs::create_symlink(general, dir.path() / "general-link");
  fs::create_directories(dir.path() / "linked-marker");
  fs::create_symlink(view / ".ready", dir.path() / "linked-marker" / ".ready");
  struct Case {
    const char* what;
    fs::path first, second;
    std::optional<fs::path> view;
    bool usable;
  } cases[] = {
      {"all there", general, project, view, true},
      {"no view to look at", general, project, std::nullopt, true},
      {"a folder through a link", dir.path() / "general-link", project, view, true},
      {"the first folder gone", dir.path() / "gone", project, view, false},
      {"the second folder gone", general, dir.path() / "gone", std::nullopt, false},
      {"a file in a folder's place", view / ".ready", project, std::nullopt, false},
      {"a view without its marker", general, project, dir.path() / "bare", false},
      {"a view that is gone", general, project, dir.path() / "gone", false},
      {"a link in the marker's place", general, project, dir.path() / "linked-marker", false},
  };
  for (const auto& c : cases) {
    auto usable = check_prepared_runtime_available(c.first, c.second, c.view, work);
    ASSERT_TRUE(usable.ok()) << c.what;
    EXPECT_EQ(*usable, c.usable) << c.what;
  }
}

TEST_F(PreparedRuntimeCheck, ACancelledWorkFailsEvenWhenEverythingIsThere) {
  RuntimeWork work;
  work.cancel();
  auto usable = check_prepared_runtime_available(general, project, view, work);
  ASSERT_FALSE(usable.ok());
  EXPECT_EQ(usable.error().text(), kWorkCancelled);
}

TEST_F(PreparedRuntimeCheck, MarksTheWorksProgress) {
  ManualClock clock;
  RuntimeWork work(&clock);
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(check_prepared_runtime_available(general, project, view, work).ok());
  EXPECT_EQ(work.last_progress_ms(), 1500u);
  clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(check_prepared_runtime_available(general, dir.path() / "gone", view, work).ok());
  EXPECT_EQ(work.last_progress_ms(), 1750u) << "a look that answers false is progress too";
}

}  // namespace
}  // namespace corvane::services::extensions
