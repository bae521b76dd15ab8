// An expert resolved against what is installed now: its skills (registry and project), its MCP
// servers, and the working copy of its profile that the agent is given.
//
// Every user of a session's expert rebuilds this from the frozen copy, so a skill disabled,
// renamed or moved since the binding is noticed at the next build. Nothing of it is stored.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/experts/expert_profile.h"
#include "services/experts/expert_validation.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::experts {

// A SKILL.md larger than this is refused, never cut: a truncated skill is a wrong prompt.
inline constexpr std::uint64_t kSkillFileCap = 1024 * 1024;

struct ExpertSnapshot {
  ExpertProfile profile;            // as bound, unchanged
  ExpertProfile effective_profile;  // rules completed for the agent
  std::vector<ResolvedSkill> skills;
  std::vector<std::string> team_project_skill_names;
  std::map<std::string, std::string> skill_names_by_id;
};

// Why a snapshot could not be built. `unavailable`: the expert cannot be used as configured
// (shown to the user as is); otherwise a database or file-system failure. Callers that must
// tell the two apart test the flag, never the text.
struct SnapshotError {
  bool unavailable = false;
  Error error;
  std::string text() const { return error.text(); }
};

template <class T>
using SnapshotResult = Result<T, SnapshotError>;

// Resolves every skill and MCP server the profile names; the first reason the expert cannot be
// used fails it. Database reads on the database thread, file work on the blocking pool.
Task<SnapshotResult<ExpertSnapshot>> build_expert_snapshot(Database& db, Runtime& runtime,
                                                           ExpertProfile profile);

// The same, with a failure of either kind as a plain error (the commands' form).
Task<Result<ExpertSnapshot>> build_expert_snapshot_checked(Database& db, Runtime& runtime,
                                                           ExpertProfile profile);

// The snapshot's fingerprint (expert_profile_fingerprint of its profile and skills).
Result<std::string> snapshot_fingerprint(const ExpertSnapshot& snapshot);

}  // namespace corvane::services::experts
