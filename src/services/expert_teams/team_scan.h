// Which files a team package consists of, the content digest that names one exact state of it,
// and the copy of a package into a staging folder.
//
// A package is read through descriptors only: the root is opened once, and every folder and
// file below it is opened relative to its parent with O_NOFOLLOW, so a link swapped in after
// the walk is never followed and nothing outside the package is ever read or copied. Only
// regular files and folders are materials; a link, FIFO, socket or device node anywhere is
// refused with the link message (opening a FIFO never blocks: O_NONBLOCK, then fstat).
//
// Errors carry a message and the causes shown after it (TeamError::text). Stateless and
// thread-safe; everything blocks on the file system (callers use the blocking pool).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::expert_teams {

struct TeamError {
  std::string message;
  std::vector<std::string> causes;

  static TeamError with_cause(std::string message, std::string cause) {
    return TeamError{std::move(message), {std::move(cause)}};
  }
  // The message, then each cause after ": " (what the team commands show).
  std::string text() const;
  bool operator==(const TeamError&) const = default;
};
template <class T>
using TeamResult = Result<T, TeamError>;
using TeamStatus = Result<void, TeamError>;

inline constexpr std::uint64_t kMaxTeamEntries = 10000;
inline constexpr std::uint64_t kMaxTeamFileBytes = 134217728;
inline constexpr std::uint64_t kMaxTeamTotalBytes = 268435456;
inline constexpr std::string_view kReadyMarker = ".ready";
inline constexpr std::string_view kLinkRefused = "资料不允许符号链接或重解析点：";
inline constexpr std::string_view kEntryMissing = "资料不存在：";

struct TeamMaterialFile {
  std::string relative_path;  // "/" between the names
  std::filesystem::path path;  // root joined with the names
};

// A path as shown in messages (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// The package path rule: the text unchanged as a relative path, or
// "资料路径必须为包内相对路径：" + text.
TeamResult<std::filesystem::path> validate_package_relative_path(std::string_view text);

// lstat of the path: "资料不存在：" + path (cause: the system's text) when it cannot be read,
// the link message for a link or a special file (FIFO, socket, device).
TeamResult<struct stat> ensure_plain_material_entry(const std::filesystem::path& path);

// The checked material list, sorted by relative path byte by byte. With allow_ready_marker a
// root-level ".ready" file is skipped (snapshot mode); otherwise it is refused.
TeamResult<std::vector<TeamMaterialFile>> collect_team_material_files(const std::filesystem::path& root,
                                                                      bool allow_ready_marker);

// The lower-case hex SHA-256 over the tagged, length-prefixed stream of the material list.
TeamResult<std::string> scan_team_materials(const std::filesystem::path& root, bool allow_ready_marker);

// Copies every material of the source (source mode) below the target: folders created as
// needed, each file descriptor to descriptor into a new file (O_EXCL) and synced.
TeamStatus copy_team_materials(const std::filesystem::path& source_root,
                               const std::filesystem::path& target_root);

// Tests only: runs between the walk and the copy of the files (a swap of an entry for a link).
void set_copy_hook_for_tests(std::function<void()> hook);

}  // namespace corvane::services::expert_teams
