/*
 * Serves the window's file commands: listing, reading and writing files, opening, revealing and
 * copying files named in a chat, and reading files dropped on the window. Listing, reading and
 * writing first ask path_allowed whether the path lies under a permitted folder, while the chat
 * commands leave that step to the chat path resolvers. Disk work runs through
 * state.runtime->blocking with values captured by copy or move, so the coroutine's thread is not
 * held up. Failures come back as short texts, and for several chat commands the detail goes to the
 * log instead.
 */
#include "commands/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "commands/context/app_state.h"
#include "core/channel.h"
#include "core/os_error.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/opener.h"
#include "platform/window/window.h"
#include "services/db/database.h"
#include "services/db/session_records.h"
#include "services/db/session_store.h"
#include "services/extensions/config_roots.h"
#include "services/project_files/chat_paths.h"
#include "services/project_files/composer_drops.h"
#include "services/project_files/file_read.h"
#include "services/project_files/file_save.h"
#include "services/project_files/native_drops.h"
#include "services/project_files/preview_access.h"
#include "services/project_files/project_paths.h"
#include "services/rules/rule_files.h"

namespace corvane::commands {

namespace {

namespace pf = services::project_files;
namespace fs = std::filesystem;
using Args = CommandArgs;

// The expert team snapshot store; none without a home folder.
std::optional<fs::path> team_snapshot_store() {
  auto root = services::extensions::app_claude_dir();
  if (!root) return std::nullopt;
  return *root / "team-resources";
}

// The canonical form of `path`, or of its nearest existing ancestor joined with the rest.
std::optional<fs::path> canonical_or_ancestor(const fs::path& path) {
  // Climbs from the path towards the root, collecting the missing names in rest. With only "/p"
  // existing, "/p/new/a.txt" first sets rest to "a.txt", then to "new/a.txt", and then answers the
  // canonical "/p" joined with it. This lets a file that is still to be created be checked against
  // the permitted folders.
  fs::path rest;
  for (fs::path p = path;; p = p.parent_path()) {
    // An empty rest is not joined, because appending an empty path would add a trailing separator.
    if (auto c = pf::canonicalize(p)) return rest.empty() ? *c : *c / rest;
    // Ends the climb: the root is its own parent, and a relative path runs down to an empty one.
    if (p == p.parent_path() || p.empty()) return std::nullopt;
    // The missing part is joined unresolved: a ".." in it would climb out of the ancestor
    // once the folders are made ("/project/new/../../x" is outside the project).
    if (p.filename() == ".." || p.filename() == ".") return std::nullopt;
    rest = rest.empty() ? p.filename() : p.filename() / rest;
  }
}

// True when `path` lies inside an open project's folder, the global rules folder (the rule
// editor's files) or, with `snapshots`, the team snapshot store.
Task<bool> path_allowed(AppState& state, std::string path, bool snapshots) {
  // The project list is read anew for each check, so a project added or removed counts at once.
  // With no database or a failed query the list stays empty, which narrows what is permitted
  // instead of widening it.
  std::vector<std::string> roots;
  if (state.db) {
    auto projects = co_await state.db->list_projects();
    if (projects)
      for (const auto& p : *projects) roots.push_back(p.path);
  }
  co_return co_await state.runtime->blocking([roots = std::move(roots), path, snapshots] {
    const fs::path target{path};
    // A relative path would be resolved against the working directory of the process, so it is
    // refused.
    if (!target.is_absolute()) return false;
    auto canonical = canonical_or_ancestor(target);
    if (!canonical) return false;
    std::vector<fs::path> allowed;
    // The roots are canonicalised like the target, otherwise a project opened through a symbolic
    // link would not match its own files. A root that cannot be resolved is dropped.
    for (const std::string& r : roots)
      if (auto c = pf::canonicalize(r)) allowed.push_back(*c);
    if (auto rules = services::rules::global_rules_dir())
      if (auto c = pf::canonicalize(*rules)) allowed.push_back(*c);
    if (auto store = team_snapshot_store(); snapshots && store)
      if (auto c = pf::canonicalize(*store)) allowed.push_back(*c);
    // With no usable root any_of answers false, so the path is refused.
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const fs::path& root) { return pf::lies_within(root, *canonical); });
  });
}

std::string io_text(int err) { return os_error_text(err); }

// Lists one level of a folder, without descending. An error on any entry ends the listing with
// that error instead of giving a partial answer.
Result<nlohmann::json> list_dir(const std::string& dir_path) {
  DIR* d = ::opendir(dir_path.c_str());
  if (!d) return Error::plain("ReadDir error: " + io_text(errno));
  // Closes the directory on every way out, including the error returns inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  struct Item {
    std::string name, path, fold;
    bool is_dir;
    std::uint64_t size;
  };
  std::vector<Item> items;
  // Keeps the separator from being doubled: both "/p" and "/p/" give "/p/a" for the entry "a".
  const bool ends_with_sep = !dir_path.empty() && (dir_path.back() == '/' || dir_path.back() == '\\');
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared on each turn because the calls made for the previous entry may have left a value
    // in it.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno) return Error::plain("Entry error: " + io_text(errno));
      break;
    }
    // JSON text must be UTF-8, so the answer carries the decoded name. fstatat below is given the
    // raw d_name, so it finds the entry even when its bytes are not valid UTF-8.
    const std::string name = from_utf8_lossy(e->d_name);
    // Hidden entries are left out of the answer.
    if (name == "." || name == ".." || name.starts_with('.')) continue;
    struct stat st {};
    // The entry itself, not where a link points: a link to a folder is not a folder here.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Error::plain("Entry error: " + io_text(errno));
    items.push_back({name, dir_path + (ends_with_sep ? "" : "/") + name, to_lower(name),
                     S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
  }
  // Folders come first, then names without regard to case. "A.txt" and "a.txt" compare equal, and
  // the stable sort leaves those two in the order readdir gave them.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.fold < b.fold;
  });
  nlohmann::json out = nlohmann::json::array();
  for (const Item& i : items) {
    nlohmann::json j = nlohmann::json::object();
    j["name"] = i.name;
    j["path"] = i.path;
    j["isDir"] = i.is_dir;
    j["size"] = i.size;
    out.push_back(std::move(j));
  }
  return out;
}

// Copies `source` beside `target` (".corvane-copy-" + six random characters), flushes and
// renames it over the target. "same_file" or "save_failed".
Status copy_file_for_save_as(const fs::path& source, const fs::path& target) {
  // Comparing canonical forms also catches the same file reached by another spelling or through a
  // link. A target that does not exist yet has no canonical form, so it passes this check.
  auto s = pf::canonicalize(source);
  auto t = pf::canonicalize(target);
  if (s && t && *s == *t) return Error::plain("same_file");
  // The reason goes to the log, and the window gets the fixed text.
  auto failed = [](const std::string& why) {
    spdlog::warn("Chat file Save As failed: error={}", why);
    return Error::plain("save_failed");
  };
  // The whole source is in memory before the target is touched, so a failed read leaves an
  // existing target as it was.
  auto bytes = pf::read_regular_file(source, std::nullopt);
  if (!bytes) return failed(bytes.error().text());
  if (target.parent_path().empty()) return failed("No destination parent");
  if (Status w = pf::atomic_write_file(target, *bytes, ".corvane-copy-"); !w)
    return failed(w.error().text());
  return {};
}

}  // namespace

// Resolves a path from a chat against the project folder of its session. A folder is answered as
// it is; a file is first prepared for preview, and "path" is then what the preparation returned
// while "absolutePath" stays the real location.
CommandTask file_prepare_open(AppState& state, const CommandContext&,
                                   const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "file_prepare_open", json, "session_id", "path");
  if (!call) co_return std::move(call).error();
  auto& [session_id, path, db] = *call;
  auto session = co_await db->get_session(session_id);
  if (!session) co_return std::move(session).error();
  // Two empty cases share one text: no session has this id, or the session has no project folder
  // to resolve against.
  if (!*session || !(*session)->project_path) co_return Error::plain("no_session");
  if (!state.project_files) co_return Error::plain("unavailable");
  co_return co_await state.runtime->blocking(
      [files = state.project_files, root = *(*session)->project_path,
       path = path]() -> Result<nlohmann::json> {
        auto target = pf::resolve_chat_path(root, path);
        if (!target) return std::move(target).error();
        const std::string absolute = from_utf8_lossy(target->path.native());
        std::string next = absolute;
        if (!target->is_dir) {
          auto prepared = pf::prepare_chat_file_preview(*files, root, absolute);
          if (!prepared) {
            // The cause is logged here because the window is told no more than "unavailable".
            spdlog::warn("Chat file preview preparation failed: error={}", prepared.error().text());
            return Error::plain("unavailable");
          }
          next = std::move(*prepared);
        }
        nlohmann::json out = nlohmann::json::object();
        out["path"] = next;
        out["absolutePath"] = absolute;
        out["projectRoot"] = root;
        out["isDir"] = target->is_dir;
        return out;
      });
}

CommandTask file_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto dir = Args("file_list", json).required<std::string>("dir_path");
  if (!dir) co_return std::move(dir).error();
  // Passing true lets listing, like reading, reach the team snapshot store as well.
  if (!co_await path_allowed(state, *dir, true)) co_return Error::plain(std::string(kPathNotAllowed));
  co_return co_await state.runtime->blocking([d = *dir] { return list_dir(d); });
}

CommandTask file_read(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto path = Args("file_read", json).required<std::string>("path");
  if (!path) co_return std::move(path).error();
  if (!co_await path_allowed(state, *path, true))
    co_return Error::plain(std::string(kPathNotAllowed));
  co_return co_await state.runtime->blocking([p = *path]() -> Result<nlohmann::json> {
    // Only a regular file is read: a FIFO or device at the path could block forever.
    auto bytes = pf::read_regular_file(p, std::nullopt);
    if (!bytes) return Error::plain("Read error: " + bytes.error().text());
    // The content is answered as a JSON string, which cannot carry invalid UTF-8; serialising it
    // would throw, so such a file is refused here.
    if (!is_valid_utf8(*bytes))
      return Error::plain("Read error: " + std::string(pf::kInvalidUtf8));
    return nlohmann::json(std::move(*bytes));
  });
}

CommandTask file_write(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("file_write", json).all<std::string, std::string>("path", "content");
  if (!in) co_return std::move(in).error();
  auto& [path, content] = *in;
  // Passing false leaves the team snapshot store out, so its files can be listed and read through
  // these commands but not written.
  if (!co_await path_allowed(state, path, false))
    co_return Error::plain(std::string(kPathNotAllowed));
  co_return co_await state.runtime->blocking(
      [p = path, c = std::move(content)]() -> Result<nlohmann::json> {
        std::error_code ec;
        const fs::path target(p);
        // The check above accepts a path whose folders do not exist yet, so they are made here:
        // writing "/p/new/a.txt" creates "/p/new" first.
        if (target.has_parent_path()) {
          fs::create_directories(target.parent_path(), ec);
          // The error code is tested and not the return value, since create_directories also
          // returns false when the folder already exists.
          if (ec) return Error::plain("Mkdir error: " + io_text(ec.value()));
        }
        // Whole or not at all, and a link at the path is replaced rather than followed.
        if (Status s = pf::atomic_write_file(target, c); !s)
          return Error::plain("Write error: " + s.error().text());
        return nlohmann::json(nullptr);
      });
}

// The source is resolved before the dialog opens, so a bad path fails without asking the user
// anything. The copy starts once the dialog has answered.
CommandTask file_save_as(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto path = Args("file_save_as", json).required<std::string>("path");
  if (!path) co_return std::move(path).error();
  auto source = co_await state.runtime->blocking(
      [p = *path]() -> Result<pf::ChatPathTarget> { return pf::resolve_absolute_chat_path(p); });
  if (!source) co_return std::move(source).error();
  if (source->is_dir || source->path.filename().empty()) co_return Error::plain("not_file");
  // Carries the dialog's callback answer back into this coroutine, which waits on rx without
  // blocking a thread.
  auto [tx, rx] = make_oneshot<std::optional<std::vector<std::string>>>();
  platform::FileDialogOptions options;
  options.default_path = from_utf8_lossy(source->path.filename().native());
  // Holding the sender through a shared_ptr keeps the lambda copyable, whether or not the sender
  // itself can be copied.
  platform::save_file_dialog(std::move(options), [tx = std::make_shared<decltype(tx)>(std::move(tx))](
                                                     std::optional<std::vector<std::string>> chosen) mutable {
    tx->send(std::move(chosen));
  });
  auto chosen = co_await rx.recv();
  // There are two layers of optional. An empty outer one means that the channel ended without an
  // answer, which is a failure; an empty inner one or an empty list means that nothing was chosen,
  // which is answered with null and not as an error.
  if (!chosen) co_return Error::plain("save_failed");
  if (!*chosen || (*chosen)->empty()) co_return nlohmann::json(nullptr);
  const std::string target = (**chosen)[0];
  // A relative target would land in the working directory of the process.
  if (!fs::path(target).is_absolute()) co_return Error::plain("save_failed");
  Status copied = co_await state.runtime->blocking(
      [from = source->path, target] { return copy_file_for_save_as(from, target); });
  if (!copied) co_return std::move(copied).error();
  co_return nlohmann::json(from_utf8_lossy(target));
}

CommandTask file_reveal(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto path = Args("file_reveal", json).required<std::string>("path");
  if (!path) co_return std::move(path).error();
  co_return co_await state.runtime->blocking([p = *path]() -> Result<nlohmann::json> {
    auto target = pf::resolve_absolute_chat_path(p);
    if (!target) return std::move(target).error();
    // The file manager cannot be asked to select a file through xdg-open: a file's folder
    // is shown instead.
    const fs::path shown = target->is_dir ? target->path : target->path.parent_path();
    // The launch error is logged, and the window gets a fixed key.
    if (Status s = platform::open_path(shown); !s) {
      spdlog::warn("Chat file manager launch failed: error={}", s.error().text());
      return Error::plain("file_manager");
    }
    return nlohmann::json(nullptr);
  });
}

CommandTask project_info(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto path = Args("project_info", json).required<std::string>("path");
  if (!path) co_return std::move(path).error();
  co_return co_await state.runtime->blocking([p = *path]() -> Result<nlohmann::json> {
    struct stat st {};
    // stat follows links, so a link to a folder reports isDir true here, unlike in list_dir. A
    // missing path ends in the error, which is why "exists" is true in each successful answer.
    if (::stat(p.c_str(), &st) != 0) return Error::plain("Path error: " + io_text(errno));
    return nlohmann::json{{"path", p}, {"exists", true}, {"isDir", S_ISDIR(st.st_mode)}};
  });
}

CommandTask open_project_in_explorer(AppState& state, const CommandContext&,
                                          const nlohmann::json& json) {
  auto path = Args("open_project_in_explorer", json).required<std::string>("path");
  if (!path) co_return std::move(path).error();
  co_return co_await state.runtime->blocking([p = *path]() -> Result<nlohmann::json> {
    struct stat st {};
    // Checked before the opener is called, so that a moved folder, or a path that is now a plain
    // file, gets this message and not a launch error.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Error::plain("项目路径不存在或已移动，请重新打开该项目。");
    if (Status s = platform::open_path(p); !s)
      return Error::plain("打开资源管理器失败: " + s.error().text());
    return nlohmann::json(nullptr);
  });
}

CommandTask lumidex_read_dropped_files(AppState& state, const CommandContext&,
                                           const nlohmann::json& json) {
  auto id = Args("lumidex_read_dropped_files", json).required<std::string>("drop_id");
  if (!id) co_return std::move(id).error();
  if (!state.native_file_drops) co_return Error::plain(std::string(pf::kDropUnreadable));
  // Looked up before the blocking work starts; an id with no paths behind it is answered as
  // expired, apart from files that cannot be read.
  auto paths = state.native_file_drops->take(*id);
  if (!paths) co_return Error::plain(std::string(pf::kDropExpired));
  co_return co_await state.runtime->blocking([p = std::move(*paths)]() -> Result<nlohmann::json> {
    // Turns an exception from reading or from building the JSON into the command's own text.
    // Errors that read_dropped_files returns keep their wording.
    try {
      auto files = pf::read_dropped_files(p);
      if (!files) return std::move(files).error();
      nlohmann::json out = nlohmann::json::array();
      for (const pf::DroppedFile& f : *files) out.push_back(f.to_json());
      return out;
    } catch (const std::exception&) {
      return Error::plain(std::string(pf::kDropUnreadable));
    }
  });
}

}  // namespace corvane::commands
