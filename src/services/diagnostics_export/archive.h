// The diagnostics archive: one zip in the output folder that bundles the redacted agent log,
// the SDK log excerpts, the exported settings and endpoints, system facts, the timeline, the
// call records, the persisted facts, the coverage, the findings with their summary and a
// manifest of every entry with its status and every warning.
//
// The entries are compressed on a writer thread of their own while the next ones are put
// together; the log piece by piece while the timeline redacts it, so it carries its sizes in a
// 32-bit data descriptor after its data.
//
// Entries are Deflate-compressed, mode 0644, dated now, without ZIP64 extra fields; JSON
// entries are indented by two blanks with members in ascending byte order (records of the
// manifest and the system facts in their declared order). The archive is written as a hidden
// temporary file in the output folder (created 0600, never following a link), synced and
// renamed to "corvane-diagnostics-<local %Y%m%d-%H%M%S>-<32 hex>.zip"; on any failure the
// temporary file is removed, so no half archive ever carries the final name.
//
// Blocking file work: call from a blocking-pool thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/diagnostics_export/db_sources.h"
#include "services/diagnostics_export/log_collection.h"
#include "services/diagnostics_export/report_coverage.h"
#include "services/redaction/sdk_logs.h"

namespace corvane::services {

inline constexpr std::string_view kRedactionNotice =
    "凭据和无关私密正文已脱敏或省略；保留原诊断标识、时间和错误上下文。时间覆盖与关联边界见 timeline.json；SDK 文件为脱敏诊断片段，仍受原采集上限约束。";

struct DiagnosticsExportSummary {
  std::string zip_path;
  std::uint64_t file_count = 0;
  std::uint64_t size_bytes = 0;
  std::vector<std::string> warnings;
};

// Test seams. `before_entry` is called before each entry is started (on the writer thread);
// an error fails the write there, as a failing disk would. `log_piece_bytes` sets the
// size of the pieces the log is redacted and compressed in (0: the timeline's own).
// `stage_done` is called on the caller's thread as each stage of a write that gets that far
// ends, in this order: "timeline" (the log redacted and handed to the writer), "entries" (the
// settings, endpoints, system facts, timeline and sample texts handed over), "report" (the
// coverage, findings, summary and manifest handed over), "zip" (every entry compressed, the
// file synced and renamed).
struct ArchiveHooks {
  std::function<Status(std::string_view entry)> before_entry;
  std::size_t log_piece_bytes = 0;
  std::function<void(std::string_view stage)> stage_done;
};

struct ArchiveInput {
  std::filesystem::path output_dir;
  std::string version;
  std::string log_text;
  LogCollectionStatus log_status = LogCollectionStatus::not_found;
  std::vector<SdkLogExcerpt> sdk_excerpts;
  const DiagnosticsSources* sources = nullptr;
};

Result<DiagnosticsExportSummary> write_diagnostics_zip(const ArchiveInput& input,
                                                                    const ArchiveHooks& hooks = {});

// system/info.json: os, arch, version, memory, the disk of the output folder, uptime.
nlohmann::ordered_json collect_system_info(std::string_view version,
                                           const std::filesystem::path& disk_of);
nlohmann::ordered_json build_export_manifest(std::string_view version,
                                             const std::vector<ManifestFile>& files,
                                             const std::vector<std::string>& warnings);
// "%Y-%m-%dT%H:%M:%S" local time with its "+08:00"-style offset.
std::string local_time_with_offset();

}  // namespace corvane::services
