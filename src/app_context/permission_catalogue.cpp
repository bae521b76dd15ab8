#include "app_context/permission_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace corvane::app_context {

std::string hyphenated(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

void add_permission(PermissionManifest& m, Permission p) {
  std::string key = p.identifier;
  m.permissions.emplace(std::move(key), std::move(p));
}

namespace {

// Sets nest only a few levels ("core:default" -> "core:window:default" -> permissions); the
// bound only guards against a cycle that a future edit of the tables might bring in.
constexpr int kMaxSetDepth = 8;

Permission allow_permission(std::string identifier, std::vector<std::string> commands) {
  Permission p;
  p.identifier = std::move(identifier);
  p.commands_allow = std::move(commands);
  return p;
}

Permission deny_permission(std::string identifier, std::string command) {
  Permission p;
  p.identifier = std::move(identifier);
  p.commands_deny = {std::move(command)};
  return p;
}

PermissionSet make_set(std::string identifier, std::vector<std::string> members) {
  return PermissionSet{std::move(identifier), std::string(), std::move(members)};
}

// An area that holds the allow/deny pair of each command and nothing else.
PermissionManifest pair_rule_area(std::initializer_list<std::string_view> commands,
                                  std::vector<std::string> default_members) {
  PermissionManifest m;
  m.default_set = make_set("default", std::move(default_members));
  for (std::string_view c : commands) {
    add_permission(m, allow_permission("allow-" + hyphenated(c), {std::string(c)}));
    add_permission(m, deny_permission("deny-" + hyphenated(c), std::string(c)));
  }
  return m;
}

std::vector<std::string> allow_all(std::initializer_list<std::string_view> commands) {
  std::vector<std::string> out;
  for (std::string_view c : commands) out.push_back("allow-" + hyphenated(c));
  return out;
}

PermissionManifest core_manifest() {
  PermissionManifest m;
  m.default_set =
      make_set("default", {"core:path:default", "core:event:default", "core:window:default",
                           "core:webview:default", "core:app:default", "core:image:default",
                           "core:resources:default", "core:menu:default", "core:tray:default"});
  return m;
}

PermissionManifest app_manifest() {
  std::string version_perm = "allow-" + hyphenated(kShellVersionCommand);
  return pair_rule_area(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
       "set_app_theme", "set_dock_visibility", "supports_multiple_windows", kShellVersionCommand,
       "version"},
      {"allow-version", "allow-name", version_perm, "allow-identifier", "allow-bundle-type",
       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});
}

PermissionManifest event_manifest() {
  return pair_rule_area({"emit", "emit_to", "listen", "unlisten"},
                        allow_all({"listen", "unlisten", "emit", "emit_to"}));
}

PermissionManifest image_manifest() {
  return pair_rule_area({"from_bytes", "from_path", "new", "rgba", "size"},
                        allow_all({"new", "from_bytes", "from_path", "rgba", "size"}));
}

PermissionManifest menu_manifest() {
  return pair_rule_area({"append",
                         "create_default",
                         "get",
                         "insert",
                         "is_checked",
                         "is_enabled",
                         "items",
                         "new",
                         "popup",
                         "prepend",
                         "remove",
                         "remove_at",
                         "set_accelerator",
                         "set_as_app_menu",
                         "set_as_help_menu_for_nsapp",
                         "set_as_window_menu",
                         "set_as_windows_menu_for_nsapp",
                         "set_checked",
                         "set_enabled",
                         "set_icon",
                         "set_text",
                         "text"},
                        allow_all({"new",
                                   "append",
                                   "prepend",
                                   "insert",
                                   "remove",
                                   "remove_at",
                                   "items",
                                   "get",
                                   "popup",
                                   "create_default",
                                   "set_as_app_menu",
                                   "set_as_window_menu",
                                   "text",
                                   "set_text",
                                   "is_enabled",
                                   "set_enabled",
                                   "set_accelerator",
                                   "set_as_windows_menu_for_nsapp",
                                   "set_as_help_menu_for_nsapp",
                                   "is_checked",
                                   "set_checked",
                                   "set_icon"}));
}

PermissionManifest path_manifest() {
  return pair_rule_area({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                         "resolve", "resolve_directory"},
                        allow_all({"resolve_directory", "resolve", "normalize", "join", "dirname",
                                   "extname", "basename", "is_absolute"}));
}

PermissionManifest resources_manifest() { return pair_rule_area({"close"}, {"allow-close"}); }

PermissionManifest tray_manifest() {
  return pair_rule_area(
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
       "set_title", "set_tooltip", "set_visible"},
      allow_all({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                 "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                 "set_icon_with_as_template", "set_show_menu_on_left_click"}));
}

PermissionManifest webview_manifest() {
  return pair_rule_area(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position",
       "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
       "webview_show", "webview_size"},
      allow_all(
          {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
}

PermissionManifest window_manifest() {
  return pair_rule_area({"activity_name",
                         "available_monitors",
                         "center",
                         "close",
                         "create",
                         "current_monitor",
                         "cursor_position",
                         "destroy",
                         "get_all_windows",
                         "hide",
                         "inner_position",
                         "inner_size",
                         "internal_toggle_maximize",
                         "is_always_on_top",
                         "is_closable",
                         "is_decorated",
                         "is_enabled",
                         "is_focused",
                         "is_fullscreen",
                         "is_maximizable",
                         "is_maximized",
                         "is_minimizable",
                         "is_minimized",
                         "is_resizable",
                         "is_visible",
                         "maximize",
                         "minimize",
                         "monitor_from_point",
                         "outer_position",
                         "outer_size",
                         "primary_monitor",
                         "request_user_attention",
                         "scale_factor",
                         "scene_identifier",
                         "set_always_on_bottom",
                         "set_always_on_top",
                         "set_background_color",
                         "set_badge_count",
                         "set_badge_label",
                         "set_closable",
                         "set_content_protected",
                         "set_cursor_grab",
                         "set_cursor_icon",
                         "set_cursor_position",
                         "set_cursor_visible",
                         "set_decorations",
                         "set_effects",
                         "set_enabled",
                         "set_focus",
                         "set_focusable",
                         "set_fullscreen",
                         "set_icon",
                         "set_ignore_cursor_events",
                         "set_max_size",
                         "set_maximizable",
                         "set_min_size",
                         "set_minimizable",
                         "set_overlay_icon",
                         "set_position",
                         "set_progress_bar",
                         "set_resizable",
                         "set_shadow",
                         "set_simple_fullscreen",
                         "set_size",
                         "set_size_constraints",
                         "set_skip_taskbar",
                         "set_theme",
                         "set_title",
                         "set_title_bar_style",
                         "set_visible_on_all_workspaces",
                         "show",
                         "start_dragging",
                         "start_resize_dragging",
                         "theme",
                         "title",
                         "toggle_maximize",
                         "unmaximize",
                         "unminimize"},
                        allow_all({"get_all_windows",    "scale_factor",
                                   "inner_position",     "outer_position",
                                   "inner_size",         "outer_size",
                                   "is_fullscreen",      "is_minimized",
                                   "is_maximized",       "is_focused",
                                   "is_decorated",       "is_resizable",
                                   "is_maximizable",     "is_minimizable",
                                   "is_closable",        "is_visible",
                                   "is_enabled",         "title",
                                   "current_monitor",    "primary_monitor",
                                   "monitor_from_point", "available_monitors",
                                   "cursor_position",    "theme",
                                   "is_always_on_top",   "activity_name",
                                   "scene_identifier",   "internal_toggle_maximize"}));
}

PermissionManifest dialog_manifest() {
  PermissionManifest m =
      pair_rule_area({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // Asking and confirming are both the "message" dialog under other names.
  add_permission(m, allow_permission("allow-ask", {"message"}));
  add_permission(m, allow_permission("allow-confirm", {"message"}));
  add_permission(m, deny_permission("deny-ask", "message"));
  add_permission(m, deny_permission("deny-confirm", "message"));
  return m;
}

PermissionManifest notification_manifest() {
  return pair_rule_area(
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
       "register_action_types", "register_listener", "remove_active", "request_permission", "show"},
      allow_all({"is_permission_granted", "request_permission", "notify", "register_action_types",
                 "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                 "check_permissions", "show", "batch", "list_channels", "delete_channel",
                 "create_channel", "permission_state"}));
}

PermissionManifest opener_manifest() {
  PermissionManifest m =
      pair_rule_area({"open_path", "open_url", "reveal_item_in_dir"},
                     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  Permission urls;
  urls.identifier = "allow-default-urls";
  urls.scope_allow =
      std::vector<ScopeEntry>{ScopeEntry::url("mailto:*"), ScopeEntry::url("tel:*"),
                              ScopeEntry::url("http://*"), ScopeEntry::url("https://*")};
  add_permission(m, std::move(urls));
  return m;
}

PermissionManifest updater_manifest() {
  return pair_rule_area({"check", "download", "download_and_install", "install"},
                        allow_all({"check", "download", "install", "download_and_install"}));
}

void push_unique(std::vector<CommandRef>& v, std::string_view area, const std::string& command) {
  CommandRef ref{std::string(area), command};
  if (std::find(v.begin(), v.end(), ref) == v.end()) v.push_back(std::move(ref));
}

void push_unique(std::vector<ScopeEntry>& v, const ScopeEntry& e) {
  if (std::find(v.begin(), v.end(), e) == v.end()) v.push_back(e);
}

}  // namespace

ScopeEntry ScopeEntry::path(std::string pattern) {
  return ScopeEntry{nlohmann::json{{"path", std::move(pattern)}}};
}

ScopeEntry ScopeEntry::url(std::string pattern) {
  return ScopeEntry{nlohmann::json{{"url", std::move(pattern)}}};
}

const std::string* ScopeEntry::path_pattern() const {
  if (!value.is_object()) return nullptr;
  auto it = value.find("path");
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const PermissionManifest* PermissionCatalogue::find_area(std::string_view area) const {
  auto it = areas_.find(std::string(area));
  return it == areas_.end() ? nullptr : &it->second;
}

std::optional<PermissionCatalogue::Entry> PermissionCatalogue::lookup(
    std::string_view qualified) const {
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return lookup(qualified.substr(0, colon), qualified.substr(colon + 1));
}

std::optional<PermissionCatalogue::Entry> PermissionCatalogue::lookup(
    std::string_view area, std::string_view local) const {
  const PermissionManifest* m = find_area(area);
  if (!m) return std::nullopt;
  if (local == "default") {
    if (!m->default_set) return std::nullopt;
    return Entry(&*m->default_set);
  }
  std::string key(local);
  if (auto p = m->permissions.find(key); p != m->permissions.end()) return Entry(&p->second);
  if (auto s = m->sets.find(key); s != m->sets.end()) return Entry(&s->second);
  return std::nullopt;
}

bool PermissionCatalogue::expand(std::string_view area, std::string_view local,
                                 ResolvedPermissions& out, int depth) const {
  if (depth > kMaxSetDepth) return false;
  auto entry = lookup(area, local);
  if (!entry) return false;
  if (auto* p = std::get_if<const Permission*>(&*entry)) {
    for (const auto& c : (*p)->commands_allow) push_unique(out.commands_allow, area, c);
    for (const auto& c : (*p)->commands_deny) push_unique(out.commands_deny, area, c);
    if ((*p)->scope_allow)
      for (const auto& e : *(*p)->scope_allow) push_unique(out.scope_allow, e);
    if ((*p)->scope_deny)
      for (const auto& e : *(*p)->scope_deny) push_unique(out.scope_deny, e);
    return true;
  }
  for (const std::string& member : std::get<const PermissionSet*>(*entry)->members) {
    // A member with a colon names another area's entry; a plain one stays in this area.
    auto colon = member.rfind(':');
    bool ok = colon == std::string::npos
                  ? expand(area, member, out, depth + 1)
                  : expand(std::string_view(member).substr(0, colon),
                           std::string_view(member).substr(colon + 1), out, depth + 1);
    if (!ok) return false;
  }
  return true;
}

std::optional<ResolvedPermissions> PermissionCatalogue::resolve(std::string_view qualified) const {
  auto colon = qualified.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ResolvedPermissions out;
  if (!expand(qualified.substr(0, colon), qualified.substr(colon + 1), out, 0)) return std::nullopt;
  return out;
}

std::vector<std::string> PermissionCatalogue::permissions_allowing(std::string_view area,
                                                                   std::string_view command) const {
  std::vector<std::string> out;
  const PermissionManifest* m = find_area(area);
  if (!m) return out;
  for (const auto& [id, p] : m->permissions)
    if (std::find(p.commands_allow.begin(), p.commands_allow.end(), command) !=
        p.commands_allow.end())
      out.push_back(fmt::format("{}:{}", area, id));
  return out;
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue::Areas areas;
  areas.emplace("core", core_manifest());
  areas.emplace("core:app", app_manifest());
  areas.emplace("core:event", event_manifest());
  areas.emplace("core:image", image_manifest());
  areas.emplace("core:menu", menu_manifest());
  areas.emplace("core:path", path_manifest());
  areas.emplace("core:resources", resources_manifest());
  areas.emplace("core:tray", tray_manifest());
  areas.emplace("core:webview", webview_manifest());
  areas.emplace("core:window", window_manifest());
  areas.emplace("dialog", dialog_manifest());
  areas.emplace("fs", build_fs_manifest());
  areas.emplace("notification", notification_manifest());
  areas.emplace("opener", opener_manifest());
  areas.emplace("updater", updater_manifest());
  return PermissionCatalogue(std::move(areas));
}

}  // namespace corvane::app_context
