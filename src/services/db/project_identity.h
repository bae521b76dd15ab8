// Project identity as the session records use it: the normalised key that groups a session
// under its project, the stored spellings that the session listing matches, and the check that
// a folder is an existing project directory.
//
// These belong to the project-files area; they live here, as one seam, until that area is
// built, and keep the rules that area states with two exceptions: Linux file systems are
// case-sensitive and take a backslash as a file-name character, so neither letter case nor a
// backslash is folded. /home/u/App, /home/u/app and /home/u\App are three projects. The
// slash forms of the Windows prefixes ("//?/" and "unc/") still name the same project as the
// path without them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services {

// The text as UTF-8 (an invalid sequence becomes U+FFFD), a leading "//?/" is dropped, a
// leading "unc/" (any letter case) becomes "//", trailing slashes go (the first character
// always stays). Letter case and backslashes are kept. Never fails.
std::string project_key(std::string_view path);

// The texts a session's stored project path can have and still belong to the project of
// `path` (project_key of each equals project_key(path)), in ascending byte order: the key bare,
// behind "//?/", and, for a share ("//server/..."), as "unc/server/..." with or without that
// prefix in every letter case of "unc"; each with no trailing slash or with one. A stored path
// that ends in more than one slash is not among them.
std::vector<std::string> project_path_spellings(std::string_view path);

// The sessions of a project: the stored project path equals one of the spellings, so the
// statement finds them through the index on project_path instead of normalising every row.
// ?1 is bound to project_path_spellings_json of the project's path. NULL never matches.
inline constexpr std::string_view kSessionProjectCondition =
    "project_path IN (SELECT value FROM json_each(?1))";
// project_path_spellings(path) as a JSON array of strings.
std::string project_path_spellings_json(std::string_view path);

// The canonical absolute path of an existing folder, as realpath gives it (a backslash is a
// file-name character here and stays). "项目目录不存在" when the path cannot be resolved,
// "请选择项目目录" when it is not a folder or its canonical path is not UTF-8. Touches the file
// system (blocking).
Result<std::string> validate_project_dir(std::string_view path);

// project_key of the folder's canonical path, with the refusals of validate_project_dir.
// Blocking.
Result<std::string> project_key_for_dir(std::string_view path);

}  // namespace corvane::services
