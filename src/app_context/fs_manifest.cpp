// The file-system plugin's manifest: command permissions, named groups of commands, and the
// per-directory scopes and sets that pair a group with a base directory.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "app_context/permission_catalogue.h"

namespace corvane::app_context {
namespace {

constexpr std::array<std::string_view, 27> kCommands = {"copy_file",
                                                        "create",
                                                        "exists",
                                                        "fstat",
                                                        "ftruncate",
                                                        "lstat",
                                                        "mkdir",
                                                        "open",
                                                        "read",
                                                        "read_dir",
                                                        "read_file",
                                                        "read_text_file",
                                                        "read_text_file_lines",
                                                        "read_text_file_lines_next",
                                                        "remove",
                                                        "rename",
                                                        "seek",
                                                        "size",
                                                        "start_accessing_security_scoped_resource",
                                                        "stat",
                                                        "stop_accessing_security_scoped_resource",
                                                        "truncate",
                                                        "unwatch",
                                                        "watch",
                                                        "write",
                                                        "write_file",
                                                        "write_text_file"};

struct Group {
  std::string_view id;
  std::vector<std::string> commands;
};

// Named permissions that group commands; none carries a scope of its own.
std::vector<Group> named_groups() {
  return {
      {"create-app-specific-dirs", {"mkdir"}},
      {"deny-webview-data-linux", {}},
      {"deny-webview-data-windows", {}},
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
        "unwatch"}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "exists"}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
      {"scope", {}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
        "write_file", "write_text_file"}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
  };
}

constexpr std::array<std::string_view, 25> kDirectories = {
    "app",     "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
    "cache",   "config",   "data",      "desktop", "document",     "download", "exe",
    "font",    "home",     "localdata", "log",     "picture",      "public",   "resource",
    "runtime", "temp",     "template",  "video"};

// The path variables of a directory: "$" and the name in upper case, except "app", which
// stands for the five application folders in this order.
std::vector<std::string> variables_of(std::string_view dir) {
  if (dir == "app") return {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
  std::string v = "$";
  for (char c : dir) v.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return {v};
}

std::vector<ScopeEntry> scope_entries(std::string_view dir, std::string_view suffix) {
  std::vector<ScopeEntry> out;
  for (const std::string& v : variables_of(dir)) {
    out.push_back(ScopeEntry::path(v));
    if (!suffix.empty()) out.push_back(ScopeEntry::path(v + std::string(suffix)));
  }
  return out;
}

void add_set(PermissionManifest& m, std::string id, std::vector<std::string> members) {
  PermissionSet s{id, std::string(), std::move(members)};
  m.sets.emplace(std::move(id), std::move(s));
}

}  // namespace

PermissionManifest build_fs_manifest() {
  PermissionManifest m;
  m.default_set = PermissionSet{
      "default",
      "",
      {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};

  for (std::string_view c : kCommands) {
    Permission allow;
    allow.identifier = "allow-" + hyphenated(c);
    allow.commands_allow = {std::string(c)};
    // Reading lines continues with the "next" call, and writing a file opens and writes it.
    if (c == "read_text_file_lines") allow.commands_allow.push_back("read_text_file_lines_next");
    if (c == "write_file") allow.commands_allow = {"write_file", "open", "write"};
    add_permission(m, std::move(allow));

    Permission deny;
    deny.identifier = "deny-" + hyphenated(c);
    deny.commands_deny = {std::string(c)};
    add_permission(m, std::move(deny));
  }

  for (Group& g : named_groups()) {
    Permission p;
    p.identifier = std::string(g.id);
    p.commands_allow = std::move(g.commands);
    add_permission(m, std::move(p));
  }

  for (std::string_view dir : kDirectories) {
    const std::string d(dir);
    const std::string scope = "scope-" + d;
    const std::string index = scope + "-index";
    const std::string recursive = scope + "-recursive";
    for (auto [id, suffix] :
         {std::pair{scope, "/*"}, std::pair{index, ""}, std::pair{recursive, "/**"}}) {
      Permission p;
      p.identifier = id;
      p.scope_allow = scope_entries(dir, suffix);
      add_permission(m, std::move(p));
    }
    add_set(m, "allow-" + d + "-meta", {"read-meta", index});
    add_set(m, "allow-" + d + "-meta-recursive", {"read-meta", recursive});
    add_set(m, "allow-" + d + "-read", {"read-all", scope});
    add_set(m, "allow-" + d + "-read-recursive", {"read-all", recursive});
    add_set(m, "allow-" + d + "-write", {"write-all", scope});
    add_set(m, "allow-" + d + "-write-recursive", {"write-all", recursive});
  }
  add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  return m;
}

}  // namespace corvane::app_context
