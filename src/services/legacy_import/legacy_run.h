// One import of an older installation's data: every database file of the offered source
// through the importers in a fixed order, then its MCP files, then the decision "completed".
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_report.h"
#include "services/legacy_import/legacy_session_import.h"
#include "services/legacy_import/legacy_status.h"
#include "services/legacy_import/legacy_tfs_import.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::legacy_import {

inline constexpr std::string_view kNoLegacySource = "No legacy Corvane data source found";

// An older database opened and its chat history read: the blocking work of a database file,
// which needs no database thread.
struct LegacyFileRead {
  LegacyConnection connection;
  Result<LegacyHistory> history;
};
Result<LegacyFileRead> read_legacy_file(const std::filesystem::path& file);

// One import in pieces, each a short piece of database work, so that other database jobs (a
// running turn's checkpoints, the trace, the queue) are served between them. Per database file:
// its projects, its history in pieces (legacy_session_import.h), its TFS settings (read,
// decision and write in one piece: nothing else writes them meanwhile), its MCP servers, its
// online documents; then one piece per MCP file. Any error ends the run; what was written
// stays, and a later run skips it. The older database stays open between the pieces of its
// file and is closed with the last piece or an error.
class LegacyImportRun {
 public:
  LegacyImportRun(std::vector<std::filesystem::path> database_files,
                  std::vector<std::filesystem::path> mcp_files, bool replace_tfs, LegacyTfsImport how);
  LegacyImportRun(LegacyImportRun&&) noexcept;
  ~LegacyImportRun();

  // The database file due to be read (read_legacy_file), for a caller that reads it away from
  // the database thread and hands the result over with supply(); none when no file is due or
  // its read was supplied. A file not supplied is read by next() itself.
  const std::filesystem::path* file_to_read() const;
  void supply(Result<LegacyFileRead> read);

  // Does the next piece on `current`; false once nothing is left.
  Result<bool> next(db::Connection& current);
  const LegacySyncReport& report() const { return report_; }

 private:
  enum class Stage { open, history, tfs, mcp_servers, documents };
  Result<bool> advance(db::Connection& current);
  void close();

  std::vector<std::filesystem::path> database_files_, mcp_files_;
  bool replace_tfs_;
  LegacyTfsImport how_;
  LegacySyncReport report_;
  std::size_t file_ = 0, mcp_file_ = 0;
  Stage stage_ = Stage::open;
  std::optional<Result<LegacyFileRead>> supplied_;
  std::unique_ptr<LegacyConnection> legacy_;
  std::unique_ptr<LegacyHistoryImport> history_;
};

// The whole run at once, on the connection the caller holds.
Result<LegacySyncReport> run_legacy_import(db::Connection& current,
                                           const std::vector<std::filesystem::path>& database_files,
                                           const std::vector<std::filesystem::path>& mcp_files,
                                           bool replace_tfs, const LegacyTfsImport& how);

// The projects table of one older database.
Status import_legacy_projects(db::Connection& legacy, db::Connection& current,
                              LegacySyncReport& report);
std::string default_legacy_project_name(const std::filesystem::path& path);

// The run as one database job per piece (LegacyImportRun), each database file read on the
// blocking pool, without the import lock.
Task<Result<LegacySyncReport>> run_legacy_import_in_jobs(Runtime& runtime, Database& db,
                                                         std::vector<std::filesystem::path> database_files,
                                                         std::vector<std::filesystem::path> mcp_files,
                                                         bool replace_tfs, LegacyPatKeyTexts key_texts = {});

// Imports the source the status offers (the first that inspects and holds data) and records
// "completed" for its fingerprint. The file reading runs on the blocking pool, each piece of
// the import as a job of its own on the database thread. One import lock for the process
// holds the whole road, so two imports never interleave.
Task<Result<LegacySyncReport>> apply_legacy_import(Runtime& runtime, Database& db,
                                                   LegacySourceScope scope, bool replace_tfs,
                                                   LegacyPatKeyTexts key_texts = {});

}  // namespace corvane::services::legacy_import
