// The TFS MCP package's folder on disk: its commit marker, where the root of a freshly unpacked
// repository lies and the texts of its npm step (the swap and npm are the shared ones of
// services/packages).
//
// No network and no database. Blocks on file work: run it from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "services/packages/package_installs.h"

namespace corvane::services::tfs_mcp {

inline constexpr std::string_view kNpmNotFound = "npm not found and node_modules missing. Please install Node.js";
inline constexpr std::string_view kNpmInstallFailed = "npm install failed, installation rolled back";

// The folder holding the repository's files inside an extraction folder: its only entry when that
// is a directory; the folder itself when a marker file is at its top; else the first directory
// (name order) holding a marker; else the folder itself. The listing's error.
Result<std::filesystem::path> find_extracted_root(const std::filesystem::path& extracted);

// The texts of the package's npm step; without npm a folder that has node_modules is used.
inline constexpr packages::NpmFailureTexts kTfsNpmTexts{kNpmNotFound, {}, kNpmInstallFailed, true};

}  // namespace corvane::services::tfs_mcp
