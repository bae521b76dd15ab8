// Whether a listed item counts as installed, from its installation row, the servers the
// marketplace registered and the install folder on disk.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "services/marketplace/records.h"

namespace corvane::services::marketplace {

struct ItemLocalState {
  bool installed = false;
  std::optional<std::string> local_commit;
  std::optional<std::string> manifest_version;
  std::optional<std::string> description;
  std::optional<std::string> install_path;
  std::optional<std::string> installed_at;
  std::optional<std::string> updated_at;
};

// Installed only while the row names a commit, its folder exists and, for an MCP item, one of
// its servers is still registered by the marketplace. Reads the file system.
ItemLocalState derive_item_local_state(const MarketplaceInstallation* installation,
                                       const std::set<std::string, std::less<>>& marketplace_server_ids);
// The description of an installed skill: skill.json's when that file exists, else SKILL.md's.
std::optional<std::string> read_installed_skill_description(std::string_view install_path);

}  // namespace corvane::services::marketplace
