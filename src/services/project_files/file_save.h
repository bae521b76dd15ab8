// Saving project files: plainly, or only while the file still has the revision the editor
// read (the optimistic concurrency of the file editor).
//
// Every write goes through atomic_write_file: a new temporary file beside the target
// (".corvane-save-" + six random letters or digits, created O_EXCL | O_NOFOLLOW), the target's
// mode copied onto it, the bytes written and flushed with fsync, then renamed over the target.
// A reader sees the old content or the new, never half of it; a failure leaves the target as
// it was and no temporary file behind. A target that is a symbolic link is written through
// (the link stays a link) when its destination lies inside the project, and refused otherwise.
// A project save resolves its folder beneath the project root (project_reader.h) and writes
// through that folder's descriptor, so a folder swapped for a link cannot move it outside.
//
// The callers hold ProjectFileState::save_lock() around a save; these functions do not lock.
// They block on the file system.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/project_file_state.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kNoParentDirectory = "File path has no parent directory";
inline constexpr std::string_view kReplaceFailed = "Failed to atomically replace project file: ";

// Replaces the file at `path` with exactly `bytes`, creating missing parent folders.
Status atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                         std::string_view temp_prefix = ".corvane-save-");

// The same below the folder `dirfd` (any descriptor of a folder, O_PATH too): the temporary
// file is made and renamed inside that folder, never through a path looked up again.
Status atomic_write_at(int dirfd, const std::string& name, std::string_view bytes,
                       std::string_view temp_prefix = ".corvane-save-");

// A new file in the folder `dirfd` named `prefix` + six random letters or digits + `suffix`
// (created O_EXCL | O_NOFOLLOW, another name on a collision) holding `bytes`, flushed with
// fsync; `mode` (when given) set on it, else 0666 & ~umask. Answers its name; on a failure
// nothing is left behind.
Result<std::string> write_temp_file_at(int dirfd, std::string_view prefix,
                                       std::string_view suffix, std::string_view bytes,
                                       std::optional<mode_t> mode = std::nullopt);

// The plain save: writes, drops the project's cached listings, gives the fresh entry.
Result<ProjectFileEntry> save_project_file(ProjectFileState& state, std::string_view root,
                                           std::string_view relative, std::string_view content);

struct CheckedSaveResult {
  enum class Status { saved, conflict };
  Status status = Status::saved;
  // saved
  std::optional<ProjectFileEntry> entry;
  std::string revision;
  // conflict: "modified", "missing" or "unreadable"; the current revision for "modified"
  std::string reason;
  std::optional<std::string> current_revision;

  nlohmann::ordered_json to_json() const;  // "status" first, then the keys of that status
};

// The checked save: writes only when the file's bytes have exactly `expected_revision`.
Result<CheckedSaveResult> save_project_file_checked(ProjectFileState& state, std::string_view root,
                                                    std::string_view relative,
                                                    std::string_view content,
                                                    std::string_view expected_revision);

}  // namespace corvane::services::project_files
