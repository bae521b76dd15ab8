// Where the extension registry keeps and finds things on disk: the application's agent
// configuration root (~/.corvane/.claude, with the installed skills and plugins, the archive
// staging folder, the runtime views and the per-run views with their leases), the user's own
// agent configuration folder, the folder of the built-in bundle; and the one-time move of the
// extension folders of the older layout (~/.corvane/skills, ...) into the root.
//
// The home folder is platform::home_dir() ($HOME, else the user database). Without one there
// is no root: app_claude_dir fails rather than falling back to a folder relative to the
// process's working folder, so nothing is ever written where the program happens to run.
//
// The path rules only read the environment and create nothing. The migration blocks (renames):
// run it on the blocking pool. Thread-safe as far as getenv is.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.h"

namespace corvane::services::extensions {

// <home>/.corvane/.claude; the home folder's error when there is none.
Result<std::filesystem::path> app_claude_dir();

// <home>/.claude, the user's own agent configuration folder (empty list without a home).
std::vector<std::filesystem::path> user_claude_dirs();

// The folder "builtin" of the bundled resources (platform::resource_root()) when it is a
// directory (links followed).
std::optional<std::filesystem::path> builtin_resource_root();

// Moves <home>/.corvane/skills, plugins and tmp, in this order, into app_claude_dir() by one
// rename each that never replaces: when the target already exists both folders stay as they
// are (a warning; it is tried again at the next start) and nothing is merged. Every failure is
// logged under the target "extensions" and skipped; nothing is reported to the caller.
void migrate_legacy_extension_dirs();

}  // namespace corvane::services::extensions
