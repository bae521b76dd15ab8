// The permission catalogue: the vocabulary of the framework operations a page may be granted.
//
// For every area of framework operations ("core:window", "dialog", "fs", ...) a manifest names
// the permissions that allow or deny its commands (some carrying path or URL scopes), the named
// sets of permissions and the area's default set. Capabilities are written in these
// identifiers; the window server's capability authority (capability_authority.h) keeps the
// catalogue and uses it to resolve identifiers and to explain refusals.
//
// Identifiers: command names use underscores ("set_title"), permission and set identifiers use
// hyphens ("allow-set-title"). Outside its area an identifier is qualified by the area and a
// colon ("core:window:allow-set-title"); "default" names an area's default set. Every map is
// ordered by byte order of its keys, which is the catalogue order.
//
// Built once, from constants, by build_permission_catalogue(); read-only afterwards, so any
// number of threads may read it. Lookups of identifiers the catalogue does not hold find
// nothing; there is no fallback.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::app_context {

// One allow or deny scope value: a JSON object with one member, "path" for files or "url" for
// links.
struct ScopeEntry {
  nlohmann::json value;

  static ScopeEntry path(std::string pattern);
  static ScopeEntry url(std::string pattern);
  // The "path" member, or nullptr when this entry has none.
  const std::string* path_pattern() const;

  bool operator==(const ScopeEntry&) const = default;
};

struct Permission {
  std::string identifier;
  std::optional<std::uint64_t> version;    // absent throughout this catalogue
  std::optional<std::string> description;  // descriptions are not kept
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<ScopeEntry>> scope_allow;
  std::optional<std::vector<ScopeEntry>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
};

struct PermissionSet {
  std::string identifier;
  std::string description;           // empty throughout this catalogue
  std::vector<std::string> members;  // local identifiers, or qualified ones of another area
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// A command of an area: sets may gather commands of several areas, and command names repeat
// across areas ("new" is an image, menu and tray command).
struct CommandRef {
  std::string area;
  std::string command;
  bool operator==(const CommandRef&) const = default;
};

// What a permission or set comes to once every member is expanded, in member order; a command
// or scope entry met twice is kept once.
struct ResolvedPermissions {
  std::vector<CommandRef> commands_allow;
  std::vector<CommandRef> commands_deny;
  std::vector<ScopeEntry> scope_allow;
  std::vector<ScopeEntry> scope_deny;
};

class PermissionCatalogue {
 public:
  using Areas = std::map<std::string, PermissionManifest>;
  using Entry = std::variant<const Permission*, const PermissionSet*>;

  PermissionCatalogue() = default;
  explicit PermissionCatalogue(Areas areas) : areas_(std::move(areas)) {}

  const Areas& areas() const { return areas_; }
  const PermissionManifest* find_area(std::string_view area) const;

  // A qualified identifier ("core:menu:default", "fs:allow-appdata-read"): split at its last
  // colon into area and local identifier. nullopt when either part is unknown.
  std::optional<Entry> lookup(std::string_view qualified) const;
  // A local identifier within one area; "default" is the area's default set.
  std::optional<Entry> lookup(std::string_view area, std::string_view local) const;

  // Expands a qualified identifier; nullopt when it (or any member on the way) is unknown.
  std::optional<ResolvedPermissions> resolve(std::string_view qualified) const;

  // The qualified identifiers of the permissions of `area` whose allow list holds `command`,
  // in catalogue order (used to explain a refusal).
  std::vector<std::string> permissions_allowing(std::string_view area,
                                                std::string_view command) const;

 private:
  bool expand(std::string_view area, std::string_view local, ResolvedPermissions& out,
              int depth) const;
  Areas areas_;
};

// The whole catalogue: 15 areas ("core", the nine built-in "core:" areas, and the plugins
// dialog, fs, notification, opener, updater).
PermissionCatalogue build_permission_catalogue();

// The file-system plugin's manifest alone (the "fs" entry of the catalogue).
PermissionManifest build_fs_manifest();

// A command name as permission identifiers write it: its underscores become hyphens.
std::string hyphenated(std::string_view command);

// Puts a permission into a manifest under its identifier.
void add_permission(PermissionManifest& m, Permission p);

// The framework's own "app" command that reports the window server's version, named after it.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

}  // namespace corvane::app_context
