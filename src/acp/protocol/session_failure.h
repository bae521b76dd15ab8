// The installed agent's failure reports, which it sends to a client that announces them (see
// initialize_params): `_meta.jetbrains.air.sessionFailure` of a `session_info_update` (a retry
// of a failed model call as a "warning", or an error outside any turn), and of a prompt answer
// that ends its turn in a failure (the answer's stop reason then stays "end_turn").
//
//   {"id", "revision", "category", "severity": "warning" | "error", "title", "details"?,
//    "reason"?, "actions": ["retry" | "login" | "new_session", ...]}
//
// The agent names no failure kind, only its category ("service": the model service overloaded
// or failing, "limit": rate limits, quotas and budgets, "connection", "access", "request",
// "unknown") and the actions that help. Its titles are English: "Retrying Claude, attempt 1 of
// 2." for a retry, the model API's own text ("API Error: ...") for a turn that failed.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol/content.h"
#include "core/record_codec.h"

namespace corvane::acp::protocol {

struct SessionFailure {
  std::string id;
  std::string category;
  std::string severity;
  std::string title;
  std::optional<std::string> details;
  std::optional<std::string> reason;
  std::vector<std::string> actions;

  static constexpr auto json_fields() {
    using T = SessionFailure;
    return json_record<T>("SessionFailure", json_field("id", &T::id), json_field("category", &T::category),
                          json_field("severity", &T::severity), json_field("title", &T::title),
                          json_field("details", &T::details, json_lenient),
                          json_field("reason", &T::reason, json_lenient),
                          json_field("actions", &T::actions, json_defaulted));
  }
  bool is_error() const { return severity == "error"; }
  bool offers(std::string_view action) const;
};

// The failure a `_meta` carries; none when it carries none or one that does not read.
std::optional<SessionFailure> session_failure_of(const Meta& meta);

// A retry as its warning's title tells it: "Retrying Claude, attempt N of M." (a failed model
// call), "Reconnecting to Claude, attempt N of M." (a lost connection), each optionally followed
// by " No response after Ws; waiting up to Ys." (the call got no answer in W seconds, and the
// next attempt waits up to Y for one).
struct RetryNotice {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  bool reconnecting = false;
  std::optional<std::uint64_t> waited_ms;
  std::optional<std::uint64_t> wait_ms;
};
std::optional<RetryNotice> retry_notice_of(const SessionFailure& failure);

// The codes a turn that ends in one of the agent's failures is reported under, by category
// and the actions offered: "<code>: <the agent's title>".
inline constexpr std::string_view kModelServiceFailed = "MODEL_SERVICE_FAILED";
inline constexpr std::string_view kModelRateLimited = "MODEL_RATE_LIMITED";
inline constexpr std::string_view kModelLimitReached = "MODEL_LIMIT_REACHED";
inline constexpr std::string_view kModelQuotaExhausted = "MODEL_QUOTA_EXHAUSTED";
inline constexpr std::string_view kModelConnectionLost = "MODEL_CONNECTION_LOST";
inline constexpr std::string_view kModelAccessRequired = "MODEL_ACCESS_REQUIRED";
inline constexpr std::string_view kModelRequestRefused = "MODEL_REQUEST_REFUSED";
inline constexpr std::string_view kAgentTurnFailed = "AGENT_TURN_FAILED";
std::string failure_text(const SessionFailure& failure);

}  // namespace corvane::acp::protocol
