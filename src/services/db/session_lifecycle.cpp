/*
 * Exports a session in three steps: the target path is checked, the markdown is read from the
 * database, and the text is written to a temporary file that then takes the target's name. The
 * check and the write run on the blocking pool, and a failed step ends the export with its error.
 */
#include "services/db/session_lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/os_error.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "platform/folders.h"
#include "services/db/database.h"

namespace corvane::services {
namespace {

Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems;
  // notes.md is written as .notes.md.tmp- plus a fresh UUID.
  std::filesystem::path tmp =
      target.parent_path() / ("." + target.filename().string() + ".tmp-" + new_uuid_v4());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::plain("Failed to write file: " + os_error_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    // One write may take only part of the bytes, so the loop continues from the count already
    // written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the target's name is not given to contents still
  // waiting to reach the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error::plain("Failed to write file: " + os_error_text(err));
  }
  return {};
}

}  // namespace

Status check_export_target(const std::filesystem::path& target,
                           const std::filesystem::path& downloads, bool granted) {
  if (!target.is_absolute() || target.filename().empty() || target.filename() == "." ||
      target.filename() == "..")
    return Error::from_text(kExportPathNotAllowed);
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even if it leads to a regular
  // file. A target that does not exist yet passes.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error::plain("Failed to write file: the target is not a regular file");
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::canonical(target.parent_path(), ec);
  if (ec) return Error::plain("Failed to write file: " + os_error_text(ec.value()));
  if (granted) return {};
  std::filesystem::path root = std::filesystem::canonical(downloads, ec);
  if (ec) return Error::from_text(kExportPathNotAllowed);
  // Comparing path components avoids the trap of a text prefix: against /home/u/Downloads, the
  // parent /home/u/Downloads/a gives "a" and passes, while /home/u/Downloads2 gives
  // "../Downloads2" and is refused.
  auto rel = parent.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return Error::from_text(kExportPathNotAllowed);
  return {};
}

Task<Status> export_session_to_file(Database& db, Runtime& runtime, std::string id,
                                    std::filesystem::path target, bool granted) {
  auto check = [target, granted]() -> Status {
    auto downloads = platform::downloads_dir();
    return check_export_target(target, downloads ? *downloads : std::filesystem::path(), granted);
  };
  Status allowed = co_await runtime.blocking(std::move(check));
  if (!allowed) co_return std::move(allowed).error();
  auto doc = co_await db.export_session_markdown(std::move(id));
  if (!doc) co_return std::move(doc).error();
  auto write = [target, d = std::move(*doc)] { return write_file_replacing(target, d); };
  co_return co_await runtime.blocking(std::move(write));
}

}  // namespace corvane::services
