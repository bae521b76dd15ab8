// Skill and plugin packages that come as an archive file: recognising the archive, unpacking it
// into a staging folder (services/archive, with the caps and refusals told there; links are
// never kept), and finding the package root, the one folder that holds the package's marker
// file. Also the marketplace's downloaded repository archives go through here.
//
// The messages say "plugin archive" also for a skill archive. Everything blocks on file work:
// run it on the blocking pool or from a command's task as one step. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/archive/archive_extract.h"

namespace corvane::services::extensions {

using archive::ArchiveFormat;

inline constexpr std::string_view kUnsupportedArchiveFormat =
    "Unsupported plugin archive format. Supported formats: .zip, .tar.gz, .tgz";
inline constexpr std::string_view kArchiveMissingMarker = "Plugin archive does not contain ";
inline constexpr std::string_view kArchiveMultipleRoots = "Plugin archive contains multiple package roots";
inline constexpr std::string_view kArchiveEntriesOutsideRoot = "Plugin archive contains entries outside package root";
inline constexpr std::string_view kFailedToReadStaging = "Failed to read staging directory ";

// The caps for a package: far above any skill or plugin, far below a full disk.
inline constexpr archive::ExtractLimits kPackageExtractLimits{
    .max_entries = 20'000, .max_total_bytes = 512ull << 20, .max_ratio = 200, .ratio_floor_bytes = 1ull << 20};

// "zip" or "tarGz".
std::string_view archive_format_text(ArchiveFormat format);

// By name and first bytes together: a name ending in .zip (any case) with a zip signature, or
// one ending in .tar.gz / .tgz with the gzip magic. "Failed to open plugin archive " + path,
// "Failed to read plugin archive " + path, or kUnsupportedArchiveFormat.
Result<ArchiveFormat> recognise_package_archive(const std::filesystem::path& archive);

// Creates `dest` ("Failed to create staging directory " + dest), recognises the archive and
// unpacks it; the archive's format. Whatever was written before a failure stays.
Result<ArchiveFormat> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                      const archive::ExtractLimits& limits = kPackageExtractLimits);

// The staging folder when `marker` is a regular file directly in it, else its single top-level
// folder holding `marker`: kArchiveMissingMarker + marker, kArchiveMultipleRoots,
// kArchiveEntriesOutsideRoot, kFailedToReadStaging + staging.
Result<std::filesystem::path> find_package_root(const std::filesystem::path& staging, std::string_view marker);

// `root` relative to `staging` for display: "." for the staging folder itself; none when `root`
// does not lie under it.
std::optional<std::string> package_root_summary(const std::filesystem::path& root,
                                                const std::filesystem::path& staging);

}  // namespace corvane::services::extensions
