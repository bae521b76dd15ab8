/*
 * Creates sessions and moves them between project folders, holding an expert session to the
 * project it was bound to. Creation runs its checks first and writes last, in a single database
 * call, so a refusal at an earlier step stores nothing. The expert is loaded, tied to the project
 * and tried out in a snapshot build; its endpoint and model then fill what the request left open.
 * A move reads the session's binding first to decide whether the folder may change.
 */
#include "services/experts/expert_sessions.h"

#include "core/runtime.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "services/db/database.h"
#include "services/db/project_identity.h"
#include "services/db/session_records.h"
#include "services/db/registry_store.h"
#include "services/db/session_create.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/expert_store.h"
#include "services/experts/expert_validation.h"
#include "services/experts/handoff_checks.h"
#include "services/experts/session_binding.h"

namespace corvane::services::experts {

namespace {

// The expert's frozen copy for a session of `project_path`, proven usable there.
Task<Result<ExpertProfile>> bind_expert(Database& db, Runtime& runtime, const std::string& expert_id,
                                        const std::optional<std::string>& project_path) {
  // The expert is looked up before the project is tested, so a missing expert is reported ahead of
  // a missing project. The project test must in turn come before the lambda below, which
  // dereferences project_path.
  auto loaded = co_await db.run([id = expert_id](db::Connection& c) { return load_expert_profile(c, id); });
  if (!loaded) co_return std::move(loaded).error();
  if (!project_path) co_return Error::plain(std::string(kExpertSessionNeedsProject));
  auto bind = [p = std::move(*loaded), dir = *project_path]() mutable {
    return check_expert_project(std::move(p), dir);
  };
  auto bound = co_await runtime.blocking(std::move(bind));
  if (!bound) co_return std::move(bound).error();
  // Built only for its verdict, then dropped: a skill that cannot be resolved ends the creation
  // here. The build takes its own copy of the profile, so the bound one can still be returned.
  auto snapshot = co_await build_expert_snapshot_checked(db, runtime, *bound);
  if (!snapshot) co_return std::move(snapshot).error();
  co_return std::move(*bound);
}

}  // namespace

Task<Result<Session>> create_session(Database& db, Runtime& runtime, SessionCreateRequest req) {
  // A hand-off names its project before anything else is looked at.
  if (req.handoff && !req.project_path) co_return Error::plain(std::string(kHandoffNeedsProject));
  std::optional<ExpertProfile> profile;
  if (req.expert_id) {
    auto bound = co_await bind_expert(db, runtime, *req.expert_id, req.project_path);
    if (!bound) co_return std::move(bound).error();
    profile = std::move(*bound);
  }

  std::optional<std::string> want_endpoint = req.endpoint_id;
  std::optional<std::string> want_model = req.model;
  // Endpoint and model fall back separately, so the pair can mix sources: a request naming only
  // model M2, with an expert fixed to endpoint E1 and model M1, gives E1 with M2. That mixed pair
  // is what gets checked below, and it is refused if E1 does not offer M2.
  if (!want_endpoint && profile) want_endpoint = profile->endpoint_id;
  if (!want_model && profile) want_model = profile->model_id;
  if (want_endpoint && want_model) {
    Status ok = co_await ensure_expert_endpoint_model(db, *want_endpoint, *want_model);
    if (!ok) co_return std::move(ok).error();
  }
  auto inputs = co_await db.load_selection_inputs();
  if (!inputs) co_return std::move(inputs).error();
  ModelSelection chosen = resolve_initial_model_selection(inputs->endpoints, inputs->default_model, want_endpoint,
                                                          want_model, inputs->default_endpoint_id);

  Session session;
  session.id = new_uuid_v4();
  session.title = req.title.value_or(std::string(kDefaultSessionTitle));
  session.project_path = req.project_path;
  session.model = chosen.model;
  session.created_at = format_rfc3339(std::chrono::system_clock::now());
  session.updated_at = format_rfc3339(std::chrono::system_clock::now());

  // Tested after the endpoint and model steps, so their errors are reported first; nothing has
  // been written at this point.
  if (req.handoff && !profile) co_return Error::plain(std::string(kHandoffNeedsExpert));

  NewSessionRecord record;
  record.session = session;
  record.handoff = std::move(req.handoff);
  record.project_path = req.project_path;
  // The whole profile text goes in beside the id, so saving the expert again later does not alter
  // what this session was bound to.
  if (profile) record.expert = NewSessionRecord::FrozenExpert{profile->id, profile->serialize()};
  record.endpoint_id = chosen.endpoint_id;
  Status written = co_await db.run(
      [r = std::move(record)](db::Connection& c) { return store_new_session(c, r); });
  if (!written) co_return std::move(written).error();
  co_return session;
}

Task<Result<bool>> move_session_project(Database& db, Runtime& runtime, const std::string& id,
                                        std::string project_path) {
  auto binding = co_await get_session_binding(db, id);
  if (!binding) co_return std::move(binding).error();
  if (binding->expert) {
    auto validate = [p = std::move(project_path)] { return validate_project_dir(p); };
    auto dir = co_await runtime.blocking(std::move(validate));
    if (!dir) co_return std::move(dir).error();
    // The comparison uses the folder as validate_project_dir returns it, not the caller's
    // spelling.
    if (*dir != binding->expert->project_path) co_return Error::plain("专家会话已绑定项目，请在目标项目新建会话");
    co_return false;
  }
  // Only a session without an expert gets here, so project_path has not been moved into the lambda
  // above.
  Status s = co_await db.update_session_project_path(id, std::move(project_path));
  if (!s) co_return std::move(s).error();
  co_return true;
}

}  // namespace corvane::services::experts
