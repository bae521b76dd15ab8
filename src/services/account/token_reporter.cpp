#include "services/account/token_reporter.h"

#include <cstdlib>

#include "core/http_client.h"
#include "core/json_write.h"
#include "platform/environment.h"
#include "core/timeouts.h"
#include "services/account/device_report.h"
#include "services/account/service_addresses.h"
#include "services/db/account_store.h"
#include "services/db/database.h"

namespace corvane::services {

nlohmann::ordered_json UsageStatus::to_ordered_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["unsentCount"] = unsent_count;
  out["uploading"] = false;
  out["lastError"] = last_error ? nlohmann::ordered_json(*last_error) : nlohmann::ordered_json(nullptr);
  return out;
}

TokenEndpoint TokenEndpoint::from_value(std::optional<std::string_view> value) {
  TokenEndpoint out;
  if (!value) return out;
  auto checked = check_address_variable(kTokenEndpointVar, *value);
  if (checked)
    out.url = std::move(*checked);
  else
    out.error = checked.error().message;
  return out;
}

TokenEndpoint TokenEndpoint::from_env() {
  const auto v = platform::environment_value(kTokenEndpointVar);
  return from_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

nlohmann::ordered_json token_report(const TokenUsageRow& row, std::string_view install_id,
                                    const std::optional<UserInfo>& user, std::string_view app_version) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installId"] = install_id;
  out["deviceName"] = kTokenDeviceName;
  if (user)
    out["userId"] = user->userid ? *user->userid : user->id;
  else
    out["userId"] = nullptr;
  out["userName"] = user ? nlohmann::ordered_json(user->name) : nlohmann::ordered_json(nullptr);
  out["sessionId"] = row.session_id;
  out["projectId"] = text_or_null(row.project_id);
  out["provider"] = row.provider;
  out["model"] = row.model;
  out["inputTokens"] = row.input_tokens;
  out["outputTokens"] = row.output_tokens;
  out["cacheTokens"] = row.cache_tokens;
  out["totalTokens"] = row.total_tokens;
  out["timestamp"] = row.timestamp;
  out["appVersion"] = app_version;
  out["platform"] = kBuildPlatform;
  return out;
}

TokenReporter::TokenReporter(std::string app_version, TokenEndpoint endpoint, HttpClient* http,
                             std::shared_ptr<const Timeouts> timeouts)
    : app_version_(std::move(app_version)),
      endpoint_(std::move(endpoint)),
      http_(http),
      timeouts_(std::move(timeouts)) {}

Task<Status> TokenReporter::send_once(const std::string& body) {
  if (endpoint_.error) co_return Error::plain(*endpoint_.error);
  if (!endpoint_.url || !http_) co_return Error::plain(std::string(kTokenEndpointUnset));
  HttpRequest req;
  req.method = "POST";
  req.url = *endpoint_.url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      timeouts_ ? timeouts_->get("token.report", std::chrono::seconds(10)) : Duration(std::chrono::seconds(10)));
  req.timeout_total = limit;
  req.timeout_connect = limit;
  req.max_body_bytes = 1 << 20;
  auto answer = co_await http_->send(std::move(req));
  if (!answer) co_return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299)
    co_return Error::plain("HTTP " + http_status_text(answer->status));
  co_return Status{};
}

Task<Status> TokenReporter::send_report(const nlohmann::ordered_json& report) {
  const std::string body = dump_compact(report);
  Status last = Error::plain(std::string(kTokenEndpointUnset));
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = co_await send_once(body);
    if (last) co_return last;
  }
  co_return last;
}

Task<Result<FlushResult>> TokenReporter::flush_locked(const AuthStatus& signed_in, Database& db) {
  // Off: the rows wait, untouched, for a start with an address.
  if (!endpoint_.configured() || !http_) {
    auto count = co_await db.count_pending_token_usage();
    if (!count) co_return std::move(count).error();
    FlushResult off;
    off.success = *count == 0;
    off.remaining_count = *count;
    if (*count > 0) off.error = std::string(kTokenEndpointUnset);
    co_return off;
  }
  auto rows = co_await db.pending_token_usage(kTokenBatchSize);
  if (!rows) co_return std::move(rows).error();
  FlushResult result;
  if (rows->empty()) {
    auto count = co_await db.count_pending_token_usage();
    if (!count) co_return std::move(count).error();
    result.remaining_count = *count;
    co_return result;
  }
  auto identity = co_await db.ensure_device_identity();
  if (!identity) co_return std::move(identity).error();
  const std::optional<UserInfo> user = signed_in.is_authenticated ? signed_in.user_info : std::nullopt;

  // Each row is marked the moment its report is acknowledged: a flush that is killed part-way
  // sends again at most the one report that was in flight.
  std::uint64_t sent = 0;
  for (const TokenUsageRow& row : *rows) {
    Status delivered = co_await send_report(token_report(row, identity->install_id, user, app_version_));
    Status marked = Status{};
    if (delivered) {
      ++sent;
      std::vector<std::string> acknowledged{row.id};
      marked = co_await db.mark_token_usage_uploaded(std::move(acknowledged));
    } else {
      result.error = delivered.error().text();
      marked = co_await db.mark_token_usage_failed(row.id, *result.error);
    }
    if (!marked) co_return std::move(marked).error();
  }
  auto count = co_await db.count_pending_token_usage();
  if (!count) co_return std::move(count).error();
  result.success = !result.error;
  result.uploaded_count = sent;
  result.remaining_count = *count;
  co_return result;
}

Task<Result<FlushResult>> TokenReporter::flush(AuthStatus signed_in, std::shared_ptr<Database> db) {
  flushes_.fetch_add(1);
  if (!db) co_return Error::plain("database is not open");
  auto guard = co_await flush_mu_.lock();
  co_return co_await flush_locked(signed_in, *db);
}

Task<void> TokenReporter::flush_if_idle(AuthStatus signed_in, std::shared_ptr<Database> db) {
  flushes_.fetch_add(1);
  if (!db) co_return;
  auto guard = flush_mu_.try_lock();
  if (!guard) co_return;
  auto ignored = co_await flush_locked(signed_in, *db);
  (void)ignored;
}

Task<Result<UsageStatus>> TokenReporter::status(std::shared_ptr<Database> db) {
  if (!db) co_return Error::plain("database is not open");
  auto stored = co_await db->token_usage_status();
  if (!stored) co_return std::move(stored).error();
  UsageStatus out;
  out.unsent_count = stored->unsent;
  out.last_error = stored->latest_error;
  if (!endpoint_.configured() && out.unsent_count > 0) out.last_error = std::string(kTokenEndpointUnset);
  co_return out;
}

}  // namespace corvane::services
