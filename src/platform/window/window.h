// The desktop window: a GTK 3 + WebKitGTK window showing the window server's page.
//
// The window lives in a module loaded once a display is used (window_module.h); a build
// without WebKitGTK has no module, and there, as in a run without a display, every call reports
// that no window can be shown and Corvane runs headless. GTK is single-threaded: run_main_window
// must be called on the process's main thread, and everything else here is safe from any thread.
#pragma once

#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

// The toolkit's own menu entries: the window supplies their texts, shortcuts and actions.
enum class StandardMenuItem {
  hide,        // "隐藏(_H)", Ctrl+H: minimises (with no tray icon a hidden window could not return)
  quit,        // "退出(_X)": closes the window, as the user closing it does
  undo,        // the editing entries act on the page; their shortcuts are shown but left to
  redo,        // the page, whose own editors (code, terminal) need those keys
  cut,
  copy,
  paste,
  select_all,
  minimize,    // "最小化(_M)", Ctrl+M
  fullscreen,  // "切换全屏"
};

struct MenuItemSpec {
  enum class Kind { custom, separator, standard };
  Kind kind = Kind::custom;
  std::string id;    // custom: reported to on_menu_item
  std::string text;  // custom: the label
  StandardMenuItem standard = StandardMenuItem::quit;
};

struct SubmenuSpec {
  std::string text;
  std::vector<MenuItemSpec> items;
};

struct WindowOptions {
  std::string label = "main";
  std::string title = "Corvane";
  int width = 1200;  // logical pixels
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool maximized = false;  // at creation
  bool decorated = true;   // native title bar and frame; the menu bar shows only with them
  std::string url;          // the page, with its token
  std::string origin;       // navigation outside this origin is refused
  // Besides `origin`, the one origin the page's frames may load (empty: none).
  std::string frame_origin;
  std::string init_script;  // runs at document start in every frame of every load; may be empty
  // Where the web view keeps the page's website data (local storage, IndexedDB, caches) from
  // launch to launch; empty: nothing reaches the disk. Session cookies are never written.
  std::string website_data_dir;
  std::vector<SubmenuSpec> menu;  // the menu bar; empty for none

  // Callbacks run on the GTK thread and must not block.
  std::function<void(const std::string& id)> on_menu_item;  // a custom menu item was chosen
  // The page asked for a new window (a link with a target, window.open): the address and the
  // target name asked for (empty when none). The page never gets a window of its own making;
  // the callback decides what to do with the address (open_labelled_window, the browser).
  std::function<void(const std::string& uri, const std::string& target)> on_new_window;
  // Told of every page load of every window of this run (the main one and the labelled ones):
  // the window's label and whether the load finished (false: it started). The answer is a
  // script to evaluate in that page, empty for none; a failed evaluation is ignored.
  std::function<std::string(const std::string& label, bool finished)> on_page_load;
  // A download the page started: once its destination is known, and when it ends. Our own
  // page's downloads go to the web view's proposed destination; another origin's (a framed
  // page's) go where the user chose in the save dialog, and a cancelled dialog cancels them.
  std::function<void(const std::string& uri, const std::string& path)> on_download_requested;
  std::function<void(const std::string& uri, const std::string& path, bool success)>
      on_download_finished;
  // The window is created unfocused and then given focus unless it is minimised; this is
  // told when that fails (the window stays).
  std::function<void(const Error& error)> on_focus_failed;
  // Files were dropped from the desktop onto the page: their paths in the order the system
  // gave them, and the drop point in physical pixels from the web content's top-left corner.
  // The page still receives its own drop event.
  std::function<void(std::vector<std::string> paths, double x, double y)> on_file_drop;
};

// The icon that windows show in the title bar and task switcher: straight RGBA, rows from the
// top, `width * height * 4` bytes that must stay valid for the life of the process (constant
// data). Call before run_main_window; without it the desktop's generic icon is shown.
void set_default_window_icon(std::span<const std::uint8_t> rgba, int width, int height);

// Call at the start of a run that may show the window, before the process starts a thread (it
// sets environment variables). On a machine without a GPU render node the web page is painted
// on the CPU, yet GTK's check for GLX and WebKit's search for the GPU to hand its page process
// would each start Mesa's software GL in the window's process, mapping LLVM and its
// relocations (about 25 MB) for nothing; this tells both the answer beforehand. A variable the
// user has set keeps the user's value. Nothing happens with a GPU or without a display.
void prepare_window_environment();

// True when this build has the window and a display is reachable.
bool window_available();

// Shows the window and runs the GTK main loop until the window is closed or quit_main_window()
// is called. Returns 0 on a normal close, non-zero when the window could not be created.
int run_main_window(const WindowOptions& options);

// Ends run_main_window from any thread (the window is closed). No effect when none runs.
void quit_main_window();

// Window controls from any thread; no-ops when no window is shown. They act on the main
// window and return before GTK has done the work.
void set_window_title(const std::string& title);
void show_window();
void minimize_window();
void unminimize_window();
void maximize_window();
void unmaximize_window();
void focus_window();
// Closes the main window, even while a file dialog is open; run_main_window then returns and
// the exit clean-up runs as when the user closes it.
void close_window();
// Reloads the main window's page; nothing when no window runs.
void reload_main_window();

// A second window beside the main one, showing an outside page: its own web view with no
// website data kept, no init script and no connection to the window server. Its navigation
// stays on http and https, it opens no windows itself, and it asks for no permission.
struct LabelledWindowOptions {
  std::string label;  // unique among the windows; not "main"
  std::string title;
  std::string url;    // http or https
  int width = 480;    // logical pixels
  int height = 640;
  int close_after_seconds = 0;  // closed by itself this long after opening; 0: stays
};

// Opens the labelled window at its address, or points the one already open under that label
// there (and restarts its close timer). Only while the main window runs: fails "no window"
// otherwise, as in a build or a run without one. Returns before GTK has done the work.
Status open_labelled_window(LabelledWindowOptions options);
// Closes the labelled window; nothing when none is open under that label.
void close_labelled_window(const std::string& label);

struct FileFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // without the dot: "png", "jpg"
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // a folder to start in, or (save) a suggested file path or name
  std::vector<FileFilter> filters;
  bool multiple = false;   // open: several files
  bool directory = false;  // open: choose folders instead of files
};

// Called exactly once with the chosen paths, or nullopt when the user cancelled or no window
// runs. Runs on the GTK thread (or on the caller's thread when no window runs): keep it short.
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Whether a file dialog can open now: only while the main window runs. A page served to a
// browser without it (headless) has no desktop chooser, and must offer another way.
bool file_dialogs_available();

// The desktop's file dialogs (portal-aware), modal to the main window. Return at once.
void open_file_dialog(FileDialogOptions options, FileDialogDone done);
void save_file_dialog(FileDialogOptions options, FileDialogDone done);

// Shows a desktop notification through the session bus. Blocks for the bus round trip (call
// it from a blocking thread); fails with the bus's reason when no notification service
// answers. Independent of the window: works headless when a session bus exists.
Status show_notification(const std::string& title, const std::string& body);

struct MonitorInfo {
  int width = 0;  // physical pixels
  int height = 0;
  double scale = 1.0;
};
// The primary monitor, when a display exists.
bool primary_monitor(MonitorInfo& out);

}  // namespace corvane::platform
