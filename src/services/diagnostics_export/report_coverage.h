// "coverage.json" of a diagnostics export: what the export observed and what it missed.
// Which entries were written with their statuses, copies of the coverage blocks of the
// timeline, the call records and the persisted facts, the declared versions of the agent
// packages (from the adapter's package manifest, embedded at build time), for each of 14
// client-side stages whether any record observed it (at most 24 references each), the window
// store's receipts, what tool returns show of server-side execution, and five known gaps.
//
// Pure and infallible: missing members and values of other types read as null or empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::services {

// One entry already written to the archive, as the manifest lists it: its name, its source's
// status word ("ok" when complete) and its bytes (for an SDK excerpt: the bytes read).
struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string status;
};

inline constexpr std::size_t kStageEvidenceLimit = 24;
inline constexpr std::size_t kObservationLimit = 200;

// The adapter's package.json (resources/acp-adapter), compiled in.
std::string_view acp_adapter_manifest_text();

nlohmann::json record_evidence(std::string_view file, std::size_t index, const nlohmann::json& record);

// The versions declared by a package manifest text (null when it does not parse).
nlohmann::json component_versions(std::string_view version, std::string_view manifest_text);

nlohmann::json build_diagnostics_coverage(std::string_view version, const nlohmann::json& calls,
                                          const nlohmann::json& facts,
                                          const nlohmann::json& database_sources,
                                          const nlohmann::json& timeline,
                                          const std::vector<ManifestFile>& entries);

}  // namespace corvane::services
