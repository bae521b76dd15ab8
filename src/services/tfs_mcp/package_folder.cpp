#include "services/tfs_mcp/package_folder.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/logging.h"
#include "services/packages/package_swap.h"

namespace corvane::services::tfs_mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderLog = "tfs_mcp";
constexpr std::array<std::string_view, 4> kRootMarkers = {"package.json", "mcp.json", "mcp-config.template.json",
                                                          "mcp-server.js"};

}  // namespace

Result<fs::path> find_extracted_root(const fs::path& extracted) {
  std::error_code ec;
  fs::directory_iterator it(extracted, ec);
  if (ec) return Error::plain(ec.message());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  if (entries.size() == 1 && packages::is_real_directory(entries.front())) return entries.front();
  for (const fs::path& e : entries)
    for (std::string_view m : kRootMarkers)
      if (e.filename() == m) return extracted;
  for (const fs::path& e : entries) {
    if (!packages::is_real_directory(e)) continue;
    for (std::string_view m : kRootMarkers) {
      if (packages::entry_exists(e / m)) {
        log_target(kFolderLog)->info("Found wrapper directory dir={} marker={}", e.string(), m);
        return e;
      }
    }
  }
  log_target(kFolderLog)->warn("Unexpected zip structure: no repo-root markers found at any level count={}",
                               entries.size());
  return extracted;
}

}  // namespace corvane::services::tfs_mcp
