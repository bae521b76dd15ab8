// The token usage reporter: sends the unsent rows of `token_usage`, one POST per row, to the
// address in TOKEN_REPORTING_ENDPOINT (read once at start; unset means off).
//
// One flush at a time for every caller: the 30-second loop and the upload after a saved answer
// skip when a flush runs (flush_if_idle), usage_flush waits for it (flush). So no row is sent
// twice by two flushes reading the same rows. A flush reads the installation id once, sends at
// most ten rows, tries each up to three times and marks each row uploaded or failed as soon as
// its report is answered, so a flush that ends early (or a process killed mid-flush) sends again
// at most the one report that was in flight.
//
// With no address configured nothing is sent and the rows stay pending (no attempt is burnt);
// a set but rejected address fails every tried row with the check's text. No log line per
// pass: the rows carry their last error.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/auth/auth_state.h"

namespace corvane {
class HttpClient;
class Timeouts;
}  // namespace corvane

namespace corvane::services {

class Database;
struct TokenUsageRow;

inline constexpr std::string_view kTokenEndpointVar = "TOKEN_REPORTING_ENDPOINT";
inline constexpr std::string_view kTokenEndpointUnset = "TOKEN_REPORTING_ENDPOINT not configured";
inline constexpr std::string_view kTokenDeviceName = "linux";
inline constexpr std::int64_t kTokenBatchSize = 10;

struct FlushResult {
  bool success = true;
  std::uint64_t uploaded_count = 0;
  std::int64_t remaining_count = 0;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    return json_record<FlushResult>("FlushResult", json_field("success", &FlushResult::success),
                                    json_field("uploadedCount", &FlushResult::uploaded_count),
                                    json_field("remainingCount", &FlushResult::remaining_count),
                                    json_field("error", &FlushResult::error, json_null_when_absent));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
};

struct UsageStatus {
  std::int64_t unsent_count = 0;
  std::optional<std::string> last_error;
  nlohmann::ordered_json to_ordered_json() const;  // uploading is always false
};

// The report address: unset, accepted, or rejected with its message.
struct TokenEndpoint {
  std::optional<std::string> url;
  std::optional<std::string> error;  // a rejected variable's message
  bool configured() const { return url || error; }

  static TokenEndpoint from_value(std::optional<std::string_view> value);
  static TokenEndpoint from_env();
};

// The body of one upload: members in the fixed order, absent values as null.
nlohmann::ordered_json token_report(const TokenUsageRow& row, std::string_view install_id,
                                    const std::optional<UserInfo>& user, std::string_view app_version);

class TokenReporter {
 public:
  // Without an endpoint or a client the reporter is off: nothing is sent.
  explicit TokenReporter(std::string app_version, TokenEndpoint endpoint = {},
                         HttpClient* http = nullptr, std::shared_ptr<const Timeouts> timeouts = nullptr);

  const std::string& app_version() const { return app_version_; }
  const TokenEndpoint& endpoint() const { return endpoint_; }

  // Waits for a running flush, then flushes.
  Task<Result<FlushResult>> flush(AuthStatus signed_in, std::shared_ptr<Database> db);
  // Flushes unless one runs already; the outcome is dropped.
  Task<void> flush_if_idle(AuthStatus signed_in, std::shared_ptr<Database> db);

  Task<Result<UsageStatus>> status(std::shared_ptr<Database> db);

  // One report, up to three attempts right after one another; the last attempt's error.
  Task<Status> send_report(const nlohmann::ordered_json& report);

  // Flushes started so far.
  std::uint64_t flushes_requested() const { return flushes_.load(); }

 private:
  Task<Result<FlushResult>> flush_locked(const AuthStatus& signed_in, Database& db);
  Task<Status> send_once(const std::string& body);

  const std::string app_version_;
  const TokenEndpoint endpoint_;
  HttpClient* const http_;
  const std::shared_ptr<const Timeouts> timeouts_;
  AsyncMutex flush_mu_;
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace corvane::services
