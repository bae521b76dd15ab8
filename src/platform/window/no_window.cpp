/*
 * Answers the window calls of a build that has no window: controls do nothing, queries say false,
 * and calls that owe a result report failure at once.
 */
#include "platform/window/window.h"

namespace corvane::platform {

void set_default_window_icon(std::span<const std::uint8_t>, int, int) {}
bool window_available() { return false; }
int run_main_window(const WindowOptions&) { return 1; }
void quit_main_window() {}
void set_window_title(const std::string&) {}
void show_window() {}
void minimize_window() {}
void unminimize_window() {}
void maximize_window() {}
void unmaximize_window() {}
void focus_window() {}
void close_window() {}
void reload_main_window() {}
bool file_dialogs_available() { return false; }
// `done` runs before this returns, on the caller's thread, so the caller must not hold a lock its
// callback takes.
void open_file_dialog(FileDialogOptions, FileDialogDone done) { done(std::nullopt); }
void save_file_dialog(FileDialogOptions, FileDialogDone done) { done(std::nullopt); }
Status show_notification(const std::string&, const std::string&) {
  return Error::plain("desktop notifications are not available in this build");
}
bool primary_monitor(MonitorInfo&) { return false; }

}  // namespace corvane::platform
