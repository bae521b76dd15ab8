// Redacted excerpts of the agent's SDK debug logs for a diagnostics export.
//
// The agent names each SDK debug log ("<folder>/debug/sdk-<uuid>.txt") on its standard error
// after "SDK debug logs:"; the agent standard-error log keeps those lines next to the
// connection diagnostic records. sanitize_sdk_logs finds the files named there (those of
// failed connections first, at most kSdkLogFileLimit), reads the last kSdkLogTailBytes of
// each, and keeps only lines that carry diagnostic signals, each redacted.
//
// Safety: a named path is opened with O_NOFOLLOW | O_NONBLOCK and read only when it is a
// regular file (a link, a folder or a FIFO gives status "error"); reads are capped. Paths
// come from agent output and are never trusted further than that.
//
// Never fails; problems with single files become entries with status "not_found" or "error".
// Thread-safe (pure apart from reading the named files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::services {

inline constexpr std::size_t kSdkLogFileLimit = 32;
inline constexpr std::size_t kSdkLogTailBytes = 1048576;

struct SdkLogExcerpt {
  std::string filename;  // the log's own name, "rejected-<i>.txt" or "collection-limit.txt"
  std::string content;
  std::string status;    // "ok", "truncated", "not_found" or "error"
  // Bytes read from the debug file's tail (0 when none was read): what an export's manifest
  // lists as the entry's size.
  std::uint64_t bytes = 0;
};

// The redacted excerpt of one line, or nothing when it carries no diagnostic marker. A line
// naming an SDK log keeps only the file name of the path.
std::optional<std::string> redact_diagnostic_line(std::string_view line);

// "sdk-" + a UUID in any standard form + ".txt".
bool is_sdk_log_file_name(std::string_view name);

// The SDK log a standard-error line names: the last path component of the text after
// "SDK debug logs:", when it is an SDK log file name; nothing otherwise.
std::optional<std::string> sdk_debug_log_name(std::string_view line);

std::vector<SdkLogExcerpt> sanitize_sdk_logs(std::string_view agent_stderr_log);

}  // namespace corvane::services
