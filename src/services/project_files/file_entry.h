// The file entry: how one file or folder of a project is described to the window, and the
// listing of a project folder as a tree of entries.
//
// An entry's kind is decided without reading more than needed: a folder is "directory"; a file
// above kMaxTextBytes is "large" from its metadata alone; a regular file is "binary" when one
// of its first kBinaryProbeBytes bytes is below 8, else "text"; anything else (a FIFO, a
// socket, a device) is "text" and is never opened, so a listing can never block on it. An empty
// file is "text" unopened, and the kinds of files already probed are remembered (process-wide,
// bounded) by device, inode, size, modification and change time, so listing a tree again after
// its cached listings were dropped opens only the files that changed.
//
// Listings follow links to folders (a link is listed under its own path), are sorted folders
// first and then by name with ASCII letters folded, and skip a dangling link instead of
// failing; any other unreadable entry fails the listing with the OS error text.
//
// Thread-safe (the kind memo has its own lock, held for one lookup or insert); everything
// blocks on the file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::project_files {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kBinaryProbeBytes = 8'192;

enum class ProjectFileKind { directory, text, binary, large };
std::string_view kind_name(ProjectFileKind kind);

struct ProjectFileEntry {
  std::string path;  // project-relative, "/" separators, "" for the root
  // The exact bytes of `path` in the reversible form (raw_path_field) when they are not valid
  // UTF-8 and `path` shows them with U+FFFD; the key "rawPath" follows "path" only then.
  std::optional<std::string> raw_path;
  std::string name;
  ProjectFileKind kind = ProjectFileKind::text;
  std::optional<std::uint64_t> size_bytes;  // none for a directory
  std::optional<std::string> modified_at;   // whole seconds since 1970, as text
  std::optional<std::string> language;
  bool writable = true;

  // The seven keys in field order, as the listing's text writer has them.
  nlohmann::ordered_json to_json() const;
  // The seven keys in field order, written to `out` as an object left open (no closing
  // brace), so a tree node can add its own keys.
  void append_json_fields(std::string& out) const;
};

// True when one of the first kBinaryProbeBytes bytes is below 8.
bool has_binary_prefix(std::string_view bytes);

// "markdown", "rust", ... by the extension of the final name (ASCII case folded), or none.
std::optional<std::string> language_for_path(const fs::path& path);

// The entry of `path` (canonical or joined below `root`), links followed. The OS error text
// when it cannot be read; kOutsideRoot when it does not lie inside the root.
Result<ProjectFileEntry> build_project_file_entry(const fs::path& root, const fs::path& path);

// The entry of an entry opened beneath `root` (an O_PATH descriptor from the project reader),
// described from that descriptor: the path shown is `shown` (the normalised relative path the
// request named, a link's own name for one written through) or else where the inode lies now.
Result<ProjectFileEntry> build_opened_entry(const fs::path& root, int path_fd,
                                            const std::optional<std::string>& shown = {});

// The names the tree listing and the search leave out when asked to.
bool is_common_directory_name(std::string_view name);
// The search walk's filter: false for an entry named like a common directory (files too).
bool common_directory_filter(std::string_view name);

struct TreeListing {
  bool include_hidden = true;
  bool exclude_common = false;
  std::uint32_t depth = 1;  // 1 to 4
  // List the top-level folders of a listing of three levels or more on threads of their own.
  bool parallel = true;
};

// The sorted nodes of `directory` (an entry object with "children" and "hasMoreChildren"),
// nested down to `depth` levels, as a JSON array.
Result<nlohmann::json> list_project_tree_level(const fs::path& root, const fs::path& directory,
                                               const TreeListing& listing);
// The same listing written straight to compact JSON text, each node's keys in field order
// (entry keys, then "children" and "hasMoreChildren"), with no JSON value built on the way:
// the form the listing command replies and caches.
Result<std::string> list_project_tree_text(const fs::path& root, const fs::path& directory,
                                           const TreeListing& listing);

// Whether `directory` has one child that a listing with these flags would show.
Result<bool> has_listed_children(const fs::path& directory, const TreeListing& listing);

}  // namespace corvane::services::project_files
