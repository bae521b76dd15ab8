#include "chat/experts/session_set_expert.h"

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/runtime_table.h"
#include "acp/ledger/session_ledger.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/experts/expert_snapshot.h"
#include "services/experts/expert_store.h"
#include "services/experts/expert_validation.h"
#include "services/run_store/execution_pool.h"

namespace corvane::chat::experts {

namespace ex = services::experts;

namespace {

Task<Result<ex::SessionExpertBinding>> change_binding(const SetExpertServices& s, const std::string& session_id,
                                                      const std::optional<std::string>& expert_id) {
  auto session = co_await s.db->get_session(session_id);
  if (!session) co_return std::move(session).error();
  if (!*session) co_return Error::plain(std::string(ex::kBindingSessionMissing));
  std::optional<ex::ExpertProfile> copy;
  if (expert_id) {
    auto loaded = co_await s.db->run(
        [id = *expert_id](services::db::Connection& c) { return ex::load_expert_profile(c, id); });
    if (!loaded) co_return std::move(loaded).error();
    if (!(*session)->project_path) co_return Error::plain(std::string(ex::kBindNeedsProject));
    auto checked = co_await s.runtime->blocking(
        [p = std::move(*loaded), root = *(*session)->project_path]() mutable {
          return ex::check_expert_project(std::move(p), root);
        });
    if (!checked) co_return std::move(checked).error();
    auto snapshot = co_await ex::build_expert_snapshot_checked(*s.db, *s.runtime, *checked);
    if (!snapshot) co_return std::move(snapshot).error();
    copy = std::move(*checked);
  }
  co_return co_await s.db->run([session_id, copy = std::move(copy)](services::db::Connection& c) {
    return ex::bind_session_expert(c, session_id, copy);
  });
}

}  // namespace

Task<Result<ex::SessionExpertBinding>> set_session_expert(SetExpertServices s, std::string session_id,
                                                          std::optional<std::string> expert_id) {
  if (!s.pool) co_return Error::plain("connection pool is not ready");
  // A session whose reload failed because its expert's resources went away is not stuck: the
  // new binding replaces its runtime anyway.
  if (Status admitted = co_await acp::SessionLedger(s.pool, session_id).admit_rebinding(); !admitted)
    co_return std::move(admitted).error();
  // Given back on every road, also when the window abandons the call.
  services::run_store::PoolMarkGuard gate(s.runtime->executor(), s.pool,
                                          services::run_store::PoolMarkGuard::session_gate(session_id));
  auto changed = co_await change_binding(s, session_id, expert_id);
  if (changed && s.launcher) (void)co_await s.launcher->remove_session_and_dispose(session_id);
  co_await gate.release();
  co_return changed;
}

Task<Result<ExpertSendCheck>> check_expert_for_send(services::Database& db, Runtime& runtime,
                                                    std::shared_ptr<acp::AcpPool> pool, const std::string& session_id,
                                                    const ex::ExpertProfile& copy) {
  auto snapshot = co_await ex::build_expert_snapshot_checked(db, runtime, copy);
  if (!snapshot) co_return std::move(snapshot).error();
  auto fingerprint = ex::snapshot_fingerprint(*snapshot);
  if (!fingerprint) co_return std::move(fingerprint).error();
  ExpertSendCheck out;
  for (const auto& id : snapshot->profile.skill_ids)
    if (auto it = snapshot->skill_names_by_id.find(id); it != snapshot->skill_names_by_id.end())
      out.skill_names.push_back(it->second);
  if (pool) {
    // An agent that runs already must run on this very view; one still starting is prepared
    // from the binding read just now.
    auto refused = co_await acp::SessionLedger(std::move(pool), session_id)
                       .read_runtime([&](const acp::AcpRuntimeHandle* h, const services::DiagnosticContext&) {
                         if (!h || h->kind != acp::AcpRuntimeHandle::Kind::live || !h->is_ready())
                           return std::optional<std::string>();
                         return check_expert_skill_view(h, *fingerprint);
                       });
    if (refused) co_return Error::plain(*refused);
  }
  out.fingerprint = std::move(*fingerprint);
  co_return out;
}

std::optional<std::string> check_expert_skill_view(const acp::AcpRuntimeHandle* handle,
                                                   std::string_view fingerprint) {
  if (handle && handle->kind == acp::AcpRuntimeHandle::Kind::live && handle->is_alive() && handle->expert_view_key && *handle->expert_view_key == fingerprint)
    return std::nullopt;
  return std::string(kExpertViewChanged);
}

}  // namespace corvane::chat::experts
