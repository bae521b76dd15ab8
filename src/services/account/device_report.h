// The device report: where it goes and what it says.
//
// The destination is DEVICE_REPORTING_ENDPOINT with DEVICE_REPORTING_PROTOCOL, read once at
// start. There is no built-in address: without one every report ends as `invalid_endpoint` and
// nothing is sent (the report carries personal facts, so it goes only where it was configured).
// The document comes in two protocols, "current" and "legacy"; members are written in name
// order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/auth/auth_state.h"
#include "services/extensions/device_info.h"

namespace corvane::services {

inline constexpr std::string_view kDeviceEndpointVar = "DEVICE_REPORTING_ENDPOINT";
inline constexpr std::string_view kDeviceProtocolVar = "DEVICE_REPORTING_PROTOCOL";
inline constexpr std::string_view kBuildPlatform = "linux";
inline constexpr std::string_view kBuildArch = "x86_64";

enum class DeviceReportProtocol { current, legacy };

constexpr std::string_view protocol_name(DeviceReportProtocol p) {
  return p == DeviceReportProtocol::legacy ? "legacy" : "current";
}

struct DeviceReportEndpoint {
  std::string url;
  DeviceReportProtocol protocol = DeviceReportProtocol::current;
  bool loopback = false;

  // The error message is the code: invalid_endpoint, invalid_protocol.
  static Result<DeviceReportEndpoint> validate(std::optional<std::string_view> endpoint,
                                               std::optional<std::string_view> protocol);
  static Result<DeviceReportEndpoint> from_env();
};

// What one report describes.
struct DeviceReportInput {
  std::string app_id;
  std::string app_version;
  std::string install_id;
  std::string platform{kBuildPlatform};
  std::string arch{kBuildArch};
  std::string os_version;
  std::string locale;
  std::string timezone;
  std::int64_t launch_time = 0;
  std::optional<UserInfo> user_info;
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::uint64_t> total_memory_bytes;
  std::optional<std::string> screen_resolution;
  std::optional<double> scale_factor;

  // The device_info answer: members in the order above, userInfo null when absent, the
  // optional machine facts left out when absent.
  static constexpr auto json_fields() {
    using D = DeviceReportInput;
    return json_record<D>(
        "DeviceReportInput", json_field("appId", &D::app_id), json_field("appVersion", &D::app_version),
        json_field("installId", &D::install_id), json_field("platform", &D::platform),
        json_field("arch", &D::arch), json_field("osVersion", &D::os_version),
        json_field("locale", &D::locale), json_field("timezone", &D::timezone),
        json_field("launchTime", &D::launch_time),
        json_field("userInfo", &D::user_info, json_null_when_absent),
        json_field("cpuModel", &D::cpu_model), json_field("cpuCores", &D::cpu_cores),
        json_field("totalMemoryBytes", &D::total_memory_bytes),
        json_field("screenResolution", &D::screen_resolution),
        json_field("scaleFactor", &D::scale_factor));
  }
  nlohmann::ordered_json to_ordered_json() const { return json_record_value(*this); }
};

DeviceReportInput device_report_input(std::string app_id, std::string app_version,
                                       std::string install_id, std::int64_t launch_time,
                                       const extensions::DeviceInfo& facts,
                                       std::optional<UserInfo> user);

// The facts collected when the collector could not deliver: the display facts, "unknown"
// texts, nothing else.
extensions::DeviceInfo fallback_device_info(std::optional<double> scale_factor,
                                            std::optional<std::string> screen_resolution);

// cpuModel, cpuCores, totalMemory, screenResolution, scaleFactor when absent, then osVersion,
// locale, timezone when "unknown".
std::vector<std::string> missing_device_fields(const extensions::DeviceInfo& info);

// Whole gibibytes, halves away from zero.
std::uint64_t memory_gib(std::uint64_t bytes);

nlohmann::json build_device_report_payload(const DeviceReportInput& input,
                                           DeviceReportProtocol protocol, bool first_install);

}  // namespace corvane::services
