// Project identity as the session records use it: the normalised key that groups a session
// under its project, and the check that a folder is an existing project directory.
//
// These belong to the project-files area; they live here, as one seam, until that area is
// built, and keep exactly the rules that area states. Linux paths are case-sensitive, so
// nothing here folds case beyond the ASCII lower-casing of the key that the session listing
// compares against.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::services {

// Backslashes become slashes, a leading "//?/" is dropped, a leading "unc/" (any case) becomes
// "//", trailing slashes go (the first character always stays), ASCII letters are lower-cased.
// Never fails.
std::string project_key(std::string_view path);

// The canonical absolute path of an existing folder, with every leading "\\?\" removed and
// backslashes turned into slashes. "项目目录不存在" when the path cannot be resolved,
// "请选择项目目录" when it is not a folder. Touches the file system (blocking).
Result<std::string> validate_project_dir(std::string_view path);

}  // namespace corvane::services
