#include "services/extensions/config_roots.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "core/logging.h"
#include "platform/folders.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {
namespace fs = std::filesystem;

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

std::optional<fs::path> builtin_resource_root() {
  fs::path candidate = platform::resource_root() / "builtin";
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;
  return candidate;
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
