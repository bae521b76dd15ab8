// window.h for the program: the window module is loaded the first time a display is asked for,
// and never in a run without one. Until it is loaded (and when it cannot be), every call
// behaves as a build without a window: nothing is shown and dialogs answer "cancelled".
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/logging.h"
#include "platform/process_group.h"
#include "platform/window/window_module.h"

namespace corvane::platform {
namespace {

std::atomic<const WindowModule*> g_module{nullptr};

bool display_named() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d && *d) || (w && *w);
}

// The module beside the executable (in the build folder as when installed), or nullptr (the
// reason logged): the run goes on headless.
const WindowModule* open_module() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path file = (ec ? std::filesystem::path() : exe.parent_path()) / kWindowModuleFile;
  auto log = log_target(kShellTarget);
  // Kept loaded for the life of the process: its GTK state and threads cannot be unloaded.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    log->warn("Window module not loaded; running without a window path={} error={}",
              file.string(), why ? why : "unknown");
    return nullptr;
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry ? entry() : nullptr;
  if (!module || module->abi != kWindowModuleAbi ||
      module->window_options_size != sizeof(WindowOptions) ||
      module->dialog_options_size != sizeof(FileDialogOptions)) {
    log->warn("Window module is from another build; running without a window path={}",
              file.string());
    return nullptr;
  }
  log->debug("Window module loaded path={}", file.string());
  return module;
}

// The module once a display is named, loaded on the first call only.
const WindowModule* module_for_display() {
  if (!display_named()) return nullptr;
  static std::once_flag once;
  std::call_once(once, [] { g_module.store(open_module()); });
  return g_module.load();
}

// The loaded module, or nullptr: calls that only act on a running window never load it.
const WindowModule* loaded() { return g_module.load(); }

}  // namespace

void prepare_window_environment() {
  if (!display_named() || has_render_node()) return;
  // Only for this process's GTK and WebKit: the user's terminals and tools keep their own.
  auto set = [](const char* name, const char* value) {
    if (std::getenv(name)) return;
    ::setenv(name, value, 0);
    keep_from_children(name);
  };
  // GTK would open a GLX context to choose its visuals; the window draws nothing with GL.
  set("GDK_GL", "disable");
  // Without a render node no buffer can be shared with a GPU, and the page is painted on the
  // CPU (gtk_window.cpp): WebKit would learn both only after initialising EGL, once to look
  // for shareable buffers and once for the device to hand its page process. The page process
  // finds the device named here among no DRM devices and uses none, as when the search finds
  // nothing.
  set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  set("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
}

void set_default_window_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  if (const auto* m = module_for_display()) m->set_default_window_icon(rgba, width, height);
}

bool window_available() {
  const auto* m = module_for_display();
  return m && m->init_display();
}

int run_main_window(const WindowOptions& options) {
  const auto* m = module_for_display();
  return m ? m->run_main_window(options) : 1;
}

void quit_main_window() {
  if (const auto* m = loaded()) m->quit_main_window();
}
void set_window_title(const std::string& title) {
  if (const auto* m = loaded()) m->set_window_title(title);
}
void show_window() {
  if (const auto* m = loaded()) m->show_window();
}
void minimize_window() {
  if (const auto* m = loaded()) m->minimize_window();
}
void unminimize_window() {
  if (const auto* m = loaded()) m->unminimize_window();
}
void maximize_window() {
  if (const auto* m = loaded()) m->maximize_window();
}
void unmaximize_window() {
  if (const auto* m = loaded()) m->unmaximize_window();
}
void focus_window() {
  if (const auto* m = loaded()) m->focus_window();
}
void close_window() {
  if (const auto* m = loaded()) m->close_window();
}
void reload_main_window() {
  if (const auto* m = loaded()) m->reload_main_window();
}

bool file_dialogs_available() {
  const auto* m = loaded();
  return m && m->file_dialogs_available();
}

void open_file_dialog(FileDialogOptions options, FileDialogDone done) {
  if (const auto* m = loaded()) return m->open_file_dialog(std::move(options), std::move(done));
  done(std::nullopt);
}

void save_file_dialog(FileDialogOptions options, FileDialogDone done) {
  if (const auto* m = loaded()) return m->save_file_dialog(std::move(options), std::move(done));
  done(std::nullopt);
}

Status open_labelled_window(LabelledWindowOptions options) {
  if (const auto* m = loaded()) return m->open_labelled_window(std::move(options));
  return Error::plain("no window");
}

void close_labelled_window(const std::string& label) {
  if (const auto* m = loaded()) m->close_labelled_window(label);
}

bool primary_monitor(MonitorInfo& out) {
  const auto* m = module_for_display();
  return m && m->primary_monitor(out);
}

}  // namespace corvane::platform
