/*
 * Finds the package's configuration file, parses it and turns its servers into registrations. The
 * parsed JSON is edited in place first: env placeholders become references and placeholder
 * arguments become paths in the package folder, and then the result is bound to that folder. The
 * edits pass over entries of an unexpected shape without an error; a missing or malformed server
 * list is reported only once, after the binding.
 */
#include "services/extensions/tfs_package.h"

#include <system_error>

#include "core/json_strict.h"
#include "core/logging.h"
#include "platform/small_file.h"
#include "services/extensions/builtin_sync.h"
#include "services/extensions/manifests.h"
#include "services/extensions/resource_scan.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a dangling link counts as present; a status that cannot be read
// counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// "/absolute/" counts only at the start, "/absolute/path/" anywhere:
// "--config=/absolute/path/a.json" matches, "--config=/absolute/a.json" does not.
bool is_path_placeholder(std::string_view arg) {
  return arg.find('<') != std::string_view::npos || arg.starts_with("/absolute/") ||
         arg.find("/absolute/path/") != std::string_view::npos;
}

// Cuts at either kind of slash, so Windows-style examples work too. Without a slash the whole
// argument comes back, and after a trailing slash the result is empty. The view points into `arg`.
std::string_view last_component(std::string_view arg) {
  const auto cut = arg.find_last_of("/\\");
  return cut == std::string_view::npos ? arg : arg.substr(cut + 1);
}

}  // namespace

bool is_env_placeholder(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  // The emptiness test must come first, since front() and back() are undefined on an empty string.
  // "<>" passes; a lone "<" does not.
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.front() == '<' && text.back() == '>';
}

void fill_env_placeholder(nlohmann::json& config, std::string_view key, std::string_view value) {
  if (!config.is_object()) return;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return;
  for (auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto env = server.find("env");
    if (env == server.end() || !env->is_object()) continue;
    auto entry = env->find(std::string(key));
    // A value somebody already entered is kept. The references start with "$", so they are no
    // placeholders themselves and a second run changes nothing.
    if (entry != env->end() && is_env_placeholder(*entry)) *entry = std::string(value);
  }
}

void fill_tfs_references(nlohmann::json& config) {
  fill_env_placeholder(config, "TFS_PAT", kTfsKeyReference);
  fill_env_placeholder(config, "TFS_DEFAULT_COLLECTION", kTfsCollectionReference);
}

void rewrite_placeholder_args(nlohmann::json& config, const fs::path& dir) {
  if (!config.is_object()) return;
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object()) return;
  for (auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto args = server.find("args");
    if (args == server.end() || !args->is_array()) continue;
    for (nlohmann::json& arg : *args) {
      if (!arg.is_string() || !is_path_placeholder(arg.get_ref<const std::string&>())) continue;
      // "<path>/dist/server.mjs" gives "server.mjs", which is looked up directly in `dir`.
      // "--token=<x>" has no slash, so the base still contains "<" and the argument is left alone;
      // "<path>/" gives an empty base and is left too.
      const std::string base(last_component(arg.get_ref<const std::string&>()));
      // "." and ".." name folders around the package, never a file of it.
      if (base.empty() || base == "." || base == ".." || base.find('<') != std::string::npos) continue;
      const fs::path candidate = dir / base;
      if (path_exists(candidate)) {
        arg = candidate.string();
      } else {
        log_target("extensions")->warn("Placeholder path basename not found in install_dir, leaving as-is basename={}", base);
      }
    }
  }
}

std::optional<fs::path> tfs_package_config_file(const fs::path& dir) {
  for (std::string_view name : {kTfsPackageConfigFile, kTfsPackageTemplateFile}) {
    fs::path file = dir / name;
    if (path_exists(file)) return file;
  }
  return std::nullopt;
}

// Success has two forms: no value when the folder or its configuration file is absent, and a list,
// which is empty when "mcpServers" is an empty object.
Result<std::optional<std::vector<McpServerRegistration>>> read_tfs_package_servers(const fs::path& dir) {
  if (!path_exists(dir)) return std::optional<std::vector<McpServerRegistration>>{};
  const auto file = tfs_package_config_file(dir);
  if (!file) return std::optional<std::vector<McpServerRegistration>>{};
  auto text = platform::read_small_regular_file(*file, kManifestMaxBytes);
  if (!text) return std::move(text).error();
  auto parsed = parse_json_strict(*text);
  if (!parsed) return std::move(parsed).error();
  // Both edits come before the binding, so it works on the final env values and arguments.
  fill_tfs_references(*parsed);
  rewrite_placeholder_args(*parsed, dir);
  const nlohmann::json bound = bind_mcp_config_to_package_dir(*parsed, dir);
  auto servers = bound.is_object() ? bound.find("mcpServers") : bound.end();
  if (!bound.is_object() || servers == bound.end() || !servers->is_object())
    return fail_plain(std::string(kTfsMcpMissingServers));
  std::vector<McpServerRegistration> out;
  // nlohmann::json keeps object keys sorted by default, which gives the registrations their name
  // order.
  for (const auto& [key, value] : servers->items()) out.push_back(tfs_builtin_mcp_registration(key, value));
  return std::optional<std::vector<McpServerRegistration>>{std::move(out)};
}

}  // namespace corvane::services::extensions
