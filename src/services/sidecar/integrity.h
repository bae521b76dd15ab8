// Integrity texts of agent runtime archives and the check of a downloaded archive against one.
//
// Two forms are understood:
//   "sha512-" + standard base64 (with padding) of the 64-byte SHA-512 digest, as npm writes it;
//   the SHA-256 digest as 64 lower-case hexadecimal digits, optionally after "sha256:".
// Files are hashed in 8 KiB blocks, never read whole. Thread-safe; nothing throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::sidecar {

inline constexpr std::size_t kChecksumBlockSize = 8192;

// The decoded bytes after "sha512-" (any length; a valid digest has 64). An error for a text
// without the prefix or whose rest is not canonical standard base64, with the decoder's text
// ("Invalid symbol 33, offset 3.", "Invalid padding", "Invalid input length: 5").
Result<std::string> decode_sri_sha512(std::string_view integrity);

// True when the archive's digest equals the integrity text, false when it differs (a digest
// of the wrong length, an upper-case hex digest and a prefix in other letter case never
// match). Errors: "Failed to open PATH: <system text>" and read errors, and for "sha512-"
// texts the decoder's error, before the file is read.
Result<bool> verify_package_checksum(const std::filesystem::path& archive,
                                     std::string_view integrity);

}  // namespace corvane::sidecar
