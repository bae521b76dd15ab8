// What a resource scan answers (resource_scan.h): what changed in the registry, by kind, with the
// runtime fingerprint after it, and the outcome the scan state keeps between scans
// (project_skills.h). Plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/record_codec.h"

namespace corvane::services::extensions {

struct RescanResult {
  bool changed = false;
  bool mcp_changed = false;
  bool skills_changed = false;
  bool plugins_changed = false;
  std::string fingerprint;

  static constexpr auto json_fields() {
    using T = RescanResult;
    return json_record<T>("RescanResult", json_field("changed", &T::changed),
                          json_field("mcpChanged", &T::mcp_changed),
                          json_field("skillsChanged", &T::skills_changed),
                          json_field("pluginsChanged", &T::plugins_changed),
                          json_field("fingerprint", &T::fingerprint));
  }
  bool operator==(const RescanResult&) const = default;
};

struct ScanOutcome {
  std::optional<RescanResult> result;
  std::optional<std::string> error;
  std::uint64_t scan_ms = 0;
  std::uint64_t scan_count = 0;
  bool scanned = false;
};

}  // namespace corvane::services::extensions
