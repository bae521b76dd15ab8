// The window module (window_module.h): GTK and WebKitGTK behind the functions of window.h.
// It is built with hidden visibility, so these definitions bind inside the module and never
// meet the program's own functions of the same names; only the table's entry is exported.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/window_module.h"

namespace corvane::platform {
namespace {

std::atomic<bool> g_running{false};
GtkWidget* g_window = nullptr;  // touched only on the GTK thread
GtkWidget* g_view = nullptr;    // likewise
std::string g_origin;
std::string g_frame_origin;
// The running window's options (callbacks, menu); set before the window runs, read on the GTK
// thread only.
WindowOptions g_options;
std::span<const std::uint8_t> g_icon_rgba;  // set before the window runs, never after
int g_icon_width = 0;
int g_icon_height = 0;

bool within_origin(std::string_view u, const std::string& origin) {
  return !origin.empty() && u.starts_with(origin) &&
         (u.size() == origin.size() || u[origin.size()] == '/' || u[origin.size()] == '?' || u[origin.size()] == '#');
}

// The policy cannot tell a frame's navigation from the main frame's: the embedded platform
// page gets its one origin, and its frame is sandboxed without top navigation, so the main
// frame cannot be taken there.
bool same_origin(const char* uri) {
  std::string_view u(uri ? uri : "");
  return within_origin(u, g_origin) || within_origin(u, g_frame_origin);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    auto* request = webkit_navigation_action_get_request(action);
    if (!same_origin(webkit_uri_request_get_uri(request))) {
      // The page never leaves our own origin; links to the web go through the opener command.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* target = webkit_navigation_action_get_frame_name(action);
    webkit_policy_decision_ignore(decision);
    if (uri && g_options.on_new_window) g_options.on_new_window(uri, target ? target : "");
    return TRUE;
  }
  return FALSE;
}

// ---- page loads ------------------------------------------------------------------------------

// `label` is the window's, owned by whoever owns the view and outliving it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer label) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!g_options.on_page_load) return;
  const std::string script =
      g_options.on_page_load(*static_cast<const std::string*>(label), event == WEBKIT_LOAD_FINISHED);
  // Without a callback the outcome (a page that refused the script) is dropped.
  if (!script.empty())
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// ---- labelled windows ------------------------------------------------------------------------

struct LabelledWindow {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  WebKitWebContext* context = nullptr;
  guint close_timer = 0;
};
// Touched only on the GTK thread; an entry lives from its window's creation to its "destroy".
std::map<std::string, std::unique_ptr<LabelledWindow>> g_labelled;

bool is_web_address(const char* uri) {
  return uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"));
}

gboolean on_labelled_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!is_web_address(uri) && g_strcmp0(uri, "about:blank") != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);

// The minimum size is a hint that a window manager enforces; without one, or with one that lets
// a client or a tiling rule set any size, the window goes back to its minimum once made smaller.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  const int width = std::max(event->width, g_options.min_width);
  const int height = std::max(event->height, g_options.min_height);
  if (width != event->width || height != event->height) gtk_window_resize(GTK_WINDOW(widget), width, height);
  return FALSE;
}

void restart_close_timer(LabelledWindow& entry, int seconds) {
  if (entry.close_timer) g_source_remove(entry.close_timer);
  entry.close_timer = 0;
  if (seconds <= 0) return;
  entry.close_timer = g_timeout_add_seconds(
      static_cast<guint>(seconds),
      +[](gpointer p) -> gboolean {
        auto* e = static_cast<LabelledWindow*>(p);
        e->close_timer = 0;
        gtk_widget_destroy(e->window);  // "destroy" drops the entry
        return G_SOURCE_REMOVE;
      },
      &entry);
}

void show_labelled_window(const LabelledWindowOptions& options) {
  if (!g_window) return;
  auto found = g_labelled.find(options.label);
  if (found != g_labelled.end()) {
    LabelledWindow& entry = *found->second;
    gtk_window_set_title(GTK_WINDOW(entry.window), options.title.c_str());
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(entry.view), options.url.c_str());
    restart_close_timer(entry, options.close_after_seconds);
    gtk_window_present(GTK_WINDOW(entry.window));
    return;
  }
  auto entry = std::make_unique<LabelledWindow>();
  entry->label = options.label;
  // A context of its own: the outside page shares no cookies, storage or process with ours.
  entry->context = webkit_web_context_new_ephemeral();
  entry->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", entry->context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(entry->view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_labelled_policy), nullptr);
  g_signal_connect(entry->view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), &entry->label);

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(entry->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_transient_for(window, GTK_WINDOW(g_window));
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_container_add(GTK_CONTAINER(entry->window), entry->view);
  g_signal_connect(entry->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* e = static_cast<LabelledWindow*>(p);
                     if (e->close_timer) g_source_remove(e->close_timer);
                     g_signal_handlers_disconnect_by_data(e->view, &e->label);
                     g_object_unref(e->context);
                     const std::string key = e->label;
                     g_labelled.erase(key);  // frees `e`
                   }),
                   entry.get());
  restart_close_timer(*entry, options.close_after_seconds);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(entry->view), options.url.c_str());
  gtk_widget_show_all(entry->window);
  std::string label = entry->label;
  g_labelled.emplace(std::move(label), std::move(entry));
}

void destroy_labelled_windows() {
  while (!g_labelled.empty()) gtk_widget_destroy(g_labelled.begin()->second->window);
}

// ---- file drops ------------------------------------------------------------------------------

// WebKit fetches a drag's data while the pointer moves over the page and performs the page's
// drop itself. These handlers run before WebKit's own, only note the file list of the drag
// (its text/uri-list data) and the drop point, and let the drop go on to the page unchanged.
struct DropTrack {
  GdkDragContext* context = nullptr;  // the drag the fields below belong to
  std::vector<std::string> paths;
  bool dropped = false;
  int x = 0, y = 0;  // logical pixels in the web view
};
DropTrack g_drop;  // GTK thread only

void track(GdkDragContext* context) {
  if (g_drop.context == context) return;
  g_drop = DropTrack{};
  g_drop.context = context;
}

void finish_drop(GtkWidget* view) {
  if (!g_drop.paths.empty() && g_options.on_file_drop) {
    const double scale = gtk_widget_get_scale_factor(view);
    g_options.on_file_drop(std::move(g_drop.paths), g_drop.x * scale, g_drop.y * scale);
  }
  g_drop = DropTrack{};
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;  // another of the drag's targets
  track(context);
  g_drop.paths.clear();
  for (gchar** uri = uris; *uri; ++uri) {
    // Only local files have a path; other addresses are the page's business alone.
    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
      g_drop.paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (g_drop.dropped) finish_drop(view);
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint,
                      gpointer) {
  track(context);
  g_drop.dropped = true;
  g_drop.x = x;
  g_drop.y = y;
  // Without the list yet, the data WebKit asks for at the drop finishes it.
  if (!g_drop.paths.empty()) finish_drop(view);
  return FALSE;  // WebKit performs the page's drop
}

// ---- downloads -------------------------------------------------------------------------------

std::string download_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// WebKit reports destinations as file URIs.
std::string local_path(const char* destination) {
  if (!destination) return "";
  gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
  std::string out = path ? path : destination;
  g_free(path);
  return out;
}

void start_dialog(FileDialogOptions options, FileDialogDone done, GtkFileChooserAction action);

// Whether a download's bytes come from our own page (a blob: address carries the origin that
// made it); a data: address or any other origin is a framed page's.
bool own_download(const std::string& uri) {
  std::string_view u(uri);
  if (u.starts_with("blob:")) u.remove_prefix(5);
  return within_origin(u, g_origin);
}

// A download of another origin (the embedded platform page's) is saved where the user says in
// the save dialog, which confirms an overwrite; a cancelled dialog cancels it. Our own page's
// downloads keep WebKit's destination.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  if (own_download(download_uri(download))) return FALSE;
  FileDialogOptions options;
  options.title = "保存下载文件";
  // The suggested name alone: the dialog starts in the downloads folder, where WebKit would
  // have put it.
  options.default_path = suggested && *suggested ? suggested : "download";
  g_object_ref(download);
  start_dialog(std::move(options), [download](std::optional<std::vector<std::string>> chosen) {
    if (chosen && !chosen->empty()) {
      gchar* uri = g_filename_to_uri(chosen->front().c_str(), nullptr, nullptr);
      if (uri) {
        // The dialog has asked about an existing file already.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
      } else {
        webkit_download_cancel(download);
      }
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(download);
  }, GTK_FILE_CHOOSER_ACTION_SAVE);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "created-destination",
                   G_CALLBACK(+[](WebKitDownload* d, const gchar* destination, gpointer) {
                     if (g_options.on_download_requested)
                       g_options.on_download_requested(download_uri(d), local_path(destination));
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), "corvane-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // "finished" follows "failed" too.
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                     bool failed = g_object_get_data(G_OBJECT(d), "corvane-failed") != nullptr;
                     if (g_options.on_download_finished)
                       g_options.on_download_finished(
                           download_uri(d), local_path(webkit_download_get_destination(d)),
                           !failed);
                   }),
                   nullptr);
}

// ---- menu ------------------------------------------------------------------------------------

struct StandardEntry {
  const char* text;      // with the mnemonic
  const char* shortcut;  // GTK accelerator text, or nullptr
  bool active;           // the shortcut acts in the window (else it is only shown)
};

StandardEntry standard_entry(StandardMenuItem item) {
  switch (item) {
    case StandardMenuItem::hide: return {"隐藏(_H)", "<Control>h", true};
    case StandardMenuItem::quit: return {"退出(_X)", nullptr, false};
    case StandardMenuItem::undo: return {"撤销", "<Control>z", false};
    case StandardMenuItem::redo: return {"重做", "<Control>y", false};
    case StandardMenuItem::cut: return {"剪切(_T)", "<Control>x", false};
    case StandardMenuItem::copy: return {"复制(_C)", "<Control>c", false};
    case StandardMenuItem::paste: return {"粘贴(_P)", "<Control>v", false};
    case StandardMenuItem::select_all: return {"全选(_A)", "<Control>a", false};
    case StandardMenuItem::minimize: return {"最小化(_M)", "<Control>m", true};
    case StandardMenuItem::fullscreen: return {"切换全屏", nullptr, false};
  }
  return {"", nullptr, false};
}

void run_standard(StandardMenuItem item) {
  if (!g_window) return;
  GtkWindow* window = GTK_WINDOW(g_window);
  auto edit = [](const char* command) {
    if (g_view) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(g_view), command);
  };
  switch (item) {
    case StandardMenuItem::hide:
    case StandardMenuItem::minimize: gtk_window_iconify(window); break;
    case StandardMenuItem::quit: gtk_widget_destroy(g_window); break;
    case StandardMenuItem::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardMenuItem::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardMenuItem::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardMenuItem::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardMenuItem::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardMenuItem::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardMenuItem::fullscreen: {
      GdkWindow* gdk = gtk_widget_get_window(g_window);
      bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) gtk_window_unfullscreen(window);
      else gtk_window_fullscreen(window);
      break;
    }
  }
}

gpointer item_data(StandardMenuItem item) {
  return GINT_TO_POINTER(static_cast<int>(item) + 1);
}
StandardMenuItem item_of(gpointer data) {
  return static_cast<StandardMenuItem>(GPOINTER_TO_INT(data) - 1);
}

// Shortcuts that act work with or without a visible menu bar.
void connect_shortcuts(GtkAccelGroup* accel) {
  for (const auto& submenu : g_options.menu)
    for (const auto& spec : submenu.items) {
      if (spec.kind != MenuItemSpec::Kind::standard) continue;
      StandardEntry e = standard_entry(spec.standard);
      if (!e.shortcut || !e.active) continue;
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(e.shortcut, &key, &mods);
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
            run_standard(item_of(data));
            return TRUE;
          }),
          item_data(spec.standard), nullptr);
      gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
    }
}

GtkWidget* build_menu_bar() {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : g_options.menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(submenu.text.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (const auto& spec : submenu.items) {
      GtkWidget* item = nullptr;
      switch (spec.kind) {
        case MenuItemSpec::Kind::separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuItemSpec::Kind::custom:
          item = gtk_menu_item_new_with_label(spec.text.c_str());
          // The spec lives in g_options for as long as the window.
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             const auto* s = static_cast<const MenuItemSpec*>(data);
                             if (g_options.on_menu_item) g_options.on_menu_item(s->id);
                           }),
                           const_cast<MenuItemSpec*>(&spec));
          break;
        case MenuItemSpec::Kind::standard: {
          StandardEntry e = standard_entry(spec.standard);
          item = gtk_menu_item_new_with_mnemonic(e.text);
          if (e.shortcut) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(e.shortcut, &key, &mods);
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
            if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
          }
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             run_standard(item_of(data));
                           }),
                           item_data(spec.standard));
          break;
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

bool window_available() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!d || !*d) && (!w || !*w)) return false;
  return gtk_init_check(nullptr, nullptr);
}

void set_default_window_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * height * 4) return;
  g_icon_rgba = rgba;
  g_icon_width = width;
  g_icon_height = height;
}

int run_main_window(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_origin = options.origin;
  g_frame_origin = options.frame_origin;
  g_options = options;
  if (!g_icon_rgba.empty()) {
    // The pixbuf refers to the constant pixels; GTK keeps its own reference to the pixbuf.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(g_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               g_icon_width, g_icon_height, g_icon_width * 4,
                                               nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // The page's storage lives in its own folder, as a browser profile's would. The token cookie
  // is a session cookie: with no persistent cookie storage set, WebKit keeps cookies in memory.
  WebKitWebsiteDataManager* data = nullptr;
  if (options.website_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Private like the app data folder around it (WebKit would make it world-readable).
    g_mkdir_with_parents(options.website_data_dir.c_str(), 0700);
    const std::string cache = options.website_data_dir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", options.website_data_dir.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  }
  // No memory-pressure limit of our own: a limit low enough to trim an idle page (4 MB with 50
  // messages) keeps the page above its half, so every check would run a full collection on the
  // page's thread (~30 ms), also while the user types or a turn streams.
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // One page of our own, never navigated away from: no back-forward cache, a small memory cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.init_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU render node, compositing runs through Mesa's software GL: for a page of text it
  // paints no faster than WebKit's own CPU painting and holds about 130 MB more in the web
  // process (tile and GL buffers), so it is turned off there.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &g_options.label);
  g_view = view;

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(g_window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(g_window, "configure-event", G_CALLBACK(on_configure), nullptr);
  gtk_window_set_decorated(window, options.decorated);
  gtk_window_set_focus_on_map(window, FALSE);
  if (options.maximized) gtk_window_maximize(window);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  connect_shortcuts(accel);
  g_object_unref(accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (options.decorated && !options.menu.empty())
    gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     destroy_labelled_windows();
                     g_window = nullptr;
                     g_view = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(g_window);

  // Shown unfocused; focus follows unless the window came up minimised.
  GdkWindow* surface = gtk_widget_get_window(g_window);
  bool minimised = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
  if (!surface) {
    if (options.on_focus_failed)
      options.on_focus_failed(Error::plain("the window has no surface to focus"));
  } else if (!minimised) {
    gtk_window_present(window);
  }

  g_running = true;
  gtk_main();
  g_running = false;
  g_options = WindowOptions{};  // drops the callbacks and what they hold
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}

void quit_main_window() {
  if (!g_running) return;
  g_idle_add(+[](gpointer) -> gboolean {
    if (g_window) gtk_widget_destroy(g_window);  // "destroy" ends the main loop
    else gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void set_window_title(const std::string& title) {
  if (!g_running) return;
  auto* copy = g_strdup(title.c_str());
  g_idle_add(+[](gpointer p) -> gboolean {
    if (g_window) gtk_window_set_title(GTK_WINDOW(g_window), static_cast<char*>(p));
    g_free(p);
    return G_SOURCE_REMOVE;
  }, copy);
}

void show_window() {
  if (!g_running) return;
  g_idle_add(+[](gpointer) -> gboolean {
    if (g_window) gtk_window_present(GTK_WINDOW(g_window));
    return G_SOURCE_REMOVE;
  }, nullptr);
}

namespace {

// Runs `fn(window)` on the GTK thread while the main window exists.
void on_window(void (*fn)(GtkWindow*)) {
  if (!g_running) return;
  g_idle_add(+[](gpointer p) -> gboolean {
    if (g_window) reinterpret_cast<void (*)(GtkWindow*)>(p)(GTK_WINDOW(g_window));
    return G_SOURCE_REMOVE;
  }, reinterpret_cast<gpointer>(fn));
}

struct DialogJob {
  FileDialogOptions options;
  FileDialogDone done;
  GtkFileChooserAction action;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = ext == "*" ? "*" : "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void apply_default_path(GtkFileChooser* chooser, const FileDialogOptions& o, bool save) {
  if (o.default_path.empty()) return;
  if (g_file_test(o.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, o.default_path.c_str());
    return;
  }
  if (!save) return;
  gchar* dir = g_path_get_dirname(o.default_path.c_str());
  gchar* base = g_path_get_basename(o.default_path.c_str());
  if (g_path_is_absolute(o.default_path.c_str())) {
    gtk_file_chooser_set_current_folder(chooser, dir);
  } else if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
             downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) {
    // A name alone (a file the page offers) starts where a browser would save it.
    gtk_file_chooser_set_current_folder(chooser, downloads);
  }
  gtk_file_chooser_set_current_name(chooser, base);
  g_free(dir);
  g_free(base);
}

gboolean run_dialog(gpointer p) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(p));
  if (!g_window) {
    job->done(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  bool save = job->action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* title = job->options.title.empty() ? nullptr : job->options.title.c_str();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, GTK_WINDOW(g_window), job->action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, !save && job->options.multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, job->options.filters);
  apply_default_path(chooser, job->options, save);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The job travels with the dialog and is freed with its answer.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response,
                                                      gpointer data) {
                     std::unique_ptr<DialogJob> owned(static_cast<DialogJob*>(data));
                     if (response == GTK_RESPONSE_ACCEPT)
                       owned->done(chosen_paths(GTK_FILE_CHOOSER(d)));
                     else
                       owned->done(std::nullopt);
                     g_object_unref(d);
                   }),
                   job.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

void start_dialog(FileDialogOptions options, FileDialogDone done, GtkFileChooserAction action) {
  if (!g_running) {
    done(std::nullopt);
    return;
  }
  g_idle_add(run_dialog, new DialogJob{std::move(options), std::move(done), action});
}

}  // namespace

void minimize_window() { on_window(gtk_window_iconify); }
void unminimize_window() { on_window(gtk_window_deiconify); }
void maximize_window() { on_window(gtk_window_maximize); }
void unmaximize_window() { on_window(gtk_window_unmaximize); }
void focus_window() { on_window(gtk_window_present); }
// Destroyed rather than asked to close: GTK ignores a close request while a modal file dialog
// holds the grab, and the window has no close handler that asking would run.
void close_window() { quit_main_window(); }

void reload_main_window() {
  if (!g_running) return;
  g_idle_add(+[](gpointer) -> gboolean {
    if (g_view) webkit_web_view_reload(WEBKIT_WEB_VIEW(g_view));
    return G_SOURCE_REMOVE;
  }, nullptr);
}

Status open_labelled_window(LabelledWindowOptions options) {
  if (!g_running) return Error::plain("no window");
  if (options.label.empty() || options.label == g_options.label)
    return Error::plain("a labelled window needs a label of its own");
  if (!is_web_address(options.url.c_str())) return Error::plain("not a web address");
  g_idle_add(+[](gpointer p) -> gboolean {
    std::unique_ptr<LabelledWindowOptions> o(static_cast<LabelledWindowOptions*>(p));
    show_labelled_window(*o);
    return G_SOURCE_REMOVE;
  }, new LabelledWindowOptions(std::move(options)));
  return {};
}

void close_labelled_window(const std::string& label) {
  if (!g_running) return;
  g_idle_add(+[](gpointer p) -> gboolean {
    std::unique_ptr<std::string> label(static_cast<std::string*>(p));
    if (auto found = g_labelled.find(*label); found != g_labelled.end())
      gtk_widget_destroy(found->second->window);
    return G_SOURCE_REMOVE;
  }, new std::string(label));
}

bool file_dialogs_available() { return g_running; }

void open_file_dialog(FileDialogOptions options, FileDialogDone done) {
  GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  start_dialog(std::move(options), std::move(done), action);
}

void save_file_dialog(FileDialogOptions options, FileDialogDone done) {
  start_dialog(std::move(options), std::move(done), GTK_FILE_CHOOSER_ACTION_SAVE);
}

bool primary_monitor(MonitorInfo& out) {
  if (!window_available()) return false;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  GdkRectangle geo;
  gdk_monitor_get_geometry(monitor, &geo);
  int scale = gdk_monitor_get_scale_factor(monitor);
  out.width = geo.width * scale;
  out.height = geo.height * scale;
  out.scale = scale;
  return true;
}

}  // namespace corvane::platform

extern "C" __attribute__((visibility("default"))) const corvane::platform::WindowModule*
corvane_window_module() {
  namespace p = corvane::platform;
  static const p::WindowModule table{
      .init_display = p::window_available,
      .set_default_window_icon = p::set_default_window_icon,
      .run_main_window = p::run_main_window,
      .quit_main_window = p::quit_main_window,
      .set_window_title = p::set_window_title,
      .show_window = p::show_window,
      .minimize_window = p::minimize_window,
      .unminimize_window = p::unminimize_window,
      .maximize_window = p::maximize_window,
      .unmaximize_window = p::unmaximize_window,
      .focus_window = p::focus_window,
      .close_window = p::close_window,
      .reload_main_window = p::reload_main_window,
      .file_dialogs_available = p::file_dialogs_available,
      .open_file_dialog = p::open_file_dialog,
      .save_file_dialog = p::save_file_dialog,
      .primary_monitor = p::primary_monitor,
      .open_labelled_window = p::open_labelled_window,
      .close_labelled_window = p::close_labelled_window,
  };
  return &table;
}
