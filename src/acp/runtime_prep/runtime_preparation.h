// Runtime preparation before an agent connects: everything the agent will see, assembled once
// and frozen into an AgentRuntimeConfig (endpoints and models, MCP servers with their commands
// and credentials, the instructions of each project, the options of expert sessions), and the
// view folders through which it finds skills and plugins (the general view, one view per
// project, each expert session's own view).
//
// ConnectionRuntimePreparation is what stands behind the RuntimePreparation seam of
// runtime_snapshot.h: the launch, the dispatch and worker captures and the reload all run it.
// While it runs, the starting connection's progress (found through the diagnostic context) is
// in phase resources.
//
// The subsystems it draws on that are not part of the pool come in through the seams below;
// each default is that subsystem's empty state, so a plain session prepares without them:
//   RuntimeExtensions  (extension registry and runtime views) - no MCP server, an empty general
//                       view, no project view, views that link nothing
//   RuntimeExperts     (experts and expert teams) - no session is an expert session
//   RuntimeCredentials (TFS and Lumidex) - no credentials for the built-in servers
//   RuntimeRules       (rules and artifacts) - no rules: nothing excluded, nothing appended
//
// Errors are texts (the constants below and those of project_preparation.h; the neighbours'
// errors pass with their own text). The preparation takes no pool lock; every database read
// goes through Database::run and the filesystem work through the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/runtime_prep/project_preparation.h"
#include "acp/runtime_prep/runtime_snapshot.h"
#include "core/error.h"
#include "core/task.h"
#include "services/experts/session_binding.h"
#include "services/db/registry_records.h"
#include "services/endpoints/runtime_views.h"
#include "services/endpoints/session_options.h"

namespace corvane {
class Runtime;
}
namespace corvane::services {
class Database;
}

namespace corvane::acp {

inline constexpr std::string_view kExpertProjectMismatch = "专家会话项目不匹配";
inline constexpr std::string_view kExpertEndpointGone = "会话绑定的端点已不存在，请重新选择端点";
inline constexpr std::string_view kExpertModelGone = "会话选择的模型已不可用，请重新选择模型";
inline constexpr std::string_view kExpertBindingChanged = "专家会话配置已变化，请重新发送";
inline constexpr std::string_view kGeneralViewMissing = "General 资源视图未准备";
inline constexpr std::string_view kTfsPreferredCollection = "QUENMARK-6.0";

// One session whose runtime is prepared.
using RuntimePreparationTarget = ReloadIntent;

// An error raised while checking an expert target: it fails that target only. Any other error
// stops the preparation.
struct ExpertCheckError {
  std::string text;
};
template <class T>
using ExpertResult = std::variant<T, ExpertCheckError, Error>;

// ---- the neighbours' seams -------------------------------------------------------------------

struct McpBindingInputs {
  std::optional<std::filesystem::path> node_program;
  std::optional<std::string> tfs_token, tfs_collection;
  std::optional<std::string> lumidex_token, lumidex_project_id;
};

class RuntimeExtensions {
 public:
  virtual ~RuntimeExtensions() = default;
  // The registered MCP servers (enabled or not).
  virtual Task<Result<std::vector<services::McpServerConfig>>> list_mcp_servers();
  // The runtime entry of one server (a "name" and its transport); none when it cannot be bound.
  virtual std::optional<nlohmann::json> bind_mcp_server(const services::McpServerConfig& server,
                                                        const McpBindingInputs& inputs);
  // Publishes the general runtime view below `views_root` from the enabled resources, its file
  // work on `runtime`'s blocking pool under `context`, counted and cancelled through `work`.
  // Its path.
  virtual Task<Result<std::filesystem::path>> publish_general_view(
      Runtime& runtime, services::DiagnosticContext context, std::filesystem::path views_root,
      std::shared_ptr<services::extensions::RuntimeWork> work);
  virtual std::shared_ptr<ProjectPreparationConsumer> project_consumer();
  virtual std::shared_ptr<services::endpoints::RuntimeViewBuilder> view_builder();
};

class RuntimeExperts {
 public:
  virtual ~RuntimeExperts() = default;
  // The session's binding; `expert` none for a plain session.
  virtual Task<Result<services::experts::SessionExpertBinding>> session_binding(const std::string& session_id);
  // The normalised project folder, or an expert-check error.
  virtual Task<ExpertResult<std::string>> validate_project_dir(const std::filesystem::path& dir);
  // Rebuilds the expert's runtime from the binding and the current resources.
  virtual Task<ExpertResult<services::endpoints::ExpertRuntimeEntry>> refresh_expert_snapshot(
      const services::experts::SessionExpertBinding& binding);
  // Lays out the expert's runtime view from the binding the caller expected.
  virtual Task<ExpertResult<services::endpoints::ExpertRuntimeEntry>> prepare_expert_runtime_view(
      const services::experts::SessionExpertBinding& binding);
  virtual std::shared_ptr<services::endpoints::ExpertTeamRuntime> team_runtime();
};

struct TfsCredentials {
  std::string token;
  std::string collection;
};
struct LumidexCredentials {
  std::string token;
  std::string project_id;
};
class RuntimeCredentials {
 public:
  virtual ~RuntimeCredentials() = default;
  virtual Task<std::optional<TfsCredentials>> tfs();
  virtual Task<std::optional<LumidexCredentials>> lumidex();
};

class RuntimeRules {
 public:
  virtual ~RuntimeRules() = default;
  // The project's rules with the built-in guidance added.
  virtual Task<services::endpoints::SessionInstructions> instructions_for(
      const std::filesystem::path& project_dir);
};

// The TFS server's default collection from the stored collections (objects with "name" and
// "accessible"): the selected one when set, else the first named kTfsPreferredCollection, else
// the first accessible one, else the first; none without collections.
std::optional<std::string> choose_tfs_collection(const nlohmann::json& collections,
                                                 const std::optional<std::string>& selected);

// ---- the preparation -------------------------------------------------------------------------

struct PreparationServices {
  std::shared_ptr<services::Database> db;
  Runtime* runtime = nullptr;  // the blocking pool
  std::shared_ptr<ProjectPreparations> projects;
  // The agent configuration root (~/.corvane/.claude); the views live in its ".runtime-views".
  std::filesystem::path claude_dir;
  std::function<std::optional<std::filesystem::path>()> node_program;
  std::shared_ptr<RuntimeExtensions> extensions = std::make_shared<RuntimeExtensions>();
  std::shared_ptr<RuntimeExperts> experts = std::make_shared<RuntimeExperts>();
  std::shared_ptr<RuntimeCredentials> credentials = std::make_shared<RuntimeCredentials>();
  std::shared_ptr<RuntimeRules> rules = std::make_shared<RuntimeRules>();

  // The services of a normal launch: the neighbours' empty states (`extensions` when given),
  // the agent configuration root of the user's home, and a project table whose works run on
  // `runtime`'s executor with the extensions' project consumer. The home folder's error when it
  // cannot be determined.
  // `projects` is the application's table of project runtimes (ProjectSkillsState::projects);
  // none: a table of its own.
  static Result<PreparationServices> for_app(
      std::shared_ptr<services::Database> db, Runtime& runtime,
      std::shared_ptr<const Timeouts> timeouts,
      std::function<std::optional<std::filesystem::path>()> node_program,
      std::shared_ptr<RuntimeExtensions> extensions = nullptr,
      std::shared_ptr<services::extensions::ProjectRuntimeCache> projects = nullptr);
};

struct PreparedRuntime {
  services::endpoints::AgentRuntimeConfig config;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t captured_at_ms = 0;  // since the Unix epoch, 0 before it
  std::map<std::string, std::string> failed_targets;
};

// The work itself, in this order: blank resume ids refused before anything is read; endpoints;
// expert checks per target; MCP servers bound (with the built-in servers' credentials only when
// a server is left); the expert MCP check; the general view (only for an ordinary target); one
// project preparation per distinct project of the ordinary targets; the default model; the
// instructions of each project; the session entries and the experts' options.
Task<Result<PreparedRuntime>> prepare_connection_runtime(
    const PreparationServices& services, services::DiagnosticContext context,
    std::vector<RuntimePreparationTarget> targets,
    std::map<std::string, services::experts::SessionExpertBinding> expected_bindings, std::uint64_t generation);

// The inner scope: progress in resources, the preparation, then the run's views linked
// (link_runtime_resources).
Task<Result<PreparedRuntime>> prepare_runtime_scope(
    const PreparationServices& services, services::DiagnosticContext context,
    std::vector<RuntimePreparationTarget> targets,
    std::map<std::string, services::experts::SessionExpertBinding> expected_bindings, std::uint64_t generation);

// The launch's and the context transitions' entry point: the inner scope under a fresh
// diagnostic context (capture_context); a failed target fails the capture with its text.
struct CapturedRuntime {
  services::endpoints::AgentRuntimeConfig config;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t captured_at_ms = 0;
};
Task<Result<CapturedRuntime>> capture_runtime_snapshot(
    const PreparationServices& services, services::DiagnosticContext caller,
    std::vector<RuntimePreparationTarget> targets, std::uint64_t generation,
    std::map<std::string, services::experts::SessionExpertBinding> expected_bindings = {});

// The RuntimePreparation seam filled: the inner scope without expected bindings. An entry the
// caller already holds for a session (the dispatch capture's) replaces the one built here.
class ConnectionRuntimePreparation final : public RuntimePreparation {
 public:
  explicit ConnectionRuntimePreparation(PreparationServices services)
      : services_(std::move(services)) {}
  Task<PreparationOutcome> prepare(services::DiagnosticContext context, SessionEntryTable entries,
                                   std::vector<ReloadIntent> requests,
                                   std::uint64_t generation) override;

 private:
  PreparationServices services_;
};

}  // namespace corvane::acp
