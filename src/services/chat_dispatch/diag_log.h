// The diagnostic log file that `write_diag_log` appends to.
//
// The file lives in the per-user private folder (platform/temp_files.h: 0700 folder, the file
// 0600, links never followed), never under a fixed name in the shared temporary folder where
// another user could plant a link or a file of their own. Its content is exactly the bytes
// handed in, call after call, with no framing. It is capped: an append that would take the file
// past kDiagLogCap is refused with kDiagLogFull and writes nothing.
//
// Blocking file I/O: call it on the blocking pool. Concurrent appends may interleave.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace corvane::services::chat_dispatch {

inline constexpr std::string_view kDiagLogName = "corvane-diag.log";
inline constexpr std::uint64_t kDiagLogCap = 8ull * 1024 * 1024;
inline constexpr std::string_view kDiagLogFull = "DIAG_LOG_FULL: 诊断日志已达到大小上限";

// Appends `line` to the diagnostic log named `name` in the private folder (the default name
// unless a test gives another), creating it when missing; `cap` bounds the file's size.
Status append_diag_log(std::string_view line, std::string_view name = kDiagLogName,
                       std::uint64_t cap = kDiagLogCap);

}  // namespace corvane::services::chat_dispatch
