// Which failed turns may be offered to another model: the marker tables and the 5xx status.
#include <gtest/gtest.h>

#include "services/run_store/retry.h"

namespace corvane::services::run_store {
namespace retry_classifier_test {

TEST(RetryableErrorClassifier, MarkersAndStatusCodes) {
  struct Case {
    const char* text;
    bool retryable;
  };
  const Case cases[] = {
      {"API Error: 503 Service Unavailable", true},
      {"Connection error: 503", false},  // a non-retryable marker wins
      {"HTTP status: 500", true},
      {"http 502 bad gateway", true},
      {"status 599", true},
      {"status 5000", false},  // the code must end at a word boundary
      {"status 500x", false},
      {"error 500", false},    // no status word
      {"xstatus 500", false},  // the word must start at a boundary
      {"api error:503", true},
      {"Overloaded_Error", true},
      {"", false},
      {"Request Timeouts: 502", false},  // "timeout" inside a longer word
      {"Invalid API key (401)", false},
      {"server_error from upstream", true},
      {"无可用渠道", true},
      {"上下文过长 status 500", false},
      {"ACP agent exited with status 500", false},  // "acp"
      {"status: \xE2\x80\x83" "503", true},           // Unicode blank before the code
      {"status \xD9\xA5\xD9\xA0\xD9\xA0", true},      // Arabic-Indic digits 500
      {"status 499", false},
      {"no available channel", true},
      // A turn the agent reports failed in the model service, in its words (recorded), and one
      // it reports rate limited.
      {"MODEL_SERVICE_FAILED: API Error: Repeated 529 Overloaded errors. The API is at capacity \xE2\x80\x94 this is usually temporary.", true},
      {"MODEL_RATE_LIMITED: API Error: Request rejected (429) \xC2\xB7 Rate limited", false},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_retryable_error(c.text), c.retryable) << c.text;
}

}  // namespace retry_classifier_test
}  // namespace corvane::services::run_store
