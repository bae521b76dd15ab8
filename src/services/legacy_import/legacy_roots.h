// Where an older installation's data may lie: resolved once at start-up, never changed after.
//
// The legacy data import fills in the candidates (CORVANE_LEGACY_ROOT and the older release's
// data folders). Until then there are none, so nothing is offered for import.
#pragma once

#include <filesystem>
#include <vector>

namespace corvane::services::legacy_import {

struct LegacySyncRoots {
  // Candidate folders in order; they may not exist, and one may appear twice.
  std::vector<std::filesystem::path> roots;
  // The MCP files of the older installation's program folder are offered with every root.
  bool include_installed_mcp_files = true;
};

// Never fails.
inline LegacySyncRoots resolve_legacy_roots() { return {}; }

}  // namespace corvane::services::legacy_import
