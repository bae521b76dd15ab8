// The seam between the program and the window module (corvane-window.so, beside the
// executable), which alone links GTK and WebKitGTK: the program loads it only when a display is
// used, so a headless run never maps the window's libraries.
//
// The module exports one C function, kWindowModuleEntry, returning its table of the window
// functions of window.h. Both sides are built from the same headers by the same build; the
// table's ABI number and the sizes of the structures it passes guard against a module left
// from another build, which is refused rather than called.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/window/window.h"

namespace corvane::platform {

inline constexpr const char* kWindowModuleFile = "corvane-window.so";
inline constexpr const char* kWindowModuleEntry = "corvane_window_module";
// Raise when the table or a structure passed through it changes shape.
inline constexpr int kWindowModuleAbi = 2;

struct WindowModule {
  int abi = kWindowModuleAbi;
  std::size_t window_options_size = sizeof(WindowOptions);
  std::size_t dialog_options_size = sizeof(FileDialogOptions);

  // window_available without the environment check, which the program makes before loading.
  bool (*init_display)();
  void (*set_default_window_icon)(std::span<const std::uint8_t> rgba, int width, int height);
  int (*run_main_window)(const WindowOptions& options);
  void (*quit_main_window)();
  void (*set_window_title)(const std::string& title);
  void (*show_window)();
  void (*minimize_window)();
  void (*unminimize_window)();
  void (*maximize_window)();
  void (*unmaximize_window)();
  void (*focus_window)();
  void (*close_window)();
  void (*reload_main_window)();
  bool (*file_dialogs_available)();
  void (*open_file_dialog)(FileDialogOptions options, FileDialogDone done);
  void (*save_file_dialog)(FileDialogOptions options, FileDialogDone done);
  bool (*primary_monitor)(MonitorInfo& out);
  Status (*open_labelled_window)(LabelledWindowOptions options);
  void (*close_labelled_window)(const std::string& label);
};

using WindowModuleEntry = const WindowModule* (*)();

// Whether the machine has a DRM render node, which is what a hardware GL driver renders
// through; without one Mesa can only render in software. Both sides decide on it: the program
// before it starts its threads (prepare_window_environment), the module when it sets up the
// web view.
inline bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  return false;
}

}  // namespace corvane::platform
