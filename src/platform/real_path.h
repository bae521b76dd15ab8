// The canonical form of an existing path (absolute, every link and "." or ".." resolved), as
// realpath(3) gives it, found with fewer system calls: realpath asks for every component with
// a readlink of its own, while the kernel resolves the whole path in one open (O_PATH, nothing
// is opened for reading) and names what it reached (/proc/self/fd). Where the kernel's name
// cannot be had (no /proc, a name too long, an entry removed meanwhile) realpath answers.
//
// Blocking (a few system calls); safe from any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace corvane::platform {

// std::filesystem::canonical(path, ec) with the same answers: the canonical path, or an empty
// path and `ec` set to the OS error (ENOENT for an empty or missing path).
std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec);

}  // namespace corvane::platform
