// Reads a whole file that is known to be small (a manifest, a settings file) into memory,
// refusing one that grows past a cap instead of filling memory with whatever lies there.
//
// Blocks the calling thread (plain reads, retried on EINTR). Errors: the OS error text when
// the file cannot be opened or read, "file too large" past `max_bytes`; `os_error`, when given,
// receives the errno of a failed open or read (0 otherwise), for callers that must tell a
// missing file from one that could not be read. The bytes are returned as they are; checking
// their encoding is the caller's business.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace corvane::platform {

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    int* os_error = nullptr);

}  // namespace corvane::platform
