// Chat path resolution: the local file links of chat messages (an absolute path, or one
// relative to the session's project) turned into a checked target, with every failure
// reported as a short code the window words itself ("not_found", "permission_denied",
// "network_unavailable", "unavailable", "invalid_path") or one of the three messages below.
//
// Stateless, thread-safe, blocking (metadata and canonicalisation). I/O failures are logged as
// warnings ("Chat path reveal failed", "Chat project path resolution failed").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services::project_files {

inline constexpr std::string_view kNotCompleteLocalPath = "请使用完整的本地文件或目录路径";
inline constexpr std::string_view kDevicePathRefused = "不支持设备路径";
inline constexpr std::string_view kNotFileOrFolder = "只能定位普通文件或目录";

struct ChatPathTarget {
  std::filesystem::path path;  // an absolute input unchanged; a relative one canonical
  bool is_dir = false;
};

// The code of an errno value, logged with the warning "Chat path reveal failed".
std::string classify_chat_path_error(int err);

Result<ChatPathTarget> resolve_absolute_chat_path(std::string_view text);
Result<ChatPathTarget> resolve_chat_path(std::string_view project_root, std::string_view text);

}  // namespace corvane::services::project_files
