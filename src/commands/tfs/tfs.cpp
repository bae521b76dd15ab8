/*
 * Turns the JSON arguments of the TFS commands into typed values, passes them to the TFS services
 * and writes what comes back as JSON text. A handler with arguments reads them together with the
 * database handle and leaves with that error before its own work starts. Handlers that talk to the
 * server wrap the shared HTTP client and timeouts of the application state for the length of the
 * call. The three WIQL queries go through one helper, which settles collection and project before
 * the query is sent. Nothing is kept here between calls; a save that changes the connection also
 * asks the agent pool to reload.
 */
#include "commands/tfs/tfs.h"

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/http_client.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "platform/opener.h"
#include "services/db/database.h"
#include "services/redaction/redactor.h"
#include "services/tfs_client/config_store.h"
#include "services/tfs_client/discovery.h"
#include "services/tfs_work_items/shortcuts.h"
#include "services/tfs_work_items/wiql.h"

namespace corvane::commands {
namespace tfs = services::tfs;
namespace {

constexpr std::string_view kTfsSaveSource = "tfs_save";

// Starts from an empty JsonText, because append_json_value adds to the string it is given. The
// handlers that answer with a value end here; only the opener command writes its text by hand.
template <class T>
JsonText text_of(const T& value) {
  JsonText out;
  append_json_value(out.text, value);
  return out;
}

// Dereferences state.timeouts, so the timeouts must be in place before a command that needs the
// server runs.
tfs::TfsHttp http_of(AppState& state) { return tfs::TfsHttp{state.http(), *state.timeouts}; }

// The answer of tfs_build_work_item_reference, a reduced copy of a work item. The handler leaves
// `type` alone, so its default is the tag that goes out.
struct TfsReference {
  std::string type = "tfsWorkItem";
  std::int64_t id = 0;
  std::string title;
  std::string work_item_type;
  std::string state;
  std::optional<std::string> url;

  // The quoted names are the wire format: a member can be renamed freely, a quoted name cannot
  // without changing the answer. An item without an address is written with "url": null, so the
  // key is present either way.
  static constexpr auto json_fields() {
    using R = TfsReference;
    return json_record<R>("TfsWorkItemReference", json_field("type", &R::type), json_field("id", &R::id),
                          json_field("title", &R::title), json_field("workItemType", &R::work_item_type),
                          json_field("state", &R::state), json_field("url", &R::url, json_null_when_absent));
  }
};

// Wraps the vector so that the answer is an object with the key "collections". The projects go out
// without such a wrapper, as the service returned them.
struct CollectionList {
  std::vector<tfs::TfsCollection> collections;
  static constexpr auto json_fields() {
    return json_record<CollectionList>("TfsCollectionList",
                                       json_field("collections", &CollectionList::collections));
  }
};

// Builds a new plain error from the filtered text alone, so nothing else of the original error
// travels on to the caller.
Result<JsonText> redacted(const Error& e) { return Error::plain(tfs::redacted_error_text(e)); }

// A query: the context resolved, then the WIQL the command chose for it.
template <class MakeWiql>
Task<Result<JsonText>> run_query(AppState& state, std::shared_ptr<services::Database> db,
                                 std::optional<std::string> collection, std::optional<std::string> project,
                                 MakeWiql make_wiql) {
  // One wrapper serves both requests and lives in this coroutine's frame across the awaits.
  auto http = http_of(state);
  auto target = co_await tfs::resolve_query_context(*db, http, std::move(collection), std::move(project));
  if (!target) co_return redacted(target.error());
  // make_wiql is called only now, with the resolved target. A query can therefore name the project
  // that resolution settled on, even when the caller left the project out.
  auto items = co_await tfs::run_wiql_query(http, *target, make_wiql(*target));
  if (!items) co_return redacted(items.error());
  co_return text_of(*items);
}

}  // namespace

TextCommandTask tfs_load(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // `db` is a result around a pointer: the first star unwraps the result, the second reaches the
  // database.
  auto view = co_await tfs::load_tfs_config(**db);
  if (!view) co_return std::move(view).error();
  co_return text_of(*view);
}

TextCommandTask tfs_save(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<tfs::TfsConfigView>(state, "tfs_save", json, "config");
  if (!call) co_return std::move(call).error();
  // The service takes over the submitted view and returns two things: the view to answer with and
  // whether the connection changed. The answer below is that returned view, not the submitted one.
  auto saved = co_await tfs::save_tfs_config(*call->db, std::move(call->args));
  if (!saved) co_return std::move(saved).error();
  // After the database job, once: the agents' TFS servers start again with the new connection.
  if (saved->connection_changed && state.acp_pool) state.acp_pool->request_all_reload(kTfsSaveSource);
  co_return text_of(saved->view);
}

TextCommandTask tfs_test(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "tfs_test", json, "server_url", "pat_token");
  if (!call) co_return std::move(call).error();
  // With several arguments the call unpacks into them in the order of the key names, the database
  // handle last; with a single argument it is read through `args` and `db`. The names refer into
  // `call`, so the moves below empty it and it must not be read afterwards.
  auto& [url, pat, db] = *call;
  auto result = co_await tfs::test_tfs_connection(*db, http_of(state), std::move(url), std::move(pat));
  if (!result) co_return std::move(result).error();
  co_return text_of(*result);
}

TextCommandTask tfs_fetch_collections(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "tfs_fetch_collections", json,
                                                        "server_url", "pat_token");
  if (!call) co_return std::move(call).error();
  auto& [url, pat, db] = *call;
  auto found = co_await tfs::fetch_collections(*db, http_of(state), std::move(url), std::move(pat));
  if (!found) co_return std::move(found).error();
  co_return text_of(CollectionList{std::move(*found)});
}

TextCommandTask tfs_fetch_projects(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string, std::string>(state, "tfs_fetch_projects", json,
                                                                     "server_url", "pat_token", "collection");
  if (!call) co_return std::move(call).error();
  auto& [url, pat, collection, db] = *call;
  auto found = co_await tfs::fetch_projects(*db, http_of(state), std::move(url), std::move(pat),
                                            std::move(collection));
  if (!found) co_return std::move(found).error();
  co_return text_of(*found);
}

// Sends the caller's own WIQL. Collection and project still go through resolution, but the lambda
// ignores the target because the text is already complete.
TextCommandTask tfs_run_wiql(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<tfs::TfsWiqlRequest>(state, "tfs_run_wiql", json, "request");
  if (!call) co_return std::move(call).error();
  // A copy for the lambda to own, independent of `call`.
  std::string wiql = call->args.wiql;
  co_return co_await run_query(state, call->db, call->args.collection, call->args.project,
                               [wiql](const tfs::TfsQueryTarget&) { return wiql; });
}

// The project in the WIQL is the one of the resolved target, not the optional one from the
// arguments.
TextCommandTask tfs_my_tasks(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<tfs::TfsQueryContext>(state, "tfs_my_tasks", json, "context");
  if (!call) co_return std::move(call).error();
  co_return co_await run_query(state, call->db, call->args.collection, call->args.project,
                               [](const tfs::TfsQueryTarget& t) { return tfs::my_tasks_wiql(t.project); });
}

// Differs from tfs_my_tasks only in the function that builds the WIQL.
TextCommandTask tfs_open_bugs(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<tfs::TfsQueryContext>(state, "tfs_open_bugs", json, "context");
  if (!call) co_return std::move(call).error();
  co_return co_await run_query(state, call->db, call->args.collection, call->args.project,
                               [](const tfs::TfsQueryTarget& t) { return tfs::open_bugs_wiql(t.project); });
}

TextCommandTask tfs_query_shortcut_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::optional<tfs::TfsQueryContext>>(state, "tfs_query_shortcut_list", json,
                                                                   "context");
  if (!call) co_return std::move(call).error();
  // Both stay empty when no context was sent, and the listing then runs with neither a collection
  // nor a project.
  std::optional<std::string> collection, project;
  if (call->args) {
    collection = tfs::trim_to_option(call->args->collection);
    project = tfs::trim_to_option(call->args->project);
  }
  // The job captures both values by copy, so it does not depend on this coroutine's locals.
  auto listed = co_await call->db->run([collection, project](services::db::Connection& c) {
    return tfs::list_query_shortcuts(c, collection, project);
  });
  if (!listed) co_return redacted(listed.error());
  co_return text_of(*listed);
}

TextCommandTask tfs_query_shortcut_save(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<tfs::TfsQueryShortcut>(state, "tfs_query_shortcut_save", json, "shortcut");
  if (!call) co_return std::move(call).error();
  // Normalising comes before the database job: a shortcut that fails here is never written, and
  // the stored shortcut and the answer are the same normalised one.
  auto shortcut = tfs::normalize_query_shortcut(std::move(call->args));
  if (!shortcut) co_return redacted(shortcut.error());
  // The job gets its own copy, because the shortcut is needed again for the answer.
  auto saved = co_await call->db->run(
      [s = *shortcut](services::db::Connection& c) { return tfs::save_query_shortcut(c, s); });
  if (!saved) co_return redacted(saved.error());
  co_return text_of(*shortcut);
}

TextCommandTask tfs_work_item_get(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::int64_t, std::optional<tfs::TfsWorkItemRequest>>(
      state, "tfs_work_item_get", json, "id", "context");
  if (!call) co_return std::move(call).error();
  auto& [id, request, db] = *call;
  // get_work_item accepts a missing context, so there is no resolve step here; without a request
  // it receives nullopt.
  std::optional<tfs::TfsQueryContext> context;
  if (request) context = request->context();
  auto item = co_await tfs::get_work_item(*db, http_of(state), id, std::move(context));
  if (!item) co_return redacted(item.error());
  co_return text_of(*item);
}

TextCommandTask tfs_work_item_batch(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::vector<std::int64_t>, std::optional<tfs::TfsWorkItemRequest>>(
      state, "tfs_work_item_batch", json, "ids", "context");
  if (!call) co_return std::move(call).error();
  auto& [ids, request, db] = *call;
  std::optional<std::string> collection, project;
  if (request) {
    collection = request->collection;
    project = request->project;
  }
  auto http = http_of(state);
  // The context is resolved once for the whole list, and all ids are then read against that one
  // target.
  auto target = co_await tfs::resolve_query_context(*db, http, std::move(collection), std::move(project));
  if (!target) co_return redacted(target.error());
  auto items = co_await tfs::get_work_items_batch(http, *target, std::move(ids));
  if (!items) co_return redacted(items.error());
  co_return text_of(*items);
}

TextCommandTask tfs_build_work_item_reference(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::int64_t>(state, "tfs_build_work_item_reference", json, "id");
  if (!call) co_return std::move(call).error();
  // No context can be given with this command: nullopt leaves the choice of collection and project
  // to get_work_item.
  auto item = co_await tfs::get_work_item(*call->db, http_of(state), call->args, std::nullopt);
  if (!item) co_return redacted(item.error());
  TfsReference ref;
  ref.id = item->id;
  ref.title = item->title;
  ref.work_item_type = item->work_item_type;
  ref.state = item->state;
  ref.url = item->url;
  co_return text_of(ref);
}

TextCommandTask tfs_open_work_item_external(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::int64_t>(state, "tfs_open_work_item_external", json, "id");
  if (!call) co_return std::move(call).error();
  // The item is read again for its address, so the caller supplies only an id and cannot pass an
  // address of its own.
  auto item = co_await tfs::get_work_item(*call->db, http_of(state), call->args, std::nullopt);
  if (!item) co_return redacted(item.error());
  // A server's answer chooses the address: only a web address reaches the desktop's opener.
  if (!item->url || !platform::url_allowed(*item->url))
    co_return Error::plain("TFS work item URL is not available");
  std::string url = *item->url;
  // Opening goes through the runtime's blocking call, as it is not a coroutine and would otherwise
  // hold up the thread that runs this handler. The lambda owns a copy of the address.
  Status opened = co_await state.runtime->blocking([url] { return platform::open_url(url); });
  if (!opened) co_return Error::plain(services::redacted_opener_error_text(opened.error().text()));
  // The literal JSON null: success carries no data.
  co_return JsonText{"null"};
}

}  // namespace corvane::commands
