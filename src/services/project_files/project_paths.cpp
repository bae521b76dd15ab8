/*
 * Turns request text into canonical paths inside a project, and canonical paths back into
 * project-relative text. resolve_project_path shows the full route: the text is judged alone
 * first, then joined to the root, resolved on disk and only then tested for containment, because
 * links show where they lead only once resolved. The root is compared as given, so callers pass
 * one that is already canonical. Results are not cached and describe the disk at the moment of the
 * call.
 */
#include "services/project_files/project_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/os_error.h"
#include "core/text.h"
#include "platform/real_path.h"

namespace corvane::services::project_files {
namespace {

// The components of a path, without the empty element a trailing "/" leaves and without ".".
std::vector<std::string> components(const fs::path& path) {
  // The leading "/" stays as a component of its own: "/w/Demo/" gives "/", "w", "Demo". An
  // absolute path therefore never matches a relative one.
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// A failed stat also gives false, so a missing entry and a plain file look alike here.
bool is_directory_follow(const fs::path& path) {
  struct stat st {};
  return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

Error outside() { return Error::plain(std::string(kOutsideRoot)); }

}  // namespace

Result<fs::path> canonicalize(const fs::path& path) {
  // The empty text is ENOENT, the same as a missing entry.
  std::error_code ec;
  fs::path out = platform::real_path(path, ec);
  if (ec) return Error::plain(os_error_text(ec.value()));
  return out;
}

Result<fs::path> canonical_project_root(std::string_view root) {
  auto canonical = canonicalize(fs::path(std::string(trim(root))));
  if (!canonical) return canonical;
  // Tested after canonicalize, so a missing root has already returned the system's text.
  if (!is_directory_follow(*canonical)) return Error::plain(std::string(kRootNotDirectory));
  return canonical;
}

Result<fs::path> canonical_project_dir(const fs::path& path) {
  auto canonical = canonicalize(path);
  if (!canonical || !is_directory_follow(*canonical))
    return Error::plain(std::string(kProjectDirInvalid));
  return canonical;
}

Result<fs::path> normalize_relative_project_path(std::string_view relative) {
  // Backslashes are turned before the tests below, so "\etc" is caught as a leading "/" and
  // "a\..\b" shows its "..".
  const std::string text = replace_all(trim(relative), "\\", "/");
  const Error must_be_relative = Error::plain(std::string(kMustBeRelative));
  if (text.starts_with('/')) return must_be_relative;
  // A Windows drive ("C:", "c:foo") names no place inside the project on any platform.
  if (text.size() >= 2 && text[1] == ':' && is_ascii_alpha(text[0])) return must_be_relative;
  fs::path out;
  for (std::string_view name : split(text, "/")) {
    if (name.empty() || name == ".") continue;
    if (name == "..") return outside();
    out /= std::string(name);
  }
  return out;
}

fs::path join_project_path(const fs::path& root, const fs::path& relative) {
  // root / "" would add a trailing separator, whose parent is the root itself.
  return relative.empty() ? root : root / relative;
}

bool lies_within(const fs::path& root, const fs::path& path) {
  // Purely lexical: ".." counts as an ordinary name, so the answer means containment only for
  // resolved paths.
  const std::vector<std::string> r = components(root);
  const std::vector<std::string> p = components(path);
  // Also keeps p[i] in range in the loop below.
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return false;
  return true;
}

Status ensure_within_project_root(const fs::path& root, const fs::path& path) {
  if (!lies_within(root, path)) return outside();
  return {};
}

Result<fs::path> resolve_project_path(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_relative_project_path(relative);
  if (!normalized) return normalized;
  auto canonical = canonicalize(join_project_path(root, *normalized));
  if (!canonical) return canonical;
  // The joined path always begins with the root; only the canonical one can reveal a link leading
  // out.
  if (!lies_within(root, *canonical)) return outside();
  return canonical;
}

Result<std::string> project_relative_path(const fs::path& root, const fs::path& path) {
  if (!lies_within(root, path)) return outside();
  const std::vector<std::string> r = components(root);
  const std::vector<std::string> p = components(path);
  std::string out;
  // For root "/w/Demo" (3 components) and "/w/Demo/src/a.txt" (5), indexes 3 and 4 give
  // "src/a.txt".
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return replace_all(from_utf8_lossy(out), "\\", "/");
}

Result<std::optional<fs::path>> resolve_contained_existing_path(const fs::path& root,
                                                                const fs::path& relative) {
  const fs::path joined = join_project_path(root, relative);
  // Tested first so that a missing entry gives none; an error is left for a folder that cannot be
  // canonicalised.
  if (!is_directory_follow(joined)) return std::optional<fs::path>();
  auto canonical = canonicalize(joined);
  if (!canonical) return std::move(canonical).error();
  if (!lies_within(root, *canonical)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*canonical));
}

Result<std::pair<std::string, std::string>> split_checked_file_path(const fs::path& path) {
  // With its trailing "/" kept, "/w/a.txt/" would have an empty filename(). A lone "/" is left for
  // the root test.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  const fs::path name = trimmed.filename();
  if (text.empty() || trimmed == trimmed.root_path())
    return Error::plain(std::string(kMissingParent));
  if (name.empty() || name == "." || name == "..")
    return Error::plain(std::string(kUnsupportedFileName));
  // Empty for a bare "a.txt", which passes the checks below.
  const std::string parent = trimmed.parent_path().native();
  if (!is_valid_utf8(parent)) return Error::plain(std::string(kUnsupportedFileName));
  if (trim(parent).size() != parent.size())
    return Error::plain(std::string(kUnsupportedDirectoryName));
  const std::string& file_name = name.native();
  if (!is_valid_utf8(file_name)) return Error::plain(std::string(kUnsupportedFileName));
  auto normalized = normalize_relative_project_path(file_name);
  if (!normalized) return std::move(normalized).error();
  // Normalising must leave the name unchanged: " a.txt" loses its space and "a\b.txt" splits in
  // two, so both differ from the original components and are refused.
  if (components(fs::path(parent) / *normalized) != components(trimmed))
    return Error::plain(std::string(kUnsupportedFileName));
  return std::pair{parent, file_name};
}

// False can also mean that access was denied, so it does not prove the name is free.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return stat_follow(path, st);
}

}  // namespace corvane::services::project_files
