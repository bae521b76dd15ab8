// The checks of the experts area that session creation and message saving call.
//
// The experts area (profiles, snapshots, hand-offs) owns these rules; until it is built they
// live here, one function each, with the behaviour that follows from an installation that has
// no experts: the profile limits accept, a team or resource snapshot cannot be checked yet, and
// the hand-off checks apply the rules that the stored rows alone decide. The experts area
// replaces the bodies; callers do not change.
//
// The blocking checks run on the connection their caller holds (the database thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

class Database;

// The expert an expert session is bound to.
struct SessionBinding {
  std::string expert_id;
  ExpertProfile profile;  // the stored snapshot
  std::optional<std::string> endpoint_id;
  std::string model;
  std::string project_dir;  // normalised, as validate_project_dir gives it
};

// The limits a profile must meet before it is bound to a project.
Status validate_expert_profile(const ExpertProfile& profile);

// The profile limits, then the project folder: the profile bound to the normalised folder, or
// "专家不属于当前项目" when the profile belongs to another project.
Result<ExpertProfile> check_expert_project(ExpertProfile profile, std::string_view project_path);

// The check of an expert with a team or a resource snapshot against what is installed.
Task<Status> build_expert_snapshot(Database& db, const ExpertProfile& profile);

namespace db {

// The expert binding of a session: nothing for a plain session; "会话不存在" for an unknown id.
Result<std::optional<SessionBinding>> get_session_binding(Connection& conn,
                                                          std::string_view session_id);

// The checks of a hand-off reference given to a new expert session.
Status validate_handoff_for_new_session(Connection& conn, const ExpertHandoffReference& ref,
                                        std::string_view project_path, std::string_view expert_id);

// The checks of a hand-off block carried by a message about to be saved.
Status validate_handoff_block_for_save(Connection& conn, const Message& m);

}  // namespace db
}  // namespace corvane::services
