// What a failed view step records, with paths and quoted ids taken out, and the stage timing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/hash.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/mapping_diagnostics.h"
#include "services/extensions/resource_timing.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace {
namespace fs = std::filesystem;

TEST(MappingDiagnostics, PathsAndQuotedIdsBecomeThePlaceholder) {
  MappingFailureContext context{{"/home/me/.corvane/.claude/.runtime-views/x"},
                                std::make_pair("skill", "my\tskill"),
                                "link_create"};
  // The id stands here in three forms: in quotes with a raw tab, in quotes with the tab escaped as
  // in JSON, and bare. Both quoted forms go, quotes included. The bare one stays, because only a
  // quoted id is matched.
  const std::string text = sanitize_mapping_text(
      context,
      "cannot link /home/me/.corvane/.claude/.runtime-views/x/a for \"my\tskill\" "
      "(\"my\\tskill\") my\tskill");
  EXPECT_EQ(text, "cannot link [RESOURCE_PATH_OR_ID]/a for [RESOURCE_PATH_OR_ID] "
                  "([RESOURCE_PATH_OR_ID]) my\tskill");
  // An empty context leaves nothing to replace, so this shows the length cap alone: 5000 bytes are
  // cut to 1024.
  EXPECT_EQ(sanitize_mapping_text({}, std::string(5000, 'a')).size(), 1024u);
}

TEST(MappingDiagnostics, DetailsNamePathsByFingerprintAndKeepEightCauses) {
  StepError error = StepError::os("Failed to map runtime resource /r/x into /v/x", EACCES);
  // Each pass wraps the error once more, so the newest cause, "outer 8", heads the chain. Nine
  // wraps and the original failure exceed the cap of eight, yet the errno set at the start is
  // still there to be reported.
  for (int i = 0; i < 9; ++i) error = std::move(error).context(Error::plain("outer " + std::to_string(i)));
  MappingFailureContext context{{"/r/x", "/v"}, std::nullopt, "link_create"};
  auto details = mapping_failure_details(context, error);
  EXPECT_EQ(details["errorChain"].size(), 8u);
  EXPECT_EQ(details["errorChain"][0], "outer 8");
  EXPECT_EQ(details["ioKind"], "PermissionDenied");
  EXPECT_EQ(details["osError"], EACCES);
  EXPECT_EQ(details["pathSummaries"][0]["ref"], path_fingerprint("/r/x"));
  // The root counts as a level: "/", "r" and "x" make 3.
  EXPECT_EQ(details["pathSummaries"][0]["depth"], 3);
  EXPECT_TRUE(details["resourceKind"].is_null());
  EXPECT_TRUE(details["resourceRef"].is_null());

  // The error is moved in here, so the details above have to be taken first. The returned text
  // keeps code, step and outermost cause but no resource path.
  StepError returned = mapping_failure_report({}, context, std::move(error));
  EXPECT_TRUE(returned.error.text().starts_with("RUNTIME_RESOURCE_MAPPING_FAILED: link_create: outer 8"));
  EXPECT_EQ(returned.error.text().find("/r/x"), std::string::npos);
  EXPECT_EQ(returned.os_error, EACCES);
  // The view report puts just the code and the stage in its text; the original message moves to
  // the causes.
  StepError plain = runtime_view_failure_report({}, "instance_mapping", StepError(Error::plain("no")));
  EXPECT_EQ(plain.error.text(), "RUNTIME_VIEW_FAILED: instance_mapping");
  EXPECT_EQ(plain.causes, std::vector<std::string>{"no"});
}

TEST(ResourceTiming, AStageWritesStartedThenExactlyOneEnding) {
  corvane::test::TempDir runtime_dir;
  ::chmod(runtime_dir.path().c_str(), 0700);
  corvane::test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // The batch number marks this test's lines, so that the loop below can skip those of other
  // stages in the same log.
  const DiagnosticContext context{424242, std::nullopt, std::nullopt};
  std::uint64_t completed_id = 0, dropped_id = 0;
  {
    auto completed = start_stage_timing(ResourcePreparationPhase::global_hash, context);
    completed_id = completed.work_id();
    auto dropped = start_stage_timing(ResourcePreparationPhase::cleanup_lock, context);
    dropped_id = dropped.work_id();
    // Completing one stage while the other is still open fixes the order of the endings. The other
    // is never completed, so leaving the scope ends it as "unfinished"; the completed one must not
    // write a second ending there.
    std::move(completed).complete();
  }
  EXPECT_EQ(dropped_id, completed_id + 1);
  // The log is read only after the flush, since lines may still be waiting to be written.
  ASSERT_TRUE(flush_diagnostics_timeline());
  std::ifstream in(runtime_dir.path() / "corvane" / std::string(kAgentDiagnosticLog));
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which the object check
    // then skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "resource_preparation_stage" ||
        j["context"]["batch"] != 424242)
      continue;
    seen.emplace_back(j["work_id"].get<std::uint64_t>(), j["status"].get<std::string>());
    EXPECT_EQ(j["phase"], j["work_id"] == completed_id ? "global_hash" : "cleanup_lock");
  }
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {completed_id, "started"}, {dropped_id, "started"}, {completed_id, "completed"},
      {dropped_id, "unfinished"}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace corvane::services::extensions
