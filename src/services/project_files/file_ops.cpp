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

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error::plain(os_error_text(err)); }
Error plain(std::string_view text) { return Error::plain(std::string(text)); }

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The entry `relative` names itself: a link stays the link (in its canonical folder), anything
// else is resolved as an existing entry inside the root.
Result<fs::path> resolve_entry_itself(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_relative_project_path(relative);
  if (!normalized) return normalized;
  if (!normalized->empty() && is_link(root / *normalized)) {
    auto parent = resolve_project_path(root, normalized->parent_path().native());
    if (!parent) return parent;
    return *parent / normalized->filename();
  }
  return resolve_project_path(root, relative);
}

bool same_components(const fs::path& a, const fs::path& b) {
  return lies_within(a, b) && lies_within(b, a);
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
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto p = resolve_project_path(*r, parent);
  if (!p) return std::move(p).error();
  if (!is_dir_follow(*p)) return plain(kParentNotDirectory);
  auto checked = check_entry_name(name);
  if (!checked) return std::move(checked).error();
  // A drive-like name ("C:x") is only a name here; the join stays a child of the folder.
  const fs::path target = *p / *checked;
  if (auto s = ensure_within_project_root(*r, target); !s) return std::move(s).error();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return plain(kEntryExists);

  if (kind == "directory") {
    if (::mkdir(target.c_str(), 0777) != 0 && !(errno == EEXIST && is_dir_follow(target)))
      return os_error(errno);
  } else {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? plain(kEntryExists) : os_error(errno);
    ::close(fd);
  }
  state.drop_trees(from_utf8_lossy(r->native()));
  return build_project_file_entry(*r, target);
}

Result<ProjectFileEntry> rename_project_entry(ProjectFileState& state, std::string_view root,
                                              std::string_view path, std::string_view new_name) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto source = resolve_entry_itself(*r, path);
  if (!source) return std::move(source).error();
  if (same_components(*source, *r)) return plain(kCannotRenameRoot);
  const std::string old_name = from_utf8_lossy(source->filename().native());
  auto checked = check_entry_name(new_name);
  if (!checked) return std::move(checked).error();
  if (is_file_follow(*source) && name_extension(old_name) != name_extension(*checked))
    return plain(kExtensionChange);
  if (*checked == source->filename().native()) return build_project_file_entry(*r, *source);

  const fs::path target = source->parent_path() / *checked;
  if (auto s = ensure_within_project_root(*r, target); !s) return std::move(s).error();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return plain(kTargetExists);
  // RENAME_NOREPLACE closes the gap between the test and the rename: an entry that appeared
  // meanwhile is never replaced.
  int rc = ::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) rc = ::rename(source->c_str(), target.c_str());  // no support
  if (rc != 0) return errno == EEXIST ? plain(kTargetExists) : os_error(errno);
  state.drop_trees(from_utf8_lossy(r->native()));
  return build_project_file_entry(*r, target);
}

Status delete_project_entry(ProjectFileState& state, std::string_view root, std::string_view path) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto target = resolve_entry_itself(*r, path);
  if (!target) return std::move(target).error();
  if (same_components(*target, *r)) return plain(kCannotDeleteRoot);
  if (is_link(*target) || !is_dir_follow(*target)) {
    if (::unlink(target->c_str()) != 0) return os_error(errno);
  } else if (auto failed = platform::remove_tree(*target)) {
    return os_error(failed->os_error);
  }
  state.drop_trees(from_utf8_lossy(r->native()));
  return {};
}

}  // namespace corvane::services::project_files
