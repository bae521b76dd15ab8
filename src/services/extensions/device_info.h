// The description of this machine that the device report sends: memory, processors, the
// operating system, the user's language and the time zone, plus the display facts its caller
// measured.
//
// Each value comes from its own source (sysinfo, sysconf, CPUID, os-release, the locale
// variables, TZ or the /etc/localtime link) and is left out, or "unknown" where the record has
// no room for absence, when that source gives nothing; collection never fails. The rules that
// turn raw facts into the record are separate from the reads (device_info_from), so they can be
// checked without the machine having a particular processor or system.
//
// collect_device_info reads a few small system files: run it on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_codec.h"

namespace corvane::services::extensions {

inline constexpr const char* kUnknownDeviceValue = "unknown";

struct DeviceInfo {
  std::optional<std::uint64_t> total_memory;  // bytes
  std::optional<double> scale_factor;
  std::optional<std::string> screen_resolution;
  std::string os_version = kUnknownDeviceValue;
  std::string locale = kUnknownDeviceValue;
  std::string timezone = kUnknownDeviceValue;
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> cpu_cores;

  static constexpr auto json_fields() {
    using T = DeviceInfo;
    return json_record<T>("DeviceInfo", json_field("totalMemory", &T::total_memory),
                          json_field("scaleFactor", &T::scale_factor),
                          json_field("screenResolution", &T::screen_resolution),
                          json_field("osVersion", &T::os_version), json_field("locale", &T::locale),
                          json_field("timezone", &T::timezone), json_field("cpuModel", &T::cpu_model),
                          json_field("cpuCores", &T::cpu_cores));
  }
};

// The processor's brand as CPUID reports it: the highest extended leaf, and the registers EAX,
// EBX, ECX, EDX of the leaves 0x80000002 to 0x80000004 in that order.
struct CpuBrandLeaves {
  std::uint32_t highest_extended_leaf = 0;
  std::array<std::uint32_t, 12> registers{};
};

// What the machine reports, before the record's rules are applied.
struct DeviceFacts {
  std::uint64_t total_memory = 0;
  long online_processors = 0;
  std::optional<CpuBrandLeaves> cpu;
  std::optional<std::string> os_name, os_version;
  std::optional<std::string> language;  // the first preferred user-interface language
  std::optional<std::string> time_zone;
};

// The text without surrounding white space; nothing when absent or blank.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text);

// The brand string: only when the highest extended leaf is above 0x80000003; the 48 bytes cut
// at the first zero byte, invalid UTF-8 replaced, trimmed; nothing when blank.
std::optional<std::string> cpu_brand(const CpuBrandLeaves& leaves);

// "zh_CN.UTF-8" -> "zh-CN": the language part of a POSIX locale name as a language tag; nothing
// for the "C" and "POSIX" locales.
std::optional<std::string> language_of_locale(std::string_view posix_locale);

// The zone name below a "zoneinfo/" folder ("/usr/share/zoneinfo/Europe/Berlin" ->
// "Europe/Berlin"), a TZ value without its leading ":"; nothing when the text names no zone.
std::optional<std::string> zone_name(std::string_view text);

// NAME and VERSION of an os-release text (quotes and escapes removed), else PRETTY_NAME and
// VERSION_ID.
struct OsRelease {
  std::optional<std::string> name, version;
};
OsRelease parse_os_release(std::string_view text);

DeviceInfo device_info_from(const DeviceFacts& facts, std::optional<std::string> screen_resolution,
                            std::optional<double> scale_factor);

// The facts of this machine.
DeviceFacts read_device_facts();

DeviceInfo collect_device_info(std::optional<std::string> screen_resolution,
                               std::optional<double> scale_factor);

}  // namespace corvane::services::extensions
