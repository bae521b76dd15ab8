#include "services/account/device_report.h"

#include <cmath>
#include <cstdlib>

#include "core/text.h"
#include "platform/environment.h"
#include "services/account/service_addresses.h"

namespace corvane::services {

Result<DeviceReportEndpoint> DeviceReportEndpoint::validate(std::optional<std::string_view> endpoint,
                                                            std::optional<std::string_view> protocol) {
  // No address is built in: without one there is nowhere to report to.
  if (!endpoint) return Error::plain("invalid_endpoint");
  UrlCheck check = check_url_form(*endpoint);
  if (check.form != UrlForm::ok) return Error::plain("invalid_endpoint");
  DeviceReportEndpoint out;
  out.url = std::string(*endpoint);
  out.loopback = check.loopback;
  if (!protocol || *protocol == "current")
    out.protocol = DeviceReportProtocol::current;
  else if (*protocol == "legacy")
    out.protocol = DeviceReportProtocol::legacy;
  else
    return Error::plain("invalid_protocol");
  return out;
}

Result<DeviceReportEndpoint> DeviceReportEndpoint::from_env() {
  const auto endpoint = platform::environment_value(kDeviceEndpointVar);
  const auto protocol = platform::environment_value(kDeviceProtocolVar);
  if (endpoint && !is_valid_utf8(*endpoint)) return Error::plain("invalid_endpoint");
  if (protocol && !is_valid_utf8(*protocol)) return Error::plain("invalid_protocol");
  return validate(endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt,
                  protocol ? std::optional<std::string_view>(*protocol) : std::nullopt);
}

DeviceReportInput device_report_input(std::string app_id, std::string app_version,
                                       std::string install_id, std::int64_t launch_time,
                                       const extensions::DeviceInfo& facts,
                                       std::optional<UserInfo> user) {
  DeviceReportInput in;
  in.app_id = std::move(app_id);
  in.app_version = std::move(app_version);
  in.install_id = std::move(install_id);
  in.os_version = facts.os_version;
  in.locale = facts.locale;
  in.timezone = facts.timezone;
  in.launch_time = launch_time;
  in.user_info = std::move(user);
  in.cpu_model = facts.cpu_model;
  in.cpu_cores = facts.cpu_cores;
  in.total_memory_bytes = facts.total_memory;
  in.screen_resolution = facts.screen_resolution;
  in.scale_factor = facts.scale_factor;
  return in;
}

extensions::DeviceInfo fallback_device_info(std::optional<double> scale_factor,
                                            std::optional<std::string> screen_resolution) {
  extensions::DeviceInfo info;
  info.scale_factor = scale_factor;
  info.screen_resolution = std::move(screen_resolution);
  return info;
}

std::vector<std::string> missing_device_fields(const extensions::DeviceInfo& info) {
  std::vector<std::string> out;
  if (!info.cpu_model) out.emplace_back("cpuModel");
  if (!info.cpu_cores) out.emplace_back("cpuCores");
  if (!info.total_memory) out.emplace_back("totalMemory");
  if (!info.screen_resolution) out.emplace_back("screenResolution");
  if (!info.scale_factor) out.emplace_back("scaleFactor");
  if (info.os_version == extensions::kUnknownDeviceValue) out.emplace_back("osVersion");
  if (info.locale == extensions::kUnknownDeviceValue) out.emplace_back("locale");
  if (info.timezone == extensions::kUnknownDeviceValue) out.emplace_back("timezone");
  return out;
}

std::uint64_t memory_gib(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1073741824.0));
}

namespace {

std::string legacy_platform(const std::string& p) {
  if (p == "windows") return "win32";
  if (p == "macos") return "darwin";
  return p;
}

std::string legacy_arch(const std::string& a) {
  if (a == "x86_64") return "x64";
  if (a == "x86") return "ia32";
  if (a == "aarch64") return "arm64";
  return a;
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json build_device_report_payload(const DeviceReportInput& input,
                                           DeviceReportProtocol protocol, bool first_install) {
  // nlohmann::json keeps its members in name order, as the document wants them.
  nlohmann::json device = nlohmann::json::object();
  device["appId"] = input.app_id;
  device["installId"] = input.install_id;
  device["osVersion"] = input.os_version;
  device["locale"] = input.locale;
  device["timezone"] = input.timezone;
  device["launchTime"] = input.launch_time;
  if (protocol == DeviceReportProtocol::current) {
    device["appVersion"] = input.app_version;
    device["platform"] = input.platform;
    device["arch"] = input.arch;
    if (input.user_info) {
      const UserInfo& u = *input.user_info;
      nlohmann::json user = nlohmann::json::object();
      user["id"] = u.id;
      user["name"] = u.name;
      user["userid"] = optional_text(u.userid);
      user["avatar"] = optional_text(u.avatar);
      user["department"] = optional_text(u.department);
      device["userInfo"] = std::move(user);
    } else {
      device["userInfo"] = nullptr;
    }
  } else {
    device["version"] = input.app_version;
    device["platform"] = legacy_platform(input.platform);
    device["arch"] = legacy_arch(input.arch);
    if (input.user_info) {
      const UserInfo& u = *input.user_info;
      nlohmann::json user = nlohmann::json::object();
      user["userid"] = u.userid && !u.userid->empty() ? *u.userid : u.id;
      user["name"] = u.name;
      if (u.avatar) user["avatar"] = *u.avatar;
      if (u.department && !is_blank(*u.department))
      {
        nlohmann::json dept = nlohmann::json::object();
        dept["id"] = 0;
        dept["name"] = *u.department;  // as stored, blanks kept
        user["department"] = nlohmann::json::array();
        user["department"].push_back(std::move(dept));
      }
      device["userInfo"] = std::move(user);
    }
  }
  if (input.cpu_model) device["cpuModel"] = *input.cpu_model;
  if (input.cpu_cores) device["cpuCores"] = *input.cpu_cores;
  if (input.total_memory_bytes) device["totalMemory"] = memory_gib(*input.total_memory_bytes);
  if (input.screen_resolution) device["screenResolution"] = *input.screen_resolution;
  if (input.scale_factor) device["scaleFactor"] = *input.scale_factor;
  nlohmann::json doc = nlohmann::json::object();
  doc["device"] = std::move(device);
  doc["isFirstInstall"] = first_install;
  return doc;
}

}  // namespace corvane::services
