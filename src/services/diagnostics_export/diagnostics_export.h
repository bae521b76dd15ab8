// One diagnostics export from start to answer, behind the `export_diagnostics` command:
// choose the output folder (Downloads, else the application data folder), flush the trace
// recorder (its own 500 ms budget), take the database sample within the snapshot budget
// (5 s from the end of the flush; a late sample keeps the database thread to its end and its
// result is dropped), run the export stage on the blocking pool, then open the folder in the
// file manager.
//
// Answer: {"zipPath","fileCount","sizeBytes","warnings"} in this order, as JSON text. The
// warnings are the archive's (the redaction notice first), then the queue warning, the
// fall-back warning and the open-folder warning. Errors: the folder text, the writer's text,
// or "诊断导出任务失败: " + the text of a stage that did not complete.
//
// The downloads lookup (xdg-user-dir, at most 2 s) runs before the budgets start. No lock of
// the application is taken; two exports at once write two files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "platform/opener.h"
#include "services/diagnostics_export/archive.h"

namespace corvane {
class Runtime;
}

namespace corvane::services {

class Database;

inline constexpr std::string_view kOpenFolderWarning = "诊断包已保存，但无法自动打开文件夹，请按保存路径查找。";

struct DiagnosticsExportOptions {
  std::string version;
  Duration snapshot_budget = std::chrono::seconds(5);
  std::filesystem::path opener = platform::kDefaultOpener;
  ArchiveHooks hooks;                // tests only
  std::function<bool()> flush_queue;  // tests only (ExportStageInput)
};

// `flush_recorder` answers whether the trace recorder wrote what it held (false when it is
// closed or silent); `db` may be null (the sample is then unavailable).
Task<Result<std::string>> export_diagnostics_package(Runtime& runtime, std::shared_ptr<Database> db,
                                                     std::function<Task<bool>()> flush_recorder,
                                                     DiagnosticsExportOptions options);

}  // namespace corvane::services
