// The one extractor of archives that come from outside: a downloaded agent runtime (gzip-
// compressed tar) and a skill or plugin package the user picked or a marketplace download (zip
// or gzip-compressed tar).
//
// Nothing in an archive may reach outside the destination. Every entry path is checked after
// libarchive applied PAX and GNU long names: an absolute path, a ".." component, and with
// `portable_names` a ":" or a backslash anywhere refuse the archive. Folders are made with
// mkdirat and files with openat(O_CREAT|O_EXCL|O_NOFOLLOW), walking from a descriptor of the
// destination one component at a time without following links, so a link planted between the
// check and the write is never followed. Links are refused outright, or (ArchiveLinks::
// keep_inside, for the runtime's `bin/npm -> ../lib/...`) kept when they stay inside: a
// symbolic link whose target, followed through the other links of the archive as they stand at
// its end, climbs out of the destination (or loops) refuses the archive. Devices, FIFOs and
// sockets are refused. Owners and modes are never restored: files are written 0644, or 0755
// when the archive marks any execute bit; folders 0755; a tar entry keeps its modification time.
//
// Caps on the entries, on the bytes written (counted as they are written, not as headers claim)
// and on the ratio of written to archive bytes stop an archive bomb. A zip's central directory
// is read first: an encrypted entry or one compressed with Deflate64 (which libarchive cannot
// decode) refuses the archive before anything is written. An entry whose data does not match
// its checksum refuses the archive as it is read.
//
// Extraction writes into `dest` as given and stops at the first error, leaving what it wrote:
// callers unpack into a fresh staging folder and remove it or move it into place. Blocks (file
// system work): call it from the blocking pool. Thread-safe (no process-wide state such as the
// working directory is touched).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::archive {

enum class ArchiveFormat : std::uint8_t { zip, tar_gz };

enum class ArchiveLinks : std::uint8_t {
  refuse,       // every symbolic or hard link: "Unsafe archive link: " + entry
  keep_inside,  // links kept when they stay inside the destination
};

struct ExtractLimits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_total_bytes = 512ull << 20;  // written
  // Bytes written per byte of the archive file; 0 for no ratio cap. An archive smaller than
  // `ratio_floor_bytes` is judged as if it had that size, so a small package of text passes.
  std::uint64_t max_ratio = 0;
  std::uint64_t ratio_floor_bytes = 1ull << 20;
};

struct ExtractOptions {
  ArchiveFormat format = ArchiveFormat::tar_gz;
  ArchiveLinks links = ArchiveLinks::refuse;
  bool portable_names = true;  // ":" and backslashes refused in entry paths
  ExtractLimits limits;
};

inline constexpr std::string_view kUnsafeArchivePath = "Unsafe archive path: ";
inline constexpr std::string_view kUnsafeArchiveLink = "Unsafe archive link: ";
inline constexpr std::string_view kUnsupportedEntryType = "Unsupported archive entry type: ";
inline constexpr std::string_view kExtractionLimit = "Archive exceeds the extraction limit: ";
inline constexpr std::string_view kEncryptedEntry = "Encrypted archive entries are not supported: ";
inline constexpr std::string_view kDeflate64Entry = "Unsupported zip compression method 9 (Deflate64): ";
// An entry whose data fails its checksum; the failure's cause holds libarchive's own text.
inline constexpr std::string_view kDamagedEntry = "ARCHIVE_ENTRY_DAMAGED: 压缩包已损坏，文件校验不通过，未安装：";

enum class ExtractStage : std::uint8_t {
  create,   // the destination could not be made or resolved
  open,     // the archive could not be opened or its directory read
  entries,  // an entry was refused or could not be written
};

struct ExtractFailure {
  ExtractStage stage = ExtractStage::entries;
  // "Failed to create DEST", "Failed to open tarball archive A", "Failed to open zip archive A",
  // "Failed to read zip archive A", or an entry's refusal ("Unsafe archive path: p", ...).
  Error error;
  std::string cause;  // the system's or libarchive's text below `error`; may be empty
};

// Checks one entry path: "Unsafe archive path: empty path" for an empty one, "Unsafe archive
// path: " + path for a leading "/", a ".." component, or (portable) a ":" or backslash.
Status validate_archive_path(std::string_view path, bool portable_names = true);

Result<void, ExtractFailure> extract_archive_tree(const std::filesystem::path& archive,
                                                  const std::filesystem::path& dest,
                                                  const ExtractOptions& options);

}  // namespace corvane::services::archive
