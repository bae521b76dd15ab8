// Candidate sources of older data, and their inspection: what an import would bring, and the
// fingerprint text that names a source in its present state. Nothing here writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "services/legacy_import/legacy_roots.h"

namespace corvane::services::legacy_import {

struct LegacySourceCandidate {
  std::vector<std::filesystem::path> database_files;  // chat.db, corvane.db, cor-vane.db, database.db
  std::vector<std::filesystem::path> mcp_files;       // the root's own, then the installed ones
};

struct LegacySourceSummary {
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  std::int64_t projects = 0;
  std::int64_t mcp_servers = 0;
  std::int64_t online_documents = 0;
  bool tfs_configured = false;

  bool has_data() const {
    return sessions > 0 || messages > 0 || projects > 0 || mcp_servers > 0 || online_documents > 0 ||
           tfs_configured;
  }
};

// {"sessions","messages","projects","mcpServers","tfsConfigured","onlineDocuments"} in this order.
std::string legacy_summary_json(const LegacySourceSummary& s);

struct LegacySourceInspection {
  LegacySourceSummary summary;
  std::string fingerprint;
};

// `current_database`: the running database file; a legacy file that is the same file (same
// device and inode, whatever the path) is never a source. Never fails.
std::vector<LegacySourceCandidate> collect_legacy_sources(
    const LegacySyncRoots& roots, const std::optional<std::filesystem::path>& current_database = {},
    const EnvLookup& env = process_env);

// Reads every file of the candidate read-only; the first failure is the answer.
Result<LegacySourceInspection> inspect_legacy_source(const LegacySourceCandidate& candidate);

}  // namespace corvane::services::legacy_import
