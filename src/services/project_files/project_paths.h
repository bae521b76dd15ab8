// The path checks of project files: how a project root and a path relative to it become a
// checked target that lies inside the project, and how an entry's path goes back to the window.
//
// Forms
// - Canonical project root: realpath() of an existing folder (absolute, every link resolved).
//   The base of every containment test.
// - Normalised relative path: plain names only (no ".", "..", root); empty means the root.
// - Project-relative path text: the names below the root joined by "/", empty for the root.
//
// Containment compares path components, never text prefixes: /w/Demo2 is not inside /w/Demo.
// Names compare exactly; Linux file systems are case-sensitive, so nothing is case-folded.
// The Windows spellings the window may send (backslashes, "C:" drive prefixes) are refused or
// read the way the Windows client reads them, so one request means the same on both.
//
// Errors carry one text, passed to the window unchanged: the operating system's text ("No such
// file or directory (os error 2)") or one of the constants below.
//
// Every function is stateless and thread-safe; those that canonicalise or read metadata block
// for their file-system calls. None creates, changes or removes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace corvane::services::project_files {

namespace fs = std::filesystem;

inline constexpr std::string_view kMustBeRelative = "Project path must be relative";
inline constexpr std::string_view kOutsideRoot = "Project path resolves outside project root";
inline constexpr std::string_view kRootNotDirectory = "Project root is not a directory";
inline constexpr std::string_view kInvalidProjectPath = "Invalid project path";
inline constexpr std::string_view kProjectDirInvalid = "当前项目路径无效";
inline constexpr std::string_view kMissingParent = "Missing parent";
inline constexpr std::string_view kUnsupportedDirectoryName = "Unsupported directory name";
inline constexpr std::string_view kUnsupportedFileName = "Unsupported file name";

// realpath() of `path`; the OS error text on failure. The entry must exist.
Result<fs::path> canonicalize(const fs::path& path);

// The root text from the window, trimmed of Unicode white space and canonicalised. The OS
// error text, or kRootNotDirectory for an existing non-folder.
Result<fs::path> canonical_project_root(std::string_view root);
// The same without trimming; every failure is kProjectDirInvalid.
Result<fs::path> canonical_project_dir(const fs::path& path);

// Trims, turns "\" into "/", refuses a leading "/", a "X:" drive start (kMustBeRelative) and
// any ".." (kOutsideRoot, even where the path would stay inside); skips "." and empty names.
Result<fs::path> normalize_relative_project_path(std::string_view relative);

// `root` joined with a normalised relative path (the root itself for the empty path).
fs::path join_project_path(const fs::path& root, const fs::path& relative);

// True when the components of `path` begin with all the components of `root` (equal counts).
bool lies_within(const fs::path& root, const fs::path& path);
// kOutsideRoot unless lies_within(root, path).
Status ensure_within_project_root(const fs::path& root, const fs::path& path);

// The canonical path of an existing entry inside the root. A link inside the project that
// leads out of it is refused with kOutsideRoot.
Result<fs::path> resolve_project_path(const fs::path& root, std::string_view relative);

// The "/"-joined names of `path` below `root` ("" for the root); kOutsideRoot otherwise.
Result<std::string> project_relative_path(const fs::path& root, const fs::path& path);

// An existing folder (links followed) at root/relative whose canonical form lies inside the
// root, or none (a file, a missing entry, a link out of the project). Not normalised.
Result<std::optional<fs::path>> resolve_contained_existing_path(const fs::path& root,
                                                                const fs::path& relative);

// The folder text (as given) and the file name of a file path whose name is a plain name with
// no white space around it and whose folder text has none either.
Result<std::pair<std::string, std::string>> split_checked_file_path(const fs::path& path);

// True when the entry's metadata can be read, links followed (a dangling link is false).
bool path_exists(const fs::path& path);

}  // namespace corvane::services::project_files
