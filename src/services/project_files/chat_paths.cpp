/*
 * Turns the path text of a chat link into an existing file or folder, or into a code or message
 * for the window. Text starting with a slash is checked directly; other text is joined to the
 * canonical project root, resolved through links, held to that root and then passed through the
 * same final check. System errors reach their codes through classify_chat_path_error.
 */
#include "services/project_files/chat_paths.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/os_error.h"
#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Scalar c = decode_utf8(text, i);
    // Compares decoded characters, not bytes: U+0085 is refused, while the byte 0x80 inside "À" is
    // no match.
    if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return true;
    i += c.length;
  }
  return false;
}

Error code(std::string c) { return Error::plain(std::move(c)); }

}  // namespace

std::string classify_chat_path_error(int err) {
  // Every call writes a log line, so call it once per failure.
  spdlog::warn("Chat path reveal failed: error={}", os_error_text(err));
  switch (err) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ENOTCONN:
      return "network_unavailable";
    case ENOENT:
    case ENOTDIR:
      return "not_found";
    case EACCES:
    case EPERM:
      return "permission_denied";
    default:
      return "unavailable";
  }
}

Result<ChatPathTarget> resolve_absolute_chat_path(std::string_view text) {
  // The emptiness test must precede front(). Refusing control characters also keeps out NUL, which
  // would cut the path short at stat.
  if (has_control_character(text) || text.empty() || text.front() != '/')
    return code(std::string(kNotCompleteLocalPath));
  // Used for the prefix tests only, so that "//./x" is recognised like its backslash form; the
  // path itself is built from the original text.
  const std::string slashed = replace_all(text, "/", "\\");
  if (slashed.starts_with("\\\\.\\")) return code(std::string(kDevicePathRefused));
  if (slashed.starts_with("\\\\?\\")) {
    // Only a verbatim drive or share names a place; volumes and the global root do not.
    std::string_view rest = std::string_view(slashed).substr(4);
    // "//?/C:/x" leaves "C:\x" and counts as a drive; "//?/UNC/host/share" leaves two parts after
    // "UNC\" and counts as a share.
    const bool drive = rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':';
    const bool share = starts_with_ignore_ascii_case(rest, "UNC\\") &&
                       split(rest.substr(4), "\\").size() >= 2;
    if (!drive && !share) return code(std::string(kDevicePathRefused));
  }
  const fs::path path{std::string(text)};
  struct stat st {};
  // stat follows links, so a link is judged by what it points to.
  if (::stat(path.c_str(), &st) != 0) return code(classify_chat_path_error(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return code(std::string(kNotFileOrFolder));
  return ChatPathTarget{path, S_ISDIR(st.st_mode)};
}

Result<ChatPathTarget> resolve_chat_path(std::string_view project_root, std::string_view text) {
  if (!text.empty() && text.front() == '/') return resolve_absolute_chat_path(text);
  // Outer white space is refused, not trimmed away.
  if (text.empty() || trim(text).size() != text.size() || has_control_character(text))
    return code("invalid_path");
  char* root = ::realpath(std::string(project_root).c_str(), nullptr);
  if (!root) return code(classify_chat_path_error(errno));
  const fs::path canonical_root(root);
  // realpath allocated this buffer; it is freed once the path holds its own copy.
  std::free(root);
  // The detail goes to the log only; the window gets the bare code.
  auto refused = [](const std::string& why) {
    spdlog::warn("Chat project path resolution failed: error={}", why);
    return code("invalid_path");
  };
  auto normalized = normalize_relative_project_path(text);
  if (!normalized) return refused(normalized.error().text());
  const fs::path joined = join_project_path(canonical_root, *normalized);
  char* resolved = ::realpath(joined.c_str(), nullptr);
  if (!resolved) {
    // Saved first, because logging may change errno.
    const int err = errno;
    spdlog::warn("Chat project path resolution failed: error={}", os_error_text(err));
    return code(classify_chat_path_error(err));
  }
  const fs::path target(resolved);
  std::free(resolved);
  // Tested after links are resolved: with the root /p, a link /p/a leading to /q is refused
  // although its text stays inside.
  if (!lies_within(canonical_root, target)) return refused(std::string(kOutsideRoot));
  return resolve_absolute_chat_path(from_utf8_lossy(target.native()));
}

}  // namespace corvane::services::project_files
