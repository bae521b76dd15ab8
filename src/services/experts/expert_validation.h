// The limits of an expert profile, its binding to one project, and its fingerprint.
//
// All are pure functions of their arguments apart from the folder test of check_expert_project
// (blocking). Each failure is one text for the user, the first rule that fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "services/experts/expert_profile.h"

namespace corvane::services::experts {

// The built-in agent tools an expert may switch on.
inline constexpr std::string_view kExpertBuiltinTools[] = {
    "CronList", "CronCreate", "CronDelete", "EnterWorktree", "ExitWorktree", "ScheduleWakeup"};

inline constexpr std::string_view kSnapshotRefInvalid = "专家资料快照标识或摘要无效";

// The snapshot reference and the team part: identities, counts and lengths.
Status validate_expert_team_config(const ExpertProfile& profile);

// The team part first, then the profile's own limits, in a fixed order.
Status validate_expert_profile(const ExpertProfile& profile);

// Validates the profile, then resolves `project_root`: a global expert, or one of that very
// folder, comes back bound to the normalised folder; another project's expert is
// "专家不属于当前项目". Blocking.
Result<ExpertProfile> check_expert_project(ExpertProfile profile, std::string_view project_root);

// One resolved skill of a snapshot as the fingerprint sees it.
struct ResolvedSkill {
  std::string name;
  std::filesystem::path dir;
};

// SHA-256, in lower-case hex, of the compact text [profile, [[name, dir], ...]]: equal
// configurations give equal fingerprints across restarts. A directory that is not UTF-8 fails.
Result<std::string> expert_profile_fingerprint(const ExpertProfile& profile,
                                               const std::vector<ResolvedSkill>& skills);

}  // namespace corvane::services::experts
