/*
 * Keeps the application's private files in one folder that only the current user can enter. Every
 * operation first opens and checks that folder afresh, and file opens and renames then go through
 * its descriptor, so they act on the very folder that was checked even if its path changes
 * meanwhile. The folder lies under the runtime directory when that qualifies, else under the
 * application's data directory. No state is kept between calls.
 */
#include "platform/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/folders.h"

namespace corvane::platform {
namespace fs = std::filesystem;
namespace {

// XDG_RUNTIME_DIR is only trusted when it has the shape the base-directory rules promise.
std::optional<fs::path> trusted_runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (!v || v[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(v, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // The permission bits must be exactly 0700: 0750 is turned down, and so is 0600. Since lstat is
  // used above, a link to a good directory does not count either. Each refusal just selects the
  // fallback folder.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) return std::nullopt;
  return fs::path(v);
}

// The checked folder: `fd` is what files are opened against, `path` serves for messages and for
// callers that need a name.
struct PrivateDir {
  fs::path path;
  UniqueFd fd;
};

Result<PrivateDir> open_private_dir() {
  fs::path dir;
  if (auto runtime = trusted_runtime_dir()) {
    dir = *runtime / "corvane";
  } else {
    auto data = app_data_dir();
    if (!data) return std::move(data).error();
    if (auto ok = ensure_dir(*data, 0700); !ok) return std::move(ok).error();
    dir = *data / "tmp";
  }
  // EEXIST says only that something has the name, perhaps a file or a link; the open and the fstat
  // below decide whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_plain(fmt::format("failed to create directory {}: {}", dir.string(), errno_text(errno)));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    // With O_DIRECTORY a link is reported as ENOTDIR rather than ELOOP.
    struct stat lst {};
    // Uses the errno saved above, because this lstat may overwrite it.
    if (err == ELOOP || (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
      return fail_plain(fmt::format("refusing private folder {}: it is a symbolic link", dir.string()));
    return fail_plain(fmt::format("cannot open private folder {}: {}", dir.string(), errno_text(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail_plain(fmt::format("cannot open private folder {}: {}", dir.string(), errno_text(errno)));
  if (st.st_uid != ::geteuid())
    return fail_plain(fmt::format("refusing private folder {}: it belongs to another user", dir.string()));
  // Ownership is settled first, as only the owner may normally change the mode. A folder left at
  // 0755 gives 0755 & 077 = 055 and is narrowed to 0700; one at 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return fail_plain(fmt::format("cannot restrict private folder {}: {}", dir.string(), errno_text(errno)));
  return PrivateDir{std::move(dir), std::move(fd)};
}

}  // namespace

Result<fs::path> private_temp_dir() {
  auto dir = open_private_dir();
  if (!dir) return std::move(dir).error();
  return std::move(dir->path);
}

// Rejects whatever could lead out of the folder or name the folder itself. A NUL is refused
// because c_str() would end there, so "a\0b" would open "a".
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<UniqueFd> open_private_file(std::string_view name, int flags) {
  if (!is_plain_file_name(name))
    return fail_plain(fmt::format("invalid private file name \"{}\"", name));
  auto dir = open_private_dir();
  if (!dir) return std::move(dir).error();
  const std::string file(name);
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared again below.
  UniqueFd fd(::openat(dir->fd.get(), file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    int err = errno;
    if (err == ELOOP)
      return fail_plain(fmt::format("refusing to open {}: it is a symbolic link", (dir->path / file).string()));
    return fail_plain(fmt::format("cannot open {}: {}", (dir->path / file).string(), errno_text(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail_plain(fmt::format("cannot open {}: {}", (dir->path / file).string(), errno_text(errno)));
  // Checked on the open descriptor, not on the name, so the file examined is the file returned.
  if (!S_ISREG(st.st_mode))
    return fail_plain(fmt::format("refusing to open {}: not a regular file", (dir->path / file).string()));
  // The 0600 given to openat applies only to a file it creates; one that already existed with
  // wider bits is narrowed here.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd.get(), 0600);
  // A caller that passed O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

// O_APPEND puts each write at the current end of the file. A short write continues with the rest,
// so another writer's text may land between the pieces, and a failure leaves the part already
// written in place.
Status append_private_file(std::string_view name, std::string_view text) {
  auto fd = open_private_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::move(fd).error();
  while (!text.empty()) {
    ssize_t n = ::write(fd->get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0)
      return fail_plain(fmt::format("cannot write private file {}: {}", name, errno_text(n < 0 ? errno : EIO)));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// Gives false when `from` does not exist, so callers can tell that from a real failure. An
// existing file at `to` is replaced in one step.
Result<bool> rename_private_file(std::string_view from, std::string_view to) {
  if (!is_plain_file_name(from) || !is_plain_file_name(to))
    return fail_plain(fmt::format("invalid private file name \"{}\" or \"{}\"", from, to));
  auto dir = open_private_dir();
  if (!dir) return std::move(dir).error();
  const std::string a(from), b(to);
  if (::renameat(dir->fd.get(), a.c_str(), dir->fd.get(), b.c_str()) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return fail_plain(fmt::format("cannot rename {} to {}: {}", (dir->path / a).string(), b, errno_text(err)));
}

}  // namespace corvane::platform
