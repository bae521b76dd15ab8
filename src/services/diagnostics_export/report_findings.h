// "findings.json" and "summary.md" of a diagnostics export (and, through
// build_diagnostics_coverage, "coverage.json"): fixed rules over the call records, the
// timeline, the persisted facts and the entries written so far. A finding names one anomaly,
// says whether it is an observed fact or an inference, carries a fixed Chinese statement that
// also says what it does not prove, and points at the one record behind it; it never names a
// root cause.
//
// Bounds: six priority groups of at most kFindingGroupLimit findings each (the oldest of a
// full group is dropped), then the first kFindingLimit over the groups in order.
//
// Pure and infallible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "services/diagnostics_export/report_coverage.h"

namespace corvane::services {

inline constexpr std::size_t kFindingLimit = 200;
inline constexpr std::size_t kFindingGroupLimit = 200;

struct DiagnosticsReport {
  nlohmann::json coverage;
  nlohmann::json findings;
  std::string summary;
};

bool is_abnormal_status(const nlohmann::json& value);

nlohmann::json make_finding(std::string_view kind, std::string statement, nlohmann::json evidence,
                            bool inference);

class FindingBuckets {
 public:
  void push(nlohmann::json finding);
  // Groups in priority order, each oldest first, cut to kFindingLimit.
  nlohmann::json ordered() const;
  std::uint64_t total() const { return total_; }

 private:
  std::array<std::deque<nlohmann::json>, 6> groups_;
  std::uint64_t total_ = 0;
};

std::string compose_diagnostics_summary(std::string_view version, const nlohmann::json& coverage,
                                        const nlohmann::json& findings);

DiagnosticsReport build_diagnostics_findings(std::string_view version, const nlohmann::json& calls,
                                             const nlohmann::json& facts,
                                             const nlohmann::json& database_sources,
                                             const nlohmann::json& timeline,
                                             const std::vector<ManifestFile>& entries);

}  // namespace corvane::services
