#include "services/account/device_service.h"

#include <chrono>
#include <limits>

#include "core/http_client.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/timeouts.h"
#include "services/auth/auth_state.h"
#include "services/db/account_store.h"
#include "services/db/database.h"
#include "services/redaction/redactor.h"

namespace corvane::services {

std::string transport_error_code(std::string_view client_error) {
  const std::string text = ascii_lowercase(client_error);
  if (text.find("timed out") != std::string::npos) return "timeout";
  // No connection was made: refused, unreachable or a name that does not resolve. A connection
  // that broke afterwards is another transport failure.
  if (text.find("connect to") != std::string::npos || text.find("resolve") != std::string::npos ||
      text.find("refused") != std::string::npos)
    return "connection_failed";
  return "transport_failed";
}

DeviceService::DeviceService(DeviceStartFacts facts, DeviceServiceLinks links)
    : facts_(std::move(facts)), links_(std::move(links)) {}

Task<extensions::DeviceInfo> DeviceService::device_info() {
  auto init = [this]() -> Task<extensions::DeviceInfo> {
    if (!links_.runtime) co_return fallback_device_info(facts_.scale_factor, facts_.screen_resolution);
    auto collect = [res = facts_.screen_resolution, scale = facts_.scale_factor]()
        -> Result<extensions::DeviceInfo> { return extensions::collect_device_info(res, scale); };
    auto collected = co_await links_.runtime->blocking(std::move(collect));
    if (!collected) co_return fallback_device_info(facts_.scale_factor, facts_.screen_resolution);
    co_return std::move(*collected);
  };
  auto value = co_await device_info_.get_or_init(std::move(init));
  if (!value || !*value) co_return fallback_device_info(facts_.scale_factor, facts_.screen_resolution);
  co_return **value;
}

Task<DeviceReportInput> DeviceService::build_report_input(std::string install_id,
                                                          std::optional<UserInfo> user) {
  extensions::DeviceInfo info = co_await device_info();
  co_return device_report_input(facts_.app_id, facts_.app_version, std::move(install_id),
                                static_cast<std::int64_t>(facts_.launch_time_ms), info, std::move(user));
}

Task<ReportAttempt> DeviceService::run_report(Database& db, AuthService& auth,
                                              DeviceReportTrigger trigger, std::string& log_error) {
  ReportAttempt attempt;
  attempt.trigger = std::string(trigger_name(trigger));
  const auto& endpoint = links_.endpoint;
  if (!endpoint) {
    attempt.set_error(endpoint.error().message);
    co_return attempt;
  }
  attempt.protocol = std::string(protocol_name(endpoint->protocol));
  auto identity = co_await db.ensure_device_identity();
  if (!identity) {
    attempt.set_error("identity_unavailable");
    co_return attempt;
  }
  const bool first_install = !identity->first_report_sent;
  attempt.is_first_install = first_install;
  attempt.first_report_persisted = identity->first_report_sent;
  extensions::DeviceInfo info = co_await device_info();
  attempt.missing_fields = missing_device_fields(info);
  AuthStatus signed_in = co_await auth.snapshot(unix_now_seconds());
  DeviceReportInput input = co_await build_report_input(identity->install_id, signed_in.user_info);
  nlohmann::json payload = build_device_report_payload(input, endpoint->protocol, first_install);
  if (!links_.http) {
    attempt.set_error("client_setup_failed");
    co_return attempt;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint->url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = dump_compact(payload);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      links_.timeouts ? links_.timeouts->get("device.report", std::chrono::seconds(10))
                      : Duration(std::chrono::seconds(10)));
  req.timeout_total = limit;
  req.timeout_connect = limit;
  req.max_body_bytes = 1 << 20;
  auto answer = co_await links_.http->send(std::move(req));
  if (!answer) {
    attempt.set_error(transport_error_code(answer.error().message));
    log_error = redact_diagnostic_text(answer.error().text());
    co_return attempt;
  }
  attempt.http_status = answer->status;
  if (answer->status < 200 || answer->status > 299) {
    attempt.set_error("http_error");
    co_return attempt;
  }
  attempt.transport_success = true;
  if (first_install) {
    if (Status marked = co_await db.mark_first_report_sent(); marked)
      attempt.first_report_persisted = true;
    else
      attempt.set_error("first_report_persistence_failed");
  }
  co_return attempt;
}

Task<DeviceReportResult> DeviceService::send_report(std::shared_ptr<Database> db,
                                                    std::shared_ptr<AuthService> auth,
                                                    DeviceReportTrigger trigger) {
  {
    std::lock_guard lock(mu_);
    requested_.push_back(trigger);
  }
  DeviceReportResult result;
  auto permit = co_await report_gate_.acquire();
  if (!permit || !db || !auth) {
    result.error = "status_persistence_failed";
    co_return result;
  }
  const auto steady_start = std::chrono::steady_clock::now();
  const std::int64_t started_at = now_epoch_millis();
  std::string transport_error;
  ReportAttempt attempt = co_await run_report(*db, *auth, trigger, transport_error);
  attempt.started_at = started_at;
  attempt.completed_at = now_epoch_millis();
  const auto elapsed = std::chrono::steady_clock::now() - steady_start;
  attempt.duration_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));

  const nlohmann::ordered_json record = attempt.to_ordered_json();
  Status stored = co_await db->record_device_report_attempt(record);
  auto log = log_target("device");
  if (!stored) log->warn("Device report diagnostics unavailable error_code=status_persistence_failed");
  if (attempt.error_code) {
    if (!transport_error.empty())
      log->warn("Device report attempt finished attempt={} transport_error={}", dump_compact(record),
                transport_error);
    else
      log->warn("Device report attempt finished attempt={}", dump_compact(record));
  } else {
    log->info("Device report attempt finished attempt={}", dump_compact(record));
  }
  result.error = attempt.error_code;
  if (!result.error && !stored) result.error = "status_persistence_failed";
  result.success = !result.error;
  co_return result;
}

}  // namespace corvane::services
