/*
 * Reads and writes the stored sessions, messages, projects and settings in SQLite. The functions
 * work on the connection they are given and report failures as a Result or Status; nothing is kept
 * between calls except constant SQL texts. Session and message lists run through shared collectors
 * that map rows one by one and step over unreadable ones. Writes that depend on an earlier check,
 * or that must change several tables together, open an immediate transaction, do their reads and
 * writes inside it and commit last. save_message_checked only decides whether a message is new,
 * repeated or in conflict, while the insert functions do the storing.
 */
#include "services/db/session_store.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/json_write.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "services/db/project_identity.h"
#include "services/db/registry_records.h"

namespace corvane::services {

// Builds the page answer by copying the sessions, so the page stays usable afterwards. The total
// comes from a separate count query, so it can be larger than the number of sessions listed, both
// because of paging and because unreadable rows are skipped but still counted.
nlohmann::json SessionPage::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Session& s : sessions) list.push_back(s.to_json());
  nlohmann::json out = nlohmann::json::object();
  out["sessions"] = std::move(list);
  out["total"] = total;
  out["offset"] = offset;
  out["limit"] = limit;
  return out;
}

namespace db {

namespace {

// Used here for pin, archive and notice times, while many updates let SQLite write
// datetime('now'). The tables can therefore hold two text forms of a time, which is why most
// orderings compare through julianday() rather than as plain text.
std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

// Runs a query of whole session rows and hands each mapped session to `take`; a row that cannot
// be read is skipped with a warning.
template <class Take>
Status for_each_session(Connection& conn, std::string_view sql, SqlArgs args, Take&& take) {
  // Counts rows from zero, unreadable ones included, so the warning names the place in the query's
  // result. With three rows of which the second fails, the warning says 1 and the caller receives
  // two sessions.
  std::size_t position = 0;
  return conn.for_each(sql, args, [&](const Row& row) -> Status {
    auto mapped = map_session_row(row);
    if (mapped) {
      take(std::move(*mapped));
    } else {
      spdlog::warn("skipping unreadable session row {}: {}", position, mapped.error().message);
    }
    ++position;
    // An unreadable row still reports success, because an error status from this callback would
    // end the whole read.
    return {};
  });
}

// Gathers the sessions in query order. If the query itself fails, the sessions read so far are
// dropped and the error is returned, so a caller does not mistake a partial list for a full one.
Result<std::vector<Session>> collect_sessions(Connection& conn, std::string_view sql,
                                              SqlArgs args) {
  std::vector<Session> out;
  Status s = for_each_session(conn, sql, args, [&](Session&& session) {
    out.push_back(std::move(session));
  });
  if (!s) return std::move(s).error();
  return out;
}

// The window's list answer straight from the rows: each session goes into the array as it is
// read, its texts moved rather than copied (the list of all sessions is the sidebar's read).
Result<nlohmann::json> collect_sessions_json(Connection& conn, std::string_view sql, SqlArgs args) {
  nlohmann::json::array_t out;
  Status s = for_each_session(conn, sql, args, [&](Session&& session) {
    // The move selects the && overload of to_json, which takes the texts out of the session;
    // without it the const& overload would copy them.
    out.push_back(std::move(session).to_json());
  });
  if (!s) return std::move(s).error();
  // Moving the finished array into the JSON value avoids copying the entries a second time.
  return nlohmann::json(std::move(out));
}

// The message counterpart of for_each_session and collect_sessions in one: unreadable rows are
// logged and left out, a failed query gives an error instead of a list.
Result<std::vector<Message>> collect_messages(Connection& conn, std::string_view sql,
                                              SqlArgs args) {
  std::vector<Message> out;
  std::size_t position = 0;
  Status s = conn.for_each(sql, args, [&](const Row& row) -> Status {
    auto mapped = map_message_row(row);
    if (mapped) {
      out.push_back(std::move(*mapped));
    } else {
      spdlog::warn("skipping unreadable message row {}: {}", position, mapped.error().message);
    }
    ++position;
    return {};
  });
  if (!s) return std::move(s).error();
  return out;
}

// Selects the columns in the order map_session_row reads them by position, so whole-session reads
// should be built here. `rest` is pasted in as SQL text; values belong in bound parameters, not in
// this string.
std::string session_select(std::string_view rest) {
  return fmt::format("SELECT {} FROM sessions {}", kSessionColumns, rest);
}

// The pin toggle shared by sessions and projects.
struct PinTarget {
  // Takes the key as ?1 and must have the pinned flag as its first column.
  std::string_view read_sql;
  // Takes the new flag as ?1, the pin time as ?2 and the key as ?3; both statements of a target
  // have to keep to this numbering.
  std::string_view write_sql;
  std::string_view not_found;
  // Not used by toggle_pin itself; the callers put it before the key when the row cannot be read
  // back after the update.
  std::string_view gone_after;
};

// Reads the flag and writes its opposite, so the caller must hold a write transaction around the
// call: two toggles that both read 0 would otherwise both write 1. A missing row is an error made
// of the not_found text and the key.
Status toggle_pin(Connection& conn, const PinTarget& t, std::string_view key) {
  auto current =
      conn.query_row<std::int32_t>(t.read_sql, {key}, [](const Row& row) { return row.i32(0); });
  if (!current) return std::move(current).error();
  if (!*current) return Error::plain(fmt::format("{}{}", t.not_found, key));
  // The outer level of `current` is the query's success, the inner one whether a row was found.
  // Zero means unpinned, so 0 becomes 1 and any other value becomes 0.
  const bool pin = **current == 0;
  std::optional<std::string> pinned_at;
  // Unpinning leaves the time empty, so the update clears the old pin time together with the flag.
  if (pin) pinned_at = now_rfc3339();
  auto r = conn.execute(t.write_sql, {pin ? 1 : 0, pinned_at, key});
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace

// ---- sessions ----------------------------------------------------------------------------

Result<std::optional<Session>> query_session(Connection& conn, std::string_view id) {
  // Gives an error for a failed read and an empty optional for an unknown id, and callers must
  // test both levels. The row goes straight to the mapper, without the skip and warning used for
  // lists.
  return conn.query_row<Session>(session_select("WHERE id = ?1"), {id}, map_session_row);
}

// Separates a missing session from a session without an agent id: the first is an error with the
// not-found code, the second a successful empty optional. The query result therefore has two
// optional levels, the row and the column.
Result<std::optional<std::string>> query_acp_session_id(Connection& conn, std::string_view id) {
  auto row = conn.query_row<std::optional<std::string>>(
      "SELECT acp_session_id FROM sessions WHERE id = ?1", {id},
      [](const Row& r) { return r.opt_text(0); });
  if (!row) return std::move(row).error();
  if (!*row) return Error::plain(std::string(kSessionNotFoundCode));
  return std::move(**row);
}

// Pinned sessions come first, latest pin on top, then the rest by last update. julianday() is
// needed because as text a space sorts before T, so 12:00 written by datetime('now') would rank
// below 08:00 of the same day in RFC 3339 form. Unpinned rows have no pin time and tie there;
// rowid settles updates within the same second.
constexpr std::string_view kListWhere =
    "WHERE archived_at IS NULL ORDER BY pinned DESC, julianday(pinned_at) DESC, "
    "julianday(updated_at) DESC, rowid DESC";
// Matches the keyword anywhere in the title, so an empty keyword matches all unarchived titles.
// Pinned sessions get no precedence here, and the result stops at the 50 most recently updated.
constexpr std::string_view kSearchWhere =
    "WHERE archived_at IS NULL AND title LIKE '%' || ?1 || '%' "
    "ORDER BY julianday(updated_at) DESC, rowid DESC LIMIT 50";

Result<std::vector<Session>> list_sessions(Connection& conn) {
  return collect_sessions(conn, session_select(kListWhere), {});
}

Result<std::vector<Session>> search_sessions(Connection& conn, std::string_view keyword) {
  return collect_sessions(conn, session_select(kSearchWhere), {keyword});
}

// Shares its WHERE and ORDER BY text with list_sessions, so the window's list and the typed list
// agree in content and order; a change to kListWhere reaches both.
Result<nlohmann::json> list_sessions_json(Connection& conn) {
  return collect_sessions_json(conn, session_select(kListWhere), {});
}

Result<nlohmann::json> search_sessions_json(Connection& conn, std::string_view keyword) {
  return collect_sessions_json(conn, session_select(kSearchWhere), {keyword});
}

// Archived sessions, latest archive time first, with the id as tie-breaker so that pages do not
// shuffle sessions archived at the same moment.
Result<SessionPage> list_archived_sessions(Connection& conn, std::uint32_t limit,
                                           std::uint32_t offset) {
  SessionPage page;
  // Keeps the page size between 1 and 200: 0 becomes 1, 50 stays 50 and 500 becomes 200. The
  // adjusted value is also what the page reports, so a caller should step its offset by page.limit
  // rather than by the limit it asked for.
  page.limit = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 200);
  page.offset = offset;
  auto rows = collect_sessions(
      conn,
      session_select("WHERE archived_at IS NOT NULL ORDER BY archived_at DESC, id DESC "
                     "LIMIT ?1 OFFSET ?2"),
      {page.limit, offset});
  if (!rows) return std::move(rows).error();
  page.sessions = std::move(*rows);
  // Counts the whole archive with the same condition as the page query; the two conditions must be
  // changed together or the total no longer fits the pages.
  auto total = conn.query_i64("SELECT COUNT(*) FROM sessions WHERE archived_at IS NOT NULL");
  if (!total) return std::move(total).error();
  page.total = *total;
  return page;
}

// Pages through the unarchived sessions of one project in the same order as the main list. Unlike
// the archive page it takes the limit as given, so a limit of 0 yields no sessions but still the
// total.
Result<SessionPage> list_project_sessions_page(Connection& conn, std::string_view project_path,
                                               std::uint32_t limit, std::uint32_t offset) {
  const std::string condition = fmt::format("{} AND archived_at IS NULL", kSessionProjectCondition);
  // The project condition is matched against a JSON list of the path's spellings, bound as ?1, so
  // that sessions stored under another spelling of the same path are found too. Both the page and
  // the count bind it at that position.
  const std::string spellings = project_path_spellings_json(project_path);
  SessionPage page;
  page.limit = limit;
  page.offset = offset;
  auto rows = collect_sessions(
      conn,
      session_select(fmt::format("WHERE {} ORDER BY pinned DESC, julianday(pinned_at) DESC, "
                                 "julianday(updated_at) DESC, rowid DESC LIMIT ?2 OFFSET ?3",
                                 condition)),
      {spellings, limit, offset});
  if (!rows) return std::move(rows).error();
  page.sessions = std::move(*rows);
  auto total =
      conn.query_i64(fmt::format("SELECT COUNT(*) FROM sessions WHERE {}", condition), {spellings});
  if (!total) return std::move(total).error();
  page.total = *total;
  return page;
}

// Stores the record exactly as given, including its times, pin and archive state; nothing is
// filled in or stamped here.
Status insert_session(Connection& conn, const Session& s) {
  auto r = conn.execute(
      "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, pinned, "
      "pinned_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {s.id, s.title, s.project_path, s.model, s.created_at, s.updated_at, s.pinned ? 1 : 0,
       s.pinned_at, s.archived_at});
  if (!r) return std::move(r).error();
  return {};
}

// An imported session starts unpinned and unarchived, with its own creation and update times kept
// so that it sorts by its original age and not by the time of the import.
Status insert_imported_session(Connection& conn, std::string_view id, std::string_view title,
                               const std::optional<std::string>& project_path, std::string_view model,
                               std::string_view created_at, std::string_view updated_at) {
  auto ins = conn.execute(
      "INSERT INTO sessions (id, title, project_path, model, created_at, updated_at, pinned, "
      "pinned_at, archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, NULL, NULL)",
      {id, title, project_path, model, created_at, updated_at});
  if (!ins) return std::move(ins).error();
  return {};
}

// Has no conflict clause, and the path is unique in the table, so importing a path that is already
// stored fails instead of overwriting that project. upsert_project is the one that updates an
// existing row.
Status insert_imported_project(Connection& conn, std::string_view path, std::string_view name,
                               std::string_view last_opened_at, const std::optional<std::string>& metadata) {
  auto ins = conn.execute("INSERT INTO projects (path, name, last_opened_at, metadata) VALUES (?1, ?2, ?3, ?4)",
                          {path, name, last_opened_at, metadata});
  if (!ins) return std::move(ins).error();
  return {};
}

// Also stamps the update time, which moves the session up in the lists. An unknown id changes no
// row and is still reported as success.
Status update_session_title(Connection& conn, std::string_view id, std::string_view title) {
  auto r = conn.execute(
      "UPDATE sessions SET title = ?1, updated_at = datetime('now') WHERE id = ?2", {title, id});
  if (!r) return std::move(r).error();
  return {};
}

// True when at least one run checkpoint of the session is in a phase other than closed. The answer
// holds only for the moment of the read, so callers that act on it ask inside their immediate
// transaction.
Result<bool> has_open_run(Connection& conn, std::string_view session_id) {
  auto v = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints WHERE session_id = ?1 AND "
      "phase <> 'closed')",
      {session_id});
  if (!v) return std::move(v).error();
  return *v != 0;
}

// Returns the number of rows changed: 0 means the session is missing or archived, and the caller
// has to tell that from an error. The update time is left alone, so choosing a model does not
// reorder the list.
Result<std::int64_t> set_session_selection(Connection& conn, std::string_view id,
                                           std::string_view endpoint_id, std::string_view model) {
  return conn.execute(
      "UPDATE sessions SET endpoint_id = ?1, model = ?2 WHERE id = ?3 AND archived_at IS NULL",
      {endpoint_id, model, id});
}

// Follows the same rule as set_session_selection: an archived or unknown session gives 0 and no
// change.
Result<std::int64_t> set_agent_session_id(Connection& conn, std::string_view id,
                                          std::string_view acp_session_id) {
  return conn.execute(
      "UPDATE sessions SET acp_session_id = ?1 WHERE id = ?2 AND archived_at IS NULL",
      {acp_session_id, id});
}

// Replaces the expert profile, its snapshot and the endpoint together; an empty optional clears
// its column instead of keeping the old value. Use set_session_expert_copy when the endpoint has
// to stay as it is.
Status set_session_expert(Connection& conn, std::string_view id,
                          const std::optional<std::string>& expert_profile_id,
                          const std::optional<std::string>& expert_snapshot_json,
                          const std::optional<std::string>& endpoint_id) {
  auto r = conn.execute(
      "UPDATE sessions SET expert_profile_id = ?1, expert_snapshot_json = ?2, endpoint_id = ?3 "
      "WHERE id = ?4",
      {expert_profile_id, expert_snapshot_json, endpoint_id, id});
  if (!r) return std::move(r).error();
  return {};
}

Status set_session_expert_copy(Connection& conn, std::string_view id,
                               const std::optional<std::string>& expert_profile_id,
                               const std::optional<std::string>& expert_snapshot_json) {
  auto r = conn.execute("UPDATE sessions SET expert_profile_id = ?1, expert_snapshot_json = ?2 WHERE id = ?3",
                        {expert_profile_id, expert_snapshot_json, id});
  if (!r) return std::move(r).error();
  return {};
}

// A pause for configuration_changed keeps its reason when another pause follows; any other reason,
// or none, is replaced by the new one. SQLite evaluates the CASE on the row's old values. The
// revision rises even if the queue was paused already, so a repeated pause counts as a change as
// well.
Result<std::int64_t> pause_session_queue_row(Connection& conn, std::string_view id,
                                             std::string_view reason) {
  return conn.execute(
      "UPDATE sessions SET queue_paused=1,queue_pause_reason=CASE WHEN "
      "queue_pause_reason='configuration_changed' THEN queue_pause_reason ELSE ?1 END,"
      "queue_revision=queue_revision+1 WHERE id=?2",
      {reason, id});
}

// Clears the reason along with the flag, including configuration_changed, so the next pause can
// record its own reason again.
Result<std::int64_t> resume_session_queue_row(Connection& conn, std::string_view id) {
  return conn.execute(
      "UPDATE sessions SET queue_paused=0,queue_pause_reason=NULL,queue_revision=queue_revision+1 "
      "WHERE id=?1",
      {id});
}

// Raises the revision without touching the pause state, for a change that only needs to be noticed
// through the number.
Result<std::int64_t> bump_session_queue_row(Connection& conn, std::string_view id) {
  return conn.execute("UPDATE sessions SET queue_revision=queue_revision+1 WHERE id=?1", {id});
}

Status update_session_project_path(Connection& conn, std::string_view id,
                                   std::string_view project_path) {
  // Immediate mode takes the write lock before the check for open runs. Otherwise another
  // connection could open a run between that check and the update.
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto open = has_open_run(conn, id);
  if (!open) return std::move(open).error();
  if (*open) return Error::from_text(kSessionRunActive);
  // The agent's session id is cleared in the same statement as the path change, so a session is
  // not left with a new path and the agent id that belonged to the old one.
  auto r = conn.execute(
      "UPDATE sessions SET project_path = ?1, acp_session_id = NULL, "
      "updated_at = datetime('now') WHERE id = ?2",
      {project_path, id});
  if (!r) return std::move(r).error();
  return tx->commit();
}

// The toggle and the read-back share one transaction, so the returned session shows the state this
// call wrote and not that of a later toggle. Commit comes last: if the read-back fails, the
// function returns before the change is committed.
Result<Session> toggle_session_pin(Connection& conn, std::string_view id) {
  static constexpr PinTarget kSession{
      "SELECT pinned, pinned_at FROM sessions WHERE id = ?1",
      "UPDATE sessions SET pinned = ?1, pinned_at = ?2 WHERE id = ?3",
      "Session not found: ", "Session not found after update: "};
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (auto s = toggle_pin(conn, kSession, id); !s) return std::move(s).error();
  auto session = query_session(conn, id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain(fmt::format("{}{}", kSession.gone_after, id));
  if (auto s = tx->commit(); !s) return std::move(s).error();
  // Two dereferences, one for the Result and one for the optional; both were tested above.
  return std::move(**session);
}

// COALESCE keeps an archive time that is already set, so archiving twice succeeds without moving
// the session to the top of the archive.
Result<Session> archive_session(Connection& conn, std::string_view id) {
  auto r = conn.execute("UPDATE sessions SET archived_at = COALESCE(archived_at, ?1) WHERE id = ?2",
                        {now_rfc3339(), id});
  if (!r) return std::move(r).error();
  // SQLite counts matched rows even if their values stay the same, so 0 means that the id is
  // unknown and not that the session was archived before.
  if (*r == 0) return Error::plain(fmt::format("Session not found: {}", id));
  auto session = query_session(conn, id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain(fmt::format("Session not found after archive: {}", id));
  return std::move(**session);
}

// Clears the archive time, which brings the session back into the normal lists. A session that was
// not archived passes through unchanged, and only an unknown id is refused. The update time is not
// touched, so the session returns to its old place.
Result<Session> restore_session(Connection& conn, std::string_view id) {
  auto r = conn.execute("UPDATE sessions SET archived_at = NULL WHERE id = ?1", {id});
  if (!r) return std::move(r).error();
  if (*r == 0) return Error::plain(fmt::format("Session not found: {}", id));
  auto session = query_session(conn, id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain(fmt::format("Session not found after restore: {}", id));
  return std::move(**session);
}

Status delete_session(Connection& conn, std::string_view id) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  // A session with an open run is refused, under the same lock as the delete, so a run cannot
  // start between the two. An id that does not exist passes and deletes nothing.
  auto open = has_open_run(conn, id);
  if (!open) return std::move(open).error();
  if (*open) return Error::from_text(kSessionRunActive);
  auto r = conn.execute("DELETE FROM sessions WHERE id = ?1", {id});
  if (!r) return std::move(r).error();
  return tx->commit();
}

// ---- messages ----------------------------------------------------------------------------

Result<std::vector<Message>> query_message(Connection& conn, std::string_view session_id) {
  // Returns the whole conversation despite the singular name, oldest first. Messages with equal
  // times keep their insertion order through rowid; save_chat_notice depends on this ordering to
  // place its notices.
  return collect_messages(conn,
                          fmt::format("SELECT {} FROM messages WHERE session_id = ?1 "
                                      "ORDER BY julianday(created_at) ASC, rowid ASC",
                                      kMessageColumns),
                          {session_id});
}

// Both ids must match, so a message stored under a different session reads as not found.
Result<std::optional<Message>> query_message_by_id(Connection& conn, std::string_view session_id,
                                                   std::string_view message_id) {
  return conn.query_row<Message>(
      fmt::format("SELECT {} FROM messages WHERE id = ?1 AND session_id = ?2", kMessageColumns),
      {message_id, session_id}, map_message_row);
}

namespace {

// The eleven columns are bound by position in step_message_row, so the list, its bind order and
// the VALUES clauses of both inserts must change together. The trailing space lets a clause be
// appended directly.
constexpr std::string_view kInsertMessageColumns =
    "INSERT INTO messages (id, session_id, role, content, tokens_used, created_at, model, "
    "duration_ms, timing, usage, blocks) ";

// One message row through `stmt` (an insert of kInsertMessageColumns), which is left reset for
// the next; whether a row was stored.
Result<bool> step_message_row(Statement& stmt, const Message& m) {
  // These stay empty for an absent timing, usage or blocks, so the column gets NULL and not the
  // text "null".
  std::optional<std::string> timing, usage, blocks;
  if (m.timing) timing = m.timing->to_json();
  if (m.usage) usage = m.usage->to_json();
  if (m.blocks) blocks = dump_compact(*m.blocks);
  if (Status b = stmt.bind_all({m.id, m.session_id, m.role, m.content, m.tokens_used, m.created_at, m.model,
                                m.duration_ms, timing, usage, blocks});
      !b)
    return std::move(b).error();
  auto more = stmt.step();
  if (!more) return std::move(more).error();
  // Must be read directly after the step, before another write on this connection replaces the
  // count. It is 1 for a stored row and 0 where ON CONFLICT DO NOTHING met an existing id.
  const bool stored = sqlite3_changes64(sqlite3_db_handle(stmt.raw())) > 0;
  // The batch insert runs one prepared statement many times, and a statement has to be reset
  // before it can be bound again.
  if (Status r = stmt.reset(); !r) return std::move(r).error();
  return stored;
}

Result<bool> insert_message_row(Connection& conn, const Message& m, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::move(stmt).error();
  return step_message_row(*stmt, m);
}

}  // namespace

// Stores the message and updates its session's time as one change. There is no conflict clause, so
// an id that is already stored is an error here; save_message_checked can sort out repeats
// beforehand. save_chat_notice calls this with its own transaction already open on the connection.
Status insert_message(Connection& conn, const Message& m) {
  static const std::string sql =
      std::string(kInsertMessageColumns) + "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (auto r = insert_message_row(conn, m, sql); !r) return std::move(r).error();
  if (Status s = touch_sessions(conn, {m.session_id}); !s) return s;
  return tx->commit();
}

// Inserts a batch of messages of one session and appends one outcome per message, in order. Ids
// already stored are left as they are, and an id given twice in the batch comes out as inserted,
// then already_stored. It opens no transaction and does not touch the session's update time; both
// are up to the caller, and on an error the earlier rows and outcomes remain.
Status insert_session_messages_if_new(Connection& conn, std::span<const Message> messages,
                                      std::vector<NewMessage>& outcomes) {
  if (messages.empty()) return {};
  const std::string& session_id = messages.front().session_id;
  // Asked once for the whole batch, because the loop below requires the messages to share this
  // session id.
  auto session = conn.query_i64("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", {session_id});
  if (!session) return std::move(session).error();
  static const std::string sql = std::string(kInsertMessageColumns) +
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                                 "ON CONFLICT(id) DO NOTHING";
  auto insert = conn.prepare_cached(sql);
  if (!insert) return std::move(insert).error();
  for (const Message& m : messages) {
    // Checked message by message, so a foreign message stops the batch only when it is reached,
    // after those before it were handled.
    if (m.session_id != session_id)
      return Error::plain(fmt::format("message {} is not of session {}", m.id, session_id));
    if (*session) {
      auto inserted = step_message_row(*insert, m);
      if (!inserted) return std::move(inserted).error();
      outcomes.push_back(*inserted ? NewMessage::inserted : NewMessage::already_stored);
      continue;
    }
    // Without its session a message is stored nowhere; whether its id is known already only
    // tells the import's two counts apart.
    auto stored = conn.query_i64("SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?1)", {m.id});
    if (!stored) return std::move(stored).error();
    outcomes.push_back(*stored ? NewMessage::already_stored : NewMessage::no_session);
  }
  return {};
}

// Runs one update per id; ids without a session change nothing. A failure leaves the earlier
// updates in place unless the caller has a transaction open, as insert_message does.
Status touch_sessions(Connection& conn, const std::vector<std::string>& session_ids) {
  for (const std::string& id : session_ids) {
    auto touch = conn.execute("UPDATE sessions SET updated_at = datetime('now') WHERE id = ?1", {id});
    if (!touch) return std::move(touch).error();
  }
  return {};
}

// Compares an incoming message with the stored one and writes nothing. The result is fresh when
// the id is not stored in this session, repeat when the same message is there already, and a
// conflict error when the contents differ.
Result<SaveCheck> save_message_checked(Connection& conn, const Message& m) {
  // Assistant messages are refused in two cases: the session has an open run of local_ui origin,
  // or one of its runs, closed or not, lists this message id among its results.
  if (m.role == "assistant") {
    auto registered = conn.query_i64(
        "SELECT EXISTS(SELECT 1 FROM session_run_checkpoints r WHERE r.session_id=?1 AND (\n"
        "                (r.phase<>'closed' AND json_extract(r.checkpoint_json,'$.origin')="
        "'local_ui') OR\n"
        "                EXISTS(SELECT 1 FROM json_each(r.checkpoint_json,'$.resultMessageIds') "
        "WHERE value=?2)))",
        {m.session_id, m.id});
    if (!registered) return std::move(registered).error();
    if (*registered) return Error::from_text(kRunLeaseRequired);
  }
  // Parsed before the lookup, so blocks with unreadable hand-off references fail even when the
  // message would be new.
  auto handoff = parse_handoff_references(m.blocks);
  if (!handoff) return std::move(handoff).error();
  auto stored = query_message_by_id(conn, m.session_id, m.id);
  if (!stored) return std::move(stored).error();
  if (!*stored) return SaveCheck::fresh;
  const Message& old = **stored;
  // Blocks count as equal when both are absent or when both are present with equal values; absent
  // on one side only is a difference.
  const bool blocks_equal = (!old.blocks && !m.blocks) ||
                            (old.blocks && m.blocks && json_values_equal(*old.blocks, *m.blocks));
  if (old.session_id != m.session_id || old.role != m.role || old.content != m.content ||
      !blocks_equal)
    return Error::plain(std::string(kMessageConflict));
  // A message with hand-off references is a repeat once role, content and blocks match. Other
  // messages go on to the comparison of whole records, so a different tokens_used passes here but
  // is a conflict there.
  if (*handoff) return SaveCheck::repeat;
  if (!json_values_equal(old.to_json(), m.to_json()))
    return Error::plain(std::string(kMessageConflict));
  return SaveCheck::repeat;
}

// Stores a system notice in the chat, placed before an input that is still being sent, or at the
// end if there is none. It returns the stored message, or an empty optional when the same notice
// already stands directly before that place.
Result<std::optional<Message>> save_chat_notice(Connection& conn, std::string_view session_id,
                                                std::string_view text) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  // One millisecond before the open input, so that the notice sorts ahead of it whatever the
  // rowids say. The input being sent is the user message of an open run, or the chat's last
  // message when that is a user message no run has closed: the window saves it before it asks
  // for the send, and an agent started as the chat opens can reach this point in between.
  auto open_input = conn.query_row<std::string>(
      "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', jd - 0.001 / 86400.0) FROM (SELECT MIN(jd) AS jd FROM ("
      "SELECT julianday(m.created_at) AS jd FROM messages m WHERE m.session_id = ?1 AND m.role = 'user' "
      "AND EXISTS(SELECT 1 FROM session_run_checkpoints c WHERE c.session_id = ?1 "
      "AND c.user_message_id = m.id AND c.phase <> 'closed') "
      "UNION ALL SELECT l.jd FROM (SELECT julianday(created_at) AS jd, role, id FROM messages "
      "WHERE session_id = ?1 ORDER BY julianday(created_at) DESC, rowid DESC LIMIT 1) l "
      "WHERE l.role = 'user' AND NOT EXISTS(SELECT 1 FROM session_run_checkpoints c "
      "WHERE c.session_id = ?1 AND c.user_message_id = l.id AND c.phase = 'closed'))) WHERE jd IS NOT NULL",
      {session_id}, [](const Row& r) { return r.text(0); });
  if (!open_input) return std::move(open_input).error();
  // With an open input at 10:00:00.500 the notice gets 10:00:00.499. MIN over no candidates yields
  // a NULL row, which the outer WHERE removes, so without an open input there is no value and the
  // current time is used.
  const std::string at = *open_input ? **open_input : now_rfc3339();
  struct Before {
    std::string role, content;
  };
  // Finds the message that would come directly before the notice, using the same time and rowid
  // order in which query_message lists the chat.
  auto before = conn.query_row<Before>(
      "SELECT role, content FROM messages WHERE session_id = ?1 AND julianday(created_at) <= julianday(?2) "
      "ORDER BY julianday(created_at) DESC, rowid DESC LIMIT 1",
      {session_id, at}, [](const Row& r) -> Result<Before> {
        auto role = r.text(0);
        if (!role) return std::move(role).error();
        auto content = r.text(1);
        if (!content) return std::move(content).error();
        return Before{std::move(*role), std::move(*content)};
      });
  if (!before) return std::move(before).error();
  // Only the direct predecessor is compared, so the same text may appear again once another
  // message stands in between. Nothing has been written at this point, so leaving without a commit
  // loses nothing.
  if (*before && (*before)->role == "system" && (*before)->content == text) return std::optional<Message>();
  Message m;
  m.id = new_uuid_v4();
  m.session_id = std::string(session_id);
  m.role = "system";
  m.content = std::string(text);
  // The computed time and not the present one; with the current time the notice would be listed
  // after the input it has to precede.
  m.created_at = at;
  if (auto s = insert_message(conn, m); !s) return std::move(s).error();
  if (auto s = tx->commit(); !s) return std::move(s).error();
  return std::optional<Message>(std::move(m));
}

// Writes the session as one Markdown document: a header with title, export time, model and id,
// then the messages oldest first. `now_local` is printed as given, so the caller chooses its
// format. Messages whose rows do not read are missing from the export, as query_message skips
// them.
Result<std::string> export_session_markdown(Connection& conn, std::string_view id,
                                            std::string_view now_local) {
  auto session = query_session(conn, id);
  if (!session) return std::move(session).error();
  if (!*session) return Error::plain("Session not found");
  auto messages = query_message(conn, id);
  if (!messages) return std::move(messages).error();
  const Session& s = **session;
  std::string doc;
  doc += "# " + shown_session_title(s.title) + "\n\n";
  doc += "**导出时间：** " + std::string(now_local) + "\n";
  doc += "**模型：** " + s.model + "\n";
  doc += "**会话 ID：** " + s.id + "\n\n---\n\n";
  for (const Message& m : *messages) {
    doc += "## ";
    // Only the user role has its own heading; all other roles, system notices included, appear
    // under the assistant's.
    doc += m.role == "user" ? "用户" : "助手";
    // In the reader's local time, as the window shows it; a time that does not read stays as stored.
    auto at = parse_timestamp(m.created_at);
    doc += " (" + (at ? format_local_time(*at, "%Y-%m-%d %H:%M:%S") : m.created_at) + ")\n\n";
    doc += m.content;
    doc += "\n\n";
  }
  return doc;
}

// ---- projects ----------------------------------------------------------------------------

Result<std::vector<Project>> list_projects(Connection& conn) {
  std::vector<Project> out;
  Status s =
      conn.for_each(fmt::format("SELECT {} FROM projects ORDER BY pinned DESC, pinned_at DESC, "
                                "last_opened_at DESC",
                                kProjectColumns),
                    {}, [&](const Row& row) -> Status {
                      auto p = map_project_row(row);
                      if (p) {
                        out.push_back(std::move(*p));
                      } else {
                        spdlog::warn("skipping unreadable project row: {}", p.error().message);
                      }
                      // As with sessions, a project row that does not read is logged and left out,
                      // and the list goes on.
                      return {};
                    });
  if (!s) return std::move(s).error();
  return out;
}

Result<std::optional<Project>> query_project(Connection& conn, std::string_view path) {
  return conn.query_row<Project>(
      fmt::format("SELECT {} FROM projects WHERE path = ?1", kProjectColumns), {path},
      map_project_row);
}

// Creates the project or updates the one with the same path, stamping the open time in both cases.
// keep_metadata and an absent pin only shape the update part: an existing row keeps its metadata
// and pin, while a new row still gets the given metadata and starts unpinned.
Status upsert_project(Connection& conn, const ProjectUpsert& p) {
  std::string update = "name = ?2, last_opened_at = datetime('now')";
  // Leaving a clause out does not disturb the binding, since the VALUES list uses all five
  // parameters whatever the update part contains.
  if (!p.keep_metadata) update += ", metadata = ?3";
  if (p.pin) update += ", pinned = ?4, pinned_at = ?5";
  const bool pinned = p.pin && p.pin->pinned;
  const std::optional<std::string> pinned_at = p.pin ? p.pin->pinned_at : std::nullopt;
  auto r = conn.execute(
      "INSERT INTO projects (path, name, last_opened_at, metadata, pinned, pinned_at) "
      "VALUES (?1, ?2, datetime('now'), ?3, ?4, ?5) ON CONFLICT(path) DO UPDATE SET " + update,
      {p.path, p.name, p.metadata, pinned ? 1 : 0, pinned_at});
  if (!r) return std::move(r).error();
  return {};
}

// Works like toggle_session_pin: toggle and read-back in one transaction, with the commit after
// the row was read successfully.
Result<Project> toggle_project_pin(Connection& conn, std::string_view path) {
  static constexpr PinTarget kProject{
      "SELECT pinned, pinned_at FROM projects WHERE path = ?1",
      "UPDATE projects SET pinned = ?1, pinned_at = ?2 WHERE path = ?3",
      "Project not found: ", "Project not found after update: "};
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  if (auto s = toggle_pin(conn, kProject, path); !s) return std::move(s).error();
  auto project = query_project(conn, path);
  if (!project) return std::move(project).error();
  if (!*project) return Error::plain(fmt::format("{}{}", kProject.gone_after, path));
  if (auto s = tx->commit(); !s) return std::move(s).error();
  return std::move(**project);
}

// Collects the ids of the project's sessions under any spelling of its path, archived ones
// included because the query has no archive filter.
Result<std::vector<std::string>> list_project_session_ids(Connection& conn,
                                                          std::string_view path) {
  std::vector<std::string> ids;
  Status s = conn.for_each(fmt::format("SELECT id FROM sessions WHERE {}", kSessionProjectCondition),
                           {project_path_spellings_json(path)}, [&](const Row& row) -> Status {
                             auto id = row.text(0);
                             // An id that does not read fails the whole call, unlike the list
                             // reads: a caller working through these ids must not miss one
                             // silently.
                             if (!id) return std::move(id).error();
                             ids.push_back(std::move(*id));
                             return {};
                           });
  if (!s) return std::move(s).error();
  return ids;
}

// Removes the project's sessions, its dependents and its own row in one transaction, so a failure
// on the way does not leave a half-deleted project. `key` is only handed on to the dependents. A
// path with no project row is not an error.
Status delete_project(Connection& conn, std::string_view path, std::string_view key,
                      const ProjectDependents& dependents) {
  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto sessions = conn.execute(
      fmt::format("DELETE FROM sessions WHERE {}", kSessionProjectCondition),
      {project_path_spellings_json(path)});
  if (!sessions) return std::move(sessions).error();
  if (auto s = dependents.remove(conn, path, key); !s) return s;
  auto row = conn.execute("DELETE FROM projects WHERE path = ?1", {path});
  if (!row) return std::move(row).error();
  return tx->commit();
}

// Moves a project to a new path with its sessions and dependents, and returns the new project row
// together with the ids of its sessions.
Result<ProjectRelocation> relocate_project(Connection& conn, std::string_view old_path,
                                           std::string_view new_path, std::string_view name,
                                           std::string_view old_key, std::string_view new_key,
                                           const ProjectDependents& dependents) {
  ProjectRelocation out;
  // Must be read before the update below, because afterwards these sessions no longer match the
  // old path.
  auto ids = list_project_session_ids(conn, old_path);
  if (!ids) return std::move(ids).error();
  out.moved_session_ids = std::move(*ids);
  auto old_row = query_project(conn, old_path);
  if (!old_row) return std::move(old_row).error();
  if (!*old_row) return Error::plain(fmt::format("Project not found: {}", old_path));
  // With equal paths nothing is written and the new name is not applied. Going on would be
  // destructive: the insert would update the very row that the later delete by old path removes.
  if (old_path == new_path) {
    out.project = std::move(**old_row);
    return out;
  }
  const Project& old = **old_row;

  auto tx = Transaction::begin(conn, TxKind::immediate);
  if (!tx) return std::move(tx).error();
  // Metadata and pin state come from the old row, the name from the caller. If the new path
  // already has a project, that row is overwritten with these values and not refused.
  auto inserted = conn.execute(
      "INSERT INTO projects (path, name, last_opened_at, metadata, pinned, pinned_at)\n"
      "    VALUES (?1, ?2, datetime('now'), ?3, ?4, ?5)\n"
      "    ON CONFLICT(path) DO UPDATE SET\n"
      "        name = excluded.name,\n"
      "        last_opened_at = datetime('now'),\n"
      "        metadata = excluded.metadata,\n"
      "        pinned = excluded.pinned,\n"
      "        pinned_at = excluded.pinned_at",
      {new_path, name, old.metadata, old.pinned ? 1 : 0, old.pinned_at});
  if (!inserted) return std::move(inserted).error();
  // Moves sessions stored under any spelling of the old path to the one new spelling, and clears
  // the agent's session id as update_session_project_path does.
  auto sessions = conn.execute(
      fmt::format("UPDATE sessions SET project_path = ?2, acp_session_id = NULL,\n"
                  "    updated_at = datetime('now') WHERE {}",
                  kSessionProjectCondition),
      {project_path_spellings_json(old_path), new_path});
  if (!sessions) return std::move(sessions).error();
  // Runs after the new project row exists and before the old one is deleted, so both rows are
  // present while the dependents move.
  if (auto s = dependents.move(conn, old_path, old_key, new_path, new_key, now_rfc3339()); !s)
    return std::move(s).error();
  auto removed = conn.execute("DELETE FROM projects WHERE path = ?1", {old_path});
  if (!removed) return std::move(removed).error();
  if (auto s = tx->commit(); !s) return std::move(s).error();

  // Read after the commit, so an error from here on does not undo the move; the project is already
  // stored under its new path.
  auto moved = query_project(conn, new_path);
  if (!moved) return std::move(moved).error();
  if (!*moved) return Error::plain(fmt::format("Project not found after relocate: {}", new_path));
  out.project = std::move(**moved);
  return out;
}

// ---- settings ----------------------------------------------------------------------------

Result<std::optional<std::string>> query_setting(Connection& conn, std::string_view key) {
  // An unknown key gives an empty optional, which differs from a key stored with an empty text.
  return conn.query_row<std::string>("SELECT value FROM settings WHERE key = ?1", {key},
                                     [](const Row& row) { return row.text(0); });
}

Result<std::map<std::string, std::string>> query_all_settings(Connection& conn) {
  std::map<std::string, std::string> out;
  Status s = conn.for_each("SELECT key, value FROM settings", {}, [&](const Row& row) {
    // The reader is asked for both columns first and reports a failed read in finish, so the check
    // has to come before the pair enters the map. One unreadable setting fails the whole read
    // here, where session lists would skip it.
    RowReader r(row);
    std::string key = r.text(0);
    std::string value = r.text(1);
    auto checked = r.finish(0);
    if (!checked) return Status(std::move(checked).error());
    out.insert_or_assign(std::move(key), std::move(value));
    return Status{};
  });
  if (!s) return std::move(s).error();
  return out;
}

// Inserts the key or replaces its value, and stamps the time in both cases, even if the value is
// the same as before.
Status upsert_setting(Connection& conn, std::string_view key, std::string_view value) {
  auto r = conn.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = datetime('now')",
      {key, value});
  if (!r) return std::move(r).error();
  return {};
}

// Returns how many settings were really removed: three keys of which one is unknown give 2, and a
// key named twice counts once. There is no transaction here, so after a failure the earlier
// deletions stand unless the caller has one open.
Result<std::int64_t> delete_settings(Connection& conn, const std::vector<std::string>& keys) {
  std::int64_t removed = 0;
  for (const std::string& key : keys) {
    auto r = conn.execute("DELETE FROM settings WHERE key = ?1", {key});
    if (!r) return std::move(r).error();
    removed += *r;
  }
  return removed;
}

}  // namespace db
}  // namespace corvane::services
