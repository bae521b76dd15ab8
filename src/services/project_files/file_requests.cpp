/*
 * Turns JSON requests into typed records and carries out the file commands they describe. A
 * request is first decoded by read_file_request, which may replace its path by the raw one; the
 * record then goes to a step function. Steps that handle paths themselves make the root canonical
 * and resolve the path below it before they touch the entry; the others hand root and path on to
 * the save, create, rename and search functions. Resulting records are returned as compact JSON
 * text, and a failure ends the step at once.
 */
#include "services/project_files/file_requests.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/json_write.h"
#include "core/text.h"
#include "platform/opener.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/file_ops.h"
#include "services/project_files/file_save.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

// The two overloads let the one template below read a required and an optional path alike; an
// absent one counts as "".
std::string path_text(const std::string& path) { return path; }
std::string path_text(const std::optional<std::string>& path) { return path.value_or(""); }

// stat follows links, so a link to a folder counts as a folder; a failure, such as a missing path,
// answers false.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

template <class T>
Result<T> read_file_request(const nlohmann::json& v) {
  Result<T> q = read_json_record<T>(v);
  // Decided at compile time: FileSearchRequest has no path member, so for it this block drops out
  // and a rawPath key is not looked up here.
  if constexpr (requires { &T::path; }) {
    // The array form has no keys to look up and keeps its declared path; a failed decode leaves
    // with its own error.
    if (!q || !v.is_object()) return q;
    auto raw = v.find("rawPath");
    if (raw == v.end() || raw->is_null()) return q;
    if (!raw->is_string()) return Error::plain(std::string(kInvalidProjectPath));
    auto bytes = requested_path(path_text(q->path), raw->get<std::string>());
    if (!bytes) return std::move(bytes).error();
    q->path = std::move(*bytes);
  }
  return q;
}

// The template's body is in this source file alone, so a new request type needs its own
// instantiation here; without one its callers compile but do not link.
template Result<FileTreeRequest> read_file_request(const nlohmann::json&);
template Result<FileSaveRequest> read_file_request(const nlohmann::json&);
template Result<CheckedFileSaveRequest> read_file_request(const nlohmann::json&);
template Result<FileCreateRequest> read_file_request(const nlohmann::json&);
template Result<FileRenameRequest> read_file_request(const nlohmann::json&);
template Result<FileDeleteRequest> read_file_request(const nlohmann::json&);
template Result<FileSearchRequest> read_file_request(const nlohmann::json&);

SearchOptions FileSearchRequest::options() const {
  SearchOptions options;
  // value_or replaces only an absent value: an explicit 0 stays 0, which supersede_key takes as a
  // search of names only.
  options.filename_limit = filename_limit.value_or(100);
  options.content_limit = content_limit.value_or(200);
  options.include_hidden = include_hidden.value_or(true);
  return options;
}

std::string FileSearchRequest::supersede_key() const {
  // Goes through options() so that the default counts: a request for "/p" without contentLimit has
  // 200 and gives "/p\ncontent", one with 0 gives "/p\nnames".
  return project_root + (options().content_limit > 0 ? "\ncontent" : "\nnames");
}

Result<std::string> list_project_tree(ProjectFileState& files, const FileTreeRequest& q) {
  auto root = canonical_project_root(q.project_root);
  if (!root) return std::move(root).error();
  auto dir = resolve_project_path(*root, q.path.value_or(""));
  if (!dir) return std::move(dir).error();
  if (!is_folder(*dir)) return Error::plain("Project path is not a directory");
  TreeListing listing;
  listing.include_hidden = q.include_hidden.value_or(true);
  listing.exclude_common = q.exclude_common_directories.value_or(false);
  // Clamped in 64 bits before narrowing: 0 becomes 1 and 9 becomes 4. 4,294,967,297 becomes 4 as
  // well, where narrowing first would have left 1.
  listing.depth = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.depth.value_or(1), 1, 4));
  auto text = project_tree_listing_text(files, *root, *dir, listing);
  if (!text) return std::move(text).error();
  // The listing arrives behind a second handle, hence the double dereference; the text is copied
  // so that the caller owns its answer.
  return std::string(**text);
}

Result<std::string> save_project_file_text(ProjectFileState& files, const FileSaveRequest& q) {
  auto entry = save_project_file(files, q.project_root, q.path, q.content);
  if (!entry) return std::move(entry).error();
  return dump_compact(entry->to_json());
}

Result<std::string> save_project_file_checked_text(
    ProjectFileState& files, const std::pair<std::string, std::string>& access,
    const CheckedFileSaveRequest& q) {
  // Root and path come from `access`; the request's own projectRoot and path are not used here, so
  // the save goes to the place that was checked.
  auto saved = save_project_file_checked(files, access.first, access.second, q.content,
                                         q.expected_revision);
  if (!saved) return std::move(saved).error();
  return dump_compact(saved->to_json());
}

Result<std::string> create_project_entry_text(ProjectFileState& files,
                                              const FileCreateRequest& q) {
  // Here the request's path is the folder that will hold the new entry, not the entry itself.
  auto entry = create_project_entry(files, q.project_root, q.path, q.name, q.kind);
  if (!entry) return std::move(entry).error();
  return dump_compact(entry->to_json());
}

Result<std::string> rename_project_entry_text(ProjectFileState& files,
                                              const FileRenameRequest& q) {
  auto entry = rename_project_entry(files, q.project_root, q.path, q.new_name);
  if (!entry) return std::move(entry).error();
  return dump_compact(entry->to_json());
}

Result<std::string> search_project_files_text(const FileSearchRequest& q,
                                              const CancelFlag* cancel) {
  auto found = search_project_files(q.project_root, q.query, q.options(), cancel);
  if (!found) return std::move(found).error();
  return dump_compact(found->to_json());
}

Status open_in_file_manager(const FileDeleteRequest& q) {
  auto root = canonical_project_root(q.project_root);
  if (!root) return std::move(root).error();
  auto target = resolve_project_path(*root, q.path);
  if (!target) return std::move(target).error();
  // The opener's own error is replaced by one fixed text, whereas open_with_default_app passes the
  // opener's answer on.
  if (!platform::open_path(is_folder(*target) ? *target : target->parent_path()))
    return Error::plain("Failed to open in system file manager");
  return {};
}

Status open_with_default_app(const FileDeleteRequest& q) {
  auto root = canonical_project_root(q.project_root);
  if (!root) return std::move(root).error();
  auto file = resolve_project_path(*root, q.path);
  if (!file) return std::move(file).error();
  struct stat st {};
  // A path that cannot be examined and a folder get the same text; since stat follows links, a
  // link to a folder is refused too.
  if (::stat(file->c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return Error::plain("Path is not a file");
  return platform::open_path(*file);
}

Result<fs::path> canonical_watch_root(const std::string& root) {
  auto canonical = canonicalize(root);
  if (!canonical) return canonical;
  if (!is_folder(*canonical)) return Error::plain(std::string(kRootNotDirectory));
  return canonical;
}

Result<nlohmann::json> resolve_tree_drop(const std::string& root, const std::string& relative,
                                         const std::vector<SkillCandidate>& candidates,
                                         const Result<fs::path>& claude_dir) {
  auto canonical = canonical_project_root(root);
  // The path checks' own error texts are dropped in favour of one fixed text for a bad root and
  // another for a bad path.
  if (!canonical) return Error::plain(std::string(kDropProjectInvalid));
  auto file = resolve_project_path(*canonical, relative);
  if (!file) return Error::plain(std::string(kTreeDropInvalid));
  if (!claude_dir) return claude_dir.error();
  return resolve_composer_drop(from_utf8_lossy(canonical->native()),
                               from_utf8_lossy(file->native()), candidates,
                               *claude_dir / ".runtime-views");
}

}  // namespace corvane::services::project_files
