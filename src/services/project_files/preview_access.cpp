/*
 * Decides which files outside a project may be previewed. prepare_chat_file_preview gives a
 * project-relative path for a file inside the root and records any other accepted file in
 * ProjectFileState under that root. check_preview_access later looks for that record when it is
 * handed an absolute path, so the first must have run for the same root and file.
 */
#include "services/project_files/preview_access.h"

#include <sys/stat.h>

#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

bool is_regular_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Exactly the same components, each compared exactly: "/a//b" and "/a/./b" are not "/a/b".
bool written_canonically(const fs::path& given, const fs::path& canonical) {
  return given.native() == canonical.native();
}

}  // namespace

Result<std::string> prepare_chat_file_preview(ProjectFileState& state, std::string_view root,
                                              std::string_view file) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto canonical = canonicalize(fs::path(std::string(file)));
  if (!canonical) return std::move(canonical).error();
  if (!is_regular_follow(*canonical)) return Error::plain(std::string(kNotFileCode));
  if (lies_within(*r, *canonical)) {
    auto rel = project_relative_path(*r, *canonical);
    if (!rel) return rel;
    auto normalized = normalize_relative_project_path(*rel);
    if (!normalized) return std::move(normalized).error();
    // The text made from the path may differ from its bytes, for instance when a name is not valid
    // UTF-8. Joining it to the root again shows whether it still leads to the same file.
    if (join_project_path(*r, *normalized) != *canonical)
      return Error::plain(std::string(kUnsupportedFileName));
    return rel;
  }
  // Only the success of the split matters here: a path that check_preview_access could not split
  // later is never admitted.
  auto split = split_checked_file_path(*canonical);
  if (!split) return std::move(split).error();
  state.admit_external_file(*r, *canonical);
  return from_utf8_lossy(canonical->native());
}

Result<std::pair<std::string, std::string>> check_preview_access(const ProjectFileState& state,
                                                                 std::string_view root,
                                                                 std::string_view path) {
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return std::pair{std::string(root), std::string(path)};
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto canonical = canonicalize(given);
  if (!canonical) return std::move(canonical).error();
  const Error refused = Error::plain(std::string(kExternalFileNotOpened));
  // The file is examined again on each access. If it has since been replaced by a link,
  // canonicalising gives another path and the comparison fails.
  if (!written_canonically(given, *canonical) || !is_regular_follow(*canonical)) return refused;
  if (!state.external_file_admitted(*r, *canonical)) return refused;
  auto split = split_checked_file_path(*canonical);
  if (!split) return std::move(split).error();
  return std::move(*split);
}

}  // namespace corvane::services::project_files
