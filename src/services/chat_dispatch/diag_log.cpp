/*
 * Appends text to a private file, measuring the file once against the cap and then looping until
 * every byte is written or an error ends the call.
 */
#include "services/chat_dispatch/diag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/temp_files.h"

namespace corvane::services::chat_dispatch {

Status append_diag_log(std::string_view line, std::string_view name, std::uint64_t cap) {
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::move(fd).error();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Error::plain(std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Testing size > cap first keeps the unsigned cap - size from wrapping. With cap 10 and size 8,
  // two bytes fit and three are refused.
  if (size > cap || line.size() > cap - size) return Error::plain(std::string(kDiagLogFull));
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd->get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(std::strerror(errno));
    }
    if (n == 0) return Error::plain("failed to write whole buffer");
    written += static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace corvane::services::chat_dispatch
