/*
 * Two functions call each other to walk the tree: remove_entry deletes one entry, and for a
 * directory hands an open descriptor to empty_directory, which lists the names and calls
 * remove_entry for each before the directory itself goes. An empty optional means done. An error
 * or a stop is passed straight up through the levels, and what was already deleted stays deleted.
 */
#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

RemoveTreeError step_error(std::string_view step, const std::string& what, int err) {
  return {Error::plain(fmt::format("failed to {} {}: {}", step, what, std::strerror(err))), err};
}

RemoveTreeError stopped_error() {
  RemoveTreeError e{Error::plain("removal stopped"), 0};
  e.stopped = true;
  return e;
}

bool should_stop(const RemoveTreeControl* control) {
  return control && control->stop && control->stop();
}

std::optional<RemoveTreeError> remove_entry(int dir_fd, const std::string& name,
                                            const std::string& shown,
                                            const RemoveTreeControl* control);

// Empties the directory open at `dir_fd` (which it closes), depth first.
std::optional<RemoveTreeError> empty_directory(int dir_fd, const std::string& shown,
                                               const RemoveTreeControl* control) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    // close may change errno, so the cause is saved first. fdopendir takes the descriptor over
    // only on success, hence the explicit close here; later exits leave that to closedir.
    int err = errno;
    ::close(dir_fd);
    return step_error("list", shown, err);
  }
  // The names are collected before the first deletion, so deleting cannot disturb the listing.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // zeroed again at the end of each round because the callbacks may have set it.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") {
      names.emplace_back(n);
      if (control && control->on_entry) control->on_entry();
    }
    if (should_stop(control)) {
      ::closedir(dir);
      return stopped_error();
    }
    errno = 0;
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(dir);
    return step_error("list", shown, err);
  }
  // This descriptor still belongs to `dir`, so closedir has to wait until the loop over the
  // children has ended.
  int fd = ::dirfd(dir);
  for (const auto& name : names) {
    if (auto failed = remove_entry(fd, name, shown + "/" + name, control)) {
      ::closedir(dir);
      return failed;
    }
  }
  ::closedir(dir);
  return std::nullopt;
}

std::optional<RemoveTreeError> remove_entry(int dir_fd, const std::string& name,
                                            const std::string& shown,
                                            const RemoveTreeControl* control) {
  if (should_stop(control)) return stopped_error();
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return step_error("read the attributes of", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file, or a link (to a directory or not): only the entry itself goes.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return step_error("delete", shown, errno);
    return std::nullopt;
  }
  // If the directory was replaced by a link since fstatat, O_NOFOLLOW makes this open fail instead
  // of entering the link's target.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return step_error("list", shown, errno);
  if (auto failed = empty_directory(fd, shown, control)) return failed;
  // Asked again after the children are gone; a stop here leaves the emptied directory in place.
  if (should_stop(control)) return stopped_error();
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return step_error("remove the directory", shown, errno);
  return std::nullopt;
}

}  // namespace

std::optional<RemoveTreeError> remove_tree_at(int dir_fd, const std::string& name,
                                              const std::string& shown) {
  return remove_entry(dir_fd, name, shown, nullptr);
}

std::optional<RemoveTreeError> remove_tree(const std::filesystem::path& path) {
  return remove_entry(AT_FDCWD, path.native(), path.string(), nullptr);
}

std::optional<RemoveTreeError> remove_tree(const std::filesystem::path& path,
                                           const RemoveTreeControl& control) {
  return remove_entry(AT_FDCWD, path.native(), path.string(), &control);
}

}  // namespace corvane::platform
