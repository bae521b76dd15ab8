// The two JSON records stored with every assistant message: MessageTiming (the stage timings
// and context figures of the turn that produced it) and TokenUsage (the token counts the agent
// reported for it).
//
// The window measures and fills both; the native side only stores them (the `timing` and
// `usage` columns of `messages` hold their JSON text), passes them on in command answers and
// agent events, and never computes a value. So reading is strict and writing is faithful:
// - the value is one JSON object; keys are matched byte for byte, other keys are skipped, a
//   key given twice makes the record unreadable (that is the strict parser's refusal);
// - signed members take any JSON integer in the i64 range, unsigned members any in the u64
//   range; a fraction, an exponent, an out-of-range or (for unsigned) negative value is
//   refused; `gitBaselineMs` takes any JSON number and keeps it as a double;
// - null is none wherever a member may be none; `toolMs`, `inputTokens` and `outputTokens`
//   are required and refuse null;
// - errors are the strict reader's texts ("missing field `toolMs`", "invalid type: null,
//   expected i64", ...).
// Writing never fails and is compact JSON with members in the order declared below:
// MessageTiming always writes its first five members (null for none) and the rest only when
// they hold a value; `gitBaselineMs` keeps a fractional part ("12.0") and a non-finite value is
// written as null. TokenUsage always writes all three members.
//
// Plain values and pure functions: thread-safe, never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace corvane::services::run_store {

// Durations are milliseconds measured from the start of the turn in the window, except
// `resource_prepared_at_ms`, a point in time in epoch milliseconds.
struct MessageTiming {
  std::optional<std::int64_t> ttft_ms;        // ttftMs: first content of the answer
  std::int64_t tool_ms = 0;                   // toolMs: total time in tool calls
  std::optional<std::int64_t> save_ms;        // saveMs: user input saved
  std::optional<std::int64_t> acp_ready_ms;   // acpReadyMs: agent connection ready
  std::optional<std::int64_t> dispatch_ms;    // dispatchMs: request dispatched
  std::optional<double> git_baseline_ms;      // gitBaselineMs
  std::optional<std::uint64_t> resource_prepare_ms;            // resourcePrepareMs
  std::optional<std::uint64_t> resource_prepared_at_ms;        // resourcePreparedAtMs (epoch)
  std::optional<std::uint64_t> resource_prepare_wait_ms;       // resourcePrepareWaitMs
  std::optional<bool> resource_prepared_before_send;           // resourcePreparedBeforeSend
  std::optional<std::uint64_t> acp_ready_wait_ms;              // acpReadyWaitMs
  std::optional<std::uint64_t> request_sent_ms;                // requestSentMs
  std::optional<std::uint64_t> request_to_first_content_ms;    // requestToFirstContentMs
  std::optional<std::uint64_t> available_skill_count;          // availableSkillCount
  std::optional<std::uint64_t> configured_mcp_count;           // configuredMcpCount
  std::optional<std::uint64_t> context_used_tokens;            // contextUsedTokens
  std::optional<std::uint64_t> context_window_tokens;          // contextWindowTokens

  // From stored or argument text (strict parse, then read) or from an in-memory value.
  static Result<MessageTiming> from_json(std::string_view text);
  static Result<MessageTiming> read_json(const nlohmann::json& v);
  // Compact text, and the same members as a value in written order.
  std::string to_json() const;
  nlohmann::ordered_json serialize() const;

  // NaN git baselines compare unequal, as doubles do.
  friend bool operator==(const MessageTiming&, const MessageTiming&) = default;
};

struct TokenUsage {
  std::int64_t input_tokens = 0;             // inputTokens
  std::int64_t output_tokens = 0;            // outputTokens
  std::optional<std::int64_t> cache_tokens;  // cacheTokens: when the agent reported them

  static Result<TokenUsage> from_json(std::string_view text);
  static Result<TokenUsage> read_json(const nlohmann::json& v);
  std::string to_json() const;
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

}  // namespace corvane::services::run_store
