/*
 * Brings the extension registry up to date with the folders and settings files that feed it, and
 * reports which parts changed. A refresh holds the entry's scan lock throughout: it makes sure the
 * inputs are watched, returns the cached outcome while no change was signalled, and otherwise
 * writes the built-in resources, the TFS package, the agent settings with their legacy skill
 * roots, and the user's skill roots, in that order. Fingerprint parts taken before and after the
 * writes give the result. A failing source is recorded as text and the user's skill roots are
 * still synced.
 */
#include "services/extensions/resource_scan.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/builtin_sync.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/manifests.h"
#include "services/extensions/mcp_spec.h"
#include "services/extensions/project_skills.h"
#include "services/extensions/resource_watcher.h"
#include "services/extensions/runtime_fingerprint.h"
#include "services/extensions/tfs_package.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

// Looks at the link itself, so a link whose target is gone still counts as present. Missing and
// unreadable paths both give false and are passed over without an error.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// First error wins.
void keep_first(std::optional<std::string>& slot, const Status& s) {
  if (!slot && !s) slot = s.error().text();
}
// Skill roots report each skipped folder: their texts are all kept, one line each.
void add_error(std::optional<std::string>& slot, const Status& s) {
  if (s) return;
  if (!slot) slot = s.error().text();
  else slot = *slot + "\n" + s.error().text();
}

// The TFS package's servers, bound to its folder, as registrations; none when it is absent.
// The installer registers through the same reader, so a refresh writes what it wrote.
Result<std::vector<McpServerRegistration>> read_tfs_package(const fs::path& dir) {
  auto servers = read_tfs_package_servers(dir);
  if (!servers) return std::move(servers).error();
  return servers->value_or(std::vector<McpServerRegistration>{});
}

struct SettingsScan {
  // Filled only when every settings file parsed; beside an error it stays empty.
  std::vector<fs::path> legacy_roots;
  std::vector<McpServerRegistration> servers;
  std::optional<Error> error;  // the registrations before it are still written
};

// Stops at the first file that does not parse and keeps the servers of the files before it. The
// skill roots are gathered without checking that they exist, since read_root_manifests treats an
// absent root as empty.
SettingsScan read_agent_settings(const std::vector<fs::path>& claude_dirs) {
  SettingsScan out;
  std::vector<fs::path> roots;
  for (const fs::path& dir : claude_dirs) {
    if (!metadata_readable(dir)) continue;
    roots.push_back(dir / "skills");
    roots.push_back(dir / "skill");
    for (const fs::path& file : claude_settings_files(dir)) {
      if (!metadata_readable(file)) continue;
      auto servers = parse_claude_mcp_servers(file);
      if (!servers) {
        out.error = std::move(servers).error();
        return out;
      }
      for (McpServerRegistration& r : *servers) out.servers.push_back(std::move(r));
    }
  }
  out.legacy_roots = std::move(roots);
  return out;
}

// The manifests of one root's skill folders, in order, and each folder that gave none with its
// reason: one bad folder never hides the skills beside it.
struct RootManifests {
  std::vector<std::pair<fs::path, SkillManifest>> skills;
  std::vector<std::pair<fs::path, Error>> skipped;
  std::optional<Error> error;  // the root itself could not be searched
};

// An absent root is an empty result, not an error. `error` is set only when the search of the root
// fails, and then both lists are empty.
RootManifests read_root_manifests(const fs::path& root, const std::vector<std::string>& tags) {
  RootManifests out;
  if (!metadata_readable(root)) return out;
  auto folders = find_skill_directories(root);
  if (!folders) {
    out.error = std::move(folders).error();
    return out;
  }
  for (const fs::path& folder : *folders) {
    auto manifest = read_skill_package(folder);
    if (!manifest) {
      // An unreadable skill.json beside a SKILL.md still leaves the older form; when that fails
      // too, the first reason is the one the user can act on.
      auto legacy = read_skill_md_package(folder, tags);
      if (!legacy) {
        out.skipped.emplace_back(folder, std::move(manifest).error());
        continue;
      }
      manifest = std::move(legacy);
    }
    // The root's tags go behind the manifest's own, and repeats differing only in case are dropped
    // before the manifest is validated.
    manifest->tags.insert(manifest->tags.end(), tags.begin(), tags.end());
    dedupe_tags_ignore_case(manifest->tags);
    if (Status valid = validate_skill_manifest(*manifest); !valid) {
      out.skipped.emplace_back(folder, std::move(valid).error());
      continue;
    }
    out.skills.emplace_back(folder, std::move(*manifest));
  }
  return out;
}

// Equal texts in equal order.
bool same_path_texts(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  // The size check must come first: this form of std::equal reads as many elements from `b` as `a`
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

// In component order (path_less), without repeats, by keys made once: with each separator as
// the lowest byte, comparing the keys as bytes compares them component by component.
std::vector<fs::path> watch_order(const std::vector<fs::path>& inputs) {
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(inputs.size());
  for (const fs::path& p : inputs) {
    std::string key = path_identity_key(p);
    // Compared as plain bytes, "/a-b" would sort before "/a/b", because '-' is lower than '/'.
    // With '/' turned into a zero byte, "/a/b" comes first and a folder's contents stay next to
    // it.
    std::replace(key.begin(), key.end(), '/', '\0');
    keyed.emplace_back(std::move(key), p);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  // Only the paths are moved out, so the key of the previous entry can still be compared. Inputs
  // with equal keys give one path, in the spelling of whichever sorted first.
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].first != keyed[i - 1].first) out.push_back(std::move(keyed[i].second));
  return out;
}

std::uint64_t scan_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// Paths are listed whether or not they exist, and repeats are allowed because watch_order drops
// them. Callers should build the list in a steady order: a different order or spelling makes the
// refresh sort it again.
std::vector<fs::path> resource_scan_inputs(const ScanSources& sources, const std::vector<std::string>& storage_paths,
                                           const std::vector<SkillRoot>& skill_roots) {
  std::vector<fs::path> inputs;
  inputs.push_back(sources.app_data_dir / "user-skills.json");
  if (sources.tfs_package_dir) inputs.push_back(*sources.tfs_package_dir / "mcp.json");
  if (sources.builtin_root) inputs.push_back(*sources.builtin_root);
  for (const fs::path& dir : sources.user_claude_dirs) {
    inputs.push_back(dir / "skills");
    inputs.push_back(dir / "skill");
    for (const fs::path& file : claude_settings_files(dir)) inputs.push_back(file);
  }
  for (const SkillRoot& root : skill_roots) inputs.push_back(root.path);
  if (auto claude = app_claude_dir()) {
    inputs.push_back(*claude / "skills");
    inputs.push_back(*claude / "plugins");
  }
  for (const std::string& p : storage_paths) inputs.emplace_back(p);
  return inputs;
}

// Each skill is written in its own database job, so an error does not mean nothing was stored:
// skills written before it stay. Skipped folders are reported only after all the roots are done.
Task<Status> sync_skill_roots(Runtime& runtime, Database& db, std::vector<fs::path> roots,
                              std::vector<std::string> tags) {
  std::vector<std::string> skipped;
  for (const fs::path& root : roots) {
    RootManifests found = co_await runtime.blocking([root, tags] { return read_root_manifests(root, tags); });
    for (const auto& [folder, manifest] : found.skills) {
      Status written = co_await db.run([record = skill_resource_record(manifest, folder)](db::Connection& conn) mutable -> Status {
        // The flag is settled before the upsert and within the same job, so no other database job
        // can come between the two.
        if (Status flagged = flag_reload_when_changed(conn, record); !flagged) return flagged;
        return db::upsert_local_resource(conn, record);
      });
      if (!written) co_return written;
    }
    // A root that cannot be searched ends the run, and the roots after it are not read.
    if (found.error) co_return *found.error;
    for (const auto& [folder, why] : found.skipped)
      skipped.push_back(std::string(kSkillFolderSkipped) + from_utf8_lossy(folder.native()) + "：" + why.text());
  }
  if (!skipped.empty()) co_return Error::plain(join(skipped, "\n"));
  co_return Status{};
}

Task<ScanOutcome> refresh_resource_scan(ProjectSkillsState& state, Runtime& runtime, Database& db,
                                        std::vector<fs::path> inputs, ScanSources sources, bool force,
                                        std::uint64_t called_at_count) {
  ProjectRuntimeEntry& entry = *state.scan;
  // Held until the coroutine returns. Callers arriving during a scan wait here, and can then be
  // answered from its outcome.
  auto guard = co_await entry.scan_mu.lock();

  if (!same_path_texts(state.given_inputs, inputs)) {
    state.given_inputs = std::move(inputs);
    state.ordered_inputs = watch_order(state.given_inputs);
  }
  const std::vector<fs::path>& ordered = state.ordered_inputs;  // under the lock

  const auto& signals = entry.signals;
  // Equal texts are the same paths; only other texts need the component comparison.
  const bool same_roots = same_path_texts(entry.scan.roots, ordered) || same_paths(entry.scan.roots, ordered);
  // The watcher is kept only if it covers the same paths, the last scan ended without error, no
  // change was counted since, and it is healthy. Otherwise it is started again before anything is
  // read.
  const bool watching = same_roots && entry.scan.valid &&
                        entry.scan.generation == signals->change_generation.load() && !signals->unhealthy.load();
  if (!watching) {
    ScanCacheState moved = std::move(entry.scan);
    auto started = co_await runtime.blocking([signals, moved = std::move(moved), inputs = ordered]() mutable -> Result<ScanCacheState> {
      ResourceWatcher::start(signals, moved, inputs);
      return std::move(moved);
    });
    if (!started) {
      // The old state was moved into the job, so an empty one takes its place. Dropping the cached
      // outcome as well keeps the next call from being answered with it. The scan count does not
      // move, as nothing was scanned.
      entry.scan = ScanCacheState{};
      state.cached_outcome.reset();
      ScanOutcome failed;
      failed.error = started.error().text();
      failed.scan_count = state.scan_count.load();
      co_return failed;
    }
    entry.scan = std::move(*started);
  }

  // Read before any source is. If a change arrives during the scan, say from 7 to 8, the scan is
  // stored under 7 and the next call sees the mismatch and scans again.
  const std::uint64_t generation = signals->change_generation.load();
  // A forced call still accepts a scan that finished after it was made: called at count 4, it
  // waits for the lock, finds count 5 and takes that outcome. If the count is still 4, it scans.
  if (entry.scan.valid && entry.scan.generation == generation && !signals->unhealthy.load() && state.cached_outcome &&
      (!force || state.scan_count.load() > called_at_count)) {
    ScanOutcome cached = *state.cached_outcome;
    cached.scan_ms = 0;
    cached.scan_count = state.scan_count.load();
    cached.scanned = false;
    co_return cached;
  }

  // Cleared until the scan ends without an error. After a failed scan it stays false, so the next
  // call starts the watcher again.
  entry.scan.valid = false;
  const auto started_at = std::chrono::steady_clock::now();
  // A failure here does not stop the scan; it only means that there is nothing to compare with
  // afterwards.
  auto before = co_await runtime_fingerprint_parts(runtime, db);

  std::optional<std::string> load_error;
  if (sources.builtin_root) keep_first(load_error, co_await sync_builtin_resources(db, *sources.builtin_root));

  if (sources.tfs_package_dir) {
    auto tfs = co_await runtime.blocking([dir = *sources.tfs_package_dir] { return read_tfs_package(dir); });
    // An absent package reads as an empty list and writes nothing, so this step leaves the rows
    // already stored as they are.
    if (!tfs) keep_first(load_error, Status(std::move(tfs).error()));
    else if (!tfs->empty()) keep_first(load_error, co_await db.upsert_tfs_builtin_mcp_servers(std::move(*tfs)));
  }

  SettingsScan settings = co_await runtime.blocking([dirs = sources.user_claude_dirs] { return read_agent_settings(dirs); });
  Status settings_status;
  for (McpServerRegistration& server : settings.servers) {
    LocalMcpServerRecord row;
    row.id = std::move(server.id);
    row.spec_json = std::move(server.spec_json);
    row.origin = McpServerOrigin::discovered;
    settings_status = co_await db.save_local_mcp_server(std::move(row));
    // The first failed write ends the loop; servers saved before it stay saved.
    if (!settings_status) break;
  }
  // A write error takes precedence over the parse error. Either one also keeps the legacy skill
  // roots from being synced below.
  if (settings_status && settings.error) settings_status = *settings.error;
  if (settings_status)
    settings_status = co_await sync_skill_roots(runtime, db, settings.legacy_roots, {"claude", "global"});
  add_error(load_error, settings_status);

  auto roots = co_await runtime.blocking([dir = sources.app_data_dir] { return user_skill_roots(dir); });
  // Every root is synced: a root's skipped folders never keep the next root's skills out.
  for (const SkillRoot& root : roots) add_error(load_error, co_await sync_skill_roots(runtime, db, {root.path}, root.tags));

  auto after = co_await runtime_fingerprint_parts(runtime, db);

  ScanOutcome outcome;
  // There is a result only when the closing fingerprint could be read. It can stand beside an
  // error, since a failing source does not undo what the others wrote.
  if (after) {
    RescanResult result;
    result.fingerprint = fingerprint_of_parts(*after);
    if (before) {
      result.mcp_changed = before->mcp != after->mcp;
      result.skills_changed = before->skills != after->skills;
      result.plugins_changed = before->plugins != after->plugins;
    } else {
      // Without the earlier parts no difference can be shown, so all three count as changed.
      result.mcp_changed = result.skills_changed = result.plugins_changed = true;
    }
    result.changed = result.mcp_changed || result.skills_changed || result.plugins_changed;
    outcome.result = std::move(result);
  }
  outcome.error = load_error;
  // Fingerprint errors show only when no source failed, the earlier reading's before the later
  // one's.
  if (!outcome.error && !before) outcome.error = before.error().text();
  if (!outcome.error && !after) outcome.error = after.error().text();

  outcome.scan_ms = scan_elapsed_ms(started_at);
  if (!outcome.error) {
    entry.scan.valid = true;
    // This is the value read before the sources, not the current counter, which may already have
    // moved.
    entry.scan.generation = generation;
  }
  // Stored before the count and the `scanned` flag are set; the cached path above fills in both
  // when it hands the outcome out.
  state.cached_outcome = outcome;
  // fetch_add returns the old value, so the 1 is added to report the count as it now stands: 4
  // becomes 5 in both places.
  outcome.scan_count = state.scan_count.fetch_add(1) + 1;
  outcome.scanned = true;
  co_return outcome;
}

// An error wins even when the outcome also carries a result, so a caller never takes the
// fingerprint of a partly failed scan.
Result<RescanResult> take_scan_fingerprint(const ScanOutcome& outcome) {
  if (outcome.error) return Error::from_text(*outcome.error);
  if (!outcome.result) return fail_plain(std::string(kFingerprintUnavailable));
  return *outcome.result;
}

}  // namespace corvane::services::extensions
