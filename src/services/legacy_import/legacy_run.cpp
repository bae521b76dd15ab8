#include "services/legacy_import/legacy_run.h"

#include <chrono>

#include "core/runtime.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/time_util.h"
#include "services/db/database.h"
#include "services/db/session_store.h"
#include "services/legacy_import/legacy_db.h"
#include "services/legacy_import/legacy_documents_import.h"
#include "services/legacy_import/legacy_mcp_import.h"
#include "services/legacy_import/legacy_session_import.h"

namespace corvane::services::legacy_import {
namespace {

namespace fs = std::filesystem;

struct ProjectRow {
  std::string path, name, last_opened_at;
  std::optional<std::string> metadata;
};

Result<std::vector<ProjectRow>> read_legacy_projects(db::Connection& legacy) {
  auto time = pick_legacy_column(legacy, "projects", {"updated_at", "last_opened_at"});
  if (!time) return std::move(time).error();
  auto name = pick_legacy_column(legacy, "projects", {"name"});
  if (!name) return std::move(name).error();
  auto meta = pick_legacy_column(legacy, "projects", {"description", "metadata"});
  if (!meta) return std::move(meta).error();
  const std::string time_sql = time->value_or("datetime('now')");
  auto stmt = legacy.prepare("SELECT path, " + name->value_or("NULL") + ", " + time_sql + ", " +
                             meta->value_or("NULL") +
                             "\n         FROM projects\n         WHERE COALESCE(path, '') <> ''\n"
                             "         ORDER BY " + time_sql + " DESC");
  if (!stmt) return std::move(stmt).error();
  std::vector<ProjectRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    const db::Row row = stmt->row();
    db::RowReader r(row);
    ProjectRow p;
    p.path = r.text(0);
    auto n = r.opt_text(1);
    p.metadata = r.opt_text(3);
    auto done = r.finish(std::move(p));
    if (!done) return std::move(done).error();
    done->name = n && !legacy_blank(*n) ? *n : default_legacy_project_name(done->path);
    auto when = legacy_value_text(*stmt, 2);
    done->last_opened_at =
        when && !legacy_blank(*when) ? *when : format_rfc3339(std::chrono::system_clock::now());
    out.push_back(std::move(*done));
  }
  return out;
}

Result<bool> legacy_project_archived(db::Connection& legacy, const std::string& path) {
  auto cols = legacy_table_columns(legacy, "projects");
  if (!cols) return std::move(cols).error();
  if (!cols->contains("is_archived")) return false;
  auto v = legacy.query_row<std::int64_t>("SELECT COALESCE(is_archived, 0) FROM projects WHERE path = ?1",
                                          {path}, [](const db::Row& row) { return row.i64(0); });
  if (!v) return std::move(v).error();
  if (!*v) return fail_plain("Query returned no rows");
  return **v != 0;
}

}  // namespace

std::string default_legacy_project_name(const fs::path& path) {
  fs::path p = path;
  // "C:\\work\\app" from an older Windows installation names its folder after the last
  // backslash too.
  std::string text = p.string();
  const auto cut = text.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  if (last.empty() || legacy_blank(last) || !is_valid_utf8(last) || last == "." || last == ".." ||
      (last.size() == 2 && last[1] == ':')) {
    return "Legacy Project";
  }
  return last;
}

Status import_legacy_projects(db::Connection& legacy, db::Connection& current,
                              LegacySyncReport& report) {
  auto exists = legacy_table_exists(legacy, "projects");
  if (!exists) return std::move(exists).error();
  if (!*exists) return {};
  auto rows = read_legacy_projects(legacy);
  if (!rows) return std::move(rows).error();
  for (const auto& p : *rows) {
    if (legacy_blank(p.path)) {
      ++report.projects.failed;
      continue;
    }
    auto archived = legacy_project_archived(legacy, p.path);
    if (!archived) return std::move(archived).error();
    if (*archived) {
      ++report.projects.skipped;
      continue;
    }
    auto n = current.query_i64("SELECT COUNT(*) FROM projects WHERE path = ?1", {p.path});
    if (!n) return std::move(n).error();
    if (*n > 0) {
      ++report.projects.skipped;
      continue;
    }
    if (Status ins = db::insert_imported_project(current, p.path, p.name, p.last_opened_at, p.metadata); !ins)
      return std::move(ins).error();
    ++report.projects.imported;
  }
  return {};
}

Result<LegacyFileRead> read_legacy_file(const fs::path& file) {
  auto legacy = open_legacy_database(file);
  if (!legacy) return std::move(legacy).error();
  auto history = read_legacy_history(*legacy);
  return LegacyFileRead{std::move(*legacy), std::move(history)};
}

LegacyImportRun::LegacyImportRun(std::vector<fs::path> database_files, std::vector<fs::path> mcp_files,
                                 bool replace_tfs, LegacyTfsImport how)
    : database_files_(std::move(database_files)),
      mcp_files_(std::move(mcp_files)),
      replace_tfs_(replace_tfs),
      how_(std::move(how)) {}
LegacyImportRun::LegacyImportRun(LegacyImportRun&&) noexcept = default;
LegacyImportRun::~LegacyImportRun() { close(); }

void LegacyImportRun::close() {
  history_.reset();
  legacy_.reset();
}

const fs::path* LegacyImportRun::file_to_read() const {
  if (file_ >= database_files_.size() || stage_ != Stage::open || supplied_) return nullptr;
  return &database_files_[file_];
}

void LegacyImportRun::supply(Result<LegacyFileRead> read) { supplied_ = std::move(read); }

Result<bool> LegacyImportRun::next(db::Connection& current) {
  auto more = advance(current);
  if (!more || !*more) close();
  return more;
}

Result<bool> LegacyImportRun::advance(db::Connection& current) {
  if (file_ < database_files_.size()) {
    switch (stage_) {
      case Stage::open: {
        Result<LegacyFileRead> read =
            supplied_ ? std::move(*supplied_) : read_legacy_file(database_files_[file_]);
        supplied_.reset();
        if (!read) return std::move(read).error();
        legacy_ = std::make_unique<LegacyConnection>(std::move(read->connection));
        if (Status s = import_legacy_projects(*legacy_, current, report_); !s) return std::move(s).error();
        if (!read->history) return std::move(read->history).error();
        history_ = std::make_unique<LegacyHistoryImport>(std::move(*read->history));
        stage_ = Stage::history;
        return true;
      }
      case Stage::history: {
        auto more = history_->next(current, report_);
        if (!more) return std::move(more).error();
        if (!*more) {
          history_.reset();
          stage_ = Stage::tfs;
        }
        return true;
      }
      case Stage::tfs:
        if (Status s = import_legacy_tfs_config(*legacy_, current, replace_tfs_, report_, how_); !s)
          return std::move(s).error();
        stage_ = Stage::mcp_servers;
        return true;
      case Stage::mcp_servers: {
        auto values = read_tfs_placeholder_values(current, *how_.codec);
        if (!values) return std::move(values).error();
        if (Status s = import_legacy_db_mcp_servers(*legacy_, current, report_, *values); !s)
          return std::move(s).error();
        stage_ = Stage::documents;
        return true;
      }
      case Stage::documents:
        if (Status s = import_legacy_online_documents(*legacy_, current, report_); !s) return std::move(s).error();
        close();
        stage_ = Stage::open;
        ++file_;
        return file_ < database_files_.size() || !mcp_files_.empty();
    }
  }
  if (mcp_file_ < mcp_files_.size()) {
    auto values = read_tfs_placeholder_values(current, *how_.codec);
    if (!values) return std::move(values).error();
    if (Status s = import_legacy_mcp_file(mcp_files_[mcp_file_++], current, report_, *values); !s)
      return std::move(s).error();
  }
  return mcp_file_ < mcp_files_.size();
}

Result<LegacySyncReport> run_legacy_import(db::Connection& current,
                                           const std::vector<fs::path>& database_files,
                                           const std::vector<fs::path>& mcp_files, bool replace_tfs,
                                           const LegacyTfsImport& how) {
  LegacyImportRun run(database_files, mcp_files, replace_tfs, how);
  for (;;) {
    auto more = run.next(current);
    if (!more) return std::move(more).error();
    if (!*more) return run.report();
  }
}

Task<Result<LegacySyncReport>> run_legacy_import_in_jobs(Runtime& runtime, Database& db,
                                                         std::vector<fs::path> database_files,
                                                         std::vector<fs::path> mcp_files, bool replace_tfs,
                                                         LegacyPatKeyTexts key_texts) {
  auto codec = db.credentials_ptr();
  auto run = std::make_shared<LegacyImportRun>(std::move(database_files), std::move(mcp_files), replace_tfs,
                                               LegacyTfsImport{codec.get(), std::move(key_texts)});
  for (;;) {
    // Reading an older file (a large history's sorted query, its conversion) would hold the
    // database thread for as long as it takes; on the pool it holds nobody.
    if (const fs::path* file = run->file_to_read()) {
      auto reading = [file = *file] { return read_legacy_file(file); };
      auto read = co_await runtime.blocking(std::move(reading));
      run->supply(std::move(read));
    }
    auto more = co_await db.run([run, codec](db::Connection& conn) { return run->next(conn); });
    if (!more) co_return std::move(more).error();
    if (!*more) co_return run->report();
  }
}

namespace {

// Every import of this process takes it: each runs as many database jobs, and two of them
// interleaving would count each other's rows.
AsyncMutex& legacy_import_lock() {
  static AsyncMutex lock;
  return lock;
}

}  // namespace

Task<Result<LegacySyncReport>> apply_legacy_import(Runtime& runtime, Database& db,
                                                   LegacySourceScope scope, bool replace_tfs,
                                                   LegacyPatKeyTexts key_texts) {
  auto guard = co_await legacy_import_lock().lock();
  auto offered = co_await runtime.blocking(
      [scope = std::move(scope)]() -> Result<std::optional<LegacyOfferedSource>> {
        return find_offered_legacy_source(scope);
      });
  if (!offered) co_return std::move(offered).error();
  if (!*offered) co_return fail_plain(std::string(kNoLegacySource));
  LegacyOfferedSource source = std::move(**offered);
  auto imported = co_await run_legacy_import_in_jobs(runtime, db, source.candidate.database_files,
                                                     source.candidate.mcp_files, replace_tfs,
                                                     std::move(key_texts));
  if (!imported) co_return std::move(imported).error();
  LegacySyncReport report = std::move(*imported);
  report.source_fingerprint = source.inspection.fingerprint;
  auto saved = co_await db.save_legacy_sync_decision(
      source.inspection.fingerprint,
      std::string(legacy_decision_text(LegacySyncDecision::completed)), std::nullopt);
  if (!saved) co_return std::move(saved).error();
  co_return report;
}

}  // namespace corvane::services::legacy_import
