/*
 * Opens the SQLite file on a dedicated thread and forwards calls to the db:: store functions
 * there. open_file builds the handle, then sends a first job that loads the codec, opens and
 * migrates the connection and puts it in the shared Core; until that job has succeeded, run()
 * answers that the database is closed. The session, message, settings and registry methods then
 * follow one path: arguments are moved into a lambda, run() carries it to the thread, and the
 * store's Result comes back as it was. after_job and after_exception end a transaction left open
 * before the next job starts.
 */
#include "services/db/database.h"

#include <spdlog/spdlog.h>

#include "core/time_util.h"
#include "services/auth/auth_state.h"
#include "services/db/account_store.h"
#include "services/db/credential_codec.h"
#include "services/db/expert_seams.h"
#include "services/db/registry_store.h"
#include "services/db/session_create.h"
#include "services/db/session_store.h"

namespace corvane::services {

namespace {

// Opens and migrates the file; the first failure closes the connection and is returned.
Result<db::Connection> open_connection(const std::filesystem::path& path,
                                       const DatabaseOptions& options) {
  auto conn = db::Connection::open(path, db::OpenMode::read_write_create);
  // Returned directly rather than through fail, which needs a live connection to question and
  // close.
  if (!conn) return std::move(conn).error();
  auto fail = [&](Error e) -> Error {
    // The code is read before close(), because it belongs to the connection that close() ends.
    const bool damaged = db::is_damaged_file_code(conn->last_error_code());
    conn->close();
    // Damage gets a message naming the file; other errors keep their own text, so a lock timeout
    // or a failed migration step is not reported as damage.
    if (damaged)
      return Error::plain(fmt::format("database file {} is damaged and was left untouched: {}",
                                      path.string(), e.message));
    return e;
  };
  // Set first so that the statements below wait for a lock held by another process, up to 5000 ms
  // by default, instead of failing at once as busy.
  if (auto s = conn->set_busy_timeout(options.busy_timeout_ms); !s) return fail(s.error());
  // The version is read before anything may write: a newer or unreadable file is refused as
  // it is, without even switching its journal mode.
  auto version = db::read_user_version(*conn);
  // An unreadable version goes through fail, since a damaged file is likely to show itself at this
  // first read.
  if (!version) return fail(version.error());
  // Equal versions pass: a file at kSchemaVersion is opened, one at kSchemaVersion + 1 is refused.
  // SQLite reported no error here, so the connection is closed directly and fail's damage check is
  // not needed.
  if (*version > db::kSchemaVersion) {
    conn->close();
    return Error::plain(fmt::format(
        "database file {} has schema version {}, newer than this program supports ({}); "
        "refusing to open it",
        path.string(), *version, db::kSchemaVersion));
  }
  // WAL mode is stored in the file, while foreign_keys and synchronous belong to this connection
  // and must be set at each open. SQLite ignores a foreign_keys change inside a transaction, so
  // this has to come before any migration step opens one. With synchronous = FULL in WAL mode, the
  // log is synced at each commit.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys = ON;", "PRAGMA synchronous = FULL;"}) {
    if (auto s = conn->execute_batch(pragma); !s) return fail(s.error());
  }
  // A file that reached version 21 without the `pinned` column would fail the later steps
  // that index it, so the check runs before the ladder as well as after it.
  if (*version >= 21) {
    // Uses the version read above, before migration. A new file reads as 0 and skips this call; a
    // file at 20 skips it too and is checked only after the ladder, while one at 21 is checked
    // both times.
    if (auto s = db::repair_pinned_columns(*conn); !s) return fail(s.error());
  }
  // options.migration hands the caller's hooks to the ladder. A failing step closes the
  // connection, so no half-migrated connection reaches the Core.
  if (auto s = db::migrate_to(*conn, db::kSchemaVersion, options.migration); !s)
    return fail(s.error());
  // Unconditional, so files that were below version 21 at the start are covered as well.
  if (auto s = db::repair_pinned_columns(*conn); !s) return fail(s.error());
  return conn;
}

}  // namespace

// Leaves the handle unfinished: the thread exists, but core_->conn is not open and codec_ may be
// null. Only open_file calls this, and it fills in both before giving the handle out.
Database::Database(std::filesystem::path path, std::shared_ptr<const CredentialCodec> codec)
    : path_(std::move(path)),
      codec_(std::move(codec)),
      core_(std::make_shared<Core>()),
      thread_(std::make_unique<SerialThread>("corvane-db")) {}

Database::~Database() {
  // Runs what is queued, then joins; jobs hold the core, never the handle, so this never runs
  // on the database thread itself.
  thread_->shutdown();
}

// Only builds the path. For a folder "data" the file is "data/corvane.db", and open_file takes the
// parent path again to look for the key file, so both sit in the same folder.
Task<Result<std::shared_ptr<Database>>> Database::open(std::filesystem::path app_data_dir,
                                                       DatabaseOptions options) {
  std::filesystem::path file = app_data_dir / kDatabaseFileName;
  co_return co_await open_file(std::move(file), std::move(options));
}

Task<Result<std::shared_ptr<Database>>> Database::open_file(std::filesystem::path file,
                                                            DatabaseOptions options) {
  // Plain new, because the constructor is private and std::make_shared could not reach it.
  // options.credentials is copied here, before options is moved into the job below.
  std::shared_ptr<Database> db(new Database(file, options.credentials));
  // The job captures the Core, not db. If the caller goes away while it runs, the handle can be
  // destroyed elsewhere, and its destructor does not end up joining the thread it is running on.
  auto open_job =
      [core = db->core_, file,
       options = std::move(options)]() mutable -> Result<std::shared_ptr<const CredentialCodec>> {
    std::shared_ptr<const CredentialCodec> codec = options.credentials;
    // A codec supplied by the caller wins, and the key file is then not touched. Otherwise the key
    // is loaded before the database is opened, so a key failure ends the job without creating or
    // migrating the database file.
    if (!codec) {
      auto loaded = CredentialCodec::open_key_file(file.parent_path() / kCredentialKeyFileName);
      if (!loaded) return std::move(loaded).error();
      codec = std::move(*loaded);
    }
    auto conn = open_connection(file, options);
    if (!conn) return std::move(conn).error();
    // From here on is_open() can hold, and run_job starts accepting jobs.
    core->conn = std::move(*conn);
    // The codec travels back as the job's result instead of being written to the handle from the
    // database thread.
    return codec;
  };
  // Goes to the serial thread directly. Database::run would wrap the job in run_job, which refuses
  // work while the connection is not open yet, and opening it is the purpose of this job.
  auto opened = co_await db->thread_->run(std::move(open_job));
  // On failure the unfinished handle is dropped with this coroutine, and its destructor shuts the
  // thread down.
  if (!opened) co_return std::move(opened).error();
  // Written once, before the handle is shared. Later methods read codec_ from any thread without a
  // lock, so it must not be reassigned after this point.
  db->codec_ = std::move(*opened);
  co_return db;
}

// Called by run_job after a job has returned, whether its Result is a success or an error. The
// Result is not changed by the rollback, so a job must commit its own transaction before it
// returns success; otherwise the caller is told of a change that was undone.
void Database::Core::after_job() {
  // The normal case: the job committed, rolled back, or used no explicit transaction.
  if (!conn.in_transaction()) return;
  spdlog::warn("a database job returned with its transaction open; rolled back");
  (void)conn.execute("ROLLBACK");
}

// Called from run_job's catch blocks, where the text behind what is still alive. The rollback is
// conditional because SQLite rejects ROLLBACK outside a transaction. Statements the job ran
// without a transaction were already committed one by one and stay.
void Database::Core::after_exception(const char* what) {
  spdlog::error("a database job failed with an exception and was rolled back: {}", what);
  if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
}

// ---- sessions --------------------------------------------------------------------------------

Task<Result<std::optional<Session>>> Database::get_session(std::string id) {
  // The pattern used by the methods below. The argument is moved into the lambda, so the parameter
  // must not be used afterwards. The lambda is not mutable, so the store function receives the
  // captured value as const. The Result carries failures, which leaves the optional inside it free
  // to mean that there is no value.
  auto job = [id = std::move(id)](db::Connection& c) { return db::query_session(c, id); };
  // The job is queued when the run() task first runs, not when the lambda is built. Two methods
  // called in one order but awaited in another are queued in the order of the awaits; start() is
  // the call that queues at once.
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<std::string>>> Database::get_acp_session_id(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::query_acp_session_id(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<Session>>> Database::list_sessions() {
  auto job = [](db::Connection& c) { return db::list_sessions(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<Session>>> Database::search_sessions(std::string keyword) {
  // The keyword is passed on exactly as given; any trimming or escaping is up to the store
  // function.
  auto job = [k = std::move(keyword)](db::Connection& c) { return db::search_sessions(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::list_sessions_json() {
  auto job = [](db::Connection& c) { return db::list_sessions_json(c); };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::search_sessions_json(std::string keyword) {
  auto job = [k = std::move(keyword)](db::Connection& c) { return db::search_sessions_json(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<SessionPage>> Database::list_archived_sessions(std::uint32_t limit,
                                                           std::uint32_t offset) {
  // The default capture copies just the two integers. No member is used inside, so the handle
  // itself is not captured, and using one here would tie the job to the handle's lifetime.
  auto job = [=](db::Connection& c) { return db::list_archived_sessions(c, limit, offset); };
  co_return co_await run(std::move(job));
}

Task<Result<SessionPage>> Database::get_project_sessions_page(std::string project_path,
                                                              std::uint32_t limit,
                                                              std::uint32_t offset) {
  auto job = [p = std::move(project_path), limit, offset](db::Connection& c) {
    return db::list_project_sessions_page(c, p, limit, offset);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::create_session_record(NewSessionRecord record) {
  auto job = [r = std::move(record)](db::Connection& c) { return db::create_session_record(c, r); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::update_session_title(std::string id, std::string title) {
  auto job = [id = std::move(id), t = std::move(title)](db::Connection& c) {
    return db::update_session_title(c, id, t);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::update_session_project_path(std::string id, std::string project_path) {
  auto job = [id = std::move(id), p = std::move(project_path)](db::Connection& c) {
    return db::update_session_project_path(c, id, p);
  };
  co_return co_await run(std::move(job));
}

Task<Result<Session>> Database::toggle_session_pin(std::string id) {
  // The change and the returned Session come from one job, so no other job of this handle can
  // alter the row between the two.
  auto job = [id = std::move(id)](db::Connection& c) { return db::toggle_session_pin(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<Session>> Database::archive_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::archive_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<Session>> Database::restore_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::restore_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_session(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_session(c, id); };
  co_return co_await run(std::move(job));
}

Task<Result<std::string>> Database::export_session_markdown(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) {
    // The clock is read when the job runs, not when the export is requested. An export queued
    // behind a job that takes two seconds carries a time two seconds later than the call.
    return db::export_session_markdown(c, id,
                                       format_sqlite_datetime(std::chrono::system_clock::now()));
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<SessionBinding>>> Database::get_session_binding(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::get_session_binding(c, id); };
  co_return co_await run(std::move(job));
}

// ---- messages --------------------------------------------------------------------------------

Task<Result<std::vector<Message>>> Database::get_messages(std::string session_id) {
  auto job = [id = std::move(session_id)](db::Connection& c) { return db::query_message(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::insert_message(Message m) {
  auto job = [m = std::move(m)](db::Connection& c) { return db::insert_message(c, m); };
  co_return co_await run(std::move(job));
}

Task<Result<bool>> Database::save_message(Message m) {
  auto job = [m = std::move(m)](db::Connection& c) { return db::save_message(c, m); };
  co_return co_await run(std::move(job));
}

// ---- projects and settings -------------------------------------------------------------------

Task<Result<std::vector<Project>>> Database::list_projects() {
  auto job = [](db::Connection& c) { return db::list_projects(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::upsert_project(ProjectUpsert p) {
  auto job = [p = std::move(p)](db::Connection& c) { return db::upsert_project(c, p); };
  co_return co_await run(std::move(job));
}

Task<Result<Project>> Database::toggle_project_pin(std::string path) {
  auto job = [p = std::move(path)](db::Connection& c) { return db::toggle_project_pin(c, p); };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<std::string>>> Database::get_setting(std::string key) {
  auto job = [k = std::move(key)](db::Connection& c) { return db::query_setting(c, k); };
  co_return co_await run(std::move(job));
}

Task<Result<std::map<std::string, std::string>>> Database::get_all_settings() {
  auto job = [](db::Connection& c) { return db::query_all_settings(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::set_setting(std::string key, std::string value) {
  // Key and value are both strings, so swapping them would still compile; the order is key, then
  // value. A get_setting queued after this job runs once the write has finished.
  auto job = [k = std::move(key), v = std::move(value)](db::Connection& c) {
    return db::upsert_setting(c, k, v);
  };
  co_return co_await run(std::move(job));
}

// ---- device, usage, sign-in, gateway, legacy import, TFS ------------------------------------

Task<Result<DeviceIdentity>> Database::ensure_device_identity() {
  // Check and creation share one job. If two tasks call this together, the second job starts only
  // after the first has ended, and it works on what the first one left.
  auto job = [](db::Connection& c) { return db::ensure_device_identity(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_first_report_sent() {
  auto job = [](db::Connection& c) { return db::mark_first_report_sent(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::record_device_report_attempt(nlohmann::ordered_json attempt) {
  auto job = [a = std::move(attempt)](db::Connection& c) {
    return db::record_device_report_attempt(c, a);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::record_token_usage(Message m) {
  auto job = [m = std::move(m)](db::Connection& c) { return db::record_token_usage(c, m); };
  co_return co_await run(std::move(job));
}

Task<Result<std::int64_t>> Database::count_pending_token_usage() {
  // Counting and fetching with pending_token_usage are separate jobs. Writes queued between them
  // can make the count differ from the rows fetched, so it should not be used as an exact size.
  auto job = [](db::Connection& c) { return db::count_pending_token_usage(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<TokenUsageRow>>> Database::pending_token_usage(std::int64_t limit) {
  auto job = [limit](db::Connection& c) { return db::pending_token_usage(c, limit); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_token_usage_uploaded(std::vector<std::string> ids) {
  // The whole list goes into one job, so no other job runs between the first id and the last.
  auto job = [ids = std::move(ids)](db::Connection& c) {
    return db::mark_token_usage_uploaded(c, ids);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_token_usage_failed(std::string id, std::string error) {
  // Takes a single id, unlike mark_token_usage_uploaded, because the error text is recorded for
  // that one row.
  auto job = [id = std::move(id), e = std::move(error)](db::Connection& c) {
    return db::mark_token_usage_failed(c, id, e);
  };
  co_return co_await run(std::move(job));
}

Task<Result<TokenUsageStatus>> Database::token_usage_status() {
  auto job = [](db::Connection& c) { return db::token_usage_status(c); };
  co_return co_await run(std::move(job));
}

Task<Result<AuthState>> Database::load_auth_session() {
  // The shared pointer is copied on the calling side, so the codec stays alive even if the handle
  // is destroyed before the job runs. It is dereferenced without a check, relying on open_file
  // having set it before handing out the handle.
  auto job = [codec = codec_](db::Connection& c) { return db::load_auth_session(c, *codec); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_auth_session(AuthState state) {
  // Must use the same codec as load_auth_session, which both get from codec_; a state saved with
  // one key is to be read back with that key.
  auto job = [codec = codec_, s = std::move(state)](db::Connection& c) {
    return db::save_auth_session(c, *codec, s);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::clear_auth_session() {
  // Needs no codec, unlike load and save.
  auto job = [](db::Connection& c) { return db::clear_auth_session(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_gateway_binding(std::string binding_id) {
  auto job = [id = std::move(binding_id)](db::Connection& c) {
    return db::delete_gateway_binding(c, id);
  };
  co_return co_await run(std::move(job));
}

Task<Result<nlohmann::json>> Database::load_message_history_page(
    std::string session_id, std::int64_t limit, std::optional<std::int64_t> before) {
  // An empty before is handed on as empty, not replaced by a number here, so the store function
  // can tell a missing bound from a bound of 0.
  auto job = [id = std::move(session_id), limit, before](db::Connection& c) {
    return db::load_message_history_page(c, id, limit, before);
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<LegacySyncRow>>> Database::get_legacy_sync_state(
    std::string fingerprint) {
  auto job = [f = std::move(fingerprint)](db::Connection& c) {
    return db::get_legacy_sync_state(c, f);
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<LegacySyncRow>>> Database::latest_legacy_sync_decision() {
  auto job = [](db::Connection& c) { return db::latest_legacy_sync_decision(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_legacy_sync_decision(std::string fingerprint, std::string decision,
                                                 std::optional<std::string> error) {
  // The optional error is passed on as it is; an absent one stays distinct from an empty string.
  auto job = [f = std::move(fingerprint), d = std::move(decision), e = std::move(error)](
                 db::Connection& c) { return db::save_legacy_sync_decision(c, f, d, e); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::reset_legacy_sync_state() {
  auto job = [](db::Connection& c) { return db::reset_legacy_sync_state(c); };
  co_return co_await run(std::move(job));
}

Task<Result<bool>> Database::has_sessions_before_device_identity() {
  auto job = [](db::Connection& c) { return db::has_sessions_before_device_identity(c); };
  co_return co_await run(std::move(job));
}

Task<Result<TfsConfig>> Database::load_tfs_config() {
  auto job = [](db::Connection& c) { return db::load_tfs_config(c); };
  co_return co_await run(std::move(job));
}

// ---- endpoints, extensions, MCP servers, marketplace, experts -------------------------------

Task<Result<std::vector<ApiEndpoint>>> Database::list_api_endpoints() {
  auto job = [](db::Connection& c) { return db::query_api_endpoints(c); };
  co_return co_await run(std::move(job));
}

Task<Result<bool>> Database::delete_api_endpoint(std::string id) {
  // Two answers in one: testing the Result itself tells whether the job failed, and the bool must
  // be read from inside it. A Result holding false is still a success.
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_api_endpoint(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_endpoint(ApiEndpoint endpoint) {
  auto job = [e = std::move(endpoint)](db::Connection& c) { return db::save_endpoint_row(c, e); };
  co_return co_await run(std::move(job));
}

Task<Result<SelectionInputs>> Database::load_selection_inputs() {
  // All the inputs are gathered in one job, so they are not mixed with a change made by another
  // job of this handle halfway through.
  auto job = [](db::Connection& c) { return db::load_selection_inputs(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<ExtensionResource>>> Database::list_extension_resources() {
  auto job = [](db::Connection& c) { return db::query_extension_resources(c); };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<ExtensionResourceRecord>>> Database::get_extension_resource(
    std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) {
    return db::query_extension_resource(c, id);
  };
  co_return co_await run(std::move(job));
}

Task<Result<std::optional<ExtensionResource>>> Database::set_extension_enabled(std::string id,
                                                                               bool enabled) {
  auto job = [id = std::move(id), enabled](db::Connection& c) {
    return db::set_extension_enabled(c, id, enabled);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_extension_resource(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) {
    return db::delete_extension_resource(c, id);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::upsert_local_resource(LocalResourceRecord record) {
  auto job = [r = std::move(record)](db::Connection& c) { return db::upsert_local_resource(c, r); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_runtime_reload_required(std::int64_t generation) {
  auto job = [generation](db::Connection& c) {
    return db::mark_runtime_reload_required(c, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_extension_resource_reload_required(std::string id,
                                                               std::int64_t generation) {
  // The generation is copied as given and not compared here; any rule about older and newer
  // generations belongs to the store functions.
  auto job = [id = std::move(id), generation](db::Connection& c) {
    return db::mark_extension_resource_reload_required(c, id, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::mark_mcp_server_reload_required(std::string id, std::int64_t generation) {
  auto job = [id = std::move(id), generation](db::Connection& c) {
    return db::mark_mcp_server_reload_required(c, id, generation);
  };
  co_return co_await run(std::move(job));
}

Task<Status> Database::complete_runtime_reload(std::int64_t generation) {
  // Ordered against the reload marks only by the queue: a mark queued before this job is already
  // written when it runs, and one queued later is applied after it. The caller therefore has to
  // pass the generation it really reloaded.
  auto job = [generation](db::Connection& c) { return db::complete_runtime_reload(c, generation); };
  co_return co_await run(std::move(job));
}

Task<Result<std::vector<McpServerConfig>>> Database::list_mcp_servers() {
  auto job = [](db::Connection& c) { return db::query_mcp_servers(c); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::save_local_mcp_server(LocalMcpServerRecord record) {
  // The whole record is moved into the job, so the caller may change or drop its own copy at once.
  auto job = [r = std::move(record)](db::Connection& c) { return db::save_local_mcp_server(c, r); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_mcp_server(std::string id) {
  // A listing queued before this job can still return the server, since it ran against the earlier
  // state.
  auto job = [id = std::move(id)](db::Connection& c) { return db::delete_mcp_server(c, id); };
  co_return co_await run(std::move(job));
}

Task<Status> Database::delete_marketplace_installation_by_path(std::string kind,
                                                               std::string install_path) {
  auto job = [k = std::move(kind), p = std::move(install_path)](db::Connection& c) {
    return db::delete_marketplace_installation_by_path(c, k, p);
  };
  co_return co_await run(std::move(job));
}

Task<Result<ExpertProfile>> Database::load_expert_profile(std::string id) {
  auto job = [id = std::move(id)](db::Connection& c) { return db::load_expert_profile(c, id); };
  co_return co_await run(std::move(job));
}

}  // namespace corvane::services
