// Hands links to the default browser or mail program, and folders or files to the file
// manager, through xdg-open.
//
// Only http, https and mailto URLs are passed on, and never a file that would run or install a
// program (an execute bit, or a program's or installer's type): anything else is refused with
// an error and nothing is started. The target always travels as one argv
// element of xdg-open (no shell, no splitting), and a path is made absolute first so that it
// can never be read as an option. The opener runs in its own session with a desktop-only
// environment, does not die with us (it may become the browser), and is not waited for: a
// background thread only reaps it. So success means "handed over", not "opened".
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::platform {

// The program used when none is given; looked up on PATH.
inline constexpr const char* kDefaultOpener = "xdg-open";

// True for a well-formed absolute http or https URL with a host, or a mailto URL with an
// address part. Scheme letters may be in any case.
bool url_allowed(std::string_view url);

// Opens `url` with `opener` (a test may point it at a recording script).
Status open_url(std::string_view url, const std::filesystem::path& opener = kDefaultOpener);

// The shared-mime type of `file` when its default application would run or install it
// (executables and scripts of any system, installers and packages, Java archives, desktop
// launchers), guessed from its name and, apart, from its first bytes; none otherwise.
std::optional<std::string> program_file_type(const std::filesystem::path& file);

// Opens an existing folder or regular file in the file manager. Refuses anything else, an
// executable regular file (any execute bit), a desktop launcher (.desktop) and a file of a
// program's type (program_file_type).
Status open_path(const std::filesystem::path& path,
                 const std::filesystem::path& opener = kDefaultOpener);

}  // namespace corvane::platform
