// The blocking store operations of sessions, messages, projects and settings.
//
// Each function runs its statements on the connection it is given, which its caller holds on
// the database thread (Database::run); none locks, none waits on anything asynchronous, so one
// may call another inside the same job or transaction. The asynchronous forms that commands
// and services call are the members of Database (database.h).
//
// Ordering: table timestamps mix SQLite's datetime('now') text and RFC 3339 text, which do not
// sort as text (a blank sorts before "T"). Every ordering or comparison by time therefore goes
// through julianday(), with the rowid as the tie-break, instead of comparing the texts.
//
// Lists skip a row that cannot be read, with a warning, instead of failing the whole list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/db/session_records.h"
#include "services/db/sqlite.h"

namespace corvane::services {

// A page of sessions and the count of all sessions that match the listing's filter.
struct SessionPage {
  std::vector<Session> sessions;
  std::int64_t total = 0;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;

  nlohmann::json to_json() const;
};

// What the guarded save found for a message id.
enum class SaveCheck { fresh, repeat };

// A project as `project_open` and the gateway store it. The pin is changed only when `pin`
// is given; otherwise a stored project keeps its pin (a new one starts unpinned).
struct ProjectUpsert {
  struct Pin {
    bool pinned = false;
    std::optional<std::string> pinned_at;
  };
  std::string path;
  std::string name;
  std::optional<std::string> metadata;
  std::optional<Pin> pin;
  // An existing row keeps its metadata (`metadata` then only fills a new row).
  bool keep_metadata = false;
};

// The error texts other modules compare against.
inline constexpr std::string_view kRunLeaseRequired =
    "RUN_LEASE_REQUIRED: 本轮结果必须使用已登记的执行身份保存";
inline constexpr std::string_view kMessageConflict = "消息 ID 已存在，但保存内容不一致";
inline constexpr std::string_view kSessionNotFoundCode = "SESSION_NOT_FOUND: 会话不存在";
// Moving or deleting a session is refused while one of its runs is open: disposing its agent
// underneath would leave the run open with nobody to finish it.
inline constexpr std::string_view kSessionRunActive =
    "SESSION_RUN_ACTIVE: 会话仍有进行中的执行，请先停止后再试";

namespace db {

// ---- sessions ----------------------------------------------------------------------------

Result<std::optional<Session>> query_session(Connection& conn, std::string_view id);
Result<std::optional<std::string>> query_acp_session_id(Connection& conn, std::string_view id);
Result<std::vector<Session>> list_sessions(Connection& conn);
Result<std::vector<Session>> search_sessions(Connection& conn, std::string_view keyword);
// The same two lists as the JSON arrays the window receives, built straight from the rows.
Result<nlohmann::json> list_sessions_json(Connection& conn);
Result<nlohmann::json> search_sessions_json(Connection& conn, std::string_view keyword);
Result<SessionPage> list_archived_sessions(Connection& conn, std::uint32_t limit,
                                           std::uint32_t offset);
// The active sessions whose stored project path is one of the spellings of `project_path`
// (project_identity.h; letter case counts), in the list order, and their count.
Result<SessionPage> list_project_sessions_page(Connection& conn, std::string_view project_path,
                                               std::uint32_t limit, std::uint32_t offset);

Status insert_session(Connection& conn, const Session& s);
// A session or project an import from an older release brings, with its own times, unpinned and
// not archived; inside the caller's transaction.
Status insert_imported_session(Connection& conn, std::string_view id, std::string_view title,
                               const std::optional<std::string>& project_path, std::string_view model,
                               std::string_view created_at, std::string_view updated_at);
Status insert_imported_project(Connection& conn, std::string_view path, std::string_view name,
                               std::string_view last_opened_at, const std::optional<std::string>& metadata);
Status update_session_title(Connection& conn, std::string_view id, std::string_view title);
// Refuses with kSessionRunActive while the session has an open run; does not check existence.
Status update_session_project_path(Connection& conn, std::string_view id,
                                   std::string_view project_path);
Result<Session> toggle_session_pin(Connection& conn, std::string_view id);
Result<Session> archive_session(Connection& conn, std::string_view id);
Result<Session> restore_session(Connection& conn, std::string_view id);
// Refuses with kSessionRunActive while the session has an open run; an unknown id is no error.
Status delete_session(Connection& conn, std::string_view id);
Result<bool> has_open_run(Connection& conn, std::string_view session_id);

// ---- the columns other stores keep in the session row ----------------------------------------
//
// This store is the one writer of the sessions table; the stores that own a column (the
// endpoint selection, the agent's session id, the expert binding, the queue's pause and
// revision) write it through these, inside the transaction they already hold. Each is one
// statement and opens no transaction of its own; those answering a count answer the rows
// changed (0 or 1), and the caller decides what a missing row means.

// The endpoint and model of a session that is not archived.
Result<std::int64_t> set_session_selection(Connection& conn, std::string_view id,
                                           std::string_view endpoint_id, std::string_view model);
// The agent's own session id of a session that is not archived.
Result<std::int64_t> set_agent_session_id(Connection& conn, std::string_view id,
                                          std::string_view acp_session_id);
// The expert a new session is bound to (its profile id and stored snapshot) and its endpoint.
Status set_session_expert(Connection& conn, std::string_view id,
                          const std::optional<std::string>& expert_profile_id,
                          const std::optional<std::string>& expert_snapshot_json,
                          const std::optional<std::string>& endpoint_id);
// The two expert columns of a session's binding change (NULL, NULL unbinds it).
Status set_session_expert_copy(Connection& conn, std::string_view id,
                               const std::optional<std::string>& expert_profile_id,
                               const std::optional<std::string>& expert_snapshot_json);
// The queue paused for `reason`; a pause for a configuration change keeps that reason. The
// queue's revision moves on.
Result<std::int64_t> pause_session_queue_row(Connection& conn, std::string_view id,
                                             std::string_view reason);
// The queue no longer paused, its reason cleared, its revision moved on.
Result<std::int64_t> resume_session_queue_row(Connection& conn, std::string_view id);
// Only the queue's revision moved on.
Result<std::int64_t> bump_session_queue_row(Connection& conn, std::string_view id);


// ---- messages ----------------------------------------------------------------------------

// All messages of a session, oldest first.
Result<std::vector<Message>> query_message(Connection& conn, std::string_view session_id);
// The message with this id in this session, if any.
Result<std::optional<Message>> query_message_by_id(Connection& conn, std::string_view session_id,
                                                   std::string_view message_id);
// The message row and the touch of its session, in one transaction.
Status insert_message(Connection& conn, const Message& m);
// What insert_session_messages_if_new did with a message.
enum class NewMessage { inserted, already_stored, no_session };
// The rows of messages of one session (the first message's; a message of another session is an
// error), inside the caller's transaction, each stored when no message has its id and the
// session exists, through one prepared statement. The session is looked up once and not
// touched: a caller storing many messages touches each session once, with touch_sessions.
// `outcomes` receives what was done with each message, in order; an error ends the batch, and
// the rows stored before it stay in the caller's transaction.
Status insert_session_messages_if_new(Connection& conn, std::span<const Message> messages,
                                      std::vector<NewMessage>& outcomes);
// Sets each session's `updated_at` to the current time.
Status touch_sessions(Connection& conn, const std::vector<std::string>& session_ids);
// The guard of a save: whether the message is new or an accepted repeat, else why it may not be
// saved. Database::save_message adds the experts area's hand-off check before it inserts.
Result<SaveCheck> save_message_checked(Connection& conn, const Message& m);
// A notice of Corvane's own in the chat (role "system", `text` as its content), saved once:
// nothing is saved when the message it would follow already is the same notice. It stands
// just before the input the session is sending now (its earliest user message of a run still
// open), else at the end. The saved message, or none.
Result<std::optional<Message>> save_chat_notice(Connection& conn, std::string_view session_id,
                                                std::string_view text);

// The Markdown document of a session and its messages; `now_local` is "%Y-%m-%d %H:%M:%S" in
// local time, and so are the messages' times (the window shows local time too). The stored
// default title reads as a new session in the page's language.
Result<std::string> export_session_markdown(Connection& conn, std::string_view id,
                                            std::string_view now_local);

// ---- projects ----------------------------------------------------------------------------

Result<std::vector<Project>> list_projects(Connection& conn);
Result<std::optional<Project>> query_project(Connection& conn, std::string_view path);
Status upsert_project(Connection& conn, const ProjectUpsert& p);
Result<Project> toggle_project_pin(Connection& conn, std::string_view path);

// The ids of every session of the project of `path` (archived ones too), matched as the
// session listing matches them (project_identity.h; letter case counts). No order.
Result<std::vector<std::string>> list_project_session_ids(Connection& conn,
                                                          std::string_view path);
// The rows of other areas that belong to a project by its path text or its key (the
// artifacts). Their area writes them; the project's delete and move below call these inside
// their own transaction, so the project and its rows go or move together. Each runs its
// statements on the connection given and opens no transaction.
struct ProjectDependents {
  // Every row of the project of `path` or `key`.
  Status (*remove)(Connection& conn, std::string_view path, std::string_view key);
  // Every row of the project of `old_path` or `old_key` now names `new_path` and `new_key`,
  // updated at `updated_at` (the store's RFC 3339 text).
  Status (*move)(Connection& conn, std::string_view old_path, std::string_view old_key,
                 std::string_view new_path, std::string_view new_key,
                 std::string_view updated_at);
};

// In one transaction: every session of the project (their messages, traces, runs and queue
// rows go with them through the foreign keys), its dependents (by the path text or `key`) and
// the row of `path` itself. Rows of other spellings of the same folder stay. A missing row is
// no error.
Status delete_project(Connection& conn, std::string_view path, std::string_view key,
                      const ProjectDependents& dependents);

// What a project move changed: the new row and the sessions that now name the new path.
struct ProjectRelocation {
  Project project;
  std::vector<std::string> moved_session_ids;
};
// Moves the project of `old_path` to `new_path`: the new row takes the old row's pin and
// metadata, `name` and the time of the move; every session of the old project names
// `new_path` and forgets its agent session; the dependents take `new_path` and `new_key`; the
// old row goes. The same text for both writes nothing and gives the row as it is. "Project not
// found: " and the old path when it has no row.
Result<ProjectRelocation> relocate_project(Connection& conn, std::string_view old_path,
                                           std::string_view new_path, std::string_view name,
                                           std::string_view old_key, std::string_view new_key,
                                           const ProjectDependents& dependents);

// ---- settings ----------------------------------------------------------------------------

Result<std::optional<std::string>> query_setting(Connection& conn, std::string_view key);
// Every stored setting, by key.
Result<std::map<std::string, std::string>> query_all_settings(Connection& conn);
Status upsert_setting(Connection& conn, std::string_view key, std::string_view value);
// One DELETE per key, in order and without a transaction, stopping at the first failure; the
// number of rows removed.
Result<std::int64_t> delete_settings(Connection& conn, const std::vector<std::string>& keys);

}  // namespace db
}  // namespace corvane::services
