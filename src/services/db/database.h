// The one handle to corvane.db, and how every subsystem runs work on it.
//
// One SQLite connection lives on one dedicated thread (SerialThread); SQLite is never called
// from any other thread. `co_await db.run(job)` queues a job there: the job receives the
// connection, runs its statements (optionally in a db::Transaction) and returns a Result,
// which comes back unchanged to the awaiting task. Jobs run one at a time in the order they
// were queued, so a job sees no other job's statements between its own.
//
// What it promises
// - A job that throws has its transaction rolled back; that call fails with
//   kPoisonedLockText and the next call works as before (the handle is never left poisoned).
//   A job that returns with a transaction still open has it rolled back too.
// - A caller that is cancelled stops waiting at once; the job still runs to completion and its
//   result is dropped, so a change that was started is made.
// - Jobs own their inputs: they are moved into the job, which may outlive the caller.
// - open() creates or migrates the file to the current schema. A file whose schema is newer
//   than this program's, or whose content is damaged, is refused and left as it was.
//
// Thread safety: every member may be called from any thread or task. Keep the Database alive
// (it is shared by reference counting) while awaiting one of its operations. A job must not
// await another Database operation (it would wait on its own thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/serial_thread.h"
#include "core/task.h"
#include "services/db/schema.h"
#include "services/db/sqlite.h"

// The record types below are only named here; a caller includes the store header of the
// records it uses (session_store.h, registry_store.h, account_store.h, ...), so a change to one
// store's records recompiles only that store's users.
namespace corvane::services {
class CredentialCodec;
struct AuthState;
// session_records.h, session_store.h, session_create.h
struct Session;
struct SessionPage;
struct NewSessionRecord;
struct Message;
struct Project;
struct ProjectUpsert;
// account_store.h
struct DeviceIdentity;
struct GatewayBinding;
struct TokenUsageRow;
struct TokenUsageStatus;
struct LegacySyncRow;
// registry_records.h, registry_store.h
struct ApiEndpoint;
struct SelectionInputs;
struct ExtensionResource;
struct ExtensionResourceRecord;
struct LocalResourceRecord;
struct McpServerConfig;
struct LocalMcpServerRecord;
struct McpServerRegistration;
struct McpEnabledChange;
}  // namespace corvane::services

namespace corvane::services {

inline constexpr const char* kDatabaseFileName = "corvane.db";
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr ErrorReason kPoisonedLockReason{"poisoned_lock"};

struct DatabaseOptions {
  db::MigrationHooks migration;
  // The credential codec; by default the key file kCredentialKeyFileName in the data folder.
  std::shared_ptr<const CredentialCodec> credentials;
  int busy_timeout_ms = 5000;
};

class Database {
 public:
  // Opens (creating when missing) and migrates `app_data_dir`/corvane.db.
  static Task<Result<std::shared_ptr<Database>>> open(std::filesystem::path app_data_dir,
                                                      DatabaseOptions options = {});
  // The same for a database file at any path (tests, benchmarks).
  static Task<Result<std::shared_ptr<Database>>> open_file(std::filesystem::path file,
                                                           DatabaseOptions options);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs `job(db::Connection&) -> Result<T>` on the database thread.
  template <class F>
  Task<std::invoke_result_t<F&, db::Connection&>> run(F job);
  // Queues `job` at once and gives a handle to await its result later; jobs run in the order
  // they were queued (by run or start).
  template <class F>
  StartedJob<std::invoke_result_t<F&, db::Connection&>> start(F job);

  const std::filesystem::path& path() const { return path_; }
  const CredentialCodec& credentials() const { return *codec_; }
  std::shared_ptr<const CredentialCodec> credentials_ptr() const { return codec_; }

  // ---- sessions ----------------------------------------------------------------------------
  Task<Result<std::optional<Session>>> get_session(std::string id);
  Task<Result<std::optional<std::string>>> get_acp_session_id(std::string id);
  Task<Result<std::vector<Session>>> list_sessions();
  Task<Result<std::vector<Session>>> search_sessions(std::string keyword);
  // The two lists above as the window's JSON arrays (the session commands answer these).
  Task<Result<nlohmann::json>> list_sessions_json();
  Task<Result<nlohmann::json>> search_sessions_json(std::string keyword);
  Task<Result<SessionPage>> list_archived_sessions(std::uint32_t limit, std::uint32_t offset);
  Task<Result<SessionPage>> get_project_sessions_page(std::string project_path, std::uint32_t limit,
                                                      std::uint32_t offset);
  Task<Status> update_session_title(std::string id, std::string title);
  Task<Status> update_session_project_path(std::string id, std::string project_path);
  Task<Result<Session>> toggle_session_pin(std::string id);
  Task<Result<Session>> archive_session(std::string id);
  Task<Result<Session>> restore_session(std::string id);
  Task<Status> delete_session(std::string id);
  Task<Result<std::string>> export_session_markdown(std::string id);

  // ---- messages ----------------------------------------------------------------------------
  Task<Result<std::vector<Message>>> get_messages(std::string session_id);
  Task<Status> insert_message(Message m);

  // ---- projects and settings ---------------------------------------------------------------
  Task<Result<std::vector<Project>>> list_projects();
  Task<Status> upsert_project(ProjectUpsert p);
  Task<Result<Project>> toggle_project_pin(std::string path);
  Task<Result<std::optional<std::string>>> get_setting(std::string key);
  Task<Result<std::map<std::string, std::string>>> get_all_settings();
  Task<Status> set_setting(std::string key, std::string value);
  // Several settings read in one job, in the order of `keys`; the first failure ends it.
  Task<Result<std::vector<std::optional<std::string>>>> get_settings(std::vector<std::string> keys);
  // db::delete_settings in one job: the rows removed.
  Task<Result<std::int64_t>> delete_settings(std::vector<std::string> keys);

  // ---- device, usage, sign-in, gateway, legacy import, TFS --------------------------------
  Task<Result<DeviceIdentity>> ensure_device_identity();
  Task<Status> mark_first_report_sent();
  Task<Status> record_device_report_attempt(nlohmann::ordered_json attempt);
  Task<Status> record_token_usage(Message m);
  Task<Result<std::int64_t>> count_pending_token_usage();
  Task<Result<std::vector<TokenUsageRow>>> pending_token_usage(std::int64_t limit);
  Task<Status> mark_token_usage_uploaded(std::vector<std::string> ids);
  Task<Status> mark_token_usage_failed(std::string id, std::string error);
  Task<Result<TokenUsageStatus>> token_usage_status();
  Task<Result<AuthState>> load_auth_session();
  Task<Status> save_auth_session(AuthState state);
  Task<Status> clear_auth_session();
  Task<Status> delete_gateway_binding(std::string binding_id);
  Task<Result<std::optional<GatewayBinding>>> load_gateway_binding();
  Task<Result<nlohmann::json>> load_message_history_page(std::string session_id, std::int64_t limit,
                                                         std::optional<std::int64_t> before);
  Task<Result<std::optional<LegacySyncRow>>> get_legacy_sync_state(std::string fingerprint);
  Task<Result<std::optional<LegacySyncRow>>> latest_legacy_sync_decision();
  Task<Status> save_legacy_sync_decision(std::string fingerprint, std::string decision,
                                         std::optional<std::string> error);
  Task<Status> reset_legacy_sync_state();
  Task<Result<bool>> has_sessions_before_device_identity();

  // ---- endpoints, extensions, MCP servers, marketplace, experts ---------------------------
  Task<Result<std::vector<ApiEndpoint>>> list_api_endpoints();
  Task<Result<bool>> delete_api_endpoint(std::string id);
  Task<Status> save_endpoint(ApiEndpoint endpoint);
  Task<Result<SelectionInputs>> load_selection_inputs();
  Task<Result<std::vector<ExtensionResource>>> list_extension_resources();
  Task<Result<std::optional<ExtensionResourceRecord>>> get_extension_resource(std::string id);
  Task<Result<std::optional<ExtensionResource>>> set_extension_enabled(std::string id,
                                                                       bool enabled);
  Task<Status> delete_extension_resource(std::string id);
  Task<Status> upsert_local_resource(LocalResourceRecord record);
  Task<Status> mark_runtime_reload_required(std::uint64_t generation);
  Task<Status> mark_extension_resource_reload_required(std::string id, std::int64_t generation);
  Task<Status> mark_mcp_server_reload_required(std::string id, std::int64_t generation);
  Task<Status> complete_runtime_reload(std::int64_t generation);
  Task<Result<std::vector<McpServerConfig>>> list_mcp_servers();
  Task<Result<std::optional<McpServerConfig>>> find_mcp_server(std::string id);
  Task<Status> save_local_mcp_server(LocalMcpServerRecord record);
  Task<Result<McpServerConfig>> upsert_local_mcp_server(McpServerConfig config);
  Task<Result<McpEnabledChange>> set_mcp_server_enabled(std::string id, bool enabled);
  Task<Result<McpServerConfig>> set_mcp_display_name(std::string id,
                                                     std::optional<std::string> name);
  Task<Result<McpServerConfig>> set_mcp_plain_http_origin(std::string id, std::string origin);
  Task<Status> upsert_tfs_builtin_mcp_servers(std::vector<McpServerRegistration> list);
  Task<Status> delete_mcp_server(std::string id);

 private:
  // What the database thread owns; jobs hold it, so it outlives the handle if they must.
  struct Core {
    db::Connection conn;
    // Runs one job with the rules above.
    template <class R, class F>
    R run_job(F& job);
    void after_job();
    void after_exception(const char* what);
  };

  Database(std::filesystem::path path, std::shared_ptr<const CredentialCodec> codec);

  std::filesystem::path path_;
  std::shared_ptr<const CredentialCodec> codec_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<SerialThread> thread_;
};

template <class R, class F>
R Database::Core::run_job(F& job) {
  if (!conn.is_open()) return R(Error::plain("database is closed"));
  try {
    R result = job(conn);
    after_job();
    return result;
  } catch (const std::exception& e) {
    after_exception(e.what());
  } catch (...) {
    after_exception("unknown exception");
  }
  return R(Error::plain(kPoisonedLockText, kPoisonedLockReason));
}

template <class F>
Task<std::invoke_result_t<F&, db::Connection&>> Database::run(F job) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  static_assert(corvane::detail::is_result_v<R>, "a database job returns a Result");
  // Not a coroutine of its own: the serial thread's run() is the task, one coroutine per
  // result type, and it hands the job over when it first runs.
  auto on_thread = [core = core_, job = std::move(job)]() mutable -> R {
    return core->template run_job<R>(job);
  };
  return thread_->run(std::move(on_thread));
}

template <class F>
StartedJob<std::invoke_result_t<F&, db::Connection&>> Database::start(F job) {
  using R = std::invoke_result_t<F&, db::Connection&>;
  static_assert(corvane::detail::is_result_v<R>, "a database job returns a Result");
  auto on_thread = [core = core_, job = std::move(job)]() mutable -> R {
    return core->template run_job<R>(job);
  };
  return thread_->start(std::move(on_thread));
}

}  // namespace corvane::services
