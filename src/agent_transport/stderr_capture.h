// What the transport keeps of an agent's standard error: the last bytes in memory (for the
// error text when the process fails) and a size-capped log file in the per-user folder.
//
// StderrTail joins lines with a single line feed and keeps only the last `cap` bytes, cutting
// forward to a UTF-8 character boundary so no character is split; once anything was dropped,
// text() starts with "[stderr truncated to last 1 MiB]" and a line feed. StderrLog appends
// lines to a log in the private folder of platform/temp_files.h (O_NOFOLLOW, mode 0600) that is
// rotated, never emptied, at its cap (platform/log_rotation.h); every append opens the file by
// name, so all agents and the diagnostic record writer can share one log. Lines reach both only
// after redact_stderr_line.
//
// StderrTail is not thread-safe: one capture task owns it. StderrLog may be used from any
// thread; append blocks (a file write): call it from the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::agent_transport {

inline constexpr std::size_t kStderrTailBytes = 1024 * 1024;
inline constexpr std::string_view kStderrTruncatedMarker = "[stderr truncated to last 1 MiB]";
inline constexpr std::string_view kStderrLogName = "corvane-acp-stderr.log";

// The one place agent standard-error text is cleaned before it is logged or shown: the
// application's redactor (credentials, URL queries, cookies), after invalid UTF-8 is replaced.
std::string redact_stderr_line(std::string_view line);

class StderrTail {
 public:
  explicit StderrTail(std::size_t cap = kStderrTailBytes) : cap_(cap) {}

  void append_line(std::string_view line);
  bool truncated() const { return truncated_; }
  const std::string& buffer() const { return buf_; }
  // The final text: the marker line first when anything was dropped.
  std::string text() const;

 private:
  void keep_tail();

  std::size_t cap_;
  std::string buf_;
  bool truncated_ = false;
};

class StderrLog {
 public:
  // Checks that `name` can be opened (creating it) in the private folder; an error when the
  // folder or the file is unusable (a link, another owner's folder).
  static Result<StderrLog> open(std::string_view name = kStderrLogName);

  // Writes the text (lines already joined, each ending in a line feed).
  Status append(std::string_view text) const;

 private:
  explicit StderrLog(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

}  // namespace corvane::agent_transport
