/*
 * Prepares the runtime configuration for a set of session targets and supplies the empty default
 * answers of the services it asks. prepare_connection_runtime sorts targets into ordinary, expert
 * and failed ones, binds MCP servers, prepares views, reads instructions and builds the
 * configuration; prepare_runtime_scope then links the resources into it. The steps share one
 * CheckedTargets value, and later steps rely on the failures that earlier ones put there. A
 * problem of one target is recorded as text under its session, while an Error stops the whole run.
 * capture_runtime_snapshot turns a recorded failure into an error, whereas
 * ConnectionRuntimePreparation::prepare returns the failures beside the snapshot.
 */
#include "acp/runtime_prep/runtime_preparation.h"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "acp/ledger/preparations.h"
#include "acp/runtime_prep/runtime_config_entries.h"
#include "acp/startup/runtime_progress.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/extensions/config_roots.h"
#include "services/db/database.h"
#include "services/db/session_records.h"
#include "services/diagnostics/diagnostic_records.h"

namespace corvane::acp {

namespace fs = std::filesystem;
using services::endpoints::AgentRuntimeConfig;
using services::endpoints::ExpertRuntimeEntry;

// ---- the empty states of the neighbours ------------------------------------------------------

namespace {

// A view that is its source folder: with nothing to link, the run sees the folder as it is.
class SourceFolderView final : public services::endpoints::RuntimeView {
 public:
  explicit SourceFolderView(fs::path root) : root_(std::move(root)) {}
  fs::path root() const override { return root_; }
  // The view is the source folder itself, so there is nothing separate to keep or release.
  void set_hold(bool) override {}

 private:
  fs::path root_;
};

class SourceFolderViews final : public services::endpoints::RuntimeViewBuilder {
 public:
  // Ignores the target path and the work object and creates nothing on disk; the returned view
  // only remembers the source path.
  Result<std::shared_ptr<services::endpoints::RuntimeView>> build(
      const fs::path& source, const fs::path&, services::extensions::RuntimeWork&) override {
    return std::shared_ptr<services::endpoints::RuntimeView>(
        std::make_shared<SourceFolderView>(source));
  }
};

}  // namespace

Task<Result<std::vector<services::McpServerConfig>>> RuntimeExtensions::list_mcp_servers() {
  co_return std::vector<services::McpServerConfig>{};
}

// An empty result means the server cannot be bound; bind_mcp_servers then leaves it out of its
// list.
std::optional<nlohmann::json> RuntimeExtensions::bind_mcp_server(const services::McpServerConfig&,
                                                                 const McpBindingInputs&) {
  return std::nullopt;
}

Task<Result<fs::path>> RuntimeExtensions::publish_general_view(
    Runtime& runtime, services::DiagnosticContext, fs::path views_root,
    std::shared_ptr<services::extensions::RuntimeWork> work) {
  // Directory creation runs through runtime.blocking rather than in the coroutine itself. The
  // closure copies the path and the shared work pointer, so it does not depend on the coroutine's
  // parameters.
  co_return co_await runtime.blocking([views_root, work]() -> Result<fs::path> {
    // Cancellation is checked once, before the disk is touched.
    if (work->cancelled()) return Error::from_text(services::extensions::kWorkCancelled);
    const fs::path view = views_root / "general";
    std::error_code ec;
    // An existing directory is no error here, so publishing the same view again succeeds.
    fs::create_directories(view, ec);
    if (ec)
      return Error::plain("Failed to create runtime view " + view.string() + ": " + ec.message());
    // Progress is counted only after the folder exists, so a failed creation adds nothing.
    work->add_nodes(1);
    work->mark_progress();
    return view;
  });
}

std::shared_ptr<ProjectPreparationConsumer> RuntimeExtensions::project_consumer() {
  return std::make_shared<NoProjectResourcesConsumer>();
}

std::shared_ptr<services::endpoints::RuntimeViewBuilder> RuntimeExtensions::view_builder() {
  return std::make_shared<SourceFolderViews>();
}

// check_expert_target treats a binding without an expert as an ordinary target, so the other
// expert calls are not reached for it.
Task<Result<services::experts::SessionExpertBinding>> RuntimeExperts::session_binding(const std::string&) {
  co_return services::experts::SessionExpertBinding{};
}

Task<ExpertResult<std::string>> RuntimeExperts::validate_project_dir(const fs::path& dir) {
  // Works on the path text alone: "/a/./b/../c" becomes "/a/c". The disk is not read and symbolic
  // links are not resolved.
  co_return ExpertResult<std::string>(dir.lexically_normal().string());
}

Task<ExpertResult<ExpertRuntimeEntry>> RuntimeExperts::refresh_expert_snapshot(
    const services::experts::SessionExpertBinding&) {
  co_return ExpertResult<ExpertRuntimeEntry>(Error::plain("expert runtimes are not available"));
}

Task<ExpertResult<ExpertRuntimeEntry>> RuntimeExperts::prepare_expert_runtime_view(
    const services::experts::SessionExpertBinding&) {
  co_return ExpertResult<ExpertRuntimeEntry>(Error::plain("expert runtimes are not available"));
}

// Callers must expect null. fail_unavailable_experts answers it by failing the team experts with
// kTeamRuntimeMissing.
std::shared_ptr<services::endpoints::ExpertTeamRuntime> RuntimeExperts::team_runtime() {
  return nullptr;
}

// Without credentials, bind_mcp_servers leaves the matching token fields of its inputs as they
// were.
Task<std::optional<TfsCredentials>> RuntimeCredentials::tfs() {
  co_return std::nullopt;
}
Task<std::optional<LumidexCredentials>> RuntimeCredentials::lumidex() {
  co_return std::nullopt;
}

Task<services::endpoints::SessionInstructions> RuntimeRules::instructions_for(const fs::path&) {
  co_return services::endpoints::SessionInstructions{};
}

// Picks a collection in falling priority: the caller's selection, the preferred name, the first
// accessible named one, then the first named one. An empty list gives no result even with a
// selection.
std::optional<std::string> choose_tfs_collection(const nlohmann::json& collections,
                                                 const std::optional<std::string>& selected) {
  if (!collections.is_array() || collections.empty()) return std::nullopt;
  // The selection is taken as given, without being looked up in the list.
  if (selected && !selected->empty()) return selected;
  // A collection may be a bare string or an object with a text "name"; other shapes have no name
  // and are passed over by the loops below.
  auto name_of = [](const nlohmann::json& c) -> std::optional<std::string> {
    if (c.is_string()) return c.get<std::string>();
    if (!c.is_object()) return std::nullopt;
    auto n = c.find("name");
    if (n == c.end() || !n->is_string()) return std::nullopt;
    return n->get<std::string>();
  };
  // The preferred name wins even if its entry is not marked accessible. An entry without a name
  // yields an empty optional, which never equals the text.
  for (const auto& c : collections)
    if (name_of(c) == std::string(kTfsPreferredCollection)) return name_of(c);
  // With A unmarked and B marked accessible, and neither being the preferred name, B is chosen
  // although A comes first. Bare strings carry no mark and are left to the last loop.
  for (const auto& c : collections)
    if (c.is_object() && c.value("accessible", false) && name_of(c)) return name_of(c);
  for (const auto& c : collections)
    if (auto n = name_of(c)) return n;
  return std::nullopt;
}

// ---- the preparation -------------------------------------------------------------------------

Result<PreparationServices> PreparationServices::for_app(
    std::shared_ptr<services::Database> db, Runtime& runtime,
    std::shared_ptr<const Timeouts> timeouts,
    std::function<std::optional<fs::path>()> node_program,
    std::shared_ptr<RuntimeExtensions> extensions,
    std::shared_ptr<services::extensions::ProjectRuntimeCache> projects) {
  // Resolved first, so a missing folder ends the call before any service is set up.
  auto claude_dir = services::extensions::app_claude_dir();
  if (!claude_dir) return std::move(claude_dir).error();
  PreparationServices s;
  s.db = std::move(db);
  // A plain pointer: the runtime must outlive the services built here.
  s.runtime = &runtime;
  s.claude_dir = std::move(*claude_dir);
  s.node_program = std::move(node_program);
  // A null argument keeps the member's initial value. This has to be settled before the project
  // preparations are made, because they take their consumer from s.extensions.
  if (extensions) s.extensions = std::move(extensions);
  if (!projects) projects = std::make_shared<services::extensions::ProjectRuntimeCache>();
  s.projects = std::make_shared<ProjectPreparations>(
      runtime.executor(), s.extensions->project_consumer(), std::move(timeouts),
      std::move(projects));
  return s;
}

namespace {

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would turn into a huge number in the unsigned cast, so it is
  // reported as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The expert checks of one target: the prepared expert, none for an ordinary target, the text
// that fails the target, or an error that stops the preparation.
struct TargetCheck {
  std::optional<ExpertRuntimeEntry> expert;
  std::optional<std::string> failure;
};

// Decides what one target is. The checks run from the stored session to the binding, the folder,
// the endpoint and model, and last the expert's own preparation, so that step runs only for a
// target that passed the rest. A matching entry in `expected` is consumed. The coroutine holds its
// arguments by reference, so the caller must keep them alive until it finishes.
Task<Result<TargetCheck>> check_expert_target(
    const PreparationServices& s, const RuntimePreparationTarget& target,
    const std::vector<services::ApiEndpoint>& endpoints,
    std::map<std::string, services::experts::SessionExpertBinding>& expected) {
  auto session = co_await s.db->get_session(target.session_id);
  if (!session) co_return std::move(session).error();
  // A session that is not stored has no binding to look up and counts as ordinary.
  if (!*session) co_return TargetCheck{};
  auto binding = co_await s.experts->session_binding(target.session_id);
  if (!binding) co_return std::move(binding).error();
  if (!binding->expert) co_return TargetCheck{};
  const services::experts::SessionExpertBinding& bound = *binding;

  // Wraps a text as a successful result holding a failure, so that only this target fails and the
  // others go on.
  auto failed = [](std::string text) {
    return Result<TargetCheck>(TargetCheck{std::nullopt, std::move(text)});
  };
  auto dir = co_await s.experts->validate_project_dir(target.project_dir);
  if (auto* e = std::get_if<Error>(&dir)) co_return *e;
  if (auto* e = std::get_if<ExpertCheckError>(&dir)) co_return failed(e->text);
  // Compared as text, so the stored project path must have the same form that validate_project_dir
  // returns.
  if (std::get<std::string>(dir) != bound.expert->project_path)
    co_return failed(std::string(kExpertProjectMismatch));

  // A target without an endpoint skips the model check too. With one, the model must be listed by
  // that very endpoint and be active; the same model id under another endpoint does not count.
  if (target.endpoint_id) {
    auto endpoint =
        std::find_if(endpoints.begin(), endpoints.end(),
                     [&](const services::ApiEndpoint& e) { return e.id == *target.endpoint_id; });
    if (endpoint == endpoints.end()) co_return failed(std::string(kExpertEndpointGone));
    if (target.model_id && std::none_of(endpoint->models.begin(), endpoint->models.end(),
                                        [&](const services::ApiModel& m) {
                                          return m.id == *target.model_id && m.is_active;
                                        }))
      co_return failed(std::string(kExpertModelGone));
  }

  // The Error is only a starting value; both branches below replace it.
  ExpertResult<ExpertRuntimeEntry> entry = ExpertResult<ExpertRuntimeEntry>(Error());
  // An expected binding asks for exactly the state the caller saw, so any difference fails the
  // target. Without one, the snapshot is refreshed from the current binding instead.
  if (auto it = expected.find(target.session_id); it != expected.end()) {
    // Field by field: the frozen copy, the endpoint and the model.
    const bool same = it->second == bound;
    // Erasing ends the life of the compared entry, which is why the comparison is stored first.
    expected.erase(it);
    if (!same) co_return failed(std::string(kExpertBindingChanged));
    entry = co_await s.experts->prepare_expert_runtime_view(bound);
  } else {
    entry = co_await s.experts->refresh_expert_snapshot(bound);
  }
  if (auto* e = std::get_if<Error>(&entry)) co_return *e;
  if (auto* e = std::get_if<ExpertCheckError>(&entry)) co_return failed(e->text);
  co_return TargetCheck{std::get<ExpertRuntimeEntry>(std::move(entry)), std::nullopt};
}

// What steps 3-6 found of the targets: the failed ones with their texts, the experts, and
// whether an ordinary one is left.
struct CheckedTargets {
  std::map<std::string, std::string> failed;
  std::map<std::string, ExpertRuntimeEntry> experts;

  // Being ordinary is not recorded anywhere; it is the absence from both tables. The answer
  // therefore holds only once check_targets has gone through the targets.
  bool ordinary(const std::string& id) const { return failed.count(id) == 0 && experts.count(id) == 0; }
  bool any_ordinary(const std::vector<RuntimePreparationTarget>& targets) const {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const RuntimePreparationTarget& t) { return ordinary(t.session_id); });
  }
};

// 3-4. The expert checks of every target.
Task<Result<CheckedTargets>> check_targets(const PreparationServices& s,
                                           const std::vector<RuntimePreparationTarget>& targets,
                                           const std::vector<services::ApiEndpoint>& endpoints,
                                           std::map<std::string, services::experts::SessionExpertBinding>& expected) {
  CheckedTargets out;
  // Targets are checked one after another because each check may remove its entry from `expected`.
  // If a session appears twice, emplace keeps the first result in each table.
  for (const auto& t : targets) {
    auto check = co_await check_expert_target(s, t, endpoints, expected);
    if (!check) co_return std::move(check).error();
    if (check->failure) {
      out.failed.emplace(t.session_id, std::move(*check->failure));
    } else if (check->expert) {
      out.experts.emplace(t.session_id, std::move(*check->expert));
    }
  }
  co_return out;
}

// 5. The enabled MCP servers the targets use (all of them with an ordinary target, else the
// experts' selection), bound with their credentials.
Task<Result<std::vector<nlohmann::json>>> bind_mcp_servers(const PreparationServices& s,
                                                           const CheckedTargets& checked, bool any_ordinary) {
  std::vector<nlohmann::json> bound;
  auto listed = co_await s.extensions->list_mcp_servers();
  if (!listed) co_return std::move(listed).error();
  // The selections of all experts are merged, since one list of servers is bound for the whole
  // run.
  std::set<std::string> expert_selection;
  for (const auto& [id, e] : checked.experts)
    for (const auto& m : services::endpoints::selected_mcp_ids(e.profile)) expert_selection.insert(m);
  std::vector<services::McpServerConfig> kept;
  for (auto& server : *listed) {
    if (!server.enabled) continue;
    // With one ordinary target every enabled server is needed. With experts alone, enabled servers
    // a, b, c and the selections a and c leave b out.
    if (!any_ordinary && expert_selection.count(server.id) == 0) continue;
    kept.push_back(std::move(server));
  }
  // With nothing to bind, neither the node program nor the credentials are asked for.
  if (kept.empty()) co_return bound;
  McpBindingInputs inputs;
  if (s.node_program) inputs.node_program = s.node_program();
  if (auto tfs = co_await s.credentials->tfs()) {
    inputs.tfs_token = tfs->token;
    inputs.tfs_collection = tfs->collection;
  }
  if (auto lumidex = co_await s.credentials->lumidex()) {
    inputs.lumidex_token = lumidex->token;
    inputs.lumidex_project_id = lumidex->project_id;
  }
  // A server that gives no entry is dropped without an error. An expert that selected it is caught
  // afterwards by fail_unavailable_experts.
  for (const auto& server : kept)
    if (auto entry = s.extensions->bind_mcp_server(server, inputs)) bound.push_back(std::move(*entry));
  co_return bound;
}

// 6. Experts whose servers could not all be bound, or whose team cannot be rendered, fail.
void fail_unavailable_experts(const PreparationServices& s, CheckedTargets& checked,
                              const std::vector<nlohmann::json>& bound) {
  // Failures are gathered apart because checked.experts must not lose entries while it is being
  // walked.
  std::map<std::string, std::string> unavailable;
  check_expert_mcp_availability(unavailable, checked.experts, bound);
  auto team_runtime = s.experts->team_runtime();
  std::set<std::string> bound_names;
  for (const auto& b : bound) bound_names.insert(b.value("name", ""));
  for (const auto& [id, e] : checked.experts) {
    // Experts without a team were already judged by check_expert_mcp_availability; this loop is
    // for the teams that call skips.
    if (unavailable.count(id) != 0 || !e.profile.team) continue;
    // An id is available under its own name or the unique name the runtime gives it.
    std::set<std::string> available;
    const auto names = services::endpoints::unique_mcp_server_names(e.profile);
    // The set receives the selected id, not the name it was found under: if "docs" is bound as
    // "docs-2", "docs" is inserted.
    for (const auto& mcp : services::endpoints::selected_mcp_ids(e.profile)) {
      auto n = names.find(mcp);
      if (bound_names.count(mcp) != 0 || (n != names.end() && bound_names.count(n->second) != 0))
        available.insert(mcp);
    }
    if (!team_runtime) {
      unavailable.emplace(id, std::string(services::endpoints::kTeamRuntimeMissing));
    } else if (Status r = team_runtime->render_team_materials_section(e.profile, available); !r) {
      unavailable.emplace(id, r.error().text());
    }
  }
  // Each session moves from the experts to the failed ones in both tables. Were it only erased,
  // ordinary() would count it as an ordinary target.
  for (auto& [id, text] : unavailable) {
    checked.experts.erase(id);
    checked.failed.emplace(id, std::move(text));
  }
}

struct PreparedViews {
  std::optional<fs::path> general;
  std::map<fs::path, std::vector<fs::path>> projects;
};

// 7-10. The general view and one preparation per project, only for ordinary targets.
Task<Result<PreparedViews>> prepare_views(const PreparationServices& s, services::DiagnosticContext context,
                                          const std::vector<RuntimePreparationTarget>& targets,
                                          const CheckedTargets& checked, bool any_ordinary) {
  // Stays empty for a run of experts alone: no general view is published and no project is
  // prepared.
  PreparedViews out;
  const fs::path views_root = s.claude_dir / ".runtime-views";
  if (any_ordinary) {
    auto work = std::make_shared<services::extensions::RuntimeWork>();
    // The work object is handed to the progress before publishing starts, so both refer to the
    // same object while it runs.
    if (auto progress = RuntimeProgress::current(context)) progress->set_resource_work(work);
    auto published = co_await s.extensions->publish_general_view(*s.runtime, context, views_root, work);
    if (!published) co_return std::move(published).error();
    out.general = std::move(*published);
  }
  const fs::path projects_root = views_root / "projects";
  std::set<std::string> handled;
  for (const auto& t : targets) {
    if (!checked.ordinary(t.session_id)) continue;
    // Folders with the same normalized key are prepared once, however many sessions use them.
    if (!handled.insert(normalize_path_key(t.project_dir.string())).second) continue;
    // The project request needs the general view's path, so a missing one has to stop the run
    // before the optional is read.
    if (!out.general) co_return Error::plain(std::string(kGeneralViewMissing));
    auto view = co_await s.projects->await_project_preparation(
        context, ProjectPreparationRequest{t.project_dir, *out.general, projects_root});
    if (!view) co_return std::move(view).error();
    // A project without a view of its own falls back to the general view, so its list always holds
    // exactly one folder.
    out.projects[t.project_dir] = *view ? std::vector<fs::path>{**view} : std::vector<fs::path>{*out.general};
  }
  co_return out;
}

struct TargetInstructions {
  std::optional<std::string> default_model;
  // By the normalized project folder.
  std::map<std::string, services::endpoints::SessionInstructions> by_project;
};

// 11-12. The default model, and the instructions of each project of a target that did not fail.
Task<Result<TargetInstructions>> read_instructions(const PreparationServices& s,
                                                   const std::vector<RuntimePreparationTarget>& targets,
                                                   const CheckedTargets& checked) {
  TargetInstructions out;
  auto setting = co_await s.db->get_setting("defaultModel");
  if (!setting) co_return std::move(setting).error();
  // An absent, blank or "__auto__" setting leaves default_model unset, so
  // build_session_runtime_config receives no default.
  if (*setting && !is_blank(**setting) && **setting != "__auto__") out.default_model = **setting;
  for (const auto& t : targets) {
    // Experts are included here, unlike in prepare_views, because they get a session input as
    // well. One read per normalized folder serves all its sessions.
    if (checked.failed.count(t.session_id) != 0) continue;
    const std::string key = normalize_path_key(t.project_dir.string());
    if (out.by_project.count(key) != 0) continue;
    out.by_project.emplace(key, co_await s.rules->instructions_for(t.project_dir));
  }
  co_return out;
}

// 14-15. The configuration of the targets that did not fail: the ordinary options of each
// session, then the experts' options over them.
Result<AgentRuntimeConfig> build_runtime_config(const PreparationServices& s, std::uint64_t generation,
                                                const std::vector<RuntimePreparationTarget>& targets,
                                                const std::vector<nlohmann::json>& bound, PreparedViews views,
                                                TargetInstructions& instructions,
                                                const std::vector<services::ApiEndpoint>& endpoints,
                                                CheckedTargets& checked) {
  std::vector<fs::path> directories;
  // For experts alone there is no general view, and the shared folder list starts empty.
  if (views.general) directories.push_back(*views.general);
  AgentRuntimeConfig config = new_runtime_config(generation, bound, std::move(directories));
  config.directory_resource_roots = std::move(views.projects);
  std::vector<services::endpoints::SessionRuntimeInput> inputs;
  for (const auto& t : targets) {
    // The same condition as in read_instructions, so each target that gets here has its
    // instructions under the same normalized key.
    if (checked.failed.count(t.session_id) != 0) continue;
    services::endpoints::SessionRuntimeInput in;
    in.session_id = t.session_id;
    in.project_directory = t.project_dir;
    in.endpoint_id = t.endpoint_id;
    in.model_id = t.model_id;
    // Only a known history id is resumed; the other kinds leave resume_session_id unset.
    if (t.history.kind == HistoryRequest::Kind::Known) in.resume_session_id = t.history.id;
    in.instructions = instructions.by_project[normalize_path_key(t.project_dir.string())];
    inputs.push_back(std::move(in));
  }
  auto built =
      services::endpoints::build_session_runtime_config(std::move(config), inputs, endpoints, instructions.default_model);
  if (!built) return std::move(built).error();
  config = std::move(*built);
  // Each session's agent options and working folder: the run's views are linked per session
  // from the folders of its project.
  for (const auto& [id, entry] : config.session_entries)
    config.sessions[id] = services::endpoints::AgentSessionEntry{entry.session_meta, entry.project_directory};

  // The expert options start from the session's ordinary options and go back into its session
  // meta, which is what the agent's new session receives.
  auto team_runtime = s.experts->team_runtime();
  // Must follow the loop that fills config.sessions, since the expert options are built on the
  // ordinary ones found there.
  for (auto& [id, entry] : checked.experts) {
    auto& session_entry = config.session_entries[id];
    // A failure at this point ends the whole preparation; it is no longer recorded against the one
    // session.
    if (Status r = services::endpoints::build_expert_runtime_options(config, id, entry, team_runtime.get()); !r)
      return std::move(r).error();
    session_entry.session_meta = config.sessions[id].options;
  }
  return config;
}

}  // namespace

// Runs the steps in a fixed order, each using what the earlier ones returned. `s` is held by
// reference across every wait, so the services must stay alive until the task ends.
Task<Result<PreparedRuntime>> prepare_connection_runtime(
    const PreparationServices& s, services::DiagnosticContext context,
    std::vector<RuntimePreparationTarget> targets,
    std::map<std::string, services::experts::SessionExpertBinding> expected, std::uint64_t generation) {
  // 1. A blank resume id cannot be restored safely, and nothing has been read yet.
  for (const auto& t : targets)
    if (t.history.kind == HistoryRequest::Kind::Blank) co_return Error::from_text(kHistoryIdMissing);

  // 2.
  const TimePoint started = SteadyClock::now();
  // Read once and used for both the expert checks and the final build, so both see the same list
  // of endpoints.
  auto endpoints = co_await s.db->list_api_endpoints();
  if (!endpoints) co_return std::move(endpoints).error();

  auto checked = co_await check_targets(s, targets, *endpoints, expected);
  if (!checked) co_return std::move(checked).error();
  // Stays true to the tables even though experts may still fail below: they move from one table to
  // the other and never become ordinary. With A ordinary and B an expert, B's failure leaves A as
  // the only ordinary target.
  const bool any_ordinary = checked->any_ordinary(targets);

  auto bound = co_await bind_mcp_servers(s, *checked, any_ordinary);
  if (!bound) co_return std::move(bound).error();
  // Has to run between binding and the later steps: it needs the bound names, and the instructions
  // and the build skip the targets it fails.
  fail_unavailable_experts(s, *checked, *bound);

  auto views = co_await prepare_views(s, context, targets, *checked, any_ordinary);
  if (!views) co_return std::move(views).error();

  auto instructions = co_await read_instructions(s, targets, *checked);
  if (!instructions) co_return std::move(instructions).error();

  // 13.
  spdlog::warn("Runtime config snapshot built generation={} count={}", generation, bound->size());

  auto config = build_runtime_config(s, generation, targets, *bound, std::move(*views), *instructions, *endpoints,
                                     *checked);
  if (!config) co_return std::move(config).error();

  // 16.
  PreparedRuntime out;
  out.config = std::move(*config);
  // Measured on the steady clock, so a change of the system time does not distort it; the cast
  // drops fractions, and 1.9 ms counts as 1. The capture time below needs the calendar clock
  // instead.
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
  out.captured_at_ms = epoch_ms();
  // Moved out last, because build_runtime_config still reads the failure table.
  out.failed_targets = std::move(checked->failed);
  co_return out;
}

// Adds linking to the preparation. Failed targets do not stop it: they are absent from the
// configuration and travel on in failed_targets. elapsed_ms was fixed earlier and does not include
// the linking.
Task<Result<PreparedRuntime>> prepare_runtime_scope(
    const PreparationServices& s, services::DiagnosticContext context,
    std::vector<RuntimePreparationTarget> targets,
    std::map<std::string, services::experts::SessionExpertBinding> expected, std::uint64_t generation) {
  auto phase = RuntimeProgress::enter_resources(context);
  auto prepared = co_await prepare_connection_runtime(s, context, std::move(targets),
                                                      std::move(expected), generation);
  if (!prepared) co_return prepared;
  // Linking gets a work object of its own, set on the progress in place of the one used for the
  // general view.
  auto work = std::make_shared<services::extensions::RuntimeWork>();
  if (auto progress = RuntimeProgress::current(context)) progress->set_resource_work(work);
  auto linked = co_await services::endpoints::link_runtime_resources(
      *s.runtime, context, std::move(prepared->config), work, s.extensions->view_builder(),
      s.experts->team_runtime());
  if (!linked) co_return std::move(linked).error();
  // The configuration was moved out for linking and must be put back; the other fields of
  // `prepared` were not touched.
  prepared->config = std::move(*linked);
  co_return prepared;
}

// All or nothing: one failed target makes the whole capture fail, even if the others were
// prepared.
Task<Result<CapturedRuntime>> capture_runtime_snapshot(
    const PreparationServices& s, services::DiagnosticContext caller,
    std::vector<RuntimePreparationTarget> targets, std::uint64_t generation,
    std::map<std::string, services::experts::SessionExpertBinding> expected) {
  const auto context = capture_context(caller, generation);
  auto prepared = co_await prepare_runtime_scope(s, context, std::move(targets), std::move(expected), generation);
  if (!prepared) co_return std::move(prepared).error();
  // The table is ordered by session id, so with several failures the text comes from the smallest
  // id as text: "s10" before "s2".
  if (!prepared->failed_targets.empty())
    co_return Error::plain(prepared->failed_targets.begin()->second);
  // Uses the batch of the context made by capture_context, not that of the caller's.
  prepared->config.batch = context.batch;
  co_return CapturedRuntime{std::move(prepared->config), prepared->elapsed_ms,
                            prepared->captured_at_ms};
}

// Tolerates failed targets: the snapshot covers the rest and the failures are listed next to it.
// No expected bindings are passed, so a bound expert goes through refresh_expert_snapshot.
Task<PreparationOutcome> ConnectionRuntimePreparation::prepare(services::DiagnosticContext context,
                                                               SessionEntryTable entries,
                                                               std::vector<ReloadIntent> requests,
                                                               std::uint64_t generation) {
  // The failure table lists the failed requests in request order, so the capture reports the
  // first of them.
  std::vector<std::string> order;
  // The ids are copied now because `requests` is moved into the preparation, and the failure table
  // there is sorted by id.
  for (const auto& r : requests) order.push_back(r.session_id);
  auto prepared =
      co_await prepare_runtime_scope(services_, context, std::move(requests), {}, generation);
  // The Error only fills the slot until a real error or the finished configuration replaces it.
  PreparationOutcome out{Error(), {}};
  if (!prepared) {
    out.snapshot = std::move(prepared).error();
    co_return out;
  }
  for (const auto& id : order)
    if (auto f = prepared->failed_targets.find(id); f != prepared->failed_targets.end())
      out.failures.emplace_back(id, f->second);
  // The entries passed in win over freshly built ones with the same id, and sessions that were not
  // requested are added.
  for (auto& [id, entry] : entries) prepared->config.session_entries[id] = std::move(entry);
  prepared->config.batch = context.batch;
  out.snapshot = std::move(prepared->config);
  co_return out;
}

}  // namespace corvane::acp
