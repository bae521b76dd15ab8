// The rows of the `artifacts` table: one per Markdown file of a project that a session
// registered as a result. An artifact belongs to a project (its `project_key`), never to a
// session; (project_key, relative_path) is its identity.
//
// Each function runs its statements on the connection it is given, which the caller holds on
// the database thread (Database::run); none waits on anything asynchronous, so the hand-offs
// may read a row inside their own job. The store keeps no state.
//
// Times are the application's RFC 3339 UTC texts (offset "+00:00", a fraction only when not
// zero), written by every writer of the table, so that their text order is their time order:
// the listing sorts by the texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record_codec.h"
#include "services/db/session_store.h"
#include "services/db/sqlite.h"

namespace corvane::services::artifacts {

inline constexpr std::string_view kSessionHasNoProject = "Current session has no project";
inline constexpr std::string_view kSessionProjectChanged =
    "Current session project changed before Artifact registration";
inline constexpr std::string_view kNotFoundAfterRegistration =
    "Artifact was not found after registration";

inline constexpr std::string_view kRoleResult = "result";
inline constexpr std::string_view kRoleSkillDraft = "skill_draft";
inline constexpr std::string_view kKindMarkdown = "markdown";

// One stored row, every column as stored (kind and role are interpreted by the service).
struct ArtifactRow {
  std::string id;
  std::string project_path;
  std::string project_key;
  std::string relative_path;
  std::string kind;
  std::string role;
  std::string title;
  std::optional<std::string> origin_session_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_opened_at;

  // The members of the window's record (ArtifactRecord), absent values as null.
  static constexpr auto json_fields() {
    return json_members<ArtifactRow>(
        json_field("id", &ArtifactRow::id), json_field("projectPath", &ArtifactRow::project_path),
        json_field("projectKey", &ArtifactRow::project_key),
        json_field("relativePath", &ArtifactRow::relative_path),
        json_field("kind", &ArtifactRow::kind), json_field("role", &ArtifactRow::role),
        json_field("title", &ArtifactRow::title),
        json_field("originSessionId", &ArtifactRow::origin_session_id, json_null_when_absent),
        json_field("createdAt", &ArtifactRow::created_at),
        json_field("updatedAt", &ArtifactRow::updated_at),
        json_field("lastOpenedAt", &ArtifactRow::last_opened_at, json_null_when_absent));
  }
};

// What a registration writes, made by register_artifact once its checks passed. The canonical
// root is not written; it is handed back so the stored row's file can be looked at.
struct ArtifactRegistration {
  std::string project_path;  // the session's stored project path, unchanged
  std::string project_key;
  std::string relative_path;  // "/" separators, as the reader resolved it
  std::string kind{kKindMarkdown};
  std::string role{kRoleResult};
  std::string title;
  std::string origin_session_id;
  std::filesystem::path canonical_root;
};

// Inserts the registration's row, or updates the row of the same file: the id, created_at and
// last_opened_at stay, a skill draft stays one, the first origin session stays while it exists.
// One transaction that first checks the session still has exactly the registration's project
// path (kSessionHasNoProject, kSessionProjectChanged): a project moved since the checks
// writes nothing. Answers the row as stored.
Result<ArtifactRow> upsert_artifact(db::Connection& conn, const ArtifactRegistration& registration);

// Every row of the project, newest first by last_opened_at when set, else updated_at; the id
// (descending) breaks ties.
Result<std::vector<ArtifactRow>> list_artifacts(db::Connection& conn, std::string_view project_key);

// The row with that id, only when it belongs to the project.
Result<std::optional<ArtifactRow>> get_artifact(db::Connection& conn, std::string_view id,
                                                std::string_view project_key);

// Sets last_opened_at of the project's artifact at exactly `relative_path` (letter case
// included) and answers its id; none, with nothing written, when there is no such artifact.
Result<std::optional<std::string>> record_artifact_opened(db::Connection& conn,
                                                          std::string_view project_key,
                                                          std::string_view relative_path,
                                                          std::string_view opened_at);

// The project path stored on the session; kSessionHasNoProject for a missing session or one
// without a project.
Result<std::string> session_project_path(db::Connection& conn, std::string_view session_id);

// Every row of the project of `path` (the stored text) or `key`. One statement on the
// caller's transaction.
Status delete_project_artifacts(db::Connection& conn, std::string_view path, std::string_view key);

// Every row of the project of `old_path` or `old_key` names `new_path` and `new_key`, updated
// at `updated_at`. One statement on the caller's transaction.
Status move_project_artifacts(db::Connection& conn, std::string_view old_path,
                              std::string_view old_key, std::string_view new_path,
                              std::string_view new_key, std::string_view updated_at);

// The artifacts as a project's dependents: they go and move with the project's row.
db::ProjectDependents project_artifacts();

// The current time in the table's form.
std::string artifact_now();

}  // namespace corvane::services::artifacts
