#include "commands/project_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "commands/context/app_state.h"
#include "core/json_strict.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/opener.h"
#include "services/db/database.h"
#include "services/db/expert_seams.h"
#include "services/db/registry_records.h"
#include "services/extensions/project_skill_scan.h"
#include "services/project_files/composer_drops.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/file_ops.h"
#include "services/project_files/file_read.h"
#include "services/project_files/file_save.h"
#include "services/project_files/preview_access.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"
#include "services/project_files/project_search.h"

namespace corvane::commands {

namespace {

namespace pf = services::project_files;
namespace ext = services::extensions;
namespace fs = std::filesystem;
using Args = CommandArgs;

// ---- requests ------------------------------------------------------------------------------

// A request's path as the exact bytes it names: the entry's rawPath when the window sends one
// back in the object form (a name that is not UTF-8), else the path text. rawPath is read
// beside the declared keys, so the positional form keeps its places and its length.
std::string path_text(const std::string& path) { return path; }
std::string path_text(const std::optional<std::string>& path) { return path.value_or(""); }

template <class T>
Result<T> with_raw_path(Result<T> q, const nlohmann::json& v) {
  if (!q || !v.is_object()) return q;
  auto raw = v.find("rawPath");
  if (raw == v.end() || raw->is_null()) return q;
  if (!raw->is_string()) return Error::plain(std::string(pf::kInvalidProjectPath));
  auto bytes = pf::requested_path(path_text(q->path), raw->get<std::string>());
  if (!bytes) return std::move(bytes).error();
  q->path = std::move(*bytes);
  return q;
}

struct FileTreeRequest {
  std::string project_root;
  std::optional<std::string> path;
  std::optional<bool> include_hidden;
  std::optional<bool> exclude_common_directories;
  std::optional<std::uint64_t> depth;

  static Result<FileTreeRequest> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "FileTreeRequest", JsonRecordForm::object_or_array);
    FileTreeRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.path = r.optional<std::string>("path");
    q.include_hidden = r.optional<bool>("includeHidden");
    q.exclude_common_directories = r.optional<bool>("excludeCommonDirectories");
    q.depth = r.optional<std::uint64_t>("depth");
    return with_raw_path(r.finish(std::move(q)), v);
  }
};

struct FileSaveRequest {
  std::string project_root, path, content;
  std::optional<std::string> expected_revision;  // the checked save's

  static Result<FileSaveRequest> read(const nlohmann::json& v, bool checked) {
    JsonObjectReader r(v, checked ? "CheckedFileSaveRequest" : "FileSaveRequest",
                       JsonRecordForm::object_or_array);
    FileSaveRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.path = r.required<std::string>("path");
    q.content = r.required<std::string>("content");
    if (checked) q.expected_revision = r.required<std::string>("expectedRevision");
    return with_raw_path(r.finish(std::move(q)), v);
  }
};

struct FileCreateRequest {
  std::string project_root, path, name, kind;

  static Result<FileCreateRequest> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "FileCreateRequest", JsonRecordForm::object_or_array);
    FileCreateRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.path = r.required<std::string>("path");
    q.name = r.required<std::string>("name");
    q.kind = r.required<std::string>("kind");
    return with_raw_path(r.finish(std::move(q)), v);
  }
};

struct FileRenameRequest {
  std::string project_root, path, new_name;

  static Result<FileRenameRequest> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "FileRenameRequest", JsonRecordForm::object_or_array);
    FileRenameRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.path = r.required<std::string>("path");
    q.new_name = r.required<std::string>("newName");
    return with_raw_path(r.finish(std::move(q)), v);
  }
};

struct FileDeleteRequest {
  std::string project_root, path;

  static Result<FileDeleteRequest> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "FileDeleteRequest", JsonRecordForm::object_or_array);
    FileDeleteRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.path = r.required<std::string>("path");
    return with_raw_path(r.finish(std::move(q)), v);
  }
};

struct FileSearchRequest {
  std::string project_root, query;
  std::optional<std::uint64_t> filename_limit, content_limit;
  std::optional<bool> include_hidden;

  static Result<FileSearchRequest> read_json(const nlohmann::json& v) {
    JsonObjectReader r(v, "FileSearchRequest", JsonRecordForm::object_or_array);
    FileSearchRequest q;
    q.project_root = r.required<std::string>("projectRoot");
    q.query = r.required<std::string>("query");
    q.filename_limit = r.optional<std::uint64_t>("filenameLimit");
    q.content_limit = r.optional<std::uint64_t>("contentLimit");
    q.include_hidden = r.optional<bool>("includeHidden");
    return r.finish(std::move(q));
  }
};

template <class T>
Result<T> read_request(std::string_view command, const nlohmann::json& json) {
  return Args(command, json).required<T>("request");
}

Result<std::shared_ptr<pf::ProjectFileState>> require_files(AppState& state) {
  if (!state.project_files) return Error::plain("project file state is not ready");
  return state.project_files;
}

// ---- listing ---------------------------------------------------------------------------------

Result<JsonText> list_tree(pf::ProjectFileState& files, const FileTreeRequest& q) {
  auto root = pf::canonical_project_root(q.project_root);
  if (!root) return std::move(root).error();
  auto dir = pf::resolve_project_path(*root, q.path.value_or(""));
  if (!dir) return std::move(dir).error();
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error::plain("Project path is not a directory");
  pf::TreeListing listing;
  listing.include_hidden = q.include_hidden.value_or(true);
  listing.exclude_common = q.exclude_common_directories.value_or(false);
  listing.depth = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(q.depth.value_or(1), 1, 4));
  auto text = pf::project_tree_listing_text(files, *root, *dir, listing);
  if (!text) return std::move(text).error();
  return JsonText{**text};
}

}  // namespace

TextCommandTask project_file_list(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto q = read_request<FileTreeRequest>("project_file_list", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q)] { return list_tree(*files, q); });
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// A project file read for the preview: the access check, then `read` (the text or the base64
// form); an absolute path the window named is answered as it named it.
template <class Read>
TextCommandTask read_for_preview(AppState& state, std::string_view command,
                                  const nlohmann::json& json, Read read) {
  Args args(command, json);
  auto root = args.required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  auto named = args.required<std::string>("path");
  if (!named) co_return std::move(named).error();
  auto raw = args.optional<std::string>("raw_path");
  if (!raw) co_return std::move(raw).error();
  auto path = pf::requested_path(*named, *raw);
  if (!path) co_return std::move(path).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, root = *root, path = *path, read]() -> Result<JsonText> {
        auto access = pf::check_preview_access(*files, root, path);
        if (!access) return std::move(access).error();
        auto content = read(access->first, access->second);
        if (!content) return std::move(content).error();
        if (fs::path(path).is_absolute()) content->entry.path = path;
        return JsonText{dump_compact(content->to_json())};
      });
}

}  // namespace

TextCommandTask project_file_read(AppState& state, const CommandContext&,
                                   const nlohmann::json& json) {
  return read_for_preview(state, "project_file_read", json,
                          [](const auto& root, const auto& relative) {
                            return pf::read_project_file(root, relative);
                          });
}

TextCommandTask project_file_read_base64(AppState& state, const CommandContext&,
                                          const nlohmann::json& json) {
  return read_for_preview(state, "project_file_read_base64", json,
                          [](const auto& root, const auto& relative) {
                            return pf::read_project_file_base64(root, relative);
                          });
}

// ---- saving ----------------------------------------------------------------------------------

TextCommandTask project_file_save(AppState& state, const CommandContext&,
                                   const nlohmann::json& json) {
  auto request = Args("project_file_save", json).required<nlohmann::json>("request");
  if (!request) co_return std::move(request).error();
  auto q = FileSaveRequest::read(*request, false);
  if (!q) co_return invalid_arg("project_file_save", "request", q.error().text());
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  auto guard = co_await (*files)->save_lock().lock();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q)]() -> Result<JsonText> {
        auto entry = pf::save_project_file(*files, q.project_root, q.path, q.content);
        if (!entry) return std::move(entry).error();
        return JsonText{dump_compact(entry->to_json())};
      });
}

TextCommandTask project_file_save_checked(AppState& state, const CommandContext&,
                                           const nlohmann::json& json) {
  auto request = Args("project_file_save_checked", json).required<nlohmann::json>("request");
  if (!request) co_return std::move(request).error();
  auto q = FileSaveRequest::read(*request, true);
  if (!q) co_return invalid_arg("project_file_save_checked", "request", q.error().text());
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  // The preview check comes before the lock: a refused path never waits behind other saves.
  auto access = co_await state.runtime->blocking(
      [files = *files, root = q->project_root, path = q->path] {
        return pf::check_preview_access(*files, root, path);
      });
  if (!access) co_return std::move(access).error();
  auto guard = co_await (*files)->save_lock().lock();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q), access = std::move(*access)]() -> Result<JsonText> {
        auto saved = pf::save_project_file_checked(*files, access.first, access.second, q.content,
                                                   *q.expected_revision);
        if (!saved) return std::move(saved).error();
        return JsonText{dump_compact(saved->to_json())};
      });
}

// ---- creating, renaming, deleting ------------------------------------------------------------

TextCommandTask project_file_create(AppState& state, const CommandContext&,
                                     const nlohmann::json& json) {
  auto q = read_request<FileCreateRequest>("project_file_create", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q)]() -> Result<JsonText> {
        auto entry = pf::create_project_entry(*files, q.project_root, q.path, q.name, q.kind);
        if (!entry) return std::move(entry).error();
        return JsonText{dump_compact(entry->to_json())};
      });
}

TextCommandTask project_file_rename(AppState& state, const CommandContext&,
                                     const nlohmann::json& json) {
  auto q = read_request<FileRenameRequest>("project_file_rename", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q)]() -> Result<JsonText> {
        auto entry = pf::rename_project_entry(*files, q.project_root, q.path, q.new_name);
        if (!entry) return std::move(entry).error();
        return JsonText{dump_compact(entry->to_json())};
      });
}

CommandTask project_file_delete(AppState& state, const CommandContext&,
                                     const nlohmann::json& json) {
  auto q = read_request<FileDeleteRequest>("project_file_delete", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q)]() -> Result<nlohmann::json> {
        Status s = pf::delete_project_entry(*files, q.project_root, q.path);
        if (!s) return std::move(s).error();
        return nlohmann::json(nullptr);
      });
}

// ---- searching -------------------------------------------------------------------------------

TextCommandTask project_file_search(AppState& state, const CommandContext&,
                                     const nlohmann::json& json) {
  auto q = read_request<FileSearchRequest>("project_file_search", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  pf::SearchOptions options;
  options.filename_limit = q->filename_limit.value_or(100);
  options.content_limit = q->content_limit.value_or(200);
  options.include_hidden = q->include_hidden.value_or(true);
  // The search panel and the composer's picker search one project side by side; each
  // supersedes only its own earlier search.
  const std::string key = q->project_root + (options.content_limit > 0 ? "\ncontent" : "\nnames");
  auto flag = (*files)->begin_search(key);
  auto result = co_await state.runtime->blocking(
      [q = std::move(*q), options, flag]() -> Result<JsonText> {
        auto r = pf::search_project_files(q.project_root, q.query, options, flag.get());
        if (!r) return std::move(r).error();
        // Written as text so the records keep their keys in their own order.
        return JsonText{dump_compact(r->to_json())};
      });
  (*files)->end_search(key, flag);
  co_return result;
}

// ---- watching --------------------------------------------------------------------------------

CommandTask project_file_watch_start(AppState& state, const CommandContext&,
                                          const nlohmann::json& json) {
  auto root = Args("project_file_watch_start", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  if (!state.project_file_watch) co_return Error::plain("project file watch is not ready");
  // Canonicalised as given, not trimmed: every spelling of one folder shares one watcher.
  auto canonical = co_await state.runtime->blocking([r = *root]() -> Result<fs::path> {
    auto c = pf::canonicalize(r);
    if (!c) return c;
    struct stat st {};
    if (::stat(c->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Error::plain(std::string(pf::kRootNotDirectory));
    return c;
  });
  if (!canonical) co_return std::move(canonical).error();
  Status s = co_await state.project_file_watch->start(*canonical, *root, state.project_files,
                                                       state.events.get());
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

CommandTask project_file_watch_stop(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  auto root = Args("project_file_watch_stop", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  if (!state.project_file_watch) co_return Error::plain("project file watch is not ready");
  auto canonical = co_await state.runtime->blocking([r = *root] { return pf::canonicalize(r); });
  if (!canonical) co_return std::move(canonical).error();
  co_await state.project_file_watch->stop(*canonical);
  co_return nlohmann::json(nullptr);
}

// ---- opening with the system ---------------------------------------------------------------

CommandTask project_file_open_in_file_manager(AppState& state, const CommandContext&,
                                                   const nlohmann::json& json) {
  auto q = read_request<FileDeleteRequest>("project_file_open_in_file_manager", json);
  if (!q) co_return std::move(q).error();
  co_return co_await state.runtime->blocking([q = std::move(*q)]() -> Result<nlohmann::json> {
    auto root = pf::canonical_project_root(q.project_root);
    if (!root) return std::move(root).error();
    auto target = pf::resolve_project_path(*root, q.path);
    if (!target) return std::move(target).error();
    struct stat st {};
    const bool dir = ::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // xdg-open cannot select a file in its folder: the folder that holds it opens instead.
    if (!platform::open_path(dir ? *target : target->parent_path()))
      return Error::plain("Failed to open in system file manager");
    return nlohmann::json(nullptr);
  });
}

CommandTask project_file_open_with_default_app(AppState& state, const CommandContext&,
                                                    const nlohmann::json& json) {
  auto q = read_request<FileDeleteRequest>("project_file_open_with_default_app", json);
  if (!q) co_return std::move(q).error();
  co_return co_await state.runtime->blocking([q = std::move(*q)]() -> Result<nlohmann::json> {
    auto root = pf::canonical_project_root(q.project_root);
    if (!root) return std::move(root).error();
    auto file = pf::resolve_project_path(*root, q.path);
    if (!file) return std::move(file).error();
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return Error::plain("Path is not a file");
    // Executables and desktop launchers are refused: opening one would run it.
    if (Status s = platform::open_path(*file); !s) return std::move(s).error();
    return nlohmann::json(nullptr);
  });
}

// ---- chat references, composer drops, project skills ------------------------------------------

namespace {

Task<Result<std::vector<pf::SkillCandidate>>> skill_candidates(AppState& state) {
  std::vector<pf::SkillCandidate> out;
  if (!state.db) co_return out;
  auto resources = co_await state.db->list_extension_resources();
  if (!resources) co_return std::move(resources).error();
  for (const auto& r : *resources)
    if (r.kind == services::ExtensionKind::skill && r.status == services::ExtensionStatus::enabled)
      out.push_back({r.id, r.name, r.storage_path_summary});
  co_return out;
}

}  // namespace

CommandTask project_file_build_chat_reference(AppState& state, const CommandContext&,
                                                   const nlohmann::json& json) {
  Args args("project_file_build_chat_reference", json);
  auto root = args.required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  auto path = args.required<std::string>("path");
  if (!path) co_return std::move(path).error();
  co_return co_await state.runtime->blocking(
      [root = *root, path = *path] { return pf::build_chat_reference(root, path); });
}

CommandTask composer_drop_resolve(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  Args args("composer_drop_resolve", json);
  auto root = args.required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  auto dropped = args.required<std::string>("dropped_path");
  if (!dropped) co_return std::move(dropped).error();
  auto candidates = co_await skill_candidates(state);
  if (!candidates) co_return std::move(candidates).error();
  co_return co_await state.runtime->blocking(
      [root = *root, dropped = *dropped, c = std::move(*candidates)] {
        return pf::resolve_composer_drop(root, dropped, c,
                                         pf::app_claude_dir() / ".runtime-views");
      });
}

CommandTask composer_tree_drop_resolve(AppState& state, const CommandContext&,
                                            const nlohmann::json& json) {
  Args args("composer_tree_drop_resolve", json);
  auto root = args.required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  auto rel = args.required<std::string>("project_relative_path");
  if (!rel) co_return std::move(rel).error();
  auto candidates = co_await skill_candidates(state);
  if (!candidates) co_return std::move(candidates).error();
  co_return co_await state.runtime->blocking(
      [root = *root, rel = *rel, c = std::move(*candidates)]() -> Result<nlohmann::json> {
        auto r = pf::canonical_project_root(root);
        if (!r) return Error::plain(std::string(pf::kDropProjectInvalid));
        auto file = pf::resolve_project_path(*r, rel);
        if (!file) return Error::plain(std::string(pf::kTreeDropInvalid));
        return pf::resolve_composer_drop(from_utf8_lossy(r->native()),
                                         from_utf8_lossy(file->native()), c,
                                         pf::app_claude_dir() / ".runtime-views");
      });
}

TextCommandTask project_skill_list(AppState& state, const CommandContext&,
                                        const nlohmann::json& json) {
  Args args("project_skill_list", json);
  auto root = args.required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  auto standalone = args.optional<bool>("standalone_only");
  if (!standalone) co_return std::move(standalone).error();
  co_return co_await state.runtime->blocking(
      [root = *root, only = standalone->value_or(false)]() -> Result<JsonText> {
        // Written as text: a JSON value would sort the keys of each skill.
        auto skills = ext::list_project_skills(root);
        if (!skills) return std::move(skills).error();
        std::string out = "[";
        for (const auto& s : *skills) {
          if (only && !ext::skill_is_standalone(root, s)) continue;
          if (out.size() > 1) out += ',';
          out += dump_compact(nlohmann::ordered_json{
              {"name", s.name}, {"description", s.description}, {"relativePath", s.relative_path}});
        }
        out += ']';
        return JsonText{std::move(out)};
      });
}

}  // namespace corvane::commands
