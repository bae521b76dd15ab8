// The agent log of a diagnostics export: the live file and its older copies (".1", ".2",
// ".3", ".old", written by the rotation of platform/log_rotation.h) read into one bounded
// text, the newest bytes first, at most kLogCollectionBudget bytes over all five files.
//
// Every file that is present (and the live file when it is absent) is announced by one source
// line, {"event":"diagnostic_log_source","fields":{...}} as compact JSON, naming the byte
// range that follows and the state the file was found in; then its retained bytes and one
// line feed. The text is the files' bytes as they are (not redacted, not necessarily UTF-8):
// the timeline builder redacts it line by line.
//
// Safety: each candidate is opened with O_NOFOLLOW | O_NONBLOCK and its size, type and time
// are taken from fstat of that descriptor, so a link, FIFO or folder planted under a log's
// name is reported as "error" without being followed, waited on or read, and nothing can
// change between the check and the read.
//
// Never fails; creates, changes and deletes nothing. Thread-safe (blocking file reads only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::services {

inline constexpr std::uint64_t kLogCollectionBudget = 52428800;

enum class LogCollectionStatus : std::uint8_t { ok = 0, not_found = 1, truncated = 2, error = 3 };

std::string_view log_collection_status_name(LogCollectionStatus status);

struct CollectedLog {
  std::string text;
  LogCollectionStatus status = LogCollectionStatus::not_found;
};

// `log_path` is the live log's full path; the older copies are looked up beside it.
CollectedLog read_log_with_rotations(const std::filesystem::path& log_path,
                                     std::uint64_t budget = kLogCollectionBudget);

// The agent log of this process: kAgentDiagnosticLog in the private folder with its copies.
// Status "error" when the private folder cannot be found.
CollectedLog read_acp_stderr_log();

}  // namespace corvane::services
