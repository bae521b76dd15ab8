/*
 * Keeps the artifact rows in SQL, each found by its project key together with either its id or its
 * relative path. The SELECTs that return whole rows share one column list and one decoder, so a
 * registration, a listing and a lookup yield the same record. Registration is the one operation
 * that opens its own transaction, because it checks the session, writes and reads back as a unit.
 * The others run plain statements on the caller's connection, and the delete and move functions
 * are also handed out as a pair of pointers for the project code to call.
 */
#include "services/artifacts/artifact_store.h"

#include <chrono>

#include "core/time_util.h"
#include "core/uuid.h"
#include "services/db/session_records.h"
#include "services/db/session_store.h"

namespace corvane::services::artifacts {
namespace {

// The order is a contract with read_row, which reads by position: a column added or moved here
// needs the same change to the indices there.
constexpr std::string_view kColumns =
    "id, project_path, project_key, relative_path, kind, role, title, origin_session_id, "
    "created_at, updated_at, last_opened_at";

// Columns 7 and 10 are read as optional because they may be NULL; a row never opened has NULL in
// last_opened_at. The reads are not checked one by one: finish gives the result for the whole row.
Result<ArtifactRow> read_row(const db::Row& row) {
  db::RowReader r(row);
  ArtifactRow a;
  a.id = r.text(0);
  a.project_path = r.text(1);
  a.project_key = r.text(2);
  a.relative_path = r.text(3);
  a.kind = r.text(4);
  a.role = r.text(5);
  a.title = r.text(6);
  a.origin_session_id = r.opt_text(7);
  a.created_at = r.text(8);
  a.updated_at = r.text(9);
  a.last_opened_at = r.opt_text(10);
  return r.finish(std::move(a));
}

const std::string& select_by_file() {
  static const std::string sql = std::string("SELECT ").append(kColumns).append(
      " FROM artifacts WHERE project_key = ?1 AND relative_path = ?2");
  return sql;
}

}  // namespace

std::string artifact_now() { return format_rfc3339(std::chrono::system_clock::now()); }

Result<ArtifactRow> upsert_artifact(db::Connection& conn, const ArtifactRegistration& reg) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::move(tx).error();
  auto session = db::query_session(conn, reg.origin_session_id);
  if (!session) return std::move(session).error();
  // A missing session and a session without a project give the same error.
  if (!*session || !(*session)->project_path)
    return Error::plain(std::string(kSessionHasNoProject));
  // Compares the stored text, not the key, so a different spelling of the same folder also counts
  // as a change.
  if (*(*session)->project_path != reg.project_path)
    return Error::plain(std::string(kSessionProjectChanged));

  // Bound once as ?9 for both created_at and updated_at, so a new row starts with the two equal;
  // on a conflict only updated_at takes it.
  const std::string now = artifact_now();
  // On a second registration of the same file the new id is dropped: the row keeps its id,
  // created_at and last_opened_at; a skill draft never goes back to a plain result.
  auto written = conn.execute(
      "INSERT INTO artifacts (id, project_path, project_key, relative_path, kind, role, title,\n"
      "    origin_session_id, created_at, updated_at, last_opened_at)\n"
      "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, NULL)\n"
      "  ON CONFLICT(project_key, relative_path) DO UPDATE SET\n"
      "    project_path = excluded.project_path,\n"
      "    kind = excluded.kind,\n"
      "    title = excluded.title,\n"
      "    role = CASE WHEN artifacts.role = 'skill_draft' OR excluded.role = 'skill_draft'\n"
      "                THEN 'skill_draft' ELSE 'result' END,\n"
      "    origin_session_id = COALESCE(artifacts.origin_session_id, excluded.origin_session_id),\n"
      "    updated_at = excluded.updated_at",
      {new_uuid_v4(), reg.project_path, reg.project_key, reg.relative_path, reg.kind, reg.role,
       reg.title, reg.origin_session_id, now});
  if (!written) return std::move(written).error();

  // Read back by project key and relative path, not by the new uuid: after a conflict the row
  // still has its earlier id, and its role and origin session may differ from the registration's.
  auto stored = conn.query_row<ArtifactRow>(select_by_file(), {reg.project_key, reg.relative_path},
                                            read_row);
  if (!stored) return std::move(stored).error();
  if (!*stored) return Error::plain(std::string(kNotFoundAfterRegistration));
  if (Status s = tx->commit(); !s) return std::move(s).error();
  return std::move(**stored);
}

Result<std::vector<ArtifactRow>> list_artifacts(db::Connection& conn, std::string_view project_key) {
  // An opened row sorts by its opening even if it was updated later: opened at 10:00 and updated
  // at 12:00, it comes below a never opened row updated at 11:00.
  static const std::string sql = std::string("SELECT ").append(kColumns).append(
      " FROM artifacts WHERE project_key = ?1"
      " ORDER BY COALESCE(last_opened_at, updated_at) DESC, id DESC");
  std::vector<ArtifactRow> rows;
  Status s = conn.for_each(sql, {project_key}, [&](const db::Row& row) -> Status {
    auto a = read_row(row);
    if (!a) return std::move(a).error();
    rows.push_back(std::move(*a));
    return {};
  });
  if (!s) return std::move(s).error();
  return rows;
}

Result<std::optional<ArtifactRow>> get_artifact(db::Connection& conn, std::string_view id,
                                                std::string_view project_key) {
  // The key in the condition makes an id from another project answer none, just like an unknown
  // id.
  static const std::string sql = std::string("SELECT ").append(kColumns).append(
      " FROM artifacts WHERE id = ?1 AND project_key = ?2");
  return conn.query_row<ArtifactRow>(sql, {id, project_key}, read_row);
}

Result<std::optional<std::string>> record_artifact_opened(db::Connection& conn,
                                                          std::string_view project_key,
                                                          std::string_view relative_path,
                                                          std::string_view opened_at) {
  auto id = conn.query_row<std::string>(
      "SELECT id FROM artifacts WHERE project_key = ?1 AND relative_path = ?2",
      {project_key, relative_path}, [](const db::Row& row) { return row.text(0); });
  // Passes on both a query error and an empty answer, so the update below runs only with a real
  // id.
  if (!id || !*id) return id;
  auto set = conn.execute("UPDATE artifacts SET last_opened_at = ?1 WHERE id = ?2 AND project_key = ?3",
                          {opened_at, **id, project_key});
  if (!set) return std::move(set).error();
  return id;
}

Status delete_project_artifacts(db::Connection& conn, std::string_view path, std::string_view key) {
  // Either match is enough, since the key comes from the resolved folder when there is one and
  // otherwise from the stored text: rows of one project path can carry different keys.
  auto removed =
      conn.execute("DELETE FROM artifacts WHERE project_path = ?1 OR project_key = ?2", {path, key});
  if (!removed) return std::move(removed).error();
  return {};
}

Status move_project_artifacts(db::Connection& conn, std::string_view old_path,
                              std::string_view old_key, std::string_view new_path,
                              std::string_view new_key, std::string_view updated_at) {
  // The conditions test the values from before the update. relative_path stays, as a file keeps
  // its place below the moved root.
  auto moved = conn.execute(
      "UPDATE artifacts\n"
      "    SET project_path = ?1, project_key = ?2, updated_at = ?3\n"
      "    WHERE project_path = ?4 OR project_key = ?5",
      {new_path, new_key, updated_at, old_path, old_key});
  if (!moved) return std::move(moved).error();
  return {};
}

db::ProjectDependents project_artifacts() {
  return {&delete_project_artifacts, &move_project_artifacts};
}

Result<std::string> session_project_path(db::Connection& conn, std::string_view session_id) {
  auto session = db::query_session(conn, session_id);
  if (!session) return std::move(session).error();
  if (!*session || !(*session)->project_path) return Error::plain(std::string(kSessionHasNoProject));
  return std::move(*(*session)->project_path);
}

}  // namespace corvane::services::artifacts
