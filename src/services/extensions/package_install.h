// Skills and plugins the user installs from a folder or an archive, switches and uninstalls:
// the registry side of the extension center's commands. The installed copy lives in Corvane's
// own store (app_claude_dir()/skills/<id>, /plugins/<id>) and is registered as a local resource.
//
// The order of an install is fixed: nothing is copied before the package reads, its manifest
// checks and the id neither clashes with another nor names a built-in resource; nothing is
// registered before the copy is in place. A refused switch writes nothing: the row's kind is
// read first. An uninstall deletes files only inside Corvane's own store; a skill or plugin found
// in the user's or a project's folder is switched off and keeps its row (deleting the row would
// let the next scan bring it back enabled), and the answer says so (RESOURCE_EXTERNAL_SOURCE).
//
// File work runs on the runtime's blocking pool, registry work on the database thread; no lock
// spans the steps of one call. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/registry_records.h"
#include "services/extensions/package_archive.h"

namespace corvane {
class Runtime;
}

namespace corvane::services {
class Database;
}

namespace corvane::services::extensions {

inline constexpr std::string_view kResourceExternalSource = "RESOURCE_EXTERNAL_SOURCE";
inline constexpr std::string_view kResourceExternalSourceMessage = "该资源目录不由 Corvane 管理，已停用，请自行删除源目录";

// The texts that differ between the two kinds.
struct ResourceKindTexts {
  std::string_view kind;        // "skill" / "plugin", as stored
  std::string_view not_found;   // "Skill not found: "
  std::string_view wrong_kind;  // "Resource is not a skill: "
  std::string_view builtin;     // "Built-in skills cannot be uninstalled"
};
inline constexpr ResourceKindTexts kSkillTexts{"skill", "Skill not found: ", "Resource is not a skill: ",
                                               "Built-in skills cannot be uninstalled"};
inline constexpr ResourceKindTexts kPluginTexts{"plugin", "Plugin not found: ", "Resource is not a plugin: ",
                                                "Built-in plugins cannot be uninstalled"};

Task<Result<ExtensionResource>> install_skill_from_directory(Runtime& runtime, Database& db,
                                                             std::filesystem::path source);
// The same for a skill package the marketplace downloaded: registered with source 'marketplace'.
Task<Result<ExtensionResource>> install_marketplace_skill(Runtime& runtime, Database& db,
                                                          std::filesystem::path package_root);
Task<Result<PluginManifest>> install_plugin_from_directory(Runtime& runtime, Database& db,
                                                           std::filesystem::path source);

struct PluginArchiveInstall {
  PluginManifest manifest;
  ArchiveFormat format = ArchiveFormat::zip;
  std::optional<std::string> package_root_summary;
};

// Unpacks the archive into app_claude_dir()/tmp/plugin-<uuid> (skill-<uuid>), finds the package
// root (a skill by skill.json, else by SKILL.md) and installs from it as from a folder; the
// staging folder is removed afterwards, success or not.
Task<Result<PluginArchiveInstall>> install_plugin_from_archive(Runtime& runtime, Database& db,
                                                               std::filesystem::path archive);
Task<Result<ExtensionResource>> install_skill_from_archive(Runtime& runtime, Database& db,
                                                           std::filesystem::path archive);

// Switches a skill or plugin on or off after checking that `id` names a resource of that kind
// (texts.not_found / texts.wrong_kind, nothing written); the resource as listed after the write.
Task<Result<ExtensionResource>> set_resource_enabled(Database& db, const ResourceKindTexts& texts, std::string id,
                                                     bool enabled);

struct UninstallOutcome {
  Status status;
  // Stopped after the resource was switched off: running sessions must lose it anyway.
  bool partly_applied = false;
};

// Refuses a built-in resource; switches it off; removes its folder when that lies in Corvane's
// own store (under a lease) or answers RESOURCE_EXTERNAL_SOURCE keeping the row; removes the
// marketplace record of a marketplace skill; deletes the row.
Task<UninstallOutcome> uninstall_resource(Runtime& runtime, Database& db, const ResourceKindTexts& texts,
                                          std::string id);

// The registered skills whose id, name or description hold the query (ASCII case ignored) and
// whose manifest carries every requested tag; in listing order.
Task<Result<std::vector<ExtensionResource>>> search_skills(Database& db, SkillSearchRequest request);

// The registered plugins in listing order.
Task<Result<std::vector<ExtensionResource>>> list_plugins(Database& db);

}  // namespace corvane::services::extensions
