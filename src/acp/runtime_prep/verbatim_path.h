// Removal of the extended-length prefix `\\?\` that Windows puts before resolved paths, so
// that agent program paths and resource paths handed to other programs are plain ones. On
// Linux resolved paths never carry it; the function is kept so that paths that came from a
// Windows installation (stored settings, imported records) still come out plain.
//
// Pure; thread-safe.
#pragma once

#include <filesystem>

namespace corvane::acp {

// The path after the four characters `\\?\` when its text form begins with them (the text form
// replaces bytes that are not valid UTF-8 by U+FFFD, and a stripped result is built from that
// text); otherwise the path unchanged. Only those four characters go: `\\?\UNC\server\share`
// becomes `UNC\server\share`.
std::filesystem::path strip_verbatim_prefix(std::filesystem::path path);

}  // namespace corvane::acp
