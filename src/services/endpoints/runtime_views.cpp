/*
 * Works out which resource folders a session or directory sees, collects skill, plugin and server
 * ids from them, and swaps source folders for views built for one run. The lookups and counts read
 * the config they are given, while prepare_run_runtime_config changes its own copy, so later
 * lookups see the new views only through the returned config. It builds views for the session keys
 * first and applies expert options afterwards, since the first pass moves each expert's view root.
 */
#include "services/endpoints/runtime_views.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "services/extensions/config_roots.h"

namespace corvane::services::endpoints {
namespace fs = std::filesystem;
namespace {

// Component by component, ignoring the empty component a trailing separator leaves.
bool same_directory(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  // The comparison is lexical: "/a/b/" equals "/a/b", while "/a" and "/a/b" differ because one
  // side ends first. Symbolic links and ".." are not resolved.
  for (;;) {
    skip(ia, a);
    skip(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

std::string entry_name(const fs::directory_entry& e) {
  return from_utf8_lossy(e.path().filename().native());
}

// Adds the name of every entry of `folder`; a folder that cannot be opened adds nothing.
void add_entry_names(const fs::path& folder, std::set<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A failed increment ends the loop but keeps the names already added.
  for (; !ec && it != end; it.increment(ec)) out.insert(entry_name(*it));
}

}  // namespace

std::vector<fs::path> session_view_directories(const AgentRuntimeConfig& config, const std::string& sid) {
  // Presence decides, not content: an empty list stored for the session still wins over the later
  // lookups.
  if (auto own = config.session_view_roots.find(sid); own != config.session_view_roots.end())
    return own->second;
  if (auto e = config.session_entries.find(sid); e != config.session_entries.end())
    return view_directories_for(config, e->second.project_directory);
  return config.default_resource_roots;
}

std::vector<fs::path> view_directories_for(const AgentRuntimeConfig& config, const fs::path& directory) {
  for (const auto& [dir, roots] : config.directory_resource_roots)
    if (same_directory(dir, directory)) return roots;
  return config.default_resource_roots;
}

ViewSkillScan view_skill_names(const AgentRuntimeConfig& config, const fs::path& directory,
                               const RuntimeWork& work) {
  ViewSkillScan scan;
  scan.mcp_server_count = config.mcp_servers.size();
  // Both early outcomes start from a fresh scan, so names gathered so far cannot leak out, while
  // the server count is carried over.
  auto failed = [&] {
    ViewSkillScan f;
    f.kind = ViewSkillScan::Kind::failed;
    f.mcp_server_count = scan.mcp_server_count;
    f.error = std::string(kWorkCancelled);
    return f;
  };
  auto unavailable = [&] {
    ViewSkillScan u;
    u.kind = ViewSkillScan::Kind::unavailable;
    u.mcp_server_count = scan.mcp_server_count;
    return u;
  };
  for (const auto& folder : view_directories_for(config, directory)) {
    if (work.cancelled()) return failed();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return unavailable();
    const fs::path skills = folder / ".claude" / "skills";
    const fs::file_status st = fs::status(skills, ec);
    // A status error is treated like an absent folder, so it skips this root instead of making the
    // whole scan unavailable.
    if (ec || !fs::exists(st)) continue;  // no skills folder in this view
    fs::directory_iterator it(skills, ec), end;
    if (ec) return unavailable();
    for (; it != end; it.increment(ec)) {
      if (work.cancelled()) return failed();
      // A separate error code keeps one unreadable entry from ending the loop or being taken for a
      // listing failure. Links to directories count, since is_directory follows them.
      std::error_code dir_ec;
      if (it->is_directory(dir_ec)) scan.names.insert(entry_name(*it));
    }
    // A failed increment leaves the iterator at the end, so only this test tells a broken listing
    // from a complete one.
    if (ec) return unavailable();
  }
  return scan;
}

std::set<std::string> capability_ids(const AgentRuntimeConfig& config, const std::string& session_id) {
  std::set<std::string> ids;
  if (auto e = config.experts.find(session_id); e != config.experts.end()) {
    for (auto& id : selected_mcp_ids(e->second.profile)) ids.insert(id);
    for (auto& id : all_skill_ids(e->second.profile)) ids.insert(id);
    return ids;
  }
  // Servers without a string name are skipped here, although view_skill_names counts them. The set
  // merges equal ids, so a skill and a plugin of the same name give one id.
  for (const auto& server : config.mcp_servers)
    if (auto n = server.find("name"); n != server.end() && n->is_string()) ids.insert(n->get<std::string>());
  // Unlike the skill scan, this takes entries of any type, plain files included.
  for (const auto& folder : session_view_directories(config, session_id))
    for (const char* kind : {"skills", "plugins"}) add_entry_names(folder / ".claude" / kind, ids);
  return ids;
}

Result<ResourceCounts> count_directory_resources(const AgentRuntimeConfig& config,
                                                 const fs::path& directory,
                                                 const RuntimeWork& work) {
  ViewSkillScan scan = view_skill_names(config, directory, work);
  if (scan.kind == ViewSkillScan::Kind::failed) return Error::from_text(scan.error);
  ResourceCounts counts;
  counts.mcp_servers = scan.mcp_server_count;
  // With an unavailable scan the count stays unset, which differs from zero: zero means the roots
  // were read and held no skills.
  if (scan.kind == ViewSkillScan::Kind::found) counts.skills = scan.names.size();
  return counts;
}

void set_view_holds(const AgentRuntimeConfig& config, bool hold) {
  for (const auto& [key, views] : config.held_views)
    for (const auto& view : views)
      if (view) view->set_hold(hold);
}

}  // namespace corvane::services::endpoints

namespace corvane::services::endpoints {

Result<fs::path> runtime_links_root() {
  auto root = extensions::app_claude_dir();
  // This only computes the path; nothing is created on disk here.
  if (!root) return std::move(root).error();
  return *root / ".runtime-links";
}

namespace {

void record_elapsed(RuntimeWork& work) { work.mark_progress(); }

}  // namespace

Result<AgentRuntimeConfig> prepare_run_runtime_config(AgentRuntimeConfig config, const fs::path& links_root,
                                                      RuntimeWork& work, RuntimeViewBuilder& views,
                                                      ExpertTeamRuntime* team_runtime) {
  if (work.cancelled()) return Error::from_text(kWorkCancelled);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : config.sessions) keys.push_back(key);
  // Without sessions, one pass under the empty key still builds views, normally of the default
  // roots.
  if (keys.empty()) keys.push_back("");

  for (const auto& key : keys) {
    std::vector<fs::path> sources;
    // The expert entry is tested first, so an expert session's working directory plays no part in
    // choosing its sources.
    if (auto e = config.experts.find(key); e != config.experts.end()) {
      sources = {e->second.view_root};
    } else if (auto s = config.sessions.find(key); s != config.sessions.end()) {
      sources = view_directories_for(config, s->second.cwd);
    } else {
      sources = config.default_resource_roots;
    }
    std::vector<fs::path> roots;
    std::vector<std::shared_ptr<RuntimeView>> built;
    // Sharing is per key: sources /r/a, /r/a/ and /r/b cause two builds but three roots, the first
    // two equal. Another session with the same source gets a build of its own.
    std::vector<std::pair<fs::path, std::shared_ptr<RuntimeView>>> by_source;  // this key's pass
    for (const auto& source : sources) {
      std::shared_ptr<RuntimeView> view;
      for (const auto& [seen, v] : by_source)
        if (same_directory(seen, source)) view = v;
      if (!view) {
        auto made = views.build(source, links_root, work);
        if (!made) return std::move(made).error();
        view = std::move(*made);
        by_source.emplace_back(source, view);
      }
      // The root must be read before the next line moves the view away.
      roots.push_back(view->root());
      built.push_back(std::move(view));
    }
    if (auto e = config.experts.find(key); e != config.experts.end()) {
      if (roots.empty()) return Error::plain(std::string(kExpertViewMissing));
      e->second.view_root = roots.front();
    }
    config.session_view_roots[key] = roots;
    config.held_views[key] = std::move(built);  // replaces (and so releases) earlier views
  }
  // With a single key, lookups by directory must also reach the new views. view_directories_for
  // tries the directory lists before the defaults, so lists left in place would still return
  // source folders. With several keys no one set of views fits all, and both stay as they were.
  if (keys.size() == 1) {
    config.default_resource_roots = config.session_view_roots[keys.front()];
    config.directory_resource_roots.clear();
  }

  // Taken after the loop above, so the entries carry the new view roots. Iterating a copy keeps
  // `entry` valid whatever the call below does to the config's own map.
  const std::map<std::string, ExpertRuntimeEntry> experts = config.experts;
  for (const auto& [key, entry] : experts) {
    auto base = config.base_options.find(key);
    auto session = config.sessions.find(key);
    // Resetting first keeps expert options from piling up on those of an earlier application. If
    // either entry is missing, the session's options are left alone.
    if (base != config.base_options.end() && session != config.sessions.end())
      session->second.options = base->second;  // the options before any expert was applied
    if (Status s = build_expert_runtime_options(config, key, entry, team_runtime); !s)
      return std::move(s).error();
  }
  record_elapsed(work);
  // The work above may have finished after a cancellation, so the flag is read once more and the
  // result dropped if it is set.
  if (work.cancelled()) return Error::from_text(kWorkCancelled);
  return config;
}

Result<ResourceCounts> count_runtime_resources(const AgentRuntimeConfig& config, const fs::path& directory,
                                               RuntimeWork& work) {
  if (work.cancelled()) return Error::from_text(kWorkCancelled);
  auto counts = count_directory_resources(config, directory, work);
  if (!counts) return counts;
  record_elapsed(work);
  if (work.cancelled()) return Error::from_text(kWorkCancelled);
  return counts;
}

Task<Result<AgentRuntimeConfig>> link_runtime_resources(Runtime& runtime, DiagnosticContext context,
                                                        AgentRuntimeConfig config,
                                                        std::shared_ptr<RuntimeWork> work,
                                                        std::shared_ptr<RuntimeViewBuilder> views,
                                                        std::shared_ptr<ExpertTeamRuntime> team_runtime) {
  // The job owns the config and shares ownership of the other objects, so they live as long as it
  // does. It is mutable because it moves the config out, which makes it good for one run only.
  // `work` and `views` are dereferenced and must not be null; a null team runtime is passed on as
  // null.
  auto job = [context, config = std::move(config), work, views, team_runtime]() mutable
      -> Result<AgentRuntimeConfig> {
    // Set inside the job because the scope has to be opened on the thread that does the work.
    ScopedDiagnosticContext scope(context);
    auto links_root = runtime_links_root();
    if (!links_root) return std::move(links_root).error();
    return prepare_run_runtime_config(std::move(config), *links_root, *work, *views,
                                      team_runtime.get());
  };
  co_return co_await runtime.blocking(std::move(job));
}

}  // namespace corvane::services::endpoints
