// The experts as the application's agent connections see them: a session's binding, read with
// its rules, and the runtime of its expert (snapshot, published view and agent options) for a
// new agent process. Installed by set-up as the preparation's experts.
#pragma once

#include <filesystem>
#include <memory>

#include "acp/runtime_prep/runtime_preparation.h"
#include "services/expert_teams/team_runtime.h"

namespace corvane::app {

class AppRuntimeExperts final : public acp::RuntimeExperts {
 public:
  // Installs the team runtime as the experts' access to imported team packages, and clears
  // the staging folders an interrupted import left behind.
  AppRuntimeExperts(std::shared_ptr<services::Database> db, Runtime& runtime, std::filesystem::path claude_dir);

  Task<Result<services::experts::SessionExpertBinding>> session_binding(const std::string& session_id) override;
  Task<acp::ExpertResult<std::string>> validate_project_dir(const std::filesystem::path& dir) override;
  Task<acp::ExpertResult<services::endpoints::ExpertRuntimeEntry>> refresh_expert_snapshot(
      const services::experts::SessionExpertBinding& binding) override;
  Task<acp::ExpertResult<services::endpoints::ExpertRuntimeEntry>> prepare_expert_runtime_view(
      const services::experts::SessionExpertBinding& binding) override;
  std::shared_ptr<services::endpoints::ExpertTeamRuntime> team_runtime() override { return teams_; }

 private:
  std::shared_ptr<services::Database> db_;
  Runtime& runtime_;
  std::filesystem::path claude_dir_;
  std::shared_ptr<services::expert_teams::TeamRuntime> teams_;
};

}  // namespace corvane::app
