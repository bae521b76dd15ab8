// The requests of the project file commands and the steps that answer them.
//
// A request is an object with camelCase keys, or the positional array form of the same record;
// a missing or ill-typed key is refused and nothing runs. Paths inside a project travel as
// project-relative texts with "/" separators, and every path is checked to lie inside the
// project (project_paths.h). A request's path is the exact bytes it names: the entry's rawPath
// when the window sends one back in the object form (a name that is not UTF-8), else the path
// text; rawPath is read beside the declared keys, so the positional form keeps its places and
// its length.
//
// The steps block on the file system (the caller runs them on the blocking pool). Answers that
// are records are written as JSON text, so they keep their keys in their own order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/project_files/composer_drops.h"
#include "services/project_files/project_search.h"

namespace corvane::services::project_files {

class ProjectFileState;

// Reads one of the requests below. The rawPath rule of a request that names a path cannot be
// declared: the key is read beside the declared ones, in the object form only, and replaces
// `path`.
template <class T>
Result<T> read_file_request(const nlohmann::json& v);

struct FileTreeRequest {
  std::string project_root;
  std::optional<std::string> path;
  std::optional<bool> include_hidden;
  std::optional<bool> exclude_common_directories;
  std::optional<std::uint64_t> depth;

  static constexpr auto json_fields() {
    return json_record<FileTreeRequest>(
               "FileTreeRequest", json_field("projectRoot", &FileTreeRequest::project_root),
               json_field("path", &FileTreeRequest::path),
               json_field("includeHidden", &FileTreeRequest::include_hidden),
               json_field("excludeCommonDirectories", &FileTreeRequest::exclude_common_directories),
               json_field("depth", &FileTreeRequest::depth))
        .object_or_array();
  }
};

struct FileSaveRequest {
  std::string project_root, path, content;

  static constexpr auto json_fields() {
    return json_record<FileSaveRequest>("FileSaveRequest",
                                        json_field("projectRoot", &FileSaveRequest::project_root),
                                        json_field("path", &FileSaveRequest::path),
                                        json_field("content", &FileSaveRequest::content))
        .object_or_array();
  }
};

// The checked save's: the save only when the file still has `expected_revision`.
struct CheckedFileSaveRequest {
  std::string project_root, path, content, expected_revision;

  static constexpr auto json_fields() {
    using R = CheckedFileSaveRequest;
    return json_record<R>("CheckedFileSaveRequest", json_field("projectRoot", &R::project_root),
                          json_field("path", &R::path), json_field("content", &R::content),
                          json_field("expectedRevision", &R::expected_revision))
        .object_or_array();
  }
};

struct FileCreateRequest {
  std::string project_root, path, name, kind;

  static constexpr auto json_fields() {
    return json_record<FileCreateRequest>(
               "FileCreateRequest", json_field("projectRoot", &FileCreateRequest::project_root),
               json_field("path", &FileCreateRequest::path),
               json_field("name", &FileCreateRequest::name),
               json_field("kind", &FileCreateRequest::kind))
        .object_or_array();
  }
};

struct FileRenameRequest {
  std::string project_root, path, new_name;

  static constexpr auto json_fields() {
    return json_record<FileRenameRequest>(
               "FileRenameRequest", json_field("projectRoot", &FileRenameRequest::project_root),
               json_field("path", &FileRenameRequest::path),
               json_field("newName", &FileRenameRequest::new_name))
        .object_or_array();
  }
};

// Also the request of opening an entry with the system.
struct FileDeleteRequest {
  std::string project_root, path;

  static constexpr auto json_fields() {
    return json_record<FileDeleteRequest>(
               "FileDeleteRequest", json_field("projectRoot", &FileDeleteRequest::project_root),
               json_field("path", &FileDeleteRequest::path))
        .object_or_array();
  }
};

struct FileSearchRequest {
  std::string project_root, query;
  std::optional<std::uint64_t> filename_limit, content_limit;
  std::optional<bool> include_hidden;

  static constexpr auto json_fields() {
    return json_record<FileSearchRequest>(
               "FileSearchRequest", json_field("projectRoot", &FileSearchRequest::project_root),
               json_field("query", &FileSearchRequest::query),
               json_field("filenameLimit", &FileSearchRequest::filename_limit),
               json_field("contentLimit", &FileSearchRequest::content_limit),
               json_field("includeHidden", &FileSearchRequest::include_hidden))
        .object_or_array();
  }

  SearchOptions options() const;
  // The search panel and the composer's picker search one project side by side; each
  // supersedes only its own earlier search (names only, or names and contents).
  std::string supersede_key() const;
};

// The folder's entries (depth 1 to 4, hidden ones by default), from the state's tree cache.
Result<std::string> list_project_tree(ProjectFileState& files, const FileTreeRequest& q);

// The saved, created or renamed entry.
Result<std::string> save_project_file_text(ProjectFileState& files, const FileSaveRequest& q);
// After check_preview_access answered `access` (its canonical root and relative path).
Result<std::string> save_project_file_checked_text(
    ProjectFileState& files, const std::pair<std::string, std::string>& access,
    const CheckedFileSaveRequest& q);
Result<std::string> create_project_entry_text(ProjectFileState& files, const FileCreateRequest& q);
Result<std::string> rename_project_entry_text(ProjectFileState& files, const FileRenameRequest& q);

Result<std::string> search_project_files_text(const FileSearchRequest& q, const CancelFlag* cancel);

// The entry's folder in the system's file manager: a folder itself, a file the folder that holds
// it (xdg-open cannot select a file in its folder).
Status open_in_file_manager(const FileDeleteRequest& q);
// A file (not a folder) with the system's default application; executables and desktop
// launchers are refused, since opening one would run it.
Status open_with_default_app(const FileDeleteRequest& q);

// The root a file watch is keyed by: canonicalised as given, not trimmed, so every spelling of
// one folder shares one watcher; kRootNotDirectory for anything but a folder.
Result<std::filesystem::path> canonical_watch_root(const std::string& root);

// A drop from the project tree: the project-relative path resolved inside the project, then
// resolved as a drop of that file (resolve_composer_drop) against the runtime views below the
// agent configuration root `claude_dir` (extensions/config_roots.h), whose error is answered
// only once the path has resolved.
Result<nlohmann::json> resolve_tree_drop(const std::string& root, const std::string& relative,
                                         const std::vector<SkillCandidate>& candidates,
                                         const Result<std::filesystem::path>& claude_dir);

}  // namespace corvane::services::project_files
