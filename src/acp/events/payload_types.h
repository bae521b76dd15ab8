// The small records and enumerations that agent events carry: token usage, the models the
// agent offers, why a turn stopped, plan entries, the agent's API retry notice and the
// readiness of the session's MCP servers.
//
// Each record declares its JSON form once (json_fields, core/record_codec.h), from which come
// the reader and two writers that agree byte for byte: the compact text (the window's event
// text) and the same object as a value (the gateway's copy). Keys are written in declared
// order; optional keys follow the rule of each record (left out, or null where noted).
//
// Readers accept the keys in any order, ignore keys they do not know, refuse a missing
// required key, a null required key, a value of the wrong JSON type and an integer outside
// the field's range, with the strict reader's error texts. An optional key that is null reads
// as absent. Enumerations are JSON strings spelled exactly as listed (any other string fails,
// except a stop reason, which reads as "unknown").
//
// Plain data; every function is pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_strict.h"
#include "core/record_codec.h"

namespace corvane::acp::events {

// Token counts of one turn as events carry them (unsigned; an absent cacheTokens is left out).
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_tokens;

  static constexpr auto json_fields() {
    return json_record<TokenUsage>("TokenUsage",
                                   json_field("inputTokens", &TokenUsage::input_tokens),
                                   json_field("outputTokens", &TokenUsage::output_tokens),
                                   json_field("cacheTokens", &TokenUsage::cache_tokens));
  }
  bool operator==(const TokenUsage&) const = default;
};

struct ModelOption {
  std::string id;
  std::string name;

  static constexpr auto json_fields() {
    return json_record<ModelOption>("ModelOption", json_field("id", &ModelOption::id),
                                    json_field("name", &ModelOption::name));
  }
  bool operator==(const ModelOption&) const = default;
};

enum class AcpStopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled, Unknown };
std::string_view stop_reason_name(AcpStopReason reason);
// Any string: one of the names, else Unknown. Anything but a string fails.
Result<AcpStopReason> read_stop_reason(const nlohmann::json& v);
// The stop reason as a record member: read with read_stop_reason, written as its name.
struct StopReasonCodec {
  static Result<AcpStopReason> read(const nlohmann::json& v) { return read_stop_reason(v); }
  static void write(std::string& out, AcpStopReason r) {
    out += '"';
    out += stop_reason_name(r);
    out += '"';
  }
  static nlohmann::ordered_json value(AcpStopReason r) { return stop_reason_name(r); }
};

// One entry of the agent's plan; all three are free text.
struct PlanEntryInfo {
  std::string content;
  std::string priority;
  std::string status;

  static constexpr auto json_fields() {
    return json_record<PlanEntryInfo>("PlanEntryInfo",
                                      json_field("content", &PlanEntryInfo::content),
                                      json_field("priority", &PlanEntryInfo::priority),
                                      json_field("status", &PlanEntryInfo::status));
  }
  bool operator==(const PlanEntryInfo&) const = default;
};

// The agent's notice that a model API call failed and will be tried again. retryDelayMs is
// required, null when the agent did not say how long it waits (a value that is not finite is
// written as null too); errorStatus is always written, null when absent. The installed agent's
// retry warnings (session_failure.h) say neither: they carry `cause`, the agent's category of
// the failure ("service", "limit", "connection", ...), and, when the call got no answer at all,
// how long it waited (`waitedMs`) and how long the next attempt waits for one (`waitMs`); each
// of the three is left out when absent.
struct ApiRetryStatus {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::optional<double> retry_delay_ms;
  std::optional<std::uint16_t> error_status;
  std::optional<std::string> cause;
  std::optional<std::uint64_t> waited_ms;
  std::optional<std::uint64_t> wait_ms;

  static constexpr auto json_fields() {
    return json_record<ApiRetryStatus>(
        "ApiRetryStatus", json_field("attempt", &ApiRetryStatus::attempt),
        json_field("maxRetries", &ApiRetryStatus::max_retries),
        json_field("retryDelayMs", &ApiRetryStatus::retry_delay_ms, json_required, json_null_when_absent),
        json_field("errorStatus", &ApiRetryStatus::error_status, json_null_when_absent),
        json_field("cause", &ApiRetryStatus::cause), json_field("waitedMs", &ApiRetryStatus::waited_ms),
        json_field("waitMs", &ApiRetryStatus::wait_ms));
  }
  bool operator==(const ApiRetryStatus&) const = default;
};

enum class ReadinessState { Connecting, Ready, Failed, Cancelled };
enum class ServerStatus { Pending, Connected, Failed, NeedsAuth, Disabled };
enum class FailureReason { Cancelled, Timeout, StatusUnavailable, Unavailable };

struct McpServerReadiness {
  std::string name;
  ServerStatus status = ServerStatus::Pending;

  static constexpr auto json_fields() {
    return json_record<McpServerReadiness>("McpServerReadiness",
                                           json_field("name", &McpServerReadiness::name),
                                           json_field("status", &McpServerReadiness::status,
                                                      json_codec<JsonEnumString<ServerStatus>>));
  }
  bool operator==(const McpServerReadiness&) const = default;
};

// `servers` is always written (`[]` when empty); an absent `reason` is left out.
struct McpReadiness {
  ReadinessState state = ReadinessState::Connecting;
  std::vector<McpServerReadiness> servers;
  std::optional<FailureReason> reason;

  static constexpr auto json_fields() {
    return json_record<McpReadiness>(
        "McpReadiness",
        json_field("state", &McpReadiness::state, json_codec<JsonEnumString<ReadinessState>>),
        json_field("servers", &McpReadiness::servers),
        json_field("reason", &McpReadiness::reason, json_codec<JsonEnumString<FailureReason>>));
  }
  void write(std::string& out) const { append_json_record(out, *this); }
  nlohmann::ordered_json to_value() const { return json_record_value(*this); }
  bool operator==(const McpReadiness&) const = default;
};

// Limits on a readiness report the agent sends in a message's `_meta`.
inline constexpr std::size_t kMaxReadinessServers = 256;
inline constexpr std::size_t kMaxReadinessServerNameBytes = 256;

// The readiness report of a `_meta` value, or nothing when it does not read or passes the
// limits above. Never logs: a refused report leaves no trace.
std::optional<McpReadiness> read_mcp_readiness(const nlohmann::json& value);

}  // namespace corvane::acp::events

namespace corvane {
template <>
struct JsonEnumNames<acp::events::AcpStopReason> {
  static constexpr std::array<std::string_view, 6> names{
      "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled", "unknown"};
};
template <>
struct JsonEnumNames<acp::events::ReadinessState> {
  static constexpr std::array<std::string_view, 4> names{"connecting", "ready", "failed",
                                                         "cancelled"};
};
template <>
struct JsonEnumNames<acp::events::ServerStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "connected", "failed",
                                                         "needs-auth", "disabled"};
};
template <>
struct JsonEnumNames<acp::events::FailureReason> {
  static constexpr std::array<std::string_view, 4> names{"cancelled", "timeout",
                                                         "status_unavailable", "unavailable"};
};
}  // namespace corvane
