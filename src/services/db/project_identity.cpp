#include "services/db/project_identity.h"

#include <filesystem>
#include <system_error>

#include "core/text.h"

namespace corvane::services {

std::string project_key(std::string_view path) {
  std::string s = replace_all(path, "\\", "/");
  if (s.starts_with("//?/")) s.erase(0, 4);
  if (starts_with_ignore_ascii_case(s, "unc/")) s.replace(0, 4, "//");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return ascii_lowercase(s);
}

Result<std::string> validate_project_dir(std::string_view path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return Error::plain("项目目录不存在");
  if (!std::filesystem::is_directory(canonical, ec) || ec) return Error::plain("请选择项目目录");
  std::string text = from_utf8_lossy(canonical.native());
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return replace_all(text, "\\", "/");
}

}  // namespace corvane::services
