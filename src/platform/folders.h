// The user's folders on Linux: where the program keeps its data, where downloads go, and
// where its bundled resources are.
//
// Environment variables follow the XDG base-directory rules: a variable that is unset, empty
// or not an absolute path is ignored. Nothing here caches: each call reads the environment
// again, so tests can point HOME and the XDG variables at temporary folders. Only ensure_dir
// creates anything. downloads_dir runs a helper program and blocks for up to its time-out;
// the others only read the environment and the user database. Thread-safe as far as the C
// library's getenv is (no concurrent setenv).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "core/error.h"

namespace corvane::platform {

// The folder name under the data home that holds everything of the program.
inline constexpr const char* kAppDataFolderName = "com.corvane.app";

// $HOME, else the home folder in the user database; "Cannot determine home directory" when
// neither gives an absolute path.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME (else ~/.local/share) + "/com.corvane.app".
Result<std::filesystem::path> app_data_dir();

// $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> config_dir();

// $XDG_CACHE_HOME, else ~/.cache.
Result<std::filesystem::path> cache_dir();

// What `xdg-user-dir DOWNLOAD` prints (waiting at most `wait`), else ~/Downloads. An answer
// that is not absolute, or is the home folder itself (xdg-user-dir's answer when the folder
// is not configured), counts as no answer.
Result<std::filesystem::path> downloads_dir(
    std::chrono::milliseconds wait = std::chrono::seconds(2));

// The folder with the bundled resources: the executable's folder when it holds
// sidecar-manifest.json (an installed build), else the source tree's resources folder when it
// exists (a development build), else the executable's folder.
std::filesystem::path resource_root();
// The choice of resource_root, for given candidates.
std::filesystem::path choose_resource_root(const std::filesystem::path& exe_dir,
                                           const std::filesystem::path& source_resources);

// Creates `path` and any missing parents with `mode` (before the umask). An existing folder
// (or a link to one) is success; an existing non-folder is an error.
Status ensure_dir(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace corvane::platform
