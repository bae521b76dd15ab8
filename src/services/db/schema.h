// The schema of corvane.db and the ladder of migration steps that builds it.
//
// The file's version is SQLite's user_version; step N of the ladder sets it to N and the
// current version is kSchemaVersion. Every step runs in its own transaction together with the
// setting of its version, so a process that dies in the middle of a step leaves the file at
// the previous version with none of the step's changes, and the next open simply runs the step
// again. A new file (version 0) runs the whole ladder in one transaction, its steps nested in
// it, so it is either left empty or at kSchemaVersion. A file whose version is newer than this
// program's is refused, never opened.
//
// All functions run on the connection they are given (the database thread); none locks.
#pragma once

#include <functional>

#include "core/error.h"
#include "services/db/sqlite.h"

namespace corvane::services::db {

inline constexpr int kSchemaVersion = 40;

struct MigrationHooks {
  // Called inside step N once its script (and conversion) ran, before its version is set and
  // the step is committed. Tests end a child process here to prove a step is all or nothing.
  std::function<void(int step)> before_commit;
};

Result<int> read_user_version(Connection& conn);

// Runs steps V+1 .. target for a file at version V. Refuses a file whose version is above
// kSchemaVersion; a file at or above `target` (but not newer than the program) runs nothing.
Status migrate_to(Connection& conn, int target, const MigrationHooks& hooks = {});

// The check that repairs files that reached version 21 without the `pinned` column of
// `sessions`; open runs it before the ladder (for files at 21 or later, whose later steps index
// the column) and after it. Writes its "[DB] " lines to standard error.
Status repair_pinned_columns(Connection& conn);

// The script of one step (1..kSchemaVersion), exactly as the ladder runs it.
std::string_view migration_script(int step);

}  // namespace corvane::services::db
