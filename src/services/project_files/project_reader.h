// The one way to reach an entry of a project: resolved beneath the opened project root, so no
// link (at any depth, relative or absolute) leads out of it, and read through the descriptor
// that resolution opened, so a folder swapped for a link between a check and a read changes
// nothing. Reads, saves, previews, the git views and the search all go through here.
//
// Resolution asks the kernel first (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS). An
// old kernel, a sandbox that filters openat2, and an absolute link that points back inside the
// root (which RESOLVE_BENEATH refuses) take the component walk instead: each name is opened
// O_PATH | O_NOFOLLOW below the folder reached so far, a link is read from its own descriptor
// and its text resolved the same way, ".." never climbs above the root. Both give one answer.
//
// Relative paths are the exact bytes of the names joined by "/" (no leading "/"; "." and empty
// names are skipped; "" is the root itself). Names that are not valid UTF-8 are fine: the
// window gets them back through raw_path_field and sends them again as rawPath.
//
// Errors are one text, shown to the window as it stands: kOutsideRoot for a path or link that
// leaves the root, else the OS text ("No such file or directory (os error 2)"). Stateless and
// thread-safe; everything blocks on the file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace corvane::services::project_files {

enum class EntryType { regular, directory, link, special };

// Whether a link at the last name is resolved (inside the root) or is the entry itself.
enum class LastLink { follow, keep };

struct BeneathOptions {
  LastLink last_link = LastLink::follow;
  // False skips openat2 and always walks component by component (tests of the walk).
  bool kernel_first = true;
};

// A project root, opened once: the base of every lookup below it.
struct ProjectRoot {
  std::filesystem::path path;  // canonical (realpath) form
  platform::UniqueFd fd;       // O_PATH | O_DIRECTORY
};
// Opens an already canonical root; the OS text when it is not an openable folder.
Result<ProjectRoot> open_project_root(const std::filesystem::path& canonical_root);

struct BeneathEntry {
  platform::UniqueFd fd;  // O_PATH: pins the entry found; usable as a dirfd for a folder
  struct stat st {};      // of that entry (the link itself when kept)
  EntryType type = EntryType::special;
};
Result<BeneathEntry> open_beneath(const ProjectRoot& root, std::string_view relative,
                                  const BeneathOptions& options = {});

// The folder that holds the last name of `relative`, resolved beneath the root, and that name,
// which is not resolved (it need not exist). For creating, replacing, renaming and removing
// through *at calls on `dir`. The root itself has no parent: kInvalidProjectPath.
struct BeneathParent {
  platform::UniqueFd dir;  // O_PATH | O_DIRECTORY
  std::string name;
};
Result<BeneathParent> open_parent_beneath(const ProjectRoot& root, std::string_view relative,
                                          const BeneathOptions& options = {});

// An O_PATH descriptor opened again for reading (O_RDONLY | O_NONBLOCK | O_NOCTTY, or a folder
// for readdir): the same inode, never a new lookup by name.
Result<platform::UniqueFd> reopen_for_reading(int path_fd);

struct ReadOptions {
  std::uint64_t max_bytes = 0;  // a regular file above this is too_large and not read
  BeneathOptions beneath{};
};
struct BeneathRead {
  EntryType type = EntryType::special;
  struct stat st {};
  // A regular file within the cap: its content. A kept link: its target text. Else empty:
  // a folder or a special file (FIFO, device, socket) is never opened for reading.
  std::string bytes;
  bool too_large = false;
};
Result<BeneathRead> read_beneath(const ProjectRoot& root, std::string_view relative,
                                 const ReadOptions& options);
// The same read of an entry already opened.
Result<BeneathRead> read_entry(const BeneathEntry& entry, std::uint64_t max_bytes);

// Where an opened entry is now (the kernel's name of the pinned inode), for showing it.
Result<std::filesystem::path> opened_path(int fd);

// The project root text from the window (canonical_project_root), opened, and the entry the
// relative path names beneath it (normalize_relative_project_path), opened.
struct OpenedProjectEntry {
  ProjectRoot root;
  BeneathEntry entry;
};
Result<OpenedProjectEntry> open_project_entry(std::string_view root, std::string_view relative,
                                              const BeneathOptions& options = {});

// The exact bytes of the names of `path` below `root`, "/"-joined ("" for the root itself);
// kOutsideRoot when `path` does not lie within `root`.
Result<std::string> relative_bytes(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// At most `limit` bytes from `fd`, retried on EINTR.
Result<std::string> read_up_to(int fd, std::uint64_t limit);
// The same, read straight into a text sized for the `expected` bytes a stat gave (more are
// still read, up to `limit`).
Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t expected);

// The reversible form of a path whose bytes are not valid UTF-8 (standard base64 of the
// bytes), for the rawPath field beside the lossy display text; none for a valid path, whose
// records stay as they were.
std::optional<std::string> raw_path_field(std::string_view path_bytes);
// The path a request names: the decoded rawPath when one is given, else `path` as it is.
Result<std::string> requested_path(std::string_view path,
                                   const std::optional<std::string>& raw_path);

}  // namespace corvane::services::project_files
