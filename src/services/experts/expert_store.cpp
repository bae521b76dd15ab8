/*
 * Reads and writes the saved experts, each as one row of profile text. The functions taking a
 * Connection are plain SQL steps; the coroutines run them through the database thread and add the
 * checks that need the file system or the endpoint list. Saving passes through all of those checks
 * before its one write, so a refused profile leaves the stored row as it was.
 */
#include "services/experts/expert_store.h"

#include "core/runtime.h"
#include "core/text.h"
#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/registry_records.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/expert_validation.h"

namespace corvane::services::experts {

using db::Connection;
using db::Row;

Result<std::vector<ExpertProfile>> list_expert_profiles(Connection& conn, std::string_view project_path) {
  std::vector<ExpertProfile> out;
  // A global expert has an empty project_path. For "/a" the query gives the rows of "/a" and the
  // global ones; for an empty argument both conditions select the same rows, and each still
  // appears once.
  Status s = conn.for_each(
      "SELECT config_json FROM expert_profiles WHERE project_path = ?1 OR project_path = '' ORDER BY rowid",
      {project_path}, [&](const Row& row) -> Status {
        auto text = row.text(0);
        if (!text) return std::move(text).error();
        auto profile = ExpertProfile::from_json_text(*text);
        if (!profile) return std::move(profile).error();
        out.push_back(std::move(*profile));
        return {};
      });
  if (!s) return std::move(s).error();
  return out;
}

Status save_expert_profile(Connection& conn, const ExpertProfile& profile) {
  if (Status valid = validate_expert_profile(profile); !valid) return valid;
  // The conflict clause updates the row in place, so its rowid survives and the expert keeps its
  // position in the list, which is ordered by rowid. Deleting and inserting again could move it.
  auto r = conn.execute(
      "INSERT INTO expert_profiles(id, project_path, config_json) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO "
      "UPDATE SET project_path = excluded.project_path, config_json = excluded.config_json",
      {profile.id, profile.project_path, profile.serialize()});
  if (!r) return std::move(r).error();
  return {};
}

Status delete_expert_profile(Connection& conn, std::string_view id) {
  auto r = conn.execute("DELETE FROM expert_profiles WHERE id = ?1", {id});
  if (!r) return std::move(r).error();
  return {};
}

Result<ExpertProfile> load_expert_profile(Connection& conn, std::string_view id) {
  auto text = conn.query_row<std::string>("SELECT config_json FROM expert_profiles WHERE id = ?1", {id},
                                          [](const Row& row) { return row.text(0); });
  if (!text) return std::move(text).error();
  // Two layers are unwrapped here: the outer result fails on a database error, while an empty
  // inner value means that no row has this id.
  if (!*text) return Error::plain(std::string(kExpertProfileMissing));
  auto profile = ExpertProfile::from_json_text(**text);
  if (!profile)
    return Error::plain(std::string(kExpertProfileDamaged));  // the reader's text would mean nothing to the user
  return profile;
}

Task<Status> ensure_expert_endpoint_model(Database& db, const std::string& endpoint_id,
                                          const std::string& model_id) {
  auto endpoints = co_await db.list_api_endpoints();
  if (!endpoints) co_return std::move(endpoints).error();
  // One endpoint must satisfy both conditions. If E1 offers M1 and E2 offers M2, the pair E1 with
  // M2 is refused although both names exist.
  for (const auto& e : *endpoints)
    if (e.id == endpoint_id && e.offers(model_id)) co_return Status{};
  co_return Error::plain(std::string(kEndpointModelUnavailable));
}

Task<Result<std::vector<ExpertProfile>>> list_experts(Database& db, Runtime& runtime, std::string project_path) {
  if (!project_path.empty()) {
    auto dir = co_await runtime.blocking([p = project_path] { return validate_project_dir(p); });
    if (!dir) co_return std::move(dir).error();
    project_path = std::move(*dir);
  }
  co_return co_await db.run(
      [p = std::move(project_path)](Connection& conn) { return list_expert_profiles(conn, p); });
}

Task<Result<ExpertProfile>> save_expert(Database& db, Runtime& runtime, ExpertProfile profile) {
  profile.group = std::string(trim(profile.group));
  if (!profile.project_path.empty()) {
    // The returned folder replaces the caller's spelling, because list_expert_profiles matches
    // project_path as exact text; list_experts puts its argument through the same step.
    auto dir = co_await runtime.blocking([p = profile.project_path] { return validate_project_dir(p); });
    if (!dir) co_return std::move(dir).error();
    profile.project_path = std::move(*dir);
  }
  // An empty id makes a new expert. A given id must parse as a UUID, and if it is already stored,
  // the write below replaces that expert's profile.
  if (profile.id.empty())
    profile.id = new_uuid_v4();
  else if (!Uuid::parse(profile.id))
    co_return Error::plain(std::string(kInvalidExpertId));
  if (profile.endpoint_id && profile.model_id) {
    Status ok = co_await ensure_expert_endpoint_model(db, *profile.endpoint_id, *profile.model_id);
    if (!ok) co_return std::move(ok).error();
  }
  // The build also validates the profile, before any skill is looked at. Its result is dropped:
  // what gets stored is the profile as configured, without the rules a snapshot adds to its
  // effective copy.
  auto snapshot = co_await build_expert_snapshot_checked(db, runtime, profile);
  if (!snapshot) co_return std::move(snapshot).error();
  // The lambda captures a copy, since the profile is still needed as the answer after the write.
  Status saved = co_await db.run([profile](Connection& conn) { return save_expert_profile(conn, profile); });
  if (!saved) co_return std::move(saved).error();
  co_return profile;
}

}  // namespace corvane::services::experts
