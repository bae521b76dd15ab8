// The saved experts: table expert_profiles, one row per expert holding the whole profile as
// its canonical text, and the check that an expert's fixed endpoint and model still exist.
//
// The table is written only here. `id` and `project_path` repeat the profile's own values and
// are written with it in one statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"
#include "services/experts/expert_profile.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::services::experts {

inline constexpr std::string_view kExpertProfileMissing = "专家配置不存在，请重新选择";
inline constexpr std::string_view kExpertProfileDamaged = "专家配置损坏";
inline constexpr std::string_view kEndpointModelUnavailable = "所选端点或模型已不可用，请重新选择";
inline constexpr std::string_view kInvalidExpertId = "无效专家 ID";

// The experts of the normalised project folder and the global ones, in the order of their
// first insertion; the empty text lists only the global ones. A row that does not read fails
// the whole list with the reader's text.
Result<std::vector<ExpertProfile>> list_expert_profiles(db::Connection& conn, std::string_view project_path);

// Validates the profile, then writes it over any row of the same id (keeping that row's place).
Status save_expert_profile(db::Connection& conn, const ExpertProfile& profile);

// Removes the row; an id that is not stored is no error.
Status delete_expert_profile(db::Connection& conn, std::string_view id);

// One stored expert, not validated: kExpertProfileMissing without a row, kExpertProfileDamaged
// when its text does not read (the reader's text is the cause).
Result<ExpertProfile> load_expert_profile(db::Connection& conn, std::string_view id);

// Some endpoint of that id offers that model as active; else kEndpointModelUnavailable.
Task<Status> ensure_expert_endpoint_model(Database& db, const std::string& endpoint_id,
                                          const std::string& model_id);

// The save command's steps: group trimmed, project folder normalised, the id checked or made,
// the endpoint and model checked, the snapshot built, then the write. Answers the stored profile.
Task<Result<ExpertProfile>> save_expert(Database& db, Runtime& runtime, ExpertProfile profile);

// The list command's steps: the folder normalised (the empty text kept), then the list.
Task<Result<std::vector<ExpertProfile>>> list_experts(Database& db, Runtime& runtime, std::string project_path);

}  // namespace corvane::services::experts
