/*
 * Brings the registry in line with the resources on disk and builds the extension center's answers
 * from it. Both commands go through run_resource_refresh, which gathers the scan inputs, lets the
 * scan run and compares its fingerprint with the one held by the pool. A difference yields a
 * generation number, which is written to the database before the reload worker is woken. The view
 * reads the listing once before the refresh and once after it, through a cache that lives on
 * state.project_skills when that exists.
 */
#include "commands/extension_state.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/json_write.h"
#include "core/record_codec.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/project_skills.h"
#include "services/extensions/resource_listing.h"

namespace corvane::commands {

namespace ext = services::extensions;

namespace {

constexpr std::string_view kBindWarning = "Failed to bind rescan changes to reload generation";

// The pool's recorded fingerprint replaced by the scan's; a new generation when that is a change.
Task<std::optional<std::uint64_t>> record_scan_fingerprint(AppState& state, const ext::RescanResult& result) {
  // Without a pool there is no recorded fingerprint to compare with, so no generation is made and
  // the caller binds nothing.
  if (!state.acp_pool) co_return std::nullopt;
  co_return co_await acp::replace_fingerprint(state.acp_pool, [&result](std::optional<std::string>& stored) {
    return ext::replace_scan_fingerprint(stored, result.fingerprint, result.changed);
  });
}

Task<void> bind_scan_generation(AppState& state, std::uint64_t generation) {
  // The in-memory counter is a uint64, and a value outside the stored range comes back empty and
  // is logged instead of written. Neither failure is returned: the worker is still started below,
  // after the attempt to mark the rows, so that it finds the rows already bound when marking
  // worked.
  if (auto stored = acp::storable_generation(generation)) {
    Status bound = co_await state.db->mark_runtime_reload_required(*stored);
    if (!bound) log_target(kShellTarget)->warn("{} generation={} error={}", kBindWarning, generation, bound.error().text());
  } else {
    log_target(kShellTarget)->warn("{} generation={} error=reload generation out of the stored range", kBindWarning, generation);
  }
  co_await acp::ensure_reload_worker(state.acp_pool);
}

}  // namespace

Task<Result<ext::RescanResult>> run_resource_refresh(AppState& state, bool force,
                                                     std::optional<std::vector<std::string>> storage_paths) {
  if (!state.project_skills || !state.db || !state.runtime)
    co_return Error::plain("resource discovery is not set up");
  state.project_skills->note_refresh();
  // Taken before the first suspension. Other callers may scan while this one waits for the
  // database or the disk, so the scan is handed the count as it stood when this call came in.
  const std::uint64_t called_at_count = state.project_skills->scan_count.load();
  if (state.app_data_dir.empty()) co_return Error::plain("application data folder unavailable");

  ext::ScanSources sources;
  sources.app_data_dir = state.app_data_dir;
  sources.builtin_root = ext::builtin_resource_root(state.resource_root);
  sources.user_claude_dirs = ext::user_claude_dirs();
  if (auto tfs = ext::tfs_mcp_install_dir()) sources.tfs_package_dir = *tfs;

  // Without the stored folders the inputs are only shorter: a change there is then seen at the
  // next scan that has them.
  if (!storage_paths) {
    auto listed = co_await state.db->run(
        [](services::db::Connection& conn) { return services::db::list_resource_storage_paths(conn); });
    storage_paths = listed ? std::move(*listed) : std::vector<std::string>{};
  }
  // The lambda gets its own copy of sources, because the original is moved into the scan
  // afterwards.
  std::vector<std::filesystem::path> inputs = co_await state.runtime->blocking(
      [sources, paths = std::move(*storage_paths), discovery = state.project_skills] {
        return ext::resource_scan_inputs(sources, paths, discovery->skill_roots.roots(sources.app_data_dir));
      });

  ext::ScanOutcome outcome = co_await ext::refresh_resource_scan(*state.project_skills, *state.runtime, *state.db,
                                                                 std::move(inputs), std::move(sources), force,
                                                                 called_at_count);
  bool reloaded = false;
  // The fingerprint is recorded before any error is answered, since a scan can carry a result and
  // an error together. Returning early on the error would leave registry changes that no
  // generation covers.
  if (outcome.scanned && outcome.result) {
    if (auto generation = co_await record_scan_fingerprint(state, *outcome.result)) {
      reloaded = true;
      co_await bind_scan_generation(state, *generation);
    }
  }
  // Here changed means that a new generation was made, so it is false without a pool even if the
  // scan found differences.
  if (outcome.scanned)
    log_target(ext::kResourceLogTarget)
        ->info("Resource discovery completed scan_ms={} scan_count={} changed={} failed={}", outcome.scan_ms,
               outcome.scan_count, reloaded, outcome.error.has_value());
  co_return ext::take_scan_fingerprint(outcome);
}

TextCommandTask extension_state(AppState& state, const CommandContext&, const nlohmann::json&) {
  if (!state.db) co_return Error::plain("database unavailable");
  ext::RegistryListingCache unshared;
  // The local cache stands in when discovery is not set up; it lives in the coroutine frame, so
  // the reference stays valid across each co_await.
  ext::RegistryListingCache& cache = state.project_skills ? state.project_skills->listing : unshared;
  // The rows listed before the refresh give it the stored folders; the listing after it decodes
  // the rows again only when something was written in between (the refresh's scan or anyone).
  auto listed = co_await ext::read_registry_listing(*state.db, cache);
  // Left empty when the first listing fails, which makes the refresh read the folders itself. That
  // first failure is tolerated; a failure of the second listing ends the command.
  std::optional<std::vector<std::string>> storage_paths;
  if (listed) storage_paths = ext::listing_storage_paths(**listed);
  auto refreshed = co_await run_resource_refresh(state, false, std::move(storage_paths));
  listed = co_await ext::read_registry_listing(*state.db, cache);
  if (!listed) co_return Error::plain(listed.error().text());
  std::string resources = co_await state.runtime->blocking([listing = *listed]() {
    ext::ExtensionState view = ext::collect_extension_state(*listing);
    std::string text = "[";
    for (const services::ExtensionResource& r : view.resources) {
      // The text starts as "[", so a size of 1 means that no record has been written yet: two
      // records give "[a", then "[a,b", then "[a,b]".
      if (text.size() > 1) text += ',';
      append_json_record(text, r);
    }
    text += ']';
    return text;
  });
  acp::RuntimeReloadStatus reload;
  if (state.acp_pool) reload = co_await acp::reload_summary(state.acp_pool);
  // Written as text: the view's keys keep their order.
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const services::McpServerConfig& s : (*listed)->mcp_servers) servers.push_back(s.to_ordered_json());
  nlohmann::ordered_json load_errors = nlohmann::ordered_json::array();
  // For example, an error text with two skipped-folder lines and two other lines gives three
  // entries: both folder lines and a single notice.
  if (!refreshed) {
    // A skipped skill folder is named with its reason; any other failure gets the one notice.
    bool notice = false;
    const std::string text = refreshed.error().text();
    for (std::string_view line : split_lines(text)) {
      if (line.starts_with(ext::kSkillFolderSkipped)) {
        load_errors.push_back(std::string(line));
      } else if (!notice) {
        load_errors.push_back(kRefreshFailedNotice);
        notice = true;
      }
    }
  }
  std::string view = "{\"resources\":" + resources;
  view += ",\"mcpServers\":" + dump_compact(servers);
  view += ",\"loadErrors\":" + dump_compact(load_errors);
  view += ",\"runtimeReload\":" + json_record_text(reload);
  view += '}';
  co_return JsonText{std::move(view)};
}

TextCommandTask extension_rescan(AppState& state, const CommandContext&, const nlohmann::json&) {
  // Forced, and without storage paths, so the refresh reads them from the database. Unlike the
  // view, a failure here is the answer.
  auto result = co_await run_resource_refresh(state, true);
  if (!result) co_return std::move(result).error();
  co_return JsonText{json_record_text(*result)};
}

}  // namespace corvane::commands
