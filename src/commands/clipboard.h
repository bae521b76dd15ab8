// clipboard_write_text (sync, text): puts a text on the desktop clipboard.
//
// The text goes to a clipboard program on its standard input, never on its command line, so
// it can be of any length and never shows in a process list: wl-copy under Wayland, else
// xclip or xsel under X11, the first of them found on PATH. The program runs in its own
// process group with a desktop-only environment; its output is discarded. The whole write is
// bounded: a program that does not take the text and exit within the wait has its group
// ended and the command fails. (These programs leave a background copy of themselves that
// serves the clipboard; that copy is not waited for.)
//
// Errors:
//   "spawn clipboard program failed: no display session (WAYLAND_DISPLAY and DISPLAY are unset)"
//   "spawn clipboard program failed: none of wl-copy, xclip, xsel found on PATH"
//   "spawn PROGRAM failed: <system text>"
//   "PROGRAM exited exit code: N"  /  "PROGRAM exited signal: N"
//   "PROGRAM did not finish within N ms"
// Blocking: call off the io_context threads (the dispatcher runs the command on the blocking
// pool). Thread-safe.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context/dispatcher.h"
#include "core/error.h"

namespace corvane::commands {

inline constexpr std::chrono::milliseconds kClipboardWait{5'000};

struct ClipboardProgram {
  std::string program;            // a bare name, looked up on PATH
  std::vector<std::string> args;  // never the text
};

// The programs that can write the clipboard of the session the variables describe (raw
// values, nullptr when unset), in the order they are tried.
std::vector<ClipboardProgram> clipboard_programs(const char* wayland_display,
                                                 const char* display);

// Writes `text` with the first program of `candidates` found on our PATH, waiting at most
// `wait` for it.
Status write_clipboard_text(std::string_view text, const std::vector<ClipboardProgram>& candidates,
                            std::chrono::milliseconds wait = kClipboardWait);

Result<nlohmann::json> clipboard_write_text(AppState& state, const CommandContext& ctx,
                                            const nlohmann::json& args);

}  // namespace corvane::commands
