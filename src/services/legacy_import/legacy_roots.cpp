#include "services/legacy_import/legacy_roots.h"

#include "platform/environment.h"

namespace corvane::services::legacy_import {

std::optional<std::string> process_env(const char* name) {
  return platform::environment_value(name);
}

LegacySyncRoots resolve_legacy_roots(const EnvLookup& env) {
  namespace fs = std::filesystem;
  LegacySyncRoots out;
  if (auto root = env("CORVANE_LEGACY_ROOT"); root && !root->empty()) out.roots.emplace_back(*root);
  for (const char* var : {"APPDATA", "LOCALAPPDATA"}) {
    if (auto base = env(var)) {
      out.roots.push_back(fs::path(*base) / "Corvane");
      out.roots.push_back(fs::path(*base) / "cor-vane");
    }
  }
  const auto home = env("HOME");
  if (home) {
    for (const char* rel : {"Library/Application Support/Corvane", "Library/Application Support/corvane",
                            "Library/Application Support/cor-vane", ".corvane"}) {
      out.roots.push_back(fs::path(*home) / rel);
    }
  }
  // On Linux the older release kept its folders where the XDG rules put them; an unset or
  // empty variable falls back to the documented default under HOME.
  auto xdg = [&](const char* var, const char* fallback) -> std::optional<fs::path> {
    if (auto v = env(var); v && !v->empty()) return fs::path(*v);
    if (home && !home->empty()) return fs::path(*home) / fallback;
    return std::nullopt;
  };
  for (auto base : {xdg("XDG_CONFIG_HOME", ".config"), xdg("XDG_DATA_HOME", ".local/share")}) {
    if (!base) continue;
    out.roots.push_back(*base / "Corvane");
    out.roots.push_back(*base / "cor-vane");
  }
  return out;
}

}  // namespace corvane::services::legacy_import
