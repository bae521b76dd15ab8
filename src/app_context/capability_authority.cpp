/*
 * Decides whether a call from a page may run, and which file paths an admitted call may touch. A
 * fixed table of operations becomes the main window's capability list, which the authority holds
 * beside the permission catalogue. admit looks a call up by its full name, first among the denied
 * keys and then among the allowed ones, and keeps the grants that fit its origin and window.
 * scope_of then gathers the path rules for that admission, and path_in_scope tests a path against
 * them, as written and again with symbolic links followed.
 */
#include "app_context/capability_authority.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <span>

#include "platform/folders.h"
#include "services/db/credential_codec.h"
#include "services/lumidex/environment_config.h"

namespace corvane::app_context {
namespace fs = std::filesystem;
namespace {

// The main window's operations and how many permissions of its capability grant each. The
// count changes no decision; it is kept so the list stays the faithful resolved form.
struct GrantedKey {
  // The full call name, exactly as admit looks it up: the prefix, the plugin without "core:", a
  // bar, then the command.
  std::string_view key;
  int grants;
};

// An operation left out of this table has no allowed entry, so admit refuses it even in the main
// window.
constexpr GrantedKey kMainWindowKeys[] = {
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1},
    {"plugin:dialog|message", 1},
    {"plugin:dialog|open", 1},
    {"plugin:dialog|save", 1},
    {"plugin:event|emit", 2},
    {"plugin:event|emit_to", 2},
    {"plugin:event|listen", 2},
    {"plugin:event|unlisten", 2},
    {"plugin:fs|copy_file", 1},
    {"plugin:fs|create", 1},
    {"plugin:fs|exists", 3},
    {"plugin:fs|fstat", 1},
    {"plugin:fs|ftruncate", 1},
    {"plugin:fs|lstat", 1},
    {"plugin:fs|mkdir", 3},
    {"plugin:fs|open", 2},
    {"plugin:fs|read", 1},
    {"plugin:fs|read_dir", 3},
    {"plugin:fs|read_file", 3},
    {"plugin:fs|read_text_file", 2},
    {"plugin:fs|read_text_file_lines", 2},
    {"plugin:fs|read_text_file_lines_next", 2},
    {"plugin:fs|remove", 2},
    {"plugin:fs|rename", 2},
    {"plugin:fs|seek", 1},
    {"plugin:fs|stat", 1},
    {"plugin:fs|truncate", 1},
    {"plugin:fs|unwatch", 1},
    {"plugin:fs|watch", 1},
    {"plugin:fs|write", 2},
    {"plugin:fs|write_file", 2},
    {"plugin:fs|write_text_file", 1},
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    {"plugin:menu|append", 1},
    {"plugin:menu|create_default", 1},
    {"plugin:menu|get", 1},
    {"plugin:menu|insert", 1},
    {"plugin:menu|is_checked", 1},
    {"plugin:menu|is_enabled", 1},
    {"plugin:menu|items", 1},
    {"plugin:menu|new", 1},
    {"plugin:menu|popup", 1},
    {"plugin:menu|prepend", 1},
    {"plugin:menu|remove", 1},
    {"plugin:menu|remove_at", 1},
    {"plugin:menu|set_accelerator", 1},
    {"plugin:menu|set_as_app_menu", 1},
    {"plugin:menu|set_as_help_menu_for_nsapp", 1},
    {"plugin:menu|set_as_window_menu", 1},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 1},
    {"plugin:menu|set_checked", 1},
    {"plugin:menu|set_enabled", 1},
    {"plugin:menu|set_icon", 1},
    {"plugin:menu|set_text", 1},
    {"plugin:menu|text", 1},
    {"plugin:path|basename", 2},
    {"plugin:path|dirname", 2},
    {"plugin:path|extname", 2},
    {"plugin:path|is_absolute", 2},
    {"plugin:path|join", 2},
    {"plugin:path|normalize", 2},
    {"plugin:path|resolve", 3},
    {"plugin:path|resolve_directory", 3},
    {"plugin:resources|close", 1},
    {"plugin:tray|get_by_id", 1},
    {"plugin:tray|new", 1},
    {"plugin:tray|remove_by_id", 1},
    {"plugin:tray|set_icon", 1},
    {"plugin:tray|set_icon_as_template", 1},
    {"plugin:tray|set_icon_with_as_template", 1},
    {"plugin:tray|set_menu", 1},
    {"plugin:tray|set_show_menu_on_left_click", 1},
    {"plugin:tray|set_temp_dir_path", 1},
    {"plugin:tray|set_title", 1},
    {"plugin:tray|set_tooltip", 1},
    {"plugin:tray|set_visible", 1},
    {"plugin:updater|check", 1},
    {"plugin:updater|download", 1},
    {"plugin:updater|download_and_install", 1},
    {"plugin:updater|install", 1},
    {"plugin:webview|create_webview_window", 1},
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    {"plugin:window|activity_name", 2},
    {"plugin:window|available_monitors", 2},
    {"plugin:window|close", 1},
    {"plugin:window|create", 1},
    {"plugin:window|current_monitor", 2},
    {"plugin:window|cursor_position", 2},
    {"plugin:window|get_all_windows", 2},
    {"plugin:window|inner_position", 2},
    {"plugin:window|inner_size", 2},
    {"plugin:window|internal_toggle_maximize", 2},
    {"plugin:window|is_always_on_top", 2},
    {"plugin:window|is_closable", 2},
    {"plugin:window|is_decorated", 2},
    {"plugin:window|is_enabled", 2},
    {"plugin:window|is_focused", 2},
    {"plugin:window|is_fullscreen", 2},
    {"plugin:window|is_maximizable", 2},
    {"plugin:window|is_maximized", 3},
    {"plugin:window|is_minimizable", 2},
    {"plugin:window|is_minimized", 2},
    {"plugin:window|is_resizable", 2},
    {"plugin:window|is_visible", 2},
    {"plugin:window|maximize", 1},
    {"plugin:window|minimize", 1},
    {"plugin:window|monitor_from_point", 2},
    {"plugin:window|outer_position", 2},
    {"plugin:window|outer_size", 2},
    {"plugin:window|primary_monitor", 2},
    {"plugin:window|scale_factor", 2},
    {"plugin:window|scene_identifier", 2},
    {"plugin:window|set_title", 1},
    {"plugin:window|start_dragging", 1},
    {"plugin:window|theme", 2},
    {"plugin:window|title", 2},
    {"plugin:window|unmaximize", 1},
};

constexpr std::string_view kMainWindowLabel = "main";
constexpr std::string_view kPluginPrefix = "plugin:";

// The label holds no wildcard, so it fits just the window of that exact name. Context and scope
// reference keep their defaults.
CommandGrant main_window_grant() {
  CommandGrant g;
  g.window_patterns.emplace_back(std::string(kMainWindowLabel));
  return g;
}

// Origin and label must both fit. A local grant turns away a call with a remote origin; the other
// kind needs an origin and a URL pattern that matches it. One fitting webview or window pattern is
// then enough, and a grant with no patterns matches nothing.
bool grant_matches(const CommandGrant& g, const Invocation& call) {
  bool origin_ok = g.context.kind == GrantContext::Kind::local
                       ? !call.remote_origin
                       : call.remote_origin && g.context.url_pattern &&
                             g.context.url_pattern->matches(*call.remote_origin);
  if (!origin_ok) return false;
  for (const auto& p : g.webview_patterns)
    if (p.matches(call.webview_label)) return true;
  for (const auto& p : g.window_patterns)
    if (p.matches(call.window_label)) return true;
  return false;
}

// Path components without empty ones (a trailing slash) and without the root.
std::vector<std::string> components(const fs::path& p) {
  // "/a/b" and "/a/b/" both give a, b, so a trailing slash makes no difference to the comparisons
  // built on this.
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) {
    std::string s = c.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Matches whole components, so a "*" never spans a slash: the pattern [*] fits [notes.txt] but not
// [sub, notes.txt]. "**" spans folders: [**, x] against [a, x] first tries x on a, fails, takes a
// into the "**", and then fits x on x. Both lists must run out together.
bool glob_components(std::span<const std::string> pattern, std::span<const std::string> names) {
  if (pattern.empty()) return names.empty();
  if (pattern.front() == "**") {
    // Zero components, or one more (not a hidden one) and try again.
    if (glob_components(pattern.subspan(1), names)) return true;
    // The pattern keeps its "**" here while one name is used up, so the recursion ends when the
    // names do.
    return !names.empty() && !names.front().starts_with('.') &&
           glob_components(pattern, names.subspan(1));
  }
  if (names.empty()) return false;
  // FNM_PERIOD makes a leading dot match only a literal dot: "*" does not fit ".hidden". Any
  // result but 0, an fnmatch error included, counts as no match.
  if (::fnmatch(pattern.front().c_str(), names.front().c_str(), FNM_PERIOD) != 0) return false;
  return glob_components(pattern.subspan(1), names.subspan(1));
}

bool entry_matches(const ScopeEntry& entry, const std::vector<std::string>& path,
                   const PathVariables& vars) {
  const std::string* pattern = entry.path_pattern();
  // An entry that does not begin with a variable matches nothing, whether it stands in the allow
  // or the deny list.
  if (!pattern || !pattern->starts_with('$')) return false;
  std::string_view text = *pattern;
  auto slash = text.find('/');
  // The key includes the "$". Without a slash, substr takes the whole text, so "$APPDATA" alone is
  // looked up as it stands.
  auto var = vars.find(text.substr(0, slash));
  if (var == vars.end() || !var->second.is_absolute()) return false;
  // The folder is compared literally: a '*' in a user's folder name is not a wildcard.
  std::vector<std::string> base = components(var->second.lexically_normal());
  // Comparing whole components keeps /home/u/data2 from passing as something inside /home/u/data.
  // The size test must come first, since std::equal reads as many path components as base has.
  if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin()))
    return false;
  // Left empty for a bare variable, which therefore matches the folder itself and nothing below
  // it.
  std::vector<std::string> rest;
  if (slash != std::string_view::npos) rest = components(fs::path("/") / text.substr(slash + 1));
  return glob_components(rest, std::span(path).subspan(base.size()));
}

// A matching deny entry wins over any allow entry, so the deny loop has to run first. A path that
// no entry matches is out of scope.
bool lexically_in_scope(const ScopePair& scope, const fs::path& path, const PathVariables& vars) {
  // lexically_normal folds "a/../b"; a ".." left over can only sit above the root and is
  // folded too.
  std::vector<std::string> parts = components(path.lexically_normal());
  for (const auto& e : scope.deny)
    if (entry_matches(e, parts, vars)) return false;
  for (const auto& e : scope.allow)
    if (entry_matches(e, parts, vars)) return true;
  return false;
}

// As many links as the kernel follows in one path before it reports a loop.
constexpr int kMaxLinksFollowed = 40;

// Where an absolute path leads once every symbolic link on the way is followed, the way the
// kernel walks it: a ".." after a link goes up from the link's target. Components that do not
// exist are taken as written, and so is the rest of the path after them. A link whose target
// is missing is still followed. Nothing on a loop or when a folder cannot be examined.
std::optional<fs::path> follow_links(const fs::path& path) {
  // A named copy, because both iterators passed to the deque must come from one path object that
  // outlives them.
  const fs::path relative = path.relative_path();
  std::deque<fs::path> todo(relative.begin(), relative.end());
  // Holds no unresolved link at any point in the walk, apart from names taken as written after a
  // missing one; this is what lets ".." be a plain step to the parent.
  fs::path reached = "/";
  int links = 0;
  bool missing = false;  // a component did not exist: the rest cannot be a link
  while (!todo.empty()) {
    fs::path name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The parent of "/" is "/", so surplus ".." components stay at the root.
      reached = reached.parent_path();
      continue;
    }
    fs::path next = reached / name;
    if (missing) {
      reached = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing name is acceptable because an operation may be about to create it. Other
      // failures, such as a folder that may not be searched, leave the destination unknown, and
      // path_in_scope then refuses.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      missing = true;
      reached = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      reached = std::move(next);
      continue;
    }
    // Counts links over the whole path, not per component, so two links that point at each other
    // end here instead of looping forever.
    if (++links > kMaxLinksFollowed) return std::nullopt;
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    // A relative target continues from the folder that holds the link, which is where reached
    // still stands.
    if (target.is_absolute()) reached = "/";
    const fs::path rest = target.relative_path();
    // The target goes in front of what remains, so its own links are followed too. If /d/a leads
    // to ../b, then /d/a/x leaves "..", "b", "x" to walk from /d and ends at /b/x.
    todo.insert(todo.begin(), rest.begin(), rest.end());
  }
  return reached;
}

}  // namespace

// The pattern must cover the whole text, not a part of it; an empty pattern matches only empty
// text.
bool GlobPattern::matches(std::string_view text) const {
  // Iterative wildcard match with one back-tracking point (the last '*').
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < source_.size() && (source_[p] == '?' || source_[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < source_.size() && source_[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // Lets the last star take one more character and retries what follows it. For "ma*n" on
      // "main", the star first takes nothing, n fails on i, the star takes i, and n then fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < source_.size() && source_[p] == '*') ++p;
  return p == source_.size();
}

// Every name directly in the data folder that does not start with a dot is allowed unless listed
// here, so a new file the page must not reach needs an entry. Entries are patterns, not plain
// names: one ends in a wildcard. The database's journal, shm and wal files are listed because
// SQLite keeps database content or state in them.
const std::vector<std::string>& app_data_denied_names() {
  static const std::vector<std::string> names = [] {
    const std::string key = services::kCredentialKeyFileName;
    const std::string environments(lumidex::kEnvironmentsFileName);
    return std::vector<std::string>{
        "corvane.db",
        "corvane.db-journal",
        "corvane.db-shm",
        "corvane.db-wal",
        key,
        key + ".tmp-*",  // written under this name, then linked into place
        environments,
        environments + ".tmp",  // written under this name, then renamed into place
    };
  }();
  return names;
}

// Builds the list from constants alone; the path variables stay unexpanded until path_in_scope is
// given their values.
CapabilityList main_window_capability_list(BuildKind kind) {
  CapabilityList list;
  for (const auto& [key, count] : kMainWindowKeys) {
    std::vector<CommandGrant> grants;
    for (int i = 0; i < count; ++i) grants.push_back(main_window_grant());
    list.allowed.emplace(std::string(key), std::move(grants));
  }
  // The keys are added to the denied map without being taken out of the allowed one; that suffices
  // because admit consults the denied map first.
  if (kind == BuildKind::release) {
    for (std::string_view key : kDevelopmentOnlyOperations)
      list.denied.emplace(std::string(key), std::vector<CommandGrant>{main_window_grant()});
  }
  ScopePair fs_scope;
  // The repeated entries change no decision, since the first match settles it. Together they allow
  // the data folder itself and its direct, non-hidden children, not the contents of subfolders.
  for (int copy = 0; copy < 2; ++copy) {
    fs_scope.allow.push_back(ScopeEntry::path("$APPDATA"));
    fs_scope.allow.push_back(ScopeEntry::path("$APPDATA/*"));
  }
  for (const std::string& name : app_data_denied_names())
    fs_scope.deny.push_back(ScopeEntry::path(fmt::format("$APPDATA/{}", name)));
  list.area_scopes.emplace("fs", std::move(fs_scope));
  // With this off, admit lets the application's own commands through for local pages without a
  // table entry.
  list.check_app_commands = false;
  return list;
}

// All or nothing: the first folder that cannot be determined fails the whole call. The names carry
// the "$" because entry_matches looks them up that way.
Result<PathVariables> user_path_variables() {
  auto home = platform::home_dir();
  if (!home) return std::move(home).error();
  auto data = platform::app_data_dir();
  if (!data) return std::move(data).error();
  auto config = platform::config_dir();
  if (!config) return std::move(config).error();
  auto cache = platform::cache_dir();
  if (!cache) return std::move(cache).error();
  return PathVariables{
      {"$APPDATA", *data}, {"$CACHE", *cache}, {"$CONFIG", *config}, {"$HOME", *home}};
}

// Both passes must succeed. The first judges the path as written, the second the place it leads
// to, and a relative path is refused outright.
bool path_in_scope(const ScopePair& scope, const fs::path& path, const PathVariables& vars) {
  if (!path.is_absolute()) return false;
  if (!lexically_in_scope(scope, path, vars)) return false;
  // The operation acts on what the links lead to: a link in the data folder to the credential
  // key, or to a file outside, must not pass under its own harmless name.
  auto reached = follow_links(path);
  if (!reached) return false;
  // The folders are resolved as well, or a linked home would break every match: with /home/u
  // leading to /disk/u, the resolved path starts with /disk/u while the unresolved folder still
  // starts with /home/u.
  PathVariables real_vars;
  for (const auto& [name, folder] : vars) {
    if (!folder.is_absolute()) continue;
    if (auto real = follow_links(folder)) real_vars.emplace(name, std::move(*real));
  }
  return lexically_in_scope(scope, *reached, real_vars);
}

CapabilityAuthority::CapabilityAuthority(PermissionCatalogue catalogue, CapabilityList list)
    : catalogue_(std::move(catalogue)), list_(std::move(list)) {}

// The result must equal the key used in area_scopes: "fs" finds its path rules under "fs" only
// while the catalogue has no "core:fs" area.
std::string CapabilityAuthority::area_of(std::string_view plugin) const {
  // Built-in areas are addressed without their "core:" prefix ("plugin:window|...").
  std::string core = fmt::format("core:{}", plugin);
  if (catalogue_.find_area(core)) return core;
  return std::string(plugin);
}

// The detail text brings its own leading space, or is empty. The permissions come from the
// catalogue, so the message names what could allow the command, not what was granted.
std::string CapabilityAuthority::refusal(std::string_view name, std::string_view area,
                                         std::string_view command, std::string_view detail) const {
  std::vector<std::string> perms = catalogue_.permissions_allowing(area, command);
  std::string listed =
      perms.empty() ? std::string("none") : fmt::format("{}", fmt::join(perms, ", "));
  return fmt::format("{} not allowed{}. Permissions associated with this command: {}", name, detail,
                     listed);
}

// The admission points at grants inside list_, so it must not outlive this authority. The early
// return for the application's own commands comes before the denied map is read and yields no area
// and no grants.
Result<Admission> CapabilityAuthority::admit(const Invocation& call) const {
  std::string_view name = call.name;
  bool framework_operation = name.starts_with(kPluginPrefix);
  // The application's own commands are open to our own front end unless the list checks them.
  if (!framework_operation && !call.remote_origin && !list_.check_app_commands) return Admission{};

  // Both stay empty for a plugin name without a bar; the lookups below use the full name and are
  // unaffected.
  std::string area;
  std::string_view command;
  if (framework_operation) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    if (auto bar = rest.find('|'); bar != std::string_view::npos) {
      area = area_of(rest.substr(0, bar));
      command = rest.substr(bar + 1);
    }
  }
  std::string detail =
      call.remote_origin ? fmt::format(" for origin {}", *call.remote_origin) : std::string();
  std::string key(name);
  // The key's presence alone decides: the grants stored with it are not compared with the calling
  // window or origin.
  if (list_.denied.contains(key))
    return fail_plain(fmt::format("{} not allowed. Command explicitly denied", name));
  auto it = list_.allowed.find(key);
  if (it == list_.allowed.end()) {
    if (!framework_operation) return fail_plain(fmt::format("{} not allowed{}", name, detail));
    return fail_plain(refusal(name, area, command, detail));
  }
  Admission admission;
  admission.area = area;
  // Every fitting grant is kept, not just the first, because each may add path rules in scope_of.
  for (const auto& g : it->second)
    if (grant_matches(g, call)) admission.grants.push_back(&g);
  if (admission.grants.empty()) {
    // The operation is known but no grant fits, so for a local call the message names the window
    // as the cause.
    if (!call.remote_origin) detail = fmt::format(" on window \"{}\"", call.window_label);
    if (!framework_operation) return fail_plain(fmt::format("{} not allowed{}", name, detail));
    return fail_plain(refusal(name, area, command, detail));
  }
  return admission;
}

// Starts from a copy of the area's rules and adds those each grant refers to. Appending is enough,
// because a deny entry wins wherever it stands in the combined list.
ScopePair CapabilityAuthority::scope_of(const Admission& admission) const {
  ScopePair out;
  if (auto a = list_.area_scopes.find(admission.area); a != list_.area_scopes.end())
    out = a->second;
  for (const CommandGrant* g : admission.grants) {
    if (!g->scope_ref) continue;
    auto r = list_.reference_scopes.find(*g->scope_ref);
    if (r == list_.reference_scopes.end()) continue;
    out.allow.insert(out.allow.end(), r->second.allow.begin(), r->second.allow.end());
    out.deny.insert(out.deny.end(), r->second.deny.begin(), r->second.deny.end());
  }
  return out;
}

}  // namespace corvane::app_context
