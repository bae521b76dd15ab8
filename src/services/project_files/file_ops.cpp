#include "services/project_files/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.h"
#include "core/text.h"
#include "platform/remove_tree.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

Error plain(std::string_view text) { return Error::plain(std::string(text)); }

// An entry itself: the folder that holds it, resolved beneath the root, and its name there. A
// link is the link, never its destination.
struct EntryItself {
  ProjectRoot root;
  BeneathParent at;
  std::string relative;  // normalised: the parent's own path is the opened folder's
};

Result<EntryItself> open_entry_itself(std::string_view root, std::string_view relative,
                                      std::string_view root_error) {
  auto canonical = canonical_project_root(root);
  if (!canonical) return std::move(canonical).error();
  auto normalized = normalize_relative_project_path(relative);
  if (!normalized) return std::move(normalized).error();
  if (normalized->empty()) return plain(root_error);
  auto opened = open_project_root(*canonical);
  if (!opened) return std::move(opened).error();
  auto at = open_parent_beneath(*opened, normalized->native());
  if (!at) return std::move(at).error();
  return EntryItself{std::move(*opened), std::move(*at), normalized->native()};
}

// The entry `name` of the folder `dir` as the window lists it: under the folder's own path
// (where the folder lies now, links on the way resolved), links followed for its kind.
Result<ProjectFileEntry> entry_in(const ProjectRoot& root, int dir, const std::string& name) {
  auto folder = opened_path(dir);
  if (!folder) return std::move(folder).error();
  auto relative = relative_bytes(root.path, *folder / name);
  if (!relative) return std::move(relative).error();
  auto opened = open_beneath(root, *relative);
  if (!opened) return std::move(opened).error();
  return build_opened_entry(root.path, opened->fd.get(), *relative);
}

}  // namespace

Result<std::string> check_entry_name(std::string_view name) {
  const std::string trimmed(trim(name));
  if (trimmed.empty()) return plain(kNameEmpty);
  if (trimmed == "." || trimmed == "..") return plain(kInvalidFileName);
  if (trimmed.find_first_of("/\\") != std::string::npos) return plain(kNameHasSeparator);
  return trimmed;
}

std::string_view name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

Result<ProjectFileEntry> create_project_entry(ProjectFileState& state, std::string_view root,
                                              std::string_view parent, std::string_view name,
                                              std::string_view kind) {
  if (kind != "file" && kind != "directory") return plain(kInvalidCreateKind);
  auto opened = open_project_entry(root, parent);
  if (!opened) return std::move(opened).error();
  if (opened->entry.type != EntryType::directory) return plain(kParentNotDirectory);
  auto checked = check_entry_name(name);
  if (!checked) return std::move(checked).error();
  // A drive-like name ("C:x") is only a name here: it is made inside the opened folder.
  const int dir = opened->entry.fd.get();
  struct stat st {};
  if (::fstatat(dir, checked->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return plain(kEntryExists);

  if (kind == "directory") {
    if (::mkdirat(dir, checked->c_str(), 0777) != 0)
      return errno == EEXIST ? plain(kEntryExists) : os_error(errno);
  } else {
    int fd = ::openat(dir, checked->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd < 0) return errno == EEXIST ? plain(kEntryExists) : os_error(errno);
    ::close(fd);
  }
  state.drop_trees(from_utf8_lossy(opened->root.path.native()));
  return entry_in(opened->root, dir, *checked);
}

Result<ProjectFileEntry> rename_project_entry(ProjectFileState& state, std::string_view root,
                                              std::string_view path, std::string_view new_name) {
  auto source = open_entry_itself(root, path, kCannotRenameRoot);
  if (!source) return std::move(source).error();
  const int dir = source->at.dir.get();
  const std::string& old_raw = source->at.name;
  struct stat own {};
  if (::fstatat(dir, old_raw.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  auto checked = check_entry_name(new_name);
  if (!checked) return std::move(checked).error();
  // What the entry is, links followed, decides whether its extension is kept.
  struct stat seen {};
  const bool is_file =
      ::fstatat(dir, old_raw.c_str(), &seen, 0) == 0 && !S_ISDIR(seen.st_mode);
  if (is_file && name_extension(from_utf8_lossy(old_raw)) != name_extension(*checked))
    return plain(kExtensionChange);
  if (*checked == old_raw) return entry_in(source->root, dir, old_raw);

  struct stat st {};
  if (::fstatat(dir, checked->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return plain(kTargetExists);
  // RENAME_NOREPLACE closes the gap between the test and the rename: an entry that appeared
  // meanwhile is never replaced.
  int rc = ::renameat2(dir, old_raw.c_str(), dir, checked->c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) rc = ::renameat(dir, old_raw.c_str(), dir, checked->c_str());
  if (rc != 0) return errno == EEXIST ? plain(kTargetExists) : os_error(errno);
  state.drop_trees(from_utf8_lossy(source->root.path.native()));
  return entry_in(source->root, dir, *checked);
}

Status delete_project_entry(ProjectFileState& state, std::string_view root, std::string_view path) {
  auto target = open_entry_itself(root, path, kCannotDeleteRoot);
  if (!target) return std::move(target).error();
  struct stat st {};
  if (::fstatat(target->at.dir.get(), target->at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return os_error(errno);
  if (auto failed = platform::remove_tree_at(target->at.dir.get(), target->at.name,
                                             from_utf8_lossy(target->relative)))
    return os_error(failed->os_error);
  state.drop_trees(from_utf8_lossy(target->root.path.native()));
  return {};
}

}  // namespace corvane::services::project_files
