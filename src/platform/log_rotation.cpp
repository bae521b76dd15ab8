#include "platform/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/os_error.h"
#include "platform/temp_files.h"

namespace corvane::platform {
namespace {

std::mutex g_rotation_mutex;
std::atomic<std::uint64_t> g_max_bytes{kRotatedLogMaxBytes};

// Moves every copy one step older and the live file to ".1". Stops at the first rename that
// fails, so no copy is ever moved over one that could not make room.
Status rotate(const std::string& name) {
  for (std::size_t i = kRotatedLogSuffixes.size() - 1; i > 0; --i) {
    auto moved = rename_private_file(name + std::string(kRotatedLogSuffixes[i - 1]),
                                     name + std::string(kRotatedLogSuffixes[i]));
    if (!moved) return std::move(moved).error();
  }
  auto moved = rename_private_file(name, name + std::string(kRotatedLogSuffixes[0]));
  if (!moved) return std::move(moved).error();
  return ok_status();
}

Status write_all(int fd, std::string_view name, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail_plain(fmt::format("cannot write private file {}: {}", name, errno_text(n < 0 ? errno : EIO)));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

std::uint64_t rotated_log_max_bytes() { return g_max_bytes.load(std::memory_order_relaxed); }

std::uint64_t set_rotated_log_max_bytes(std::uint64_t bytes) {
  return g_max_bytes.exchange(bytes, std::memory_order_relaxed);
}

Status append_rotated_log(std::string_view name, std::string_view text) {
  if (!is_plain_file_name(name)) return fail_plain(fmt::format("invalid private file name \"{}\"", name));
  const std::string live(name);
  std::lock_guard lock(g_rotation_mutex);
  auto fd = open_private_file(live, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) + text.size() > rotated_log_max_bytes()) {
    // A failed rotation keeps the live file: the text is appended there (see the header).
    if (rotate(live).ok()) {
      auto fresh = open_private_file(live, O_WRONLY | O_CREAT | O_APPEND);
      if (!fresh) return std::move(fresh).error();
      fd = std::move(fresh);
    }
  }
  return write_all(fd->get(), live, text);
}

}  // namespace corvane::platform
