// Reading project files for the window and other services: as checked text with a content
// revision, as base64 with a media type, and the files of one native drop.
//
// Project files are opened beneath the project root by the project reader (project_reader.h)
// and read through that descriptor; a FIFO or device put at a project path is refused before
// it is opened for reading, and a text read never takes more than kMaxTextBytes + 1 bytes.
//
// Errors are one text: the path checks' texts (project_paths.h), the OS error text, or the
// constants below. Stateless and thread-safe; everything blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/project_files/file_entry.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotAFile = "Project path is not a file";
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
inline constexpr std::uint64_t kMaxDropBytes = 52'428'800;
// The largest file read as base64: a picture or a resource of a preview, sent whole in one
// reply, which the window's connection must carry.
inline constexpr std::uint64_t kMaxBase64Bytes = 33'554'432;
inline constexpr std::string_view kBase64TooLarge = "文件超过 32 MB，无法在窗口中预览";

// The 64 lower-case hex digits of the SHA-256 of `bytes`: a file's content revision.
std::string content_revision(std::string_view bytes);

struct ProjectFileContent {
  ProjectFileEntry entry;
  std::optional<std::string> content;   // the whole text of a text file of at most 1 MiB
  std::optional<std::string> revision;  // content_revision of exactly that content
  bool too_large = false;
  bool binary = false;

  nlohmann::ordered_json to_json() const;  // keys in field order
};

// Reads a whole regular file at a path outside any project check (a file command's absolute
// path, an instruction or skill file), refusing one above `max_bytes` (none: no cap) and
// anything that is not a regular file once opened (kNotRegularFile). Links are followed: a
// project file is read with the project reader instead.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> max_bytes);

// The text read of `relative` below the project `root` (any spelling canonical_project_root
// accepts). A directory, a file above 1 MiB or a binary file comes back without content.
Result<ProjectFileContent> read_project_file(std::string_view root, std::string_view relative);

// "text/markdown", "image/png", ... by the extension (ASCII case folded), else
// "application/octet-stream".
std::string media_type_for_path(const std::filesystem::path& path);

struct ProjectFileBase64 {
  ProjectFileEntry entry;
  std::string mime_type;
  std::string base64;

  nlohmann::ordered_json to_json() const;  // keys in field order
};
// The whole file as base64: kBase64TooLarge above kMaxBase64Bytes (refused from its size,
// before anything is read), kNotAFile for a directory, kNotRegularFile for a special file.
Result<ProjectFileBase64> read_project_file_base64(std::string_view root,
                                                   std::string_view relative);

struct DroppedFile {
  std::string name;
  std::string mime_type;
  std::int64_t last_modified = 0;  // milliseconds since 1970, 0 before
  std::string base64;

  nlohmann::json to_json() const;
};
// The files of one native drop, in order; the first failure ends the read. At most
// kMaxDropBytes in all, checked before each file is opened and again while reading.
Result<std::vector<DroppedFile>> read_dropped_files(const std::vector<std::string>& paths);

}  // namespace corvane::services::project_files
