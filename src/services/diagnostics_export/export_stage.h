// The blocking half of a diagnostics export, and the small pieces it needs from the sample:
// the output folder, the exported forms of the settings and the endpoints.
//
// run_export_stage, on a blocking-pool thread: flushes the diagnostic record queue (500 ms),
// reads the agent log with its older copies, marks an unconfirmed flush in the log text
// (kQueueFlushFailedMarker on its own line), takes the SDK log excerpts and writes the archive
// (archive.h); after a successful write with an unconfirmed flush it adds the queue warning.
//
// The output folder is "Corvane Diagnostics" in the Downloads folder, else in the application
// data folder (fall-back flag set); the folder is created by the archive writer.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/diagnostics_export/archive.h"
#include "services/diagnostics_export/db_sources.h"

namespace corvane::services {

inline constexpr std::string_view kDiagnosticsFolderName = "Corvane Diagnostics";
inline constexpr std::string_view kNoDiagnosticsFolder =
    "无法确定诊断包保存位置：下载目录和应用数据目录均不可用，请检查用户目录配置。";
inline constexpr std::string_view kQueueFlushWarning = "诊断队列未在预算内刷新，日志尾部可能缺失";
inline constexpr std::string_view kFallbackFolderWarning = "下载目录不可用，已保存到应用数据目录。";

struct DiagnosticsOutputDir {
  std::filesystem::path path;
  bool fallback = false;
};

// The Downloads lookup's result and the application data folder's.
Result<DiagnosticsOutputDir> diagnostics_output_dir(
    const Result<std::filesystem::path>& downloads, const Result<std::filesystem::path>& app_data);

std::map<std::string, std::string> sanitize_settings_for_export(
    const std::map<std::string, std::string>& settings);

// The allow-listed members, `configured`, the url with its fragment and every query value
// removed after redaction (urlValid from the stored text) and the projected models.
std::vector<nlohmann::json> project_endpoints_for_export(const std::vector<nlohmann::json>& endpoints);

struct ExportStageInput {
  std::filesystem::path output_dir;
  std::string version;
  DiagnosticsSources sources;
  ArchiveHooks hooks;  // tests only
  // Tests only: stands in for the diagnostic record queue's flush (an unconfirmed one).
  std::function<bool()> flush_queue;
};

// The archive's summary or the writer's error (Error::plain of its text).
Result<DiagnosticsExportSummary> run_export_stage(ExportStageInput input);

}  // namespace corvane::services
