// The device-report service as set-up builds it: the facts of this start (the launch time, the
// application's identity, the primary monitor) that every report carries, and the one entry
// through which the start-up, sign-in and manual reports are asked for.
//
// The device reporting fills in the rest (the endpoint chosen by DEVICE_REPORTING_ENDPOINT and
// DEVICE_REPORTING_PROTOCOL, the report document, the installation identity, one report at a
// time, the stored report status). Until then a report sends nothing; the service keeps only
// which reports it was asked for.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"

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

class DeviceService {
 public:
  explicit DeviceService(DeviceStartFacts facts) : facts_(std::move(facts)) {}

  const DeviceStartFacts& facts() const { return facts_; }

  // One report for `trigger`, with the database and the sign-in state it reads. The caller
  // gets nothing back: recording and logging the attempt is the service's own business.
  Task<void> send_report(std::shared_ptr<Database> db, std::shared_ptr<AuthService> auth,
                         DeviceReportTrigger trigger) {
    std::lock_guard lock(mu_);
    requested_.push_back(trigger);
    co_return;
  }

  // The reports asked for so far, in order.
  std::vector<DeviceReportTrigger> reports_requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  const DeviceStartFacts facts_;
  mutable std::mutex mu_;
  std::vector<DeviceReportTrigger> requested_;
};

}  // namespace corvane::services
