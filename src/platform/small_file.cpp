#include "platform/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace corvane::platform {

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    int* os_error) {
  auto failed = [os_error](int err) {
    if (os_error) *os_error = err;
    return fail_plain(std::strerror(err));
  };
  if (os_error) *os_error = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return fail_plain("file too large");
  }
}

}  // namespace corvane::platform
