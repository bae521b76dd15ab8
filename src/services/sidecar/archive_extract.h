// Unpacking of a downloaded agent runtime archive (gzip-compressed tar) into a folder.
//
// Archives come from the network, so nothing in one may reach outside the destination: an
// entry with an absolute path or a ".." component, a hard link to such a path, a symbolic link
// whose target is absolute or, followed through the other links of the archive as they stand
// at its end, climbs out of the destination (or loops), a path through a link planted by an
// earlier entry, or a device, FIFO or socket entry refuses the whole archive. Links that stay
// inside, such as `bin/npm -> ../lib/...`, are kept. Owners and special mode bits are never
// restored: files are written 0644, or 0755 when the archive marks any execute bit; folders
// 0755. Caps on the number of entries and on the unpacked size stop an archive bomb.
//
// Extraction writes into `dest` as given; callers unpack into a fresh staging folder and move
// it into place only when this succeeded. Blocks (file system work): call it from the blocking
// pool. Thread-safe (no process-wide state such as the working directory is touched).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace corvane::sidecar {

struct ExtractLimits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_total_bytes = 4ull << 30;  // unpacked
};

// Errors: "Failed to create DEST: <cause>", "Failed to open archive PATH: <cause>",
// "Failed to extract to DEST: <cause>" (every refusal above is a cause of the last kind).
Status extract_package_archive(const std::filesystem::path& archive,
                               const std::filesystem::path& dest, ExtractLimits limits = {});

}  // namespace corvane::sidecar
