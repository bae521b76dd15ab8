/*
 * Finds the configuration of a downloaded MCP package and turns it into server registrations tied
 * to the folder it was installed in. Root detection tries the fixed file names first, then falls
 * back to ranking the JSON files of each folder, and an ambiguous choice ends in an error rather
 * than a guess. Reading a package runs a fixed chain on the parsed JSON: references, absolute
 * paths, placeholders, then binding to the folder. The later refresh repeats just the path and
 * placeholder steps on specs already in the database. Nothing is cached, so each call looks at the
 * disk again.
 */
#include "services/marketplace_install/mcp_config.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <tuple>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/builtin_sync.h"
#include "services/extensions/manifests.h"
#include "services/extensions/package_archive.h"
#include "services/extensions/tfs_package.h"
#include "services/marketplace/installations.h"
#include "services/marketplace/records.h"

namespace corvane::services::marketplace {

namespace fs = std::filesystem;

namespace {

// Common project files that are never taken as a server configuration, even if one held an
// "mcpServers" object. Entries must be lower case, because they are compared with the lowered file
// name.
constexpr std::array<std::string_view, 7> kExcludedJson = {"package.json",  "package-lock.json", "composer.json",
                                                           "tsconfig.json", "jsconfig.json",     ".eslintrc.json",
                                                           ".prettierrc.json"};

// Changes ASCII letters only and leaves other bytes alone, so a UTF-8 file name stays intact and
// the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower is better. Expects a name already passed through lower(); names outside the list share
// rank 50 and so cannot be told apart by name.
int name_rank(std::string_view lowered) {
  if (lowered == "mcp.config.example.json") return 0;
  if (lowered == "mcp.config.json") return 1;
  if (lowered == "mcp.example.json") return 2;
  if (lowered == "mcp.http.config.example.json") return 20;
  if (lowered == "mcp.http.config.json") return 21;
  return 50;
}

// False for a missing member, a member that is not text, and text of blanks only, so a "command"
// of "  " does not count as one.
bool non_blank_text(const nlohmann::json& server, const char* member) {
  auto it = server.find(member);
  return it != server.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

struct Candidate {
  fs::path file;
  // 0 once at least one server has a command, 1 when all have just a url. It is compared before
  // rank, so a.json with a command (0, 50) beats mcp.config.example.json with urls only (1, 0).
  int command_key = 1;
  int rank = 50;
};

// A root JSON file whose "mcpServers" is a non-empty object of usable servers.
std::optional<Candidate> config_candidate(const fs::path& file) {
  // An unreadable, oversized or malformed file is simply not a candidate, since an unrelated JSON
  // file in the folder must not fail the search.
  auto text = platform::read_small_regular_file(file, extensions::kManifestMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object() || servers->empty()) return std::nullopt;
  Candidate c{file, 1, name_rank(lower(file.filename().string()))};
  for (const auto& [id, server] : servers->items()) {
    // A single server that is no object, or has neither command nor url, rules out the whole file.
    if (!server.is_object()) return std::nullopt;
    const bool command = non_blank_text(server, "command");
    if (!command && !non_blank_text(server, "url")) return std::nullopt;
    if (command) c.command_key = 0;
  }
  return c;
}

bool is_file_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// An error while looking counts as absent, so the caller goes on to its next, shorter tail.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The tail of a Windows absolute path after its drive, UNC share or device prefix; none for
// any other text.
std::optional<std::string_view> windows_path_tail(std::string_view text) {
  // Both slash kinds separate parts, as Windows accepts either: "C:\tools\srv.js" and
  // "C:/tools/srv.js" give the tails "tools\srv.js" and "tools/srv.js".
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 3 && is_ascii_alpha(text[0]) && text[1] == ':' && sep(text[2])) return text.substr(3);
  if (text.size() < 3 || text[0] != '\\' || text[1] != '\\') return std::nullopt;
  std::string_view rest = text.substr(2);
  // Drops one leading part with its separator. None when no separator follows or the part is
  // empty, so "\\host" alone has no tail.
  const auto skip_component = [&](std::string_view t) -> std::optional<std::string_view> {
    const auto cut = t.find_first_of("\\/");
    if (cut == std::string_view::npos || cut == 0) return std::nullopt;
    return t.substr(cut + 1);
  };
  // Device prefixes. "\\?\C:\x\a.js" loses "?\" and then "C:", leaving "x\a.js";
  // "\\?\UNC\host\share\a.js" also loses host and share, leaving "a.js".
  if (rest.starts_with("?\\") || rest.starts_with(".\\")) {
    const bool verbatim = rest.front() == '?';
    rest = rest.substr(2);
    if (verbatim && rest.starts_with("UNC\\")) {
      auto share = skip_component(rest.substr(4));
      return share ? skip_component(*share) : std::nullopt;
    }
    return skip_component(rest);
  }
  // Plain UNC: "\\host\share\dir\a.js" drops host and share and leaves "dir\a.js".
  auto share = skip_component(rest);
  return share ? skip_component(*share) : std::nullopt;
}

// Calls fn on each server object so it can be changed in place. A config of another shape is left
// untouched without an error, and entries that are not objects are skipped.
template <class Fn>
void for_each_server(nlohmann::json& config, Fn fn) {
  if (!config.is_object()) return;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return;
  for (auto& [id, server] : servers->items())
    if (server.is_object()) fn(server);
}

}  // namespace

// Markers are tried in the order given, so a later one counts only when no root was found for
// those before it. The names gathered on the way serve just the final error text.
Result<fs::path> find_package_root_by_markers(const fs::path& staging, std::string_view label,
                                              std::initializer_list<std::string_view> markers) {
  std::string names;
  for (std::string_view marker : markers) {
    if (auto root = extensions::find_package_root(staging, marker)) return root;
    if (!names.empty()) names += " or ";
    names += marker;
  }
  return Error::plain(std::string(label) + " repository must contain " + names);
}

Result<fs::path> locate_mcp_config_file(const fs::path& folder) {
  // The fixed names win without a look at their content, so a broken mcp.json is reported when it
  // is read and is not passed over for another file.
  for (std::string_view name : {extensions::kTfsPackageConfigFile, extensions::kTfsPackageTemplateFile})
    if (is_file_following_links(folder / name)) return folder / name;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error::plain("Failed to read MCP package root " + folder.string() + ": " + ec.message());
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::plain(ec.message() + ": " + folder.string());
    const fs::path& p = it->path();
    std::error_code type_ec;
    // The link itself is examined here, not its target, so symlinked JSON files are no candidates,
    // unlike the two fixed names above.
    if (!fs::is_regular_file(fs::symlink_status(p, type_ec))) continue;
    const std::string name = lower(p.filename().string());
    // A size of 5 means the name is nothing but ".json".
    if (!name.ends_with(".json") || name.size() == 5) continue;
    if (std::find(kExcludedJson.begin(), kExcludedJson.end(), name) != kExcludedJson.end()) continue;
    files.push_back(p);
  }
  // Directory order is unspecified; sorting keeps the choice and the names in the error the same
  // on each run.
  std::sort(files.begin(), files.end());
  std::vector<Candidate> found;
  for (const fs::path& file : files)
    if (auto c = config_candidate(file)) found.push_back(std::move(*c));
  if (found.empty())
    return Error::plain(
        "MCP repository missing mcp.json or mcp-config.template.json and no unique root JSON file with a valid "
        "mcpServers object was found");
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.command_key, a.rank) < std::tie(b.command_key, b.rank);
  });
  // The best candidate must beat the second outright. Two files such as a.json and b.json, both
  // with commands, tie at (0, 50) and end in the error below, while mcp.config.json (0, 1) beats
  // mcp.http.config.json (0, 21).
  if (found.size() == 1 || found[0].command_key != found[1].command_key || found[0].rank != found[1].rank)
    return found[0].file;
  std::string names;
  for (const Candidate& c : found) names += (names.empty() ? "" : ", ") + c.file.filename().string();
  // Carries its own reason so that find_mcp_package_root can tell an ambiguous folder from one
  // without a configuration.
  return Error::plain(std::string(kMultipleConfigCandidates) + ": " + names +
                          ". Please provide mcp.json or mcp-config.template.json",
                      kMultipleConfigCandidatesReason);
}

Result<fs::path> find_mcp_package_root(const fs::path& staging) {
  if (auto root = find_package_root_by_markers(staging, "MCP",
                                               {extensions::kTfsPackageConfigFile, extensions::kTfsPackageTemplateFile}))
    return root;
  std::vector<fs::path> roots;
  // A folder where no configuration is found is just not a root, but an ambiguous one stops the
  // whole search, since its user has to choose a file.
  const auto consider = [&](const fs::path& folder) -> Status {
    auto file = locate_mcp_config_file(folder);
    if (file) roots.push_back(folder);
    else if (file.error().is(kMultipleConfigCandidatesReason)) return std::move(file).error();
    return {};
  };
  if (Status own = consider(staging); !own) return std::move(own).error();
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return Error::plain(std::string(extensions::kFailedToReadStaging) + staging.string());
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::plain(std::string(extensions::kFailedToReadStaging) + staging.string());
    std::error_code type_ec;
    // Symlinked folders are skipped, so the search stays with the real folders directly below
    // staging.
    if (fs::is_directory(fs::symlink_status(it->path(), type_ec))) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders)
    if (Status s = consider(folder); !s) return std::move(s).error();
  // The staging folder counts as well: a configuration there and another in a subfolder make two
  // roots, which is an error.
  if (roots.size() == 1) return roots.front();
  if (roots.empty())
    return Error::plain(
        "MCP repository must contain mcp.json or mcp-config.template.json, or exactly one root JSON file with a "
        "valid mcpServers object");
  return Error::plain("MCP repository contains multiple package roots");
}

std::optional<fs::path> rebase_absolute_path(std::string_view text, const fs::path& package_dir) {
  auto tail = windows_path_tail(text);
  if (!tail) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view rest = *tail; !rest.empty();) {
    const auto cut = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, cut);
    // Empty parts come from doubled separators. Dropping ".." keeps a tail from naming something
    // above package_dir.
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Longest tail first. For "C:\old\pkg\dist\index.js" it tries old/pkg/dist/index.js,
  // pkg/dist/index.js, then dist/index.js, and returns the first that exists; the fuller match is
  // the more specific one. A bare "C:\" has no parts and gives none.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    fs::path candidate = package_dir;
    for (std::size_t j = i; j < parts.size(); ++j) candidate /= parts[j];
    if (exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

// Only "args" and "env" values are rewritten; "command" and "url" stay as they are. Text that is
// no Windows absolute path, or matches nothing in the folder, is kept unchanged.
void rebase_config_paths(nlohmann::json& config, const fs::path& package_dir) {
  const auto rebase = [&](nlohmann::json& value) {
    if (!value.is_string()) return;
    if (auto p = rebase_absolute_path(value.get_ref<const std::string&>(), package_dir)) value = from_utf8_lossy(p->string());
  };
  for_each_server(config, [&](nlohmann::json& server) {
    if (auto args = server.find("args"); args != server.end() && args->is_array())
      for (nlohmann::json& arg : *args) rebase(arg);
    if (auto env = server.find("env"); env != server.end() && env->is_object())
      for (auto& [key, value] : env->items()) rebase(value);
  });
}

Result<std::vector<McpServerRegistration>> read_marketplace_mcp_servers(const fs::path& package_dir) {
  auto file = locate_mcp_config_file(package_dir);
  if (!file) return std::move(file).error();
  auto text = platform::read_small_regular_file(*file, extensions::kManifestMaxBytes);
  if (!text) return std::move(text).error();
  auto parsed = parse_json_strict(*text);
  if (!parsed) return std::move(parsed).error();
  // From here the order matters: each step works on what the one before left in the parsed config,
  // and the binding to the folder comes last.
  extensions::fill_tfs_references(*parsed);
  rebase_config_paths(*parsed, package_dir);
  extensions::rewrite_placeholder_args(*parsed, package_dir);
  const nlohmann::json bound = extensions::bind_mcp_config_to_package_dir(*parsed, package_dir);
  // Needed because a file accepted by its fixed name has not had its "mcpServers" checked. An
  // empty object passes and gives no registrations.
  auto servers = bound.is_object() ? bound.find("mcpServers") : bound.end();
  if (!bound.is_object() || servers == bound.end() || !servers->is_object())
    return Error::plain(std::string(kMissingMcpServers));
  std::vector<McpServerRegistration> out;
  for (const auto& [id, config] : servers->items()) {
    McpServerRegistration reg = extensions::tfs_builtin_mcp_registration(id, config);
    reg.source = "marketplace";
    out.push_back(std::move(reg));
  }
  return out;
}

Result<bool> sync_marketplace_mcp_specs_on(db::Connection& conn) {
  auto installations = load_installations(conn);
  if (!installations) return std::move(installations).error();
  bool changed = false;
  for (const auto& [id, row] : *installations) {
    if (row.kind != "mcp" || !row.install_path) continue;
    const fs::path dir(*row.install_path);
    std::error_code ec;
    // A folder that is gone leaves its specs alone, since there are no files to point them at.
    if (!fs::exists(dir, ec)) continue;
    for (const std::string& server_id : row.mcp_server_ids) {
      auto stored = db::query_mcp_server(conn, server_id);
      if (!stored) return std::move(stored).error();
      // Skips ids with no stored server, servers registered from another source, and specs marked
      // with an error.
      if (!*stored || (*stored)->source != "marketplace" || (*stored)->spec_error) continue;
      nlohmann::json spec = (*stored)->spec;
      rebase_config_paths(spec, dir);
      extensions::rewrite_placeholder_args(spec, dir);
      // Rewriting was done on a copy, so this comparison decides whether the database is touched
      // at all.
      if (spec == (*stored)->spec) continue;
      auto written = db::rewrite_marketplace_mcp_spec(conn, server_id, dump_compact(spec));
      if (!written) return std::move(written).error();
      // Keeps an earlier true: one rewritten spec is enough, whatever the later writes report.
      changed = changed || *written;
    }
  }
  return changed;
}

Task<Result<bool>> sync_marketplace_mcp_specs(Database& db) {
  co_return co_await db.run([](db::Connection& c) { return sync_marketplace_mcp_specs_on(c); });
}

}  // namespace corvane::services::marketplace
