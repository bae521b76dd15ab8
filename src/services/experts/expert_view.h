// The runtime view of an expert: a folder named after the snapshot's fingerprint whose
// .claude/skills holds one link per resolved skill, published once and never changed again.
// Equal configurations share one view; a changed one gets a new folder.
//
// The agent is given the view as its session's only additional directory and, in its options,
// the names of exactly these skills. The option filters what the model is offered (unlisted
// skills are hidden from its listing and refused by its Skill tool, the project's own skills
// included); it is not a file boundary: the permission rules stay the boundary.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/experts/expert_snapshot.h"

namespace corvane::services::experts {

inline constexpr std::string_view kExpertViewLockError = "专家 Skill 视图锁异常";
inline constexpr std::string_view kExpertViewsFolder = ".expert-runtime";

struct ExpertRuntimeView {
  ExpertProfile effective_profile;
  std::vector<std::string> skill_names;  // of the profile's own skillIds, in order
  std::vector<std::string> team_project_skill_names;
  std::filesystem::path view_dir;
  std::map<std::string, std::vector<std::string>> member_skill_names;
  std::string view_key;  // the fingerprint the view is named after
};

// The view folder names of `ids` through `names_by_id`, in the ids' order; an id without a name
// is dropped (an empty map gives an empty list). The expert's own skills and each team member's
// go through it.
std::vector<std::string> translate_skill_ids(const std::vector<std::string>& ids,
                                             const std::map<std::string, std::string>& names_by_id);

// Publishes the snapshot's view under `claude_dir`/.expert-runtime (or finds it published) and
// assembles the runtime view. One process-wide lock serialises every preparation, so one
// fingerprint is staged once. A folder of that name without its ".ready" marker (left by
// something else) is moved aside before the new view takes its name. Blocking.
Result<ExpertRuntimeView> prepare_expert_runtime_view(ExpertSnapshot snapshot, const std::filesystem::path& claude_dir);

// Links each skill into `staging`/.claude/skills, writes ".ready", then gives `staging` the
// name `view_dir` (moving aside a folder there that lacks ".ready"). Blocking.
Status fill_expert_view(const std::vector<ResolvedSkill>& skills, const std::filesystem::path& staging,
                        const std::filesystem::path& view_dir);

// The snapshot built, then its view prepared on the blocking pool. A view failure is never an
// unavailable expert.
Task<SnapshotResult<ExpertRuntimeView>> refresh_expert_snapshot(Database& db, Runtime& runtime,
                                                                ExpertProfile profile,
                                                                std::filesystem::path claude_dir);

// Removes the ".staging-*" folders an interrupted preparation left; published views stay (a
// running agent may use them). Blocking; for a start-up task.
Status remove_stale_expert_staging(const std::filesystem::path& claude_dir);

}  // namespace corvane::services::experts
