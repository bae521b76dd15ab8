#include "services/db/project_identity.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include <sys/stat.h>

#include <cstdlib>

#include "core/text.h"

namespace corvane::services {

// A backslash is an ordinary file-name character on Linux: "a\b" and "a/b" are two folders,
// so it is kept, as letter case is.
std::string project_key(std::string_view path) {
  std::string s = from_utf8_lossy(path);
  if (s.starts_with("//?/")) s.erase(0, 4);
  if (starts_with_ignore_ascii_case(s, "unc/")) s.replace(0, 4, "//");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> project_path_spellings(std::string_view path) {
  const std::string key = project_key(path);

  // The spellings before a trailing slash.
  std::vector<std::string> bases{key, "//?/" + key};
  if (key.starts_with("//")) {
    const std::string rest = key.substr(2);
    for (unsigned mask = 0; mask < 8; ++mask) {
      std::string unc = "unc/";
      for (unsigned i = 0; i < 3; ++i) {
        if (mask & (1u << i)) unc[i] = static_cast<char>(unc[i] - 'a' + 'A');
      }
      bases.push_back(unc + rest);
      bases.push_back("//?/" + unc + rest);
    }
  }

  std::vector<std::string> out;
  for (const std::string& base : bases) {
    for (std::string_view trailing : {"", "/"}) {
      std::string spelling = base + std::string(trailing);
      // Only what really normalises to the key: the prefixes and the first-character rule
      // make some combinations name another project (or none).
      if (project_key(spelling) == key) out.push_back(std::move(spelling));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string project_path_spellings_json(std::string_view path) {
  // Every spelling is valid UTF-8 (the key is), so nothing is replaced here.
  return nlohmann::json(project_path_spellings(path))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// On Linux a backslash is an ordinary file-name character and there is no extended-length
// prefix, so the canonical path is taken as realpath gives it; rewriting either would name
// another folder. A canonical path that is not UTF-8 cannot be stored or compared as text, so
// it is refused like a path that is no folder.
Result<std::string> validate_project_dir(std::string_view path) {
  const std::string owned(path);
  char* resolved = owned.empty() ? nullptr : ::realpath(owned.c_str(), nullptr);
  if (!resolved) return Error::plain("项目目录不存在");
  std::string text(resolved);
  std::free(resolved);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::plain("请选择项目目录");
  if (!is_valid_utf8(text)) return Error::plain("请选择项目目录");
  return text;
}

Result<std::string> project_key_for_dir(std::string_view path) {
  auto dir = validate_project_dir(path);
  if (!dir) return dir;
  return project_key(*dir);
}

}  // namespace corvane::services
