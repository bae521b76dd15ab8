/*
 * Runs an export as one coroutine that awaits each step in turn and passes its result to the next.
 * A missing output folder, a stage that did not complete or a writer error ends it with an error.
 * A failed flush or database sample is recorded in the sources instead, and a folder that will not
 * open becomes a warning, so the archive is still delivered.
 */
#include "services/diagnostics_export/diagnostics_export.h"

#include <exception>

#include "core/json_write.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "services/db/database.h"
#include "services/diagnostics_export/export_stage.h"

namespace corvane::services {

namespace {

using nlohmann::json;

// What the blocking stage hands back: the writer's own result, so that a writer error and a
// stage that never completed stay apart.
struct StageOutcome {
  // Starts as an error only because a result must hold something; the stage overwrites it with the
  // writer's result.
  Result<DiagnosticsExportSummary> written = Error::plain("");
};

}  // namespace

Task<Result<std::string>> export_diagnostics_package(Runtime& runtime, std::shared_ptr<Database> db,
                                                     std::function<Task<bool>()> flush_recorder,
                                                     DiagnosticsExportOptions options) {
  // A Downloads folder that does not exist (user-dirs.dirs naming a missing folder) counts as
  // none: the export never creates the user's Downloads folder itself.
  auto lookup = [] {
    Result<std::filesystem::path> downloads = platform::downloads_dir();
    std::error_code ec;
    // The error_code overload does not throw, and a folder that cannot be examined counts as
    // missing.
    if (downloads && !std::filesystem::is_directory(*downloads, ec))
      downloads = Error::plain("no Downloads folder");
    return std::pair{std::move(downloads), platform::app_data_dir()};
  };
  auto found = co_await runtime.blocking(lookup);
  auto folder = diagnostics_output_dir(found.first, found.second);
  if (!folder) co_return std::move(folder).error();

  // Comes before the sample so that rows the flush commits can appear in the call records. An
  // empty function is not called, which would throw, and counts as not flushed.
  const bool recorder_flushed = flush_recorder ? co_await flush_recorder() : false;

  DiagnosticsSources sources;
  if (db) {
    // Captures nothing, so a sample that outlives the budget holds no reference into this
    // coroutine.
    auto sample = [](db::Connection& c) -> Result<DiagnosticsSources> { return collect_diagnostics_sources(c); };
    auto collected = co_await timeout(options.snapshot_budget, db->run(sample));
    if (collected) sources = std::move(*collected);
    else if (collected.error().is(kDeadlineReason)) sources = unavailable_diagnostics_sources(kDatabaseSnapshotTimeout);
    else sources = unavailable_diagnostics_sources(collected.error().text());
  } else {
    sources = unavailable_diagnostics_sources("database unavailable");
  }
  // Indexing a json value that is neither null nor an object by key throws, so both levels are
  // made objects first. The flush result is thus recorded even when the database gave nothing.
  if (!sources.calls.is_object()) sources.calls = json::object();
  if (!sources.calls["coverage"].is_object()) sources.calls["coverage"] = json::object();
  sources.calls["coverage"]["recorder_flushed"] = recorder_flushed;

  ExportStageInput input{folder->path, options.version, std::move(sources), options.hooks,
                         options.flush_queue};
  // Mutable because `input` is moved out of the capture, which makes the stage good for one call.
  auto stage = [input = std::move(input)]() mutable -> Result<StageOutcome> {
    StageOutcome out;
    out.written = run_export_stage(std::move(input));
    return out;
  };
  auto outcome = co_await runtime.blocking(std::move(stage));
  if (!outcome) co_return Error::plain("诊断导出任务失败: " + outcome.error().text());
  if (!outcome->written) co_return std::move(outcome->written).error();
  DiagnosticsExportSummary summary = std::move(*outcome->written);

  if (folder->fallback) summary.warnings.push_back(std::string(kFallbackFolderWarning));
  auto open = [dir = folder->path, opener = options.opener] { return platform::open_path(dir, opener); };
  // The archive is already written here, so returning an error would hide its path from the user.
  if (Status opened = co_await runtime.blocking(std::move(open)); !opened)
    summary.warnings.push_back(std::string(kOpenFolderWarning));

  // ordered_json keeps insertion order; plain json sorts its keys and would put fileCount first.
  nlohmann::ordered_json reply;
  reply["zipPath"] = summary.zip_path;
  reply["fileCount"] = summary.file_count;
  reply["sizeBytes"] = summary.size_bytes;
  reply["warnings"] = summary.warnings;
  co_return dump_compact(reply);
}

}  // namespace corvane::services
