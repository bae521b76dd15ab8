/*
 * Turns a session's expert binding into the entry an agent launch reads, by refreshing the
 * snapshot and flattening the resulting view. The refresh and the prepare call share one path, so
 * they fail in the same ways. Callers get two kinds of failure: an ExpertCheckError carrying text,
 * or a plain Error. The team runtime made at construction is shared between the experts' package
 * access and the launch.
 */
#include "app/runtime_experts.h"

#include "core/runtime.h"
#include "services/db/project_identity.h"
#include "services/experts/expert_view.h"
#include "services/experts/team_packages.h"

namespace corvane::app {

namespace ex = services::experts;
namespace ep = services::endpoints;
using Entry = acp::ExpertResult<ep::ExpertRuntimeEntry>;

namespace {

// The options' view of the expert: the completed rules, the chosen lists, and the whole profile
// in its canonical form.
ep::ExpertRuntimeEntry entry_of(ex::ExpertRuntimeView view) {
  // p refers into view, so the moves below take other fields of view and leave effective_profile
  // intact.
  ep::ExpertRuntimeEntry e;
  const ex::ExpertProfile& p = view.effective_profile;
  e.profile.id = p.id;
  e.profile.name = p.name;
  e.profile.role = p.role;
  e.profile.rules = p.rules;
  e.profile.skill_ids = p.skill_ids;
  e.profile.mcp_ids = p.mcp_ids;
  e.profile.builtin_tools = p.builtin_tools;
  if (p.team) {
    ep::ExpertTeamConfig team;
    team.allow_member_execution = p.team->allow_member_execution;
    for (const auto& m : p.team->members) team.members.push_back({m.rules, m.authorized_mcp_ids, m.skill_ids});
    e.profile.team = std::move(team);
  }
  // serialize() must yield valid JSON, as parse throws on anything else.
  e.profile.config = nlohmann::json::parse(p.serialize());
  e.skill_names = std::move(view.skill_names);
  e.extra_skill_names = std::move(view.team_project_skill_names);
  e.view_root = std::move(view.view_dir);
  e.view_key = std::move(view.view_key);
  e.member_skill_names = std::move(view.member_skill_names);
  return e;
}

}  // namespace

// teams_ is built from the member claude_dir_, since the parameter has been moved from by then;
// this relies on claude_dir_ being declared before teams_. The posted clean-up holds its own store
// value instead of this object, and its outcome is ignored.
AppRuntimeExperts::AppRuntimeExperts(std::shared_ptr<services::Database> db, Runtime& runtime,
                                     std::filesystem::path claude_dir)
    : db_(std::move(db)),
      runtime_(runtime),
      claude_dir_(std::move(claude_dir)),
      teams_(std::make_shared<services::expert_teams::TeamRuntime>(claude_dir_)) {
  ex::install_team_packages(teams_);
  (void)runtime_.post_blocking([store = teams_->store()] { store.remove_stale_staging(); });
}

Task<Result<ex::SessionExpertBinding>> AppRuntimeExperts::session_binding(const std::string& session_id) {
  co_return co_await ex::get_session_binding(*db_, session_id);
}

Task<acp::ExpertResult<std::string>> AppRuntimeExperts::validate_project_dir(const std::filesystem::path& dir) {
  // The job owns a string copy of the path, so it does not depend on the caller's reference.
  auto checked = co_await runtime_.blocking([d = dir.string()] { return services::validate_project_dir(d); });
  if (!checked) co_return acp::ExpertCheckError{checked.error().text()};
  co_return std::move(*checked);
}

Task<Entry> AppRuntimeExperts::refresh_expert_snapshot(const ex::SessionExpertBinding& binding) {
  if (!binding.expert) co_return Error::plain("the session has no expert");
  auto view = co_await ex::refresh_expert_snapshot(*db_, runtime_, *binding.expert, claude_dir_);
  if (!view) {
    // An unavailable expert becomes a check error with its text; other failures pass on as the
    // underlying Error.
    if (view.error().unavailable) co_return acp::ExpertCheckError{view.error().text()};
    co_return view.error().error;
  }
  co_return entry_of(std::move(*view));
}

// The view of the binding dispatch checked: the same build, from that binding's frozen copy.
Task<Entry> AppRuntimeExperts::prepare_expert_runtime_view(const ex::SessionExpertBinding& binding) {
  co_return co_await refresh_expert_snapshot(binding);
}

}  // namespace corvane::app
