/*
 * Reads small files whole under a byte cap and replaces a file by way of a temporary one. Both
 * readers open the path themselves, then hand the descriptor to one shared loop that enforces the
 * cap and closes it on return. Replacement runs in a fixed order: write, flush, close, rename; the
 * first error skips the steps after it and removes the temporary file.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace corvane::platform {

namespace {

Result<std::string> read_all(UniqueFd fd, std::size_t max_bytes, int* os_error) {
  auto failed = [os_error](int err) {
    if (os_error) *os_error = err;
    return fail_plain(std::strerror(err));
  };
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    // The cap is checked after each chunk, so a file of exactly `max_bytes` passes and memory
    // overshoots by at most one 8192-byte buffer. `os_error` stays 0 here, since no system call
    // failed.
    if (text.size() > max_bytes) return fail_plain("file too large");
  }
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    int* os_error) {
  if (os_error) *os_error = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (os_error) *os_error = err;
    return fail_plain(std::strerror(err));
  }
  return read_all(std::move(fd), max_bytes, os_error);
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path,
                                            std::size_t max_bytes, int* os_error) {
  if (os_error) *os_error = 0;
  // O_NOCTTY keeps a terminal at the path from becoming the process's controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  int err = fd ? 0 : errno;
  struct stat st {};
  if (!err && ::fstat(fd.get(), &st) != 0) err = errno;
  if (err) {
    if (os_error) *os_error = err;
    return fail_plain(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    if (os_error) *os_error = EINVAL;
    return fail_plain("not a regular file");
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return read_all(std::move(fd), max_bytes, os_error);
}

Status replace_small_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent; "." gives "./a.json.XXXXXX". Staying in the
  // target's folder matters because rename cannot cross file systems.
  if (parent.empty()) parent = ".";
  // mkstemp opens O_EXCL with mode 0600: a link or file planted at the name is never used.
  std::string temp = (parent / (path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return fail_plain(std::strerror(errno));
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the name does not come to point at contents that never reached
  // the disk.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  fd.reset();
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail_plain(std::strerror(err));
  }
  return ok_status();
}

}  // namespace corvane::platform
