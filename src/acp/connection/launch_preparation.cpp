/*
 * Turns a preparation request into what a launch hands the agent. The request becomes a
 * one-session target, a snapshot is captured for it, and launch_from_runtime_config applies the
 * session's entry, picks out its share through prepared_launch_from_config and optionally scans
 * the folders for capabilities and counts. A caller that already holds a configuration can enter
 * at either of the two free functions. Errors travel back as results, and a blank history id is
 * refused at each entry point that takes a history.
 */
#include "acp/connection/launch_preparation.h"

#include <set>
#include <utility>
#include <vector>

#include "acp/runtime_prep/runtime_config_entries.h"
#include "core/runtime.h"
#include "services/endpoints/runtime_views.h"

namespace corvane::acp {

namespace {

// Converts through text because the two json types keep objects differently: the source sorts its
// keys, and the result then holds that order as insertion order. dump throws on strings that are
// not valid UTF-8.
nlohmann::ordered_json ordered(const nlohmann::json& j) { return nlohmann::ordered_json::parse(j.dump()); }

// Both entry points of the preparer build their target here, so a history id is classified the
// same way for prepare and for capture.
RuntimePreparationTarget target_of(const PreparationRequest& request) {
  RuntimePreparationTarget target;
  target.session_id = request.session_id;
  target.project_dir = request.project_dir;
  target.endpoint_id = request.endpoint_id;
  target.model_id = request.model_id;
  target.history = HistoryRequest::classify(request.history_id);
  return target;
}

class SnapshotPreparer final : public RuntimePreparer {
 public:
  explicit SnapshotPreparer(PreparationServices services) : services_(std::move(services)) {}

  Task<Result<PreparedLaunch>> prepare(PreparationRequest request) override {
    const RuntimePreparationTarget target = target_of(request);
    // Refused here as well as in the capture, so the text does not depend on its order of checks.
    if (target.history.kind == HistoryRequest::Kind::Blank)
      co_return Error::plain(std::string(kHistoryIdMissing));

    // Keyed by session id as the capture expects; without an expected binding the map stays empty.
    std::map<std::string, services::experts::SessionExpertBinding> expected;
    if (request.expected_binding) expected.emplace(request.session_id, *request.expected_binding);
    auto captured =
        co_await capture_runtime_snapshot(services_, request.context, {target}, request.generation, std::move(expected));
    if (!captured) co_return std::move(captured).error();

    services::PhaseMeasurements measurements;
    measurements.resource_prepare_ms = captured->elapsed_ms;
    // A capture time of zero or less counts as not recorded, and the measurement then keeps its
    // default.
    if (captured->captured_at_ms > 0) measurements.resource_prepared_at_ms = captured->captured_at_ms;
    co_return co_await launch_from_runtime_config(std::move(captured->config), request.session_id, target.history,
                                                  services_.runtime, measurements);
  }

  // Stops at the captured configuration: the session's entry is not applied, nothing is scanned
  // and no measurements are taken. Unlike prepare, it passes no expected binding.
  Task<Result<services::endpoints::AgentRuntimeConfig>> capture(PreparationRequest request) override {
    const RuntimePreparationTarget target = target_of(request);
    if (target.history.kind == HistoryRequest::Kind::Blank)
      co_return Error::plain(std::string(kHistoryIdMissing));
    auto captured = co_await capture_runtime_snapshot(services_, request.context, {target}, request.generation);
    if (!captured) co_return std::move(captured).error();
    co_return std::move(captured->config);
  }

 private:
  PreparationServices services_;
};

}  // namespace

PreparedLaunch prepared_launch_from_config(const services::endpoints::AgentRuntimeConfig& config,
                                           const std::string& session_id) {
  PreparedLaunch out;
  auto entry = config.session_entries.find(session_id);
  // Without an entry the default result goes back, has_runtime_entry still false, and none of the
  // fields below are filled.
  if (entry == config.session_entries.end()) return out;
  out.has_runtime_entry = true;
  out.endpoint = entry->second.endpoint;
  out.model = entry->second.model;

  // The working folder the runtime view links the session's resources for; the project
  // folder when the view gives none.
  if (auto s = config.sessions.find(session_id); s != config.sessions.end() && !s->second.cwd.empty()) {
    out.cwd = s->second.cwd.string();
  } else if (!entry->second.project_directory.empty()) {
    out.cwd = entry->second.project_directory.string();
  }
  // Set to an array first, so a session without servers yields [] and not null.
  out.mcp_servers = nlohmann::ordered_json::array();
  for (const auto& server : runtime_view_mcp_links(config)) out.mcp_servers.push_back(ordered(server));
  for (const auto& dir : services::endpoints::session_view_directories(config, session_id))
    out.additional_directories.push_back(dir.string());
  // Takes the views held under this session's key and those under the empty key; views of other
  // sessions are skipped. This has to precede the plugin step, which reads out.views.
  for (const auto& [key, views] : config.held_views)
    if (key == session_id || key.empty()) out.views.insert(out.views.end(), views.begin(), views.end());
  if (entry->second.session_meta) {
    // Works on a copy, since the plugin step changes it and the configuration is const here.
    nlohmann::json meta = *entry->second.session_meta;
    // Every enabled plugin of the session's views, for an ordinary session; an expert's options
    // name what the expert may use and stay as they are.
    if (config.experts.count(session_id) == 0) {
      std::vector<std::filesystem::path> plugins;
      for (const auto& view : out.views)
        if (view)
          for (auto& folder : view->plugin_folders()) plugins.push_back(std::move(folder));
      // Also runs when no view has a plugin folder, and then passes an empty list.
      services::endpoints::set_agent_plugins(meta, plugins);
    }
    out.session_meta = ordered(meta);
  }
  out.runtime_meta = ordered(services::endpoints::build_runtime_meta(config));
  if (auto e = config.experts.find(session_id); e != config.experts.end() && !e->second.view_key.empty())
    out.expert_view_key = e->second.view_key;
  return out;
}

Task<Result<PreparedLaunch>> launch_from_runtime_config(services::endpoints::AgentRuntimeConfig captured,
                                                        std::string session_id, HistoryRequest history,
                                                        Runtime* runtime,
                                                        services::PhaseMeasurements measurements) {
  // Checked again because callers with a ready configuration arrive here without passing through
  // prepare.
  if (history.kind == HistoryRequest::Kind::Blank) co_return Error::plain(std::string(kHistoryIdMissing));
  // Everything below reads this configuration with the session's entry applied, not the captured
  // one.
  const auto config = apply_runtime_config_entry(captured, session_id);
  PreparedLaunch out = prepared_launch_from_config(config, session_id);
  if (history.kind == HistoryRequest::Kind::Known) out.history = std::optional<std::string>(history.id);
  out.resource_measurements = measurements;
  // Without a runtime the scan is skipped: capability_ids stays as the result was created, and the
  // counts stay as they came in with the measurements.
  if (runtime) {
    struct Scanned {
      std::set<std::string> ids;
      services::endpoints::ResourceCounts counts;
    };
    // Counted over exactly the folders the agent is given.
    services::endpoints::AgentRuntimeConfig given;
    given.mcp_servers = config.mcp_servers;
    given.default_resource_roots = services::endpoints::session_view_directories(config, session_id);
    // The job captures its own copies, so the work on the blocking pool shares no data with this
    // coroutine or its caller.
    auto scan = [config, session_id, given]() -> Result<Scanned> {
      services::extensions::RuntimeWork work;
      auto counts = services::endpoints::count_runtime_resources(given, {}, work);
      // A failed count fails the whole launch: the error is returned below and the partly filled
      // result is dropped.
      if (!counts) return std::move(counts).error();
      return Scanned{services::endpoints::capability_ids(config, session_id), *counts};
    };
    auto scanned = co_await runtime->blocking(std::move(scan));
    if (!scanned) co_return std::move(scanned).error();
    out.capability_ids = std::move(scanned->ids);
    // The skill count can be absent; the figure handed in is then left alone instead of being
    // overwritten with zero.
    if (scanned->counts.skills) out.resource_measurements.available_skill_count = *scanned->counts.skills;
    out.resource_measurements.configured_mcp_count = scanned->counts.mcp_servers;
  }
  co_return out;
}

std::shared_ptr<RuntimePreparer> snapshot_runtime_preparer(PreparationServices services) {
  return std::make_shared<SnapshotPreparer>(std::move(services));
}

}  // namespace corvane::acp
