// What the experts need of imported team packages, implemented by the expert-team subsystem
// (which sits above this one) and installed by set-up. Without one installed, a team expert
// cannot be proven usable and is refused.
//
// Every call blocks on the file system (callers use the blocking pool). Error texts are the
// team store's, message and causes joined.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/error.h"
#include "services/experts/expert_profile.h"

namespace corvane::services::experts {

class TeamPackages {
 public:
  virtual ~TeamPackages() = default;
  // Opens the snapshot and verifies its digest; its folder.
  virtual Result<std::filesystem::path> load_team_snapshot(const ExpertResourceSnapshot& snapshot) const = 0;
  // The folder that holds the work method's SKILL.md (not verified: open the snapshot first).
  virtual Result<std::filesystem::path> find_team_work_method(const ExpertResourceSnapshot& snapshot,
                                                              const std::string& key) const = 0;
  // Appends the materials and connection lines to the rules of the lead and every member.
  virtual Status render_team_materials_section(ExpertProfile& profile,
                                               const std::set<std::string>& available_mcp_ids) const = 0;
};

void install_team_packages(std::shared_ptr<const TeamPackages> packages);
std::shared_ptr<const TeamPackages> installed_team_packages();

}  // namespace corvane::services::experts
