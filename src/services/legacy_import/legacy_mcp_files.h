// The MCP configuration files of an older installation: where its program folder kept one, and
// how each of the three file kinds reads into one-server registrations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/legacy_import/legacy_roots.h"

namespace corvane::services::legacy_import {

// One converted entry, ready to be registered: `spec_json` is {"mcpServers": {id: server}},
// keys sorted, no white space.
struct LegacyMcpServerRow {
  std::string id;
  std::string spec_json;
};

struct LegacyMcpFileRead {
  std::vector<LegacyMcpServerRow> rows;
  std::int64_t skipped = 0;
};

// The existing resources files of the older program folder, in their fixed order.
std::vector<std::filesystem::path> find_installed_legacy_mcp_files(const EnvLookup& env = process_env);

// Chooses the kind by the file name: custom-mcp-config.json, remote-mcp-config.json (only
// counted), anything else the Claude form.
Result<LegacyMcpFileRead> read_legacy_mcp_file(const std::filesystem::path& file);

}  // namespace corvane::services::legacy_import
