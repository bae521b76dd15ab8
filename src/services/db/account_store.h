// The blocking store operations of the small records that device reporting, token-usage
// reporting, sign-in, the remote gateway and the legacy import keep in the shared
// database. Same rules as session_store.h: each runs on the connection its caller holds on the
// database thread; the asynchronous forms are members of Database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/auth/auth_state.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

class CredentialCodec;

// One row of `gateway_bindings`.
struct GatewayBinding {
  std::string binding_id;
  std::string device_id;
  std::int64_t created_at = 0;
};

struct DeviceIdentity {
  std::string install_id;
  bool first_report_sent = false;
  std::int64_t created_at = 0;  // epoch milliseconds
};

// One row of `token_usage`, as the token reporter uploads it.
struct TokenUsageRow {
  std::string id;
  std::string message_id;
  std::string session_id;
  std::optional<std::string> project_id;
  std::string provider;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t timestamp = 0;  // epoch milliseconds
  std::string upload_status;
  std::int64_t upload_attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> uploaded_at;
};

struct TokenUsageStatus {
  std::int64_t unsent = 0;
  std::optional<std::string> latest_error;
};

struct LegacySyncRow {
  std::string source_fingerprint;
  std::string decision;
  std::optional<std::string> last_error;
};


// The settings key that holds the device report status.
inline constexpr std::string_view kDeviceReportingStatusKey = "device_reporting_status";

namespace db {

// ---- device identity and reports -----------------------------------------------------------

Result<DeviceIdentity> ensure_device_identity(Connection& conn);
Status mark_first_report_sent(Connection& conn);
// `attempt` is a ReportAttempt record; its `completedAt` (epoch ms) and `transportSuccess`
// decide what is kept. One IMMEDIATE transaction.
Status record_device_report_attempt(Connection& conn, const nlohmann::ordered_json& attempt);

// ---- token usage ---------------------------------------------------------------------------

Status record_token_usage(Connection& conn, const Message& m);
Result<std::int64_t> count_pending_token_usage(Connection& conn);
Result<std::vector<TokenUsageRow>> pending_token_usage(Connection& conn, std::int64_t limit);
// All ids get the same upload time, in one transaction.
Status mark_token_usage_uploaded(Connection& conn, const std::vector<std::string>& ids);
Status mark_token_usage_failed(Connection& conn, std::string_view id, std::string_view error);
Result<TokenUsageStatus> token_usage_status(Connection& conn);

// ---- sign-in state ---------------------------------------------------------------------------

// The stored token is decoded from its stored-credential form; a token stored without the form
// is read unchanged, and one that carries the form but does not decode reads as absent.
Result<AuthState> load_auth_session(Connection& conn, const CredentialCodec& codec);
Status save_auth_session(Connection& conn, const CredentialCodec& codec, const AuthState& s);
Status clear_auth_session(Connection& conn);

// ---- remote gateway --------------------------------------------------------------------------

Status delete_gateway_binding(Connection& conn, std::string_view binding_id);
// The first row, in no defined order; none when the table is empty.
Result<std::optional<GatewayBinding>> load_gateway_binding(Connection& conn);
// {"session_id", "messages" (history entries, oldest first), "has_more"}. The limit is clamped
// to 1..200; `before` is epoch milliseconds.
Result<nlohmann::json> load_message_history_page(Connection& conn, std::string_view session_id,
                                                 std::int64_t limit,
                                                 std::optional<std::int64_t> before);

// ---- legacy import ---------------------------------------------------------------------------

Result<std::optional<LegacySyncRow>> get_legacy_sync_state(Connection& conn,
                                                           std::string_view fingerprint);
Result<std::optional<LegacySyncRow>> latest_legacy_sync_decision(Connection& conn);
Status save_legacy_sync_decision(Connection& conn, std::string_view fingerprint,
                                 std::string_view decision,
                                 const std::optional<std::string>& error);
Status reset_legacy_sync_state(Connection& conn);
Result<bool> has_sessions_before_device_identity(Connection& conn);

}  // namespace db
}  // namespace corvane::services
