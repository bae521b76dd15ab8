#include "agent_transport/stderr_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"
#include "platform/temp_files.h"
#include "services/redaction/redactor.h"

namespace corvane::agent_transport {

std::string redact_stderr_line(std::string_view line) {
  // The redactor replaces invalid UTF-8 itself.
  return services::redact_diagnostic_text(line);
}

void StderrTail::append_line(std::string_view line) {
  // A single line longer than the cap keeps only its end, and the last `cap` bytes of the
  // whole text then lie inside it: nothing before it stays. Appending it whole first would
  // briefly hold it all.
  if (line.size() > cap_) {
    buf_.clear();
    line.remove_prefix(ceil_char_boundary(line, line.size() - cap_));
    truncated_ = true;
  } else if (!buf_.empty()) {
    buf_ += '\n';
  }
  buf_.append(line);
  keep_tail();
}

void StderrTail::keep_tail() {
  if (buf_.size() <= cap_) return;
  buf_.erase(0, ceil_char_boundary(buf_, buf_.size() - cap_));
  truncated_ = true;
}

std::string StderrTail::text() const {
  if (!truncated_) return buf_;
  std::string out(kStderrTruncatedMarker);
  out += '\n';
  out += buf_;
  return out;
}

Result<StderrLog> StderrLog::open(std::string_view name, std::uint64_t max_bytes) {
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::move(fd).error();
  return StderrLog(std::move(*fd), max_bytes);
}

Status StderrLog::append(std::string_view text) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_plain(std::strerror(errno));
  if (static_cast<std::uint64_t>(st.st_size) + text.size() > max_) {
    if (::ftruncate(fd_.get(), 0) != 0) return fail_plain(std::strerror(errno));
    static constexpr std::string_view kMarker = "[log emptied at its size limit]\n";
    (void)!::write(fd_.get(), kMarker.data(), kMarker.size());
    if (text.size() + kMarker.size() > max_) text = text.substr(text.size() - (max_ / 2));
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_plain(std::strerror(n < 0 ? errno : ENOSPC));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace corvane::agent_transport
