/*
 * Registers the skills, plugins and MCP servers bundled under a root folder in the database. Each
 * skill or plugin folder becomes a manifest value, then a record, which is compared with the
 * stored row before it is upserted. MCP packages skip that comparison; their server configs are
 * tied to the package folder and stored one server per row. The first error ends the pass, and
 * rows written before it are not undone here.
 */
#include "services/extensions/builtin_sync.h"

#include <algorithm>
#include <system_error>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/extensions/manifests.h"
#include "services/extensions/resource_watcher.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

namespace {

// C:\x and C:/x match; C:x does not, because the third character has to be a separator.
bool is_drive_absolute(std::string_view s) {
  return s.size() >= 3 && is_ascii_alpha(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// A relative path written with a separator: what a package means by "a file of mine".
bool is_package_relative_arg(std::string_view s) {
  // server/main.js passes. A bare main.js has no separator and could be any word, so it is left
  // alone, as are options such as --dir=a/b, rooted paths and values with a URL scheme.
  if (s.find('/') == std::string_view::npos && s.find('\\') == std::string_view::npos) return false;
  if (s.starts_with('/') || s.starts_with('\\') || s.starts_with('-')) return false;
  if (s.find("://") != std::string_view::npos) return false;
  return !is_drive_absolute(s);
}

// The first listing of `dir`, sorted by name; the I/O error text otherwise.
Result<std::vector<fs::path>> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail_plain(ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_plain(ec.message());
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop before the
  // check inside it can run; the error is picked up here.
  if (ec) return fail_plain(ec.message());
  // Directory iteration has no specified order. Sorting makes the order of registration, and the
  // folder whose error is reported first, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// symlink_status does not follow links, so a dangling link counts as present. A status error
// counts as absent.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Presence alone decides: an existing .claude folder is used even when it is empty, and the two
// places are not merged.
fs::path claude_or_plain(const fs::path& root, std::string_view name) {
  const fs::path claude = root / ".claude" / name;
  return metadata_readable(claude) ? claude : root / name;
}

Result<std::string> read_text(const fs::path& file) {
  auto bytes = platform::read_small_regular_file(file, kManifestMaxBytes);
  if (!bytes) return std::move(bytes).error();
  if (!is_valid_utf8(*bytes)) return fail_plain("stream did not contain valid UTF-8: " + file.string());
  return std::move(*bytes);
}

// The manifest value of one bundle folder: its manifest file, else an object made from its
// SKILL.md; none when it has neither.
Result<std::optional<nlohmann::json>> bundle_manifest_value(const fs::path& folder,
                                                            std::string_view manifest_name) {
  const fs::path manifest = folder / manifest_name;
  if (metadata_readable(manifest)) {
    auto text = read_text(manifest);
    if (!text) return std::move(text).error();
    auto parsed = parse_json_strict(*text);
    if (!parsed) {
      // The parser's cause goes to the debug log; the caller's error names just the file.
      log_target("extensions")->debug("Invalid manifest {} cause={}", manifest.string(), parsed.error().text());
      return fail_plain("Invalid manifest " + manifest.string());
    }
    // A skill goes by the agent's name for it, which comes from its SKILL.md alone.
    const fs::path md = folder / "SKILL.md";
    if (manifest_name == "skill.json" && parsed->is_object() && metadata_readable(md)) {
      auto md_text = read_text(md);
      if (!md_text) return std::move(md_text).error();
      const SkillFrontmatterSummary front = parse_simple_frontmatter(*md_text);
      // Order of choice for a skill's name: the name in SKILL.md, then the manifest's id, then
      // whatever name the manifest had. A manifest named "Nice Title" with id pdf and no name in
      // SKILL.md is registered as pdf.
      if (front.name) (*parsed)["name"] = *front.name;
      else if (auto id = parsed->find("id"); id != parsed->end()) (*parsed)["name"] = *id;
    }
    return std::optional<nlohmann::json>(std::move(*parsed));
  }
  const fs::path md = folder / "SKILL.md";
  // Neither file present means that the folder is no bundle, which the caller skips without an
  // error.
  if (!metadata_readable(md)) return std::optional<nlohmann::json>();
  auto text = read_text(md);
  if (!text) return std::move(text).error();
  const SkillFrontmatterSummary front = parse_simple_frontmatter(*text);
  std::string id = folder.filename().string();
  // JSON text has to be UTF-8, so a folder name that is not cannot serve as the id.
  if (!is_valid_utf8(id)) id = "unknown";
  nlohmann::json v = nlohmann::json::object();
  v["id"] = id;
  v["name"] = front.name ? *front.name : id;  // the agent's name for the skill
  v["version"] = "5.1.0";
  v["description"] = front.description ? nlohmann::json(*front.description) : nlohmann::json(nullptr);
  v["tags"] = nlohmann::json::array({"superpowers"});
  v["entrypoint"] = "SKILL.md";
  return std::optional<nlohmann::json>(std::move(v));
}

// Any kind other than "plugin" is read as a skill. The manifest readers do the validation, and
// their errors pass through unchanged.
Result<BuiltinResourceRecord> bundle_record(const nlohmann::json& value, const fs::path& folder,
                                            std::string_view kind) {
  if (kind == "plugin") {
    auto manifest = plugin_manifest_from_value(value);
    if (!manifest) return std::move(manifest).error();
    return plugin_resource_record(*manifest, folder);
  }
  auto manifest = skill_manifest_from_value(value);
  if (!manifest) return std::move(manifest).error();
  return skill_resource_record(*manifest, folder);
}

// A missing folder is a success with nothing to register. A folder that exists but cannot be
// listed is an error, and so is one bad bundle: it stops the loop, leaving later folders
// unregistered.
Status register_builtin_folder(db::Connection& conn, const fs::path& dir, std::string_view kind,
                               std::string_view manifest_name) {
  if (!metadata_readable(dir)) return {};
  auto entries = sorted_entries(dir);
  if (!entries) {
    log_target("extensions")->debug("bundled {} directory {} cause={}", kind, dir.string(), entries.error().text());
    return fail_plain(fmt::format("Failed to read bundled {} directory {}", kind, dir.string()));
  }
  for (const fs::path& folder : *entries) {
    std::error_code ec;
    // The status is taken without following links, so a link to a directory is skipped along with
    // plain files.
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) continue;
    auto value = bundle_manifest_value(folder, manifest_name);
    if (!value) return std::move(value).error();
    if (!*value) continue;
    auto record = bundle_record(**value, folder, kind);
    if (!record) return std::move(record).error();
    // Has to run before the upsert: it compares the record with the stored row, and after the
    // write the two would no longer differ.
    if (Status s = flag_reload_when_changed(conn, *record); !s) return s;
    if (Status s = db::upsert_builtin_resource(conn, *record); !s) return s;
  }
  return {};
}

// Unreadable or invalid JSON fails the sync, while valid JSON without an mcpServers object is
// logged and skipped. Entries without an mcp.json are passed over silently.
Status register_builtin_mcp_packages(db::Connection& conn, const fs::path& mcp_dir) {
  std::error_code ec;
  if (!fs::is_directory(mcp_dir, ec)) return {};
  auto entries = sorted_entries(mcp_dir);
  if (!entries) return std::move(entries).error();
  for (const fs::path& package : *entries) {
    const fs::path file = package / "mcp.json";
    if (!metadata_readable(file)) continue;
    auto text = read_text(file);
    if (!text) return std::move(text).error();
    auto parsed = parse_json_strict(*text);
    if (!parsed) return std::move(parsed).error();
    // Binding comes first, so a server whose arguments leave the package is already gone from the
    // object walked below.
    const nlohmann::json bound = bind_mcp_config_to_package_dir(*parsed, package);
    auto servers = bound.is_object() ? bound.find("mcpServers") : bound.end();
    // is_object() is tested first because servers holds no usable iterator into an object
    // otherwise.
    if (!bound.is_object() || servers == bound.end() || !servers->is_object()) {
      log_target("extensions")->warn("Built-in MCP package without an mcpServers object skipped file={}", file.string());
      continue;
    }
    for (const auto& [id, config] : servers->items()) {
      McpServerRegistration reg;
      reg.id = id;
      reg.source = "builtIn";
      nlohmann::json spec = nlohmann::json::object();
      // Each row gets a complete config with a single server. A file with servers a and b gives
      // two rows, {"mcpServers":{"a":…}} and {"mcpServers":{"b":…}}.
      spec["mcpServers"][id] = config;
      reg.spec_json = dump_compact(spec);
      if (Status s = db::upsert_builtin_mcp_server(conn, reg, id != kLumidexCapabilityServer); !s) return s;
    }
  }
  return {};
}

}  // namespace

// Nothing is looked up here: a dependency starts with a false flag and the pending text, whether
// or not it is present.
ExtensionDependencyStatus new_dependency_status(std::string kind, std::string id, bool required) {
  return ExtensionDependencyStatus{std::move(kind), std::move(id), required, false,
                                   std::string(kDependencyPending)};
}

namespace {

// The members a skill's and a plugin's row share.
template <class Manifest>
BuiltinResourceRecord resource_record(std::string kind, const Manifest& manifest, std::string manifest_json,
                                      const fs::path& folder) {
  BuiltinResourceRecord r;
  r.id = manifest.id;
  r.kind = std::move(kind);
  r.name = manifest.name;
  r.version = manifest.version;
  r.description = manifest.description;
  r.manifest_json = std::move(manifest_json);
  // The path goes through a lossy UTF-8 conversion, so a folder name with invalid bytes is stored
  // altered and may not lead back to the folder.
  r.storage_path = from_utf8_lossy(folder.string());
  return r;
}

}  // namespace

BuiltinResourceRecord skill_resource_record(const SkillManifest& manifest, const fs::path& folder) {
  return resource_record("skill", manifest, skill_manifest_json(manifest), folder);
}

// The app version is recorded as a required dependency whenever the manifest gives one; the other
// kinds carry the required flag of their own reference.
BuiltinResourceRecord plugin_resource_record(const PluginManifest& manifest, const fs::path& folder) {
  std::vector<ExtensionDependencyStatus> deps;
  if (manifest.dependencies) {
    const PluginDependencies& d = *manifest.dependencies;
    if (d.app_version) deps.push_back(new_dependency_status("appVersion", *d.app_version, true));
    for (const PluginDependencyRef& ref : d.skills) deps.push_back(new_dependency_status("skill", ref.id, ref.required));
    for (const PluginDependencyRef& ref : d.mcp_servers)
      deps.push_back(new_dependency_status("mcpServer", ref.id, ref.required));
    for (const PluginDependencyRef& ref : d.plugins) deps.push_back(new_dependency_status("plugin", ref.id, ref.required));
  }
  BuiltinResourceRecord r = resource_record("plugin", manifest, plugin_manifest_json(manifest), folder);
  // Both JSON members are optional strings and need a value before text can be appended. They are
  // set even when the plugin declares no dependencies, which sets its record apart from a skill's.
  r.dependency_status_json.emplace();
  append_json_value(*r.dependency_status_json, deps);
  r.permission_requests_json.emplace();
  append_json_value(*r.permission_requests_json, manifest.permissions);
  return r;
}

// Works on a copy and returns it; a value without an mcpServers object comes back unchanged. For
// package /p/a the argument server\main.js becomes /p/a/server/main.js, while ../x/y resolves to
// /p/x/y, outside the package, and the whole server is removed. Ids removed this way are appended
// to dropped when it is given.
nlohmann::json bind_mcp_config_to_package_dir(const nlohmann::json& value, const fs::path& package_dir,
                                              std::vector<std::string>* dropped) {
  nlohmann::json out = value;
  if (!out.is_object()) return out;
  auto servers = out.find("mcpServers");
  if (servers == out.end() || !servers->is_object()) return out;
  // The folder is normalised as text, like the joined paths below, so that both sides of the
  // containment test have the same form. Neither path has to exist.
  const fs::path base = package_dir.lexically_normal();
  std::vector<std::string> leaving;
  for (auto& [id, server] : servers->items()) {
    if (!server.is_object()) continue;
    auto args = server.find("args");
    if (args != server.end() && args->is_array()) {
      for (nlohmann::json& arg : *args) {
        if (!arg.is_string() || !is_package_relative_arg(arg.get_ref<const std::string&>())) continue;
        const fs::path joined =
            (base / replace_all(arg.get_ref<const std::string&>(), "\\", "/")).lexically_normal();
        if (!path_within(joined, base)) {
          // Erasing here would disturb the iteration over servers, so the id is noted and removed
          // after the loop. One bad argument is enough, and the break keeps an id from being
          // listed twice.
          leaving.push_back(id);
          break;
        }
        arg = replace_all(joined.generic_string(), "\\", "/");
      }
    }
    // Overwrites any cwd in the config, and is set for servers without args too, so relative names
    // left untouched above are resolved from the package folder.
    server["cwd"] = from_utf8_lossy(package_dir.string());
  }
  for (const std::string& id : leaving) {
    log_target("extensions")->warn("MCP server argument leaves its package folder; server not registered mcp={} package={}",
                                   id, package_dir.string());
    servers->erase(id);
    if (dropped) dropped->push_back(id);
  }
  return out;
}

Status flag_reload_when_changed(db::Connection& conn, LocalResourceRecord& record) {
  auto stored = db::query_extension_resource(conn, record.id);
  if (!stored) return std::move(stored).error();
  // A resource with no stored row counts as changed. The flag is only raised, not cleared: a
  // record equal to its row keeps the value it came with.
  const bool same = *stored && (*stored)->kind == record.kind && (*stored)->name == record.name &&
                    (*stored)->version == record.version && (*stored)->description == record.description &&
                    (*stored)->manifest_json == record.manifest_json && (*stored)->storage_path == record.storage_path;
  if (!same) record.reload_required = true;
  return {};
}

// Wraps one server config in the same single-server form as the bundled packages, but leaves its
// arguments and cwd as given.
McpServerRegistration tfs_builtin_mcp_registration(const std::string& key, const nlohmann::json& value) {
  nlohmann::json spec = nlohmann::json::object();
  spec["mcpServers"][key] = value;
  McpServerRegistration reg;
  reg.id = key;
  reg.source = "tfsBuiltin";
  reg.spec_json = dump_compact(spec);
  return reg;
}

// Skills, plugins and MCP packages are done in that order, and an error in one keeps the later
// ones from running. The mcp folder has no .claude variant.
Status sync_builtin_resources_on(db::Connection& conn, const fs::path& root) {
  if (Status s = register_builtin_folder(conn, claude_or_plain(root, "skills"), "skill", "skill.json"); !s) return s;
  if (Status s = register_builtin_folder(conn, claude_or_plain(root, "plugins"), "plugin", "plugin.json"); !s)
    return s;
  return register_builtin_mcp_packages(conn, root / "mcp");
}

Task<Status> sync_builtin_resources(Database& db, fs::path root) {
  // The closure owns the root path, so it does not depend on the caller's argument while the work
  // runs.
  co_return co_await db.run([root = std::move(root)](db::Connection& conn) -> Status {
    return sync_builtin_resources_on(conn, root);
  });
}

}  // namespace corvane::services::extensions
