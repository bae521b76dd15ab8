/*
 * Works out whether a listed item is shown as installed, and reads a skill's description from its
 * install folder. derive_item_local_state goes through its tests in turn and returns an empty
 * state at the first that fails, so description files are opened just for a skill that passed them
 * all. Nothing is kept between calls, so each call sees the disk as it is then.
 */
#include "services/marketplace_listing/local_state.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/text.h"
#include "services/extensions/manifests.h"

namespace corvane::services::marketplace {
namespace fs = std::filesystem;
namespace {

// Non-regular, unopenable and non-UTF-8 files all end as none, so the description parsers are
// handed valid UTF-8 alone.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> read_installed_skill_description(std::string_view install_path) {
  std::string_view trimmed = trim(install_path);
  if (trimmed.empty()) return std::nullopt;
  const fs::path dir(std::string{install_path});
  std::error_code ec;
  // skill.json decides once it exists, even when it gives nothing.
  if (fs::is_regular_file(dir / "skill.json", ec)) {
    auto text = read_text_file(dir / "skill.json");
    if (!text) return std::nullopt;
    return extensions::skill_description_from_json(*text);
  }
  if (fs::is_regular_file(dir / "SKILL.md", ec)) {
    auto text = read_text_file(dir / "SKILL.md");
    if (!text) return std::nullopt;
    return extensions::parse_skill_description(*text);
  }
  return std::nullopt;
}

ItemLocalState derive_item_local_state(const MarketplaceInstallation* installation,
                                       const std::set<std::string, std::less<>>& marketplace_server_ids) {
  ItemLocalState none;
  if (!installation) return none;
  const auto& row = *installation;
  if (!row.install_path || is_blank(*row.install_path)) return none;
  std::error_code ec;
  // The path is looked at without following a link, so a link counts even when its target is gone.
  if (!fs::exists(fs::symlink_status(fs::path(std::string(trim(*row.install_path))), ec))) return none;
  if (!row.local_commit || is_blank(*row.local_commit)) return none;
  if (row.kind == "mcp") {
    // A row without server ids fails here, because any_of over an empty list is false.
    const bool registered = std::any_of(row.mcp_server_ids.begin(), row.mcp_server_ids.end(),
                                        [&](const std::string& id) { return marketplace_server_ids.contains(id); });
    if (!registered) return none;
  }
  // The values go in by position, in the order of ItemLocalState's members; most share one type,
  // so a reordered struct would mix them up without a compile error.
  ItemLocalState state{true,
                       row.local_commit,
                       row.manifest_version,
                       row.kind == "skill" ? read_installed_skill_description(*row.install_path) : row.description,
                       row.install_path,
                       row.installed_at,
                       row.updated_at};
  return state;
}

}  // namespace corvane::services::marketplace
