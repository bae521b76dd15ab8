/*
 * Checks how a failure report in an answer's metadata is found, read and turned into the text of a
 * failed turn. Recorded answers cover the whole path, from session_failure_of to failure_text, and
 * hand-built values cover the choice of code and the reading of incomplete reports. The cases
 * share no state, so they can run in any order.
 */
#include "acp/protocol/session_failure.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/source_dir.h"
#include "support/test_util.h"

namespace corvane::acp::protocol {
namespace {

using nlohmann::json;

// The path starts at the source directory, so the tests do not depend on the directory they are
// run from.
json recorded_failures() {
  return json::parse(corvane::test::read_file(std::filesystem::path(corvane::source_dir()) /
                                              "tests/fixtures/installed-agent/failures.json"));
}

// The answers of the recorded turns: one the model answered after the retries carries no
// failure; the two the agent gave up on carry theirs, and read as a failed turn's text.
TEST(SessionFailure, RecordedPromptAnswersTellAFailedTurn) {
  const json recording = recorded_failures();
  EXPECT_FALSE(session_failure_of(recording["retried"]["answer"]["_meta"]).has_value());
  struct Case {
    const char* exchange;
    const char* category;
    const char* code;
  } cases[] = {{"overloaded", "service", "MODEL_SERVICE_FAILED: API Error: "},
               {"rateLimited", "limit", "MODEL_RATE_LIMITED: API Error: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange);
    auto failure = session_failure_of(recording[c.exchange]["answer"]["_meta"]);
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->is_error());
    EXPECT_EQ(failure->category, c.category);
    EXPECT_TRUE(failure->offers("retry"));
    EXPECT_EQ(recording[c.exchange]["answer"]["stopReason"], "end_turn") << "the agent's answer names no failure";
    // Compares the beginning alone, since the rest of the text comes from the recording.
    EXPECT_TRUE(failure_text(*failure).starts_with(c.code)) << failure_text(*failure);
    // A failure the agent gave up on must not also read as a notice that it is retrying.
    EXPECT_FALSE(retry_notice_of(*failure).has_value());
  }
}

// The category decides the code, except for "limit", where the actions do: retry means rate
// limited, new_session means limit reached, and none means quota exhausted. An unfamiliar category
// falls back to AGENT_TURN_FAILED, even when it offers a retry.
TEST(SessionFailure, TheCodeFollowsTheCategoryAndTheActions) {
  struct Case {
    const char* category;
    std::vector<std::string> actions;
    const char* text;
  } cases[] = {
      {"service", {"retry"}, "MODEL_SERVICE_FAILED: t"},
      {"limit", {"retry"}, "MODEL_RATE_LIMITED: t"},
      {"limit", {"new_session"}, "MODEL_LIMIT_REACHED: t"},
      {"limit", {}, "MODEL_QUOTA_EXHAUSTED: t"},
      {"connection", {"new_session"}, "MODEL_CONNECTION_LOST: t"},
      {"access", {"login"}, "MODEL_ACCESS_REQUIRED: t"},
      {"request", {}, "MODEL_REQUEST_REFUSED: t"},
      {"unknown", {}, "AGENT_TURN_FAILED: t"},
      {"something new", {"retry"}, "AGENT_TURN_FAILED: t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    SessionFailure f{"id", c.category, "error", "t", std::nullopt, std::nullopt, c.actions};
    EXPECT_EQ(failure_text(f), c.text);
  }
}

TEST(SessionFailure, ReadsOnlyAWholeReportUnderItsKey) {
  const json whole = {{"id", "x"}, {"revision", 1}, {"category", "service"}, {"severity", "warning"},
                      {"title", "t"}, {"actions", json::array()}};
  // Puts the report at the nested place where the reader looks for it, so each check below varies
  // the report alone.
  auto wrapped = [](json failure) { return Meta(json{{"jetbrains", {{"air", {{"version", 1}, {"sessionFailure", failure}}}}}}); };
  EXPECT_TRUE(session_failure_of(wrapped(whole)).has_value());
  // Actions may be left out, unlike the four keys removed one at a time below.
  json no_actions = whole;
  no_actions.erase("actions");
  EXPECT_TRUE(session_failure_of(wrapped(no_actions)).has_value());
  for (const char* key : {"id", "category", "severity", "title"}) {
    SCOPED_TRACE(key);
    json missing = whole;
    missing.erase(key);
    EXPECT_FALSE(session_failure_of(wrapped(missing)).has_value());
  }
  EXPECT_FALSE(session_failure_of(wrapped("overloaded")).has_value());
  // A complete report directly at the top level of the metadata is not taken for one.
  EXPECT_FALSE(session_failure_of(Meta(json{{"sessionFailure", whole}})).has_value());
  EXPECT_FALSE(session_failure_of(std::nullopt).has_value());
}

}  // namespace
}  // namespace corvane::acp::protocol
