// Where an older installation's data may lie: resolved once at start-up, never changed after.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::services::legacy_import {

struct LegacySyncRoots {
  // Candidate folders in order; they may not exist, and one may appear twice.
  std::vector<std::filesystem::path> roots;
  // The MCP files of the older installation's program folder are offered with every root.
  bool include_installed_mcp_files = true;
};

// Reads one environment variable: nullopt when unset (an empty value counts as set).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

// CORVANE_LEGACY_ROOT, then the older release's data folders under APPDATA, LOCALAPPDATA and
// HOME, then their Linux homes under the XDG configuration and data folders. Nothing is
// checked for existence here. Never fails.
LegacySyncRoots resolve_legacy_roots(const EnvLookup& env = process_env);

}  // namespace corvane::services::legacy_import
