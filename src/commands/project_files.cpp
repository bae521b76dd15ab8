/*
 * Answers the window's project file commands, each a short coroutine that checks its arguments and
 * then hands the work to a pf:: step on the blocking pool. Handlers with a `request` record read
 * it through read_request; preview reads and chat references use read_named_file, and the
 * remaining ones take plain keys. on_files and read_for_preview hold the sequence several handlers
 * share: arguments, shared ProjectFileState, pool job, answer. Errors travel as Result values, and
 * the first one ends the command. Saves additionally queue on the state's save lock, and searches
 * register a cancel flag there.
 */
#include "commands/project_files.h"

#include "commands/context/app_state.h"
#include "core/json_write.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/extensions/config_roots.h"
#include "services/extensions/resource_listing.h"
#include "services/project_files/composer_drops.h"
#include "services/project_files/file_entry.h"
#include "services/project_files/file_ops.h"
#include "services/project_files/file_read.h"
#include "services/project_files/file_requests.h"
#include "services/project_files/preview_access.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::commands {

namespace {

namespace pf = services::project_files;
namespace fs = std::filesystem;
using Args = CommandArgs;

// The request's record is read apart from the shell's argument reader (its rawPath rule): its
// error is the record's text inside the argument error of `request`.
template <class T>
Result<T> read_request(std::string_view command, const nlohmann::json& json) {
  Args args(command, json);
  // Taken as raw JSON first, so a missing `request` fails here under its own argument error, while
  // a wrong shape inside it fails in the record reader below.
  auto request = args.required<nlohmann::json>("request");
  if (!request) return std::move(request).error();
  auto q = pf::read_file_request<T>(*request);
  if (!q) return args.invalid("request", q.error().text());
  return q;
}

// The project root and the path the arguments name: `path` as the window shows it, `raw_path`
// the bytes on disk when they are no UTF-8 (pf::requested_path).
Result<std::pair<std::string, std::string>> read_named_file(std::string_view command,
                                                            const nlohmann::json& json) {
  // `raw_path` may be absent. It is still read on each call, because requested_path decides from
  // both values which path is meant and can refuse them.
  auto in = Args(command, json).all<std::string, std::string, std::optional<std::string>>("project_root", "path",
                                                                                           "raw_path");
  if (!in) return std::move(in).error();
  auto& [root, named, raw] = *in;
  auto path = pf::requested_path(named, raw);
  if (!path) return std::move(path).error();
  return std::pair{std::move(root), std::move(*path)};
}

// Hands out a shared owner instead of a reference. Handlers copy it into their pool job, so the
// state outlives the job even if AppState drops its own pointer meanwhile. A null state becomes an
// error answer, and callers may dereference the result once they have checked it.
Result<std::shared_ptr<pf::ProjectFileState>> require_files(AppState& state) {
  if (!state.project_files) return Error::plain("project file state is not ready");
  return state.project_files;
}

// A step's text answer as the command's.
Result<JsonText> as_json_text(Result<std::string> text) {
  if (!text) return std::move(text).error();
  return JsonText{std::move(*text)};
}

// For steps with nothing to report: success is JSON null, so the window tells it from failure by
// the error alone.
Result<nlohmann::json> as_null(Status status) {
  if (!status) return std::move(status).error();
  return nlohmann::json(nullptr);
}

// The request and the project file state, then `step(files, request)` on the blocking pool.
template <class Request, class Step>
TextCommandTask on_files(AppState& state, std::string_view command, const nlohmann::json& json,
                         Step step) {
  // Arguments are judged before the state, so a malformed request gets its argument error even
  // while the file state is not ready.
  auto q = read_request<Request>(command, json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  // The job owns all it touches: a copy of the state pointer, the moved request and the step.
  // `step` has to be callable as step(files, request) and return Result<std::string>, whose text
  // is sent on as finished JSON without being parsed again.
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q), step] { return as_json_text(step(*files, q)); });
}

}  // namespace

// ---- listing ---------------------------------------------------------------------------------

TextCommandTask project_file_list(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  // No co_await is needed here: the task made by on_files is returned as it is, and the literal
  // command name stays valid for as long as that task runs.
  return on_files<pf::FileTreeRequest>(state, "project_file_list", json, pf::list_project_tree);
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// A project file read for the preview: the access check, then `read` (the text or the base64
// form); an absolute path the window named is answered as it named it.
template <class Read>
TextCommandTask read_for_preview(AppState& state, std::string_view command,
                                 const nlohmann::json& json, Read read) {
  // `read` receives the pair the access check returns, not the arguments as sent, and must give a
  // Result whose content has an `entry` and a to_json().
  auto named = read_named_file(command, json);
  if (!named) co_return std::move(named).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking(
      [files = *files, root = named->first, path = named->second, read]() -> Result<JsonText> {
        // Check and read run in one pool job, so the read follows its check directly with no trip
        // through the event loop between them. A refusal returns before the file is read.
        auto access = pf::check_preview_access(*files, root, path);
        if (!access) return std::move(access).error();
        auto content = read(access->first, access->second);
        if (!content) return std::move(content).error();
        // The window matches answers by the path it sent. With root /work/app, a request for
        // /work/app/src/a.txt is answered with that same absolute text, whereas a request for
        // src/a.txt keeps the path the reader put in the entry.
        if (fs::path(path).is_absolute()) content->entry.path = path;
        return JsonText{dump_compact(content->to_json())};
      });
}

}  // namespace

TextCommandTask project_file_read(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  return read_for_preview(state, "project_file_read", json,
                          [](const auto& root, const auto& relative) {
                            // Wrapped in a generic lambda so that read_for_preview can take either
                            // reader as a plain callable, whatever the two types in the access
                            // pair are.
                            return pf::read_project_file(root, relative);
                          });
}

TextCommandTask project_file_read_base64(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  return read_for_preview(state, "project_file_read_base64", json,
                          [](const auto& root, const auto& relative) {
                            // Same access check and path handling as the text read; the two
                            // commands differ in this call alone.
                            return pf::read_project_file_base64(root, relative);
                          });
}

// ---- saving ----------------------------------------------------------------------------------

TextCommandTask project_file_save(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  auto q = read_request<pf::FileSaveRequest>("project_file_save", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  // Awaited on the event loop, so a waiting save occupies no pool thread. `guard` lives in the
  // coroutine frame and is released after the pool job has finished, which keeps two saves from
  // writing at the same time. Taking it inside the job would block a worker instead.
  auto guard = co_await (*files)->save_lock().lock();
  co_return co_await state.runtime->blocking([files = *files, q = std::move(*q)] {
    return as_json_text(pf::save_project_file_text(*files, q));
  });
}

TextCommandTask project_file_save_checked(AppState& state, const CommandContext&,
                                          const nlohmann::json& json) {
  auto q = read_request<pf::CheckedFileSaveRequest>("project_file_save_checked", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  // The preview check comes before the lock: a refused path never waits behind other saves.
  auto access = co_await state.runtime->blocking(
      [files = *files, root = q->project_root, path = q->path] {
        return pf::check_preview_access(*files, root, path);
      });
  if (!access) co_return std::move(access).error();
  // The same lock as in project_file_save, so plain and checked saves also exclude each other. It
  // is held from here until the write job has ended.
  auto guard = co_await (*files)->save_lock().lock();
  co_return co_await state.runtime->blocking(
      [files = *files, q = std::move(*q), access = std::move(*access)] {
        // The save works on the `access` result obtained before the wait. The request goes along
        // with it, since it carries the rest of what the checked save needs.
        return as_json_text(pf::save_project_file_checked_text(*files, access, q));
      });
}

// ---- creating, renaming, deleting ------------------------------------------------------------

TextCommandTask project_file_create(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  // Create and rename need nothing beyond the shared sequence: their steps already return JSON
  // text, so on_files carries them from argument to answer.
  return on_files<pf::FileCreateRequest>(state, "project_file_create", json,
                                         pf::create_project_entry_text);
}

TextCommandTask project_file_rename(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  return on_files<pf::FileRenameRequest>(state, "project_file_rename", json,
                                         pf::rename_project_entry_text);
}

CommandTask project_file_delete(AppState& state, const CommandContext&,
                                const nlohmann::json& json) {
  // Written out instead of using on_files, because the step yields a bare Status and the command
  // answers a JSON value, not prepared text.
  auto q = read_request<pf::FileDeleteRequest>("project_file_delete", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  co_return co_await state.runtime->blocking([files = *files, q = std::move(*q)] {
    return as_null(pf::delete_project_entry(*files, q.project_root, q.path));
  });
}

// ---- searching -------------------------------------------------------------------------------

TextCommandTask project_file_search(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  auto q = read_request<pf::FileSearchRequest>("project_file_search", json);
  if (!q) co_return std::move(q).error();
  auto files = require_files(state);
  if (!files) co_return std::move(files).error();
  // Must be computed before `q` is moved into the job below; afterwards its strings may be empty
  // and the key would no longer name this search.
  const std::string key = q->supersede_key();
  // Registered before the job is queued, so a newer search can cancel this one even while it still
  // waits for a pool thread. For two searches with equal keys, the second call here marks the
  // first as superseded.
  auto flag = (*files)->begin_search(key);
  // The lambda holds its own copy of `flag`, so the raw pointer given to the search stays valid
  // until the job ends. The result is stored instead of returned at once, because the registration
  // has to be closed first, for a failed search as well.
  auto result = co_await state.runtime->blocking([q = std::move(*q), flag] {
    return as_json_text(pf::search_project_files_text(q, flag.get()));
  });
  (*files)->end_search(key, flag);
  // By now a newer search may be registered under the same key, which is why end_search was given
  // this search's flag along with the key.
  co_return result;
}

// ---- watching --------------------------------------------------------------------------------

CommandTask project_file_watch_start(AppState& state, const CommandContext&,
                                     const nlohmann::json& json) {
  auto root = Args("project_file_watch_start", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  // Tested before the path is resolved, so without a watcher the command costs no disk access.
  if (!state.project_file_watch) co_return Error::plain("project file watch is not ready");
  auto canonical =
      co_await state.runtime->blocking([r = *root] { return pf::canonical_watch_root(r); });
  if (!canonical) co_return std::move(canonical).error();
  // Both spellings go in: the canonical root identifies the folder on disk, and `*root` is the
  // text the window used for it.
  Status s = co_await state.project_file_watch->start(*canonical, *root, state.project_files,
                                                      state.events.get());
  co_return as_null(std::move(s));
}

CommandTask project_file_watch_stop(AppState& state, const CommandContext&,
                                    const nlohmann::json& json) {
  auto root = Args("project_file_watch_stop", json).required<std::string>("project_root");
  if (!root) co_return std::move(root).error();
  if (!state.project_file_watch) co_return Error::plain("project file watch is not ready");
  // Resolved again here because the window sends its own spelling, while the watcher is addressed
  // by the canonical one. A root that cannot be resolved is answered with an error and stop is not
  // called.
  auto canonical = co_await state.runtime->blocking([r = *root] { return pf::canonicalize(r); });
  if (!canonical) co_return std::move(canonical).error();
  co_await state.project_file_watch->stop(*canonical);
  co_return nlohmann::json(nullptr);
}

// ---- opening with the system ---------------------------------------------------------------

CommandTask project_file_open_in_file_manager(AppState& state, const CommandContext&,
                                              const nlohmann::json& json) {
  // FileDeleteRequest is reused for its two fields, project_root and path; nothing is deleted. The
  // command does not ask for the project file state, so it also works before that state is ready.
  auto q = read_request<pf::FileDeleteRequest>("project_file_open_in_file_manager", json);
  if (!q) co_return std::move(q).error();
  co_return co_await state.runtime->blocking(
      [q = std::move(*q)] { return as_null(pf::open_in_file_manager(q)); });
}

CommandTask project_file_open_with_default_app(AppState& state, const CommandContext&,
                                               const nlohmann::json& json) {
  // Borrows the same two-field record as the file manager command, again just to name an entry.
  auto q = read_request<pf::FileDeleteRequest>("project_file_open_with_default_app", json);
  if (!q) co_return std::move(q).error();
  co_return co_await state.runtime->blocking(
      [q = std::move(*q)] { return as_null(pf::open_with_default_app(q)); });
}

// ---- chat references, composer drops, project skills ------------------------------------------

namespace {

Task<Result<std::vector<pf::SkillCandidate>>> skill_candidates(AppState& state) {
  // Without a database a drop is still resolved, just with no skills to match against. A database
  // that is there but fails is an error, and the callers pass it on.
  if (!state.db) co_return std::vector<pf::SkillCandidate>{};
  co_return co_await services::extensions::drop_skill_candidates(*state.db);
}

}  // namespace

CommandTask project_file_build_chat_reference(AppState& state, const CommandContext&,
                                              const nlohmann::json& json) {
  auto named = read_named_file("project_file_build_chat_reference", json);
  if (!named) co_return std::move(named).error();
  // read_named_file has already settled which path is meant, so the job gets a plain pair of root
  // and path.
  co_return co_await state.runtime->blocking(
      [named = std::move(*named)] { return pf::build_chat_reference(named.first, named.second); });
}

CommandTask composer_drop_resolve(AppState& state, const CommandContext&,
                                  const nlohmann::json& json) {
  auto drop = Args("composer_drop_resolve", json).all<std::string, std::string>("project_root", "dropped_path");
  if (!drop) co_return std::move(drop).error();
  // Candidates are fetched before the pool job because the database call is awaited, which the
  // plain lambda below cannot do.
  auto candidates = co_await skill_candidates(state);
  if (!candidates) co_return std::move(candidates).error();
  co_return co_await state.runtime->blocking(
      [d = std::move(*drop), c = std::move(*candidates)]() -> Result<nlohmann::json> {
        // A failed directory lookup fails the whole drop here, since the resolver needs a real
        // path to build the `.runtime-views` folder from.
        auto claude = services::extensions::app_claude_dir();
        if (!claude) return std::move(claude).error();
        const auto& [root, dropped] = d;
        return pf::resolve_composer_drop(root, dropped, c, *claude / ".runtime-views");
      });
}

CommandTask composer_tree_drop_resolve(AppState& state, const CommandContext&,
                                       const nlohmann::json& json) {
  auto drop = Args("composer_tree_drop_resolve", json)
                  .all<std::string, std::string>("project_root", "project_relative_path");
  if (!drop) co_return std::move(drop).error();
  auto candidates = co_await skill_candidates(state);
  if (!candidates) co_return std::move(candidates).error();
  co_return co_await state.runtime->blocking([d = std::move(*drop), c = std::move(*candidates)] {
    // Here the directory lookup is passed on as a Result, error included, so resolve_tree_drop
    // decides whether a failure matters for the given drop.
    return pf::resolve_tree_drop(std::get<0>(d), std::get<1>(d), c, services::extensions::app_claude_dir());
  });
}

TextCommandTask project_skill_list(AppState& state, const CommandContext&,
                                   const nlohmann::json& json) {
  auto in = Args("project_skill_list", json).all<std::string, std::optional<bool>>("project_root", "standalone_only");
  if (!in) co_return std::move(in).error();
  co_return co_await state.runtime->blocking(
      [root = std::get<0>(*in), only = std::get<1>(*in).value_or(false)] {
        return as_json_text(services::project_files::project_skills_text(root, only));
      });
}

}  // namespace corvane::commands
