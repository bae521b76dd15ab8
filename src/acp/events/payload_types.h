// The small records and enumerations that agent events carry: token usage, the models the
// agent offers, why a turn stopped, plan entries, the agent's API retry notice and the
// readiness of the session's MCP servers.
//
// Each record has one JSON form with two writers that agree byte for byte: `write` appends
// compact text (the window's event text) and `to_value` builds the same object as a value (the
// gateway's copy). Keys are written in field order; optional keys follow the rule of each
// record (left out, or null where noted).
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

namespace corvane::acp::events {

// Token counts of one turn as events carry them (unsigned; an absent cacheTokens is left out).
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_tokens;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<TokenUsage> read_json(const nlohmann::json& v);
  bool operator==(const TokenUsage&) const = default;
};

struct ModelOption {
  std::string id;
  std::string name;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<ModelOption> read_json(const nlohmann::json& v);
  bool operator==(const ModelOption&) const = default;
};

enum class AcpStopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled, Unknown };
std::string_view stop_reason_name(AcpStopReason reason);
// Any string: one of the names, else Unknown. Anything but a string fails.
Result<AcpStopReason> read_stop_reason(const nlohmann::json& v);

// One entry of the agent's plan; all three are free text.
struct PlanEntryInfo {
  std::string content;
  std::string priority;
  std::string status;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<PlanEntryInfo> read_json(const nlohmann::json& v);
  bool operator==(const PlanEntryInfo&) const = default;
};

// The agent's notice that a model API call failed and will be tried again. A retryDelayMs that
// is not finite is written as null (which then does not read back: the key is required).
// errorStatus is always written, null when absent.
struct ApiRetryStatus {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  double retry_delay_ms = 0;
  std::optional<std::uint16_t> error_status;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<ApiRetryStatus> read_json(const nlohmann::json& v);
  bool operator==(const ApiRetryStatus&) const = default;
};

enum class ReadinessState { Connecting, Ready, Failed, Cancelled };
enum class ServerStatus { Pending, Connected, Failed, NeedsAuth, Disabled };
enum class FailureReason { Cancelled, Timeout, StatusUnavailable, Unavailable };

struct McpServerReadiness {
  std::string name;
  ServerStatus status = ServerStatus::Pending;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<McpServerReadiness> read_json(const nlohmann::json& v);
  bool operator==(const McpServerReadiness&) const = default;
};

// `servers` is always written (`[]` when empty); an absent `reason` is left out.
struct McpReadiness {
  ReadinessState state = ReadinessState::Connecting;
  std::vector<McpServerReadiness> servers;
  std::optional<FailureReason> reason;

  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
  static Result<McpReadiness> read_json(const nlohmann::json& v);
  bool operator==(const McpReadiness&) const = default;
};

// Limits on a readiness report the agent sends in a message's `_meta`.
inline constexpr std::size_t kMaxReadinessServers = 256;
inline constexpr std::size_t kMaxReadinessServerNameBytes = 256;

// The readiness report of a `_meta` value, or nothing when it does not read or passes the
// limits above. Never logs: a refused report leaves no trace.
std::optional<McpReadiness> read_mcp_readiness(const nlohmann::json& value);

// Lists of payload records in both forms: the text writer and the value writer give the same
// bytes, so an event keeps one member order whichever way it is written.
template <class T>
void write_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    items[i].write(out);
  }
  out += ']';
}

template <class T>
nlohmann::ordered_json list_value(const std::vector<T>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& item : items) a.push_back(item.to_value());
  return a;
}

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
