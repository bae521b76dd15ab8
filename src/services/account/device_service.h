// The device-report service: one report at start-up, one after each sign-in and one whenever
// device_send_report asks, never two at once.
//
// Each report ends as one attempt record (how far it got, the status it saw, the facts that
// were missing) that is merged into the setting "device_reporting_status" and logged on the
// target "device"; the caller gets a short DeviceReportResult. The first report delivered for
// an installation carries isFirstInstall true and marks the installation identity.
//
// The destination is the one configured at start (device_report.h); with none, a report ends
// at once as `invalid_endpoint` and sends nothing. Requests go through the application's
// HTTP client with a total time-out ("device.report", 10 s), redirects not followed and, for a
// loopback address, no proxy.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/account/device_report.h"
#include "services/extensions/device_info.h"

namespace corvane {
class HttpClient;
class Runtime;
class Timeouts;
}  // namespace corvane

namespace corvane::services {

class AuthService;
class Database;

enum class DeviceReportTrigger { startup, login, manual };

constexpr std::string_view trigger_name(DeviceReportTrigger t) {
  switch (t) {
    case DeviceReportTrigger::startup: return "startup";
    case DeviceReportTrigger::login: return "login";
    case DeviceReportTrigger::manual: return "manual";
  }
  return "startup";
}

struct DeviceStartFacts {
  std::uint64_t launch_time_ms = 0;  // when the process started, epoch milliseconds
  std::string app_id;
  std::string app_version;
  // The primary monitor in physical pixels, "1920x1080"; none when it could not be read or a
  // side is 0.
  std::optional<std::string> screen_resolution;
  // The primary monitor's scale factor; none unless it is finite and above 0.
  std::optional<double> scale_factor;
};

// What a report needs beyond its facts; a service without them sends nothing.
struct DeviceServiceLinks {
  Result<DeviceReportEndpoint> endpoint = Error::plain("invalid_endpoint");
  HttpClient* http = nullptr;
  Runtime* runtime = nullptr;  // collects the machine facts on its blocking pool
  std::shared_ptr<const Timeouts> timeouts;
};

struct DeviceReportResult {
  bool success = false;
  std::optional<std::string> error;

  static constexpr auto json_fields() {
    return json_record<DeviceReportResult>(
        "DeviceReportResult", json_field("success", &DeviceReportResult::success),
        json_field("error", &DeviceReportResult::error, json_null_when_absent));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
};

// One report from start to end, written in this member order.
struct ReportAttempt {
  std::string trigger;
  std::string protocol = "current";
  std::int64_t started_at = 0;
  std::int64_t completed_at = 0;
  std::uint64_t duration_ms = 0;
  std::optional<bool> is_first_install;
  bool transport_success = false;
  std::optional<int> http_status;
  bool first_report_persisted = false;
  std::optional<std::string> error_code;
  std::vector<std::string> missing_fields;

  void set_error(std::string code) { error_code = std::move(code); }
  static constexpr auto json_fields() {
    using A = ReportAttempt;
    return json_record<A>("ReportAttempt", json_field("trigger", &A::trigger),
                          json_field("protocol", &A::protocol), json_field("startedAt", &A::started_at),
                          json_field("completedAt", &A::completed_at),
                          json_field("durationMs", &A::duration_ms),
                          json_field("isFirstInstall", &A::is_first_install, json_null_when_absent),
                          json_field("transportSuccess", &A::transport_success),
                          json_field("httpStatus", &A::http_status, json_null_when_absent),
                          json_field("firstReportPersisted", &A::first_report_persisted),
                          json_field("errorCode", &A::error_code, json_null_when_absent),
                          json_field("missingFields", &A::missing_fields));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
};

// The failure code of a request that got no answer, from the HTTP client's text.
std::string transport_error_code(std::string_view client_error);

class DeviceService {
 public:
  explicit DeviceService(DeviceStartFacts facts, DeviceServiceLinks links = {});

  const DeviceStartFacts& facts() const { return facts_; }
  // The outcome of the configuration read at start.
  const Result<DeviceReportEndpoint>& endpoint() const { return links_.endpoint; }

  // One report; waits for any report in progress first. Never fails as an operation.
  Task<DeviceReportResult> send_report(std::shared_ptr<Database> db, std::shared_ptr<AuthService> auth,
                                       DeviceReportTrigger trigger);

  // The machine facts, collected once per process.
  Task<extensions::DeviceInfo> device_info();

  // What a report would describe now for `install_id` and `user`.
  Task<DeviceReportInput> build_report_input(std::string install_id, std::optional<UserInfo> user);

  // The reports asked for so far, in order.
  std::vector<DeviceReportTrigger> reports_requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  Task<ReportAttempt> run_report(Database& db, AuthService& auth, DeviceReportTrigger trigger,
                                 std::string& log_error);

  const DeviceStartFacts facts_;
  const DeviceServiceLinks links_;
  Semaphore report_gate_{1};
  OnceCell<extensions::DeviceInfo> device_info_;
  mutable std::mutex mu_;
  std::vector<DeviceReportTrigger> requested_;
};

}  // namespace corvane::services
