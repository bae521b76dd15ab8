#include "services/extensions/config_roots.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <array>
#include <string_view>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "platform/folders.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kUserSkillsFileMaxBytes = 1024 * 1024;
}

Result<fs::path> app_claude_dir() {
  auto home = platform::home_dir();
  if (!home) return std::move(home).error();
  return *home / ".corvane" / ".claude";
}

std::vector<fs::path> user_claude_dirs() {
  auto home = platform::home_dir();
  if (!home) return {};
  return {*home / ".claude"};
}

std::optional<fs::path> builtin_resource_root() { return builtin_resource_root(platform::resource_root()); }

std::optional<fs::path> builtin_resource_root(const fs::path& resource_root) {
  if (resource_root.empty()) return std::nullopt;
  fs::path candidate = resource_root / "builtin";
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
}

Result<fs::path> tfs_mcp_install_dir() {
  auto home = platform::home_dir();
  if (!home) return std::move(home).error();
  return *home / ".corvane" / "mcp" / "quenmark-tfs-2018-mcp";
}

std::vector<fs::path> claude_settings_files(const fs::path& dir) {
  return {dir / "settings.json", dir / "settings.local.json"};
}

std::vector<SkillRoot> user_skill_roots(const fs::path& app_data_dir) {
  std::vector<SkillRoot> roots;
  if (auto home = platform::home_dir()) {
    roots.push_back({*home / ".agents" / "skills", {"installed"}});
    roots.push_back({*home / ".corvane" / "skills", {"installed"}});
  }
  if (auto text = platform::read_small_regular_file(app_data_dir / "user-skills.json", kUserSkillsFileMaxBytes)) {
    auto parsed = parse_json_strict(*text, LoneSurrogate::replace);
    if (parsed && parsed->is_object()) {
      auto dirs = parsed->find("userSkillsDirs");
      if (dirs != parsed->end() && dirs->is_array()) {
        for (const nlohmann::json& item : *dirs) {
          if (!item.is_string()) continue;
          const std::string_view trimmed = trim(item.get_ref<const std::string&>());
          if (!trimmed.empty()) roots.push_back({fs::path(std::string(trimmed)), {"user", "project"}});
        }
      }
    }
  }
  std::vector<SkillRoot> unique;
  std::vector<std::string> seen;
  for (SkillRoot& root : roots) {
    std::string key = ascii_lowercase(from_utf8_lossy(root.path.string()));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.push_back(std::move(root));
  }
  return unique;
}

std::vector<SkillRoot> UserSkillRootsCache::roots(const fs::path& app_data_dir) {
  const fs::path file = app_data_dir / "user-skills.json";
  std::string key = app_data_dir.string();
  key += '\0';
  if (auto home = platform::home_dir()) key += home->string();
  key += '\0';
  struct stat st {};
  bool settled = true;
  if (::stat(file.c_str(), &st) == 0) {
    key += fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    settled = now.tv_sec - st.st_ctim.tv_sec >= 2;
  } else {
    key += fmt::format("absent:{}", errno);
  }
  std::lock_guard lock(mu_);
  if (key_ && *key_ == key) return roots_;
  roots_ = user_skill_roots(app_data_dir);
  if (settled) key_ = std::move(key);
  else key_.reset();
  return roots_;
}

void migrate_legacy_extension_dirs() {
  auto home = platform::home_dir();
  if (!home) return;
  const fs::path base = *home / ".corvane";
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return;
  const fs::path target_root = base / ".claude";
  auto log = log_target("extensions");
  for (std::string_view name : std::array<std::string_view, 3>{"skills", "plugins", "tmp"}) {
    const fs::path legacy = base / name;
    if (!path_entry_exists(legacy)) continue;
    const fs::path target = target_root / name;
    if (auto made = platform::ensure_dir(target_root); !made) {
      log->warn("Failed to create .claude directory for migration error={}", made.error().text());
      continue;
    }
    if (auto moved = rename_no_replace(legacy, target); !moved) {
      log->warn("Failed to migrate legacy extension directory error={} from={} to={}",
                moved.error().full_text(), legacy.string(), target.string());
      continue;
    }
    log->info("Migrated legacy extension directory from={} to={}", legacy.string(),
              target.string());
  }
}

}  // namespace corvane::services::extensions
