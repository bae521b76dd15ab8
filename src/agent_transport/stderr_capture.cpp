#include "agent_transport/stderr_capture.h"

#include <fcntl.h>

#include "core/text.h"
#include "platform/log_rotation.h"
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

Result<StderrLog> StderrLog::open(std::string_view name) {
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return std::move(fd).error();
  return StderrLog(std::string(name));
}

Status StderrLog::append(std::string_view text) const { return platform::append_rotated_log(name_, text); }

}  // namespace corvane::agent_transport
