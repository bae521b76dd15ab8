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

}  // namespace corvane::platform
