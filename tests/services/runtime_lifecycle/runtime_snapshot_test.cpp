/*
 * Checks the two capture functions that pass a request to a runtime preparation and turn its
 * outcome into a configuration or an error. A fake preparation stores its arguments, so a test
 * awaits a capture and then reads from the fake what was forwarded. Setting the fake's error or
 * failures beforehand steers the outcome.
 */
#include "acp/runtime_prep/runtime_snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace corvane::acp {
namespace runtime_snapshot_test {

using services::DiagnosticContext;
using services::endpoints::AgentRuntimeConfig;

// A preparation that records what it was given and answers as told.
struct FakePreparation : RuntimePreparation {
  Task<PreparationOutcome> prepare(DiagnosticContext context, SessionEntryTable entries,
                                   std::vector<ReloadIntent> requests,
                                   std::uint64_t generation) override {
    // The arguments are recorded before the error is looked at, so a failing call can be inspected
    // too. Contexts pile up over calls, while the last_ fields hold the latest call.
    contexts.push_back(context);
    last_entries = std::move(entries);
    last_requests = std::move(requests);
    last_generation = generation;
    if (error) co_return PreparationOutcome{Error::plain(*error), {}};
    AgentRuntimeConfig config;
    // The marker lets a test recognise that the configuration it receives is the one built here.
    config.base_options["marker"] = std::nullopt;
    co_return PreparationOutcome{std::move(config), failures};
  }
  std::optional<std::string> error;
  FailureTable failures;
  std::vector<DiagnosticContext> contexts;
  SessionEntryTable last_entries;
  std::vector<ReloadIntent> last_requests;
  std::uint64_t last_generation = 0;
};

class SnapshotTest : public ::testing::Test {
 protected:
  template <class T>
  T await(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  DispatchCapture dispatch(std::optional<std::string> history) {
    // The endpoint and model selection stay unset, so a test that wants one assigns it afterwards.
    DispatchCapture c;
    c.session_id = "s1";
    c.project_dir = "/work/p";
    c.history_acp_session_id = std::move(history);
    c.entry.model = "m1";
    c.generation = 4;
    return c;
  }
  Runtime rt;
  FakePreparation prep;
};

// The batch number is drawn anew for each capture. The test compares the two numbers with each
// other and not with a fixed value, since earlier captures in the same process may have drawn
// some.
TEST_F(SnapshotTest, BatchesAreConsecutiveAndTheCallersInstanceIsKept) {
  auto a = await(capture_worker_snapshot(prep, DiagnosticContext{std::nullopt, 17, 1}, {}, 3));
  auto b = await(capture_worker_snapshot(prep, DiagnosticContext{}, {}, 5));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(prep.contexts.size(), 2u);
  ASSERT_TRUE(prep.contexts[0].batch && prep.contexts[1].batch);
  EXPECT_EQ(*prep.contexts[1].batch, *prep.contexts[0].batch + 1);
  EXPECT_EQ(prep.contexts[0].instance, 17u);
  // The generation argument replaces the one in the caller's context: 1 went in and 3 arrives,
  // while instance 17 is kept.
  EXPECT_EQ(prep.contexts[0].generation, 3u);
  EXPECT_FALSE(prep.contexts[1].instance.has_value());
  EXPECT_EQ(prep.contexts[1].generation, 5u);
  EXPECT_TRUE(prep.last_entries.empty());  // the worker holds no prepared entry
}

// An absent history and a blank one are different kinds, and blank covers both the empty string
// and spaces. The id is forwarded untrimmed, so three spaces arrive as three spaces.
TEST_F(SnapshotTest, DispatchRequestCarriesTheSelectionAndHistoryAsGiven) {
  struct Case {
    std::optional<std::string> given;
    HistoryRequest::Kind kind;
  } cases[] = {
      {std::nullopt, HistoryRequest::Kind::Absent},
      {"   ", HistoryRequest::Kind::Blank},
      {"", HistoryRequest::Kind::Blank},
      {"acp-1", HistoryRequest::Kind::Known},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(await(capture_dispatch_snapshot(prep, DiagnosticContext{}, dispatch(c.given))).ok());
    ASSERT_EQ(prep.last_requests.size(), 1u);
    const auto& r = prep.last_requests[0];
    EXPECT_EQ(r.history.kind, c.kind) << c.given.value_or("<absent>");
    if (c.given) EXPECT_EQ(r.history.id, *c.given);
    EXPECT_EQ(r.session_id, "s1");
    EXPECT_EQ(r.project_dir, "/work/p");
    EXPECT_FALSE(r.endpoint_id.has_value());  // no selection: passed as absent
    EXPECT_FALSE(r.model_id.has_value());
    ASSERT_EQ(prep.last_entries.count("s1"), 1u);
    EXPECT_EQ(prep.last_entries.at("s1").model, "m1");
    // The context passed in is empty, so this 4 comes from the dispatch capture itself.
    EXPECT_EQ(prep.last_generation, 4u);
  }
  auto selected = dispatch(std::nullopt);
  selected.endpoint_id = "e1";
  selected.model_id = "m2";
  ASSERT_TRUE(await(capture_dispatch_snapshot(prep, DiagnosticContext{}, selected)).ok());
  EXPECT_EQ(prep.last_requests[0].endpoint_id, "e1");
  EXPECT_EQ(prep.last_requests[0].model_id, "m2");
}

// A preparation can fail as a whole through its error, or build a configuration and still report
// failures by session. Both reach the caller as an error with the text unchanged.
TEST_F(SnapshotTest, FailuresOfThePreparation) {
  prep.error = "ACP_RELOAD_PREPARE_FAILED: x";
  auto failed = await(capture_worker_snapshot(prep, {}, {}, 1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "ACP_RELOAD_PREPARE_FAILED: x");

  // The error has to be cleared first, because the fake returns early on it and would not hand out
  // the failures set next.
  prep.error.reset();
  prep.failures = {{"s1", std::string("专家 MCP 已停用或无法加载：tfs")}};
  auto reported = await(capture_worker_snapshot(prep, {}, {}, 1));
  ASSERT_FALSE(reported.ok());  // a snapshot was built, but the only request failed
  EXPECT_EQ(reported.error().text(), "专家 MCP 已停用或无法加载：tfs");

  prep.failures = {{"s1", std::nullopt}, {"s2", std::string("later")}};
  auto first_only = await(capture_worker_snapshot(prep, {}, {}, 1));
  ASSERT_TRUE(first_only.ok());  // only the first entry is looked at
  EXPECT_EQ(first_only->base_options.count("marker"), 1u);
}

}  // namespace runtime_snapshot_test
}  // namespace corvane::acp
