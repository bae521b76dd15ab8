// Reads a whole file that is known to be small (a manifest, a settings file) into memory,
// refusing one that grows past a cap instead of filling memory with whatever lies there; and
// replaces one in a single step.
//
// Both block the calling thread (plain reads and writes, retried on EINTR). Errors: the OS
// error text when the file cannot be opened, read or written, "file too large" past
// `max_bytes`; `os_error`, when given, receives the errno of a failed open or read (0
// otherwise), for callers that must tell a missing file from one that could not be read. The
// bytes are returned as they are; checking their encoding is the caller's business.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::platform {

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    int* os_error = nullptr);

// The same for a file that must be a regular file (a manifest, a SKILL.md inside a folder that
// someone else controls): the open never blocks (a FIFO planted at the path is refused, not
// waited on) and anything but a regular file fails with "not a regular file" (os_error EINVAL).
Result<std::string> read_small_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes, int* os_error = nullptr);

// Writes `bytes` to a new file beside `path` that only the user may read (0600), flushes it and
// renames it over `path`: a reader sees the old file or the new one, never half of one, and a
// link at `path` is replaced rather than followed. The temporary file is removed on failure.
Status replace_small_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane::platform
