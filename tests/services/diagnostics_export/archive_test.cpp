// The diagnostics archive and the whole export over real files, a real database file and the
// real zip readers: entry order, format, statuses and warnings, a failure that leaves nothing
// behind, and the degraded export (no log, a busy database, a closed recorder, no Downloads
// folder, a failing opener).
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/json_strict.h"
#include "core/json_write.h"
#include "platform/temp_files.h"
#include "services/db/db_test_util.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics_export/diagnostics_export.h"
#include "services/diagnostics_export/export_stage.h"
#include "services/diagnostics_export/timeline.h"
#include "support/test_util.h"

namespace corvane::services {
namespace archive_test {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;
using corvane::test::write_file;
using namespace std::chrono_literals;

struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0;
};

// Every entry as libarchive's reader sees it.
std::vector<Entry> read_zip(const fs::path& zip) {
  std::unique_ptr<::archive, int (*)(::archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  std::vector<Entry> out;
  if (archive_read_open_filename(a.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a.get());
    return out;
  }
  ::archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    Entry x{archive_entry_pathname(e), {}, archive_entry_mode(e)};
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) x.content.append(buf, static_cast<std::size_t>(n));
    out.push_back(std::move(x));
  }
  return out;
}

// What Info-ZIP's `unzip <options>` prints for the archive.
std::string run_unzip(std::string_view options, const fs::path& zip) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(
      ::popen(("unzip " + std::string(options) + " '" + zip.string() + "' 2>&1").c_str(), "r"), ::pclose);
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

// `unzip -Z -v`: the central directory as Info-ZIP reads it.
std::string zipinfo(const fs::path& zip) { return run_unzip("-Z -v", zip); }

// `unzip -t`: every entry inflated and its CRC checked against the archive's records.
void expect_unzip_test_passes(const fs::path& zip) {
  const std::string out = run_unzip("-t", zip);
  EXPECT_NE(out.find("No errors detected in compressed data of"), std::string::npos) << out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::vector<fs::path> zips_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

class Archive : public ::testing::Test {
 protected:
  ArchiveInput input(const DiagnosticsSources& sources) {
    ArchiveInput in;
    in.output_dir = dir.path() / "out" / "Corvane Diagnostics";
    in.version = "3.3.4";
    in.log_text = "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"corvane-acp-stderr.log\",\"status\":\"ok\"}}\n"
                  "{\"event\":\"connection_diagnostic\",\"kind\":\"frontend_error\",\"timestamp_ms\":5,\"fields\":{\"phase\":\"x\",\"error\":\"e\"}}\n";
    in.log_status = LogCollectionStatus::ok;
    in.sources = &sources;
    return in;
  }
  TempDir dir;
};

TEST_F(Archive, EntriesComeInOrderAsDeflateFilesWithTwoSpaceJson) {
  DiagnosticsSources sources = unavailable_diagnostics_sources("db gone");
  sources.database_sources["settings"] = json{{"source_status", "ok"}, {"record_count", 1}};
  sources.settings = {{"apiKey", "sk-planted-secret-value"}, {"theme", "dark"}};
  ArchiveInput in = input(sources);
  in.sdk_excerpts = {{"sdk-11111111-2222-3333-4444-555555555555.txt", "excerpt\n", "truncated", 1048576},
                     {"../evil.txt", "x", "ok", 1}};
  auto written = write_diagnostics_zip(in);
  ASSERT_TRUE(written.ok()) << written.error().text();
  const fs::path zip = written->zip_path;
  EXPECT_TRUE(zip.filename().string().starts_with("corvane-diagnostics-"));
  EXPECT_EQ(zip.filename().string().size(), std::string("corvane-diagnostics-20260101-000000-").size() + 32 + 4);
  EXPECT_EQ(written->size_bytes, fs::file_size(zip));

  auto entries = read_zip(zip);
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"acp-stderr.log", "sdk-logs/sdk-11111111-2222-3333-4444-555555555555.txt",
                                             "config/settings.json", "config/endpoints.json", "system/info.json",
                                             "timeline.json", "calls.json", "runtime.json", "coverage.json",
                                             "findings.json", "summary.md", "manifest.json"}));
  EXPECT_EQ(written->file_count, 12u);
  for (const Entry& e : entries) EXPECT_EQ(e.mode, 0100644u) << e.name;
  const std::string info = zipinfo(zip);
  EXPECT_EQ(count(info, "compression method:                             deflated"), 12u) << info;
  EXPECT_EQ(count(info, "(PKWARE 64-bit sizes)"), 0u) << info;
  EXPECT_EQ(count(info, "-rw-r--r--"), 12u);

  std::map<std::string, std::string> by_name;
  for (Entry& e : entries) by_name[e.name] = std::move(e.content);
  EXPECT_EQ(by_name["config/settings.json"], "{\n  \"apiKey\": \"***\",\n  \"theme\": \"dark\"\n}");
  EXPECT_TRUE(by_name["config/endpoints.json"].starts_with("{\n  \"_source\": {\n"));
  // The manifest and the system facts keep their declared member order.
  auto manifest = parse_ordered_json_strict(by_name["manifest.json"]);
  ASSERT_TRUE(manifest.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : manifest->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "corvaneVersion", "os", "arch", "files", "warnings"}));
  EXPECT_EQ((*manifest)["os"], "linux");
  EXPECT_EQ((*manifest)["files"].size(), 11u);
  EXPECT_EQ((*manifest)["files"][1]["size"], 1048576);
  EXPECT_EQ((*manifest)["files"][1]["status"], "truncated");
  EXPECT_EQ(json::parse(dump_compact((*manifest)["warnings"])), json(written->warnings));
  const std::string stamp = (*manifest)["exportedAt"].get<std::string>();
  EXPECT_EQ(stamp.size(), 25u);
  EXPECT_TRUE(stamp[19] == '+' || stamp[19] == '-');
  auto system = parse_ordered_json_strict(by_name["system/info.json"]);
  keys.clear();
  for (auto& [k, v] : system->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "corvane_version", "memory_total_gb", "memory_used_gb",
                                             "disk_free_gb", "disk_total_gb", "uptime_hours"}));
  EXPECT_GT((*system)["memory_total_gb"].get<double>(), 0.0);

  // Warnings: the notice first, then by entry; the timed-out database names its sources.
  ASSERT_GE(written->warnings.size(), 4u);
  EXPECT_EQ(written->warnings[0], kRedactionNotice);
  EXPECT_NE(std::find(written->warnings.begin(), written->warnings.end(),
                      "SDK 日志 sdk-11111111-2222-3333-4444-555555555555.txt 超出采集上限，覆盖不完整"),
            written->warnings.end());
  EXPECT_NE(std::find(written->warnings.begin(), written->warnings.end(),
                      "config/endpoints.json 的数据源状态为 error，详见包内说明；其他源继续导出。"),
            written->warnings.end());
  EXPECT_NE(std::find(written->warnings.begin(), written->warnings.end(), "会话调用轨迹读取失败；其他诊断内容已保留，详见 calls.json。"),
            written->warnings.end());
  for (const auto& [name, content] : by_name) EXPECT_EQ(content.find("sk-planted-secret-value"), std::string::npos) << name;
  EXPECT_NE(by_name["timeline.json"].find("\n  \"current_process_dropped_records\": "), std::string::npos);
  EXPECT_TRUE(by_name["summary.md"].starts_with("# Corvane 故障诊断摘要\n\n版本：3.3.4。"));
}

TEST_F(Archive, AMissingLogIsNotedAndWarned) {
  DiagnosticsSources sources = unavailable_diagnostics_sources("x");
  ArchiveInput in = input(sources);
  in.log_text = "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"corvane-acp-stderr.log\",\"status\":\"not_found\"}}\n";
  in.log_status = LogCollectionStatus::not_found;
  auto written = write_diagnostics_zip(in);
  ASSERT_TRUE(written.ok());
  auto entries = read_zip(written->zip_path);
  EXPECT_EQ(entries.size(), 11u);
  EXPECT_EQ(written->file_count, 11u);
  EXPECT_TRUE(entries[0].content.ends_with(
      "ACP stderr source: system temporary directory/corvane-acp-stderr.log; status=not_found . No log coverage is available.\n"));
  EXPECT_NE(std::find(written->warnings.begin(), written->warnings.end(), "ACP 日志文件不存在，已跳过"), written->warnings.end());
}

TEST_F(Archive, AWriteFailureAfterTheSixthEntryLeavesNoArchive) {
  DiagnosticsSources sources = unavailable_diagnostics_sources("x");
  ArchiveInput in = input(sources);
  ArchiveHooks hooks;
  hooks.before_entry = [](std::string_view entry) -> Status {
    if (entry == "calls.json") return Error::plain("No space left on device");
    return {};
  };
  auto written = write_diagnostics_zip(in, hooks);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "No space left on device");
  EXPECT_TRUE(zips_in(in.output_dir).empty());

  hooks.before_entry = [](std::string_view entry) -> Status {
    if (entry == "system/info.json") return Error::plain("disk");
    return {};
  };
  written = write_diagnostics_zip(in, hooks);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "写入 system/info.json 失败: disk");
  EXPECT_TRUE(zips_in(in.output_dir).empty());

  // The log fails while its pieces are still coming: the rest is let go, nothing is left.
  for (int i = 0; i < 2000; ++i) in.log_text += "error: step " + std::to_string(i) + " failed\n";
  hooks.before_entry = [](std::string_view entry) -> Status {
    if (entry == "acp-stderr.log") return Error::plain("disk");
    return {};
  };
  hooks.log_piece_bytes = 256;
  written = write_diagnostics_zip(in, hooks);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().text(), "写入 acp-stderr.log 失败: disk");
  EXPECT_TRUE(zips_in(in.output_dir).empty());
}

TEST_F(Archive, AnOutputFolderThatCannotBeMadeIsTheFolderError) {
  write_file(dir.path() / "file", "x");
  DiagnosticsSources sources = unavailable_diagnostics_sources("x");
  ArchiveInput in = input(sources);
  in.output_dir = dir.path() / "file" / "Corvane Diagnostics";
  auto written = write_diagnostics_zip(in);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().text().starts_with("创建输出目录失败: ")) << written.error().text();
}

TEST_F(Archive, TwoExportsInOneSecondGetTwoNames) {
  DiagnosticsSources sources = unavailable_diagnostics_sources("x");
  auto a = write_diagnostics_zip(input(sources));
  auto b = write_diagnostics_zip(input(sources));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->zip_path, b->zip_path);
}

// The log entry is redacted and compressed piece by piece while its size is still unknown:
// whatever the pieces, it is the redacted log of a single pass, the timeline is that pass's,
// the manifest gives its size, and both readers take every entry back without a ZIP64 field.
// Lines longer than a piece put their secrets across the place a piece would have ended.
TEST_F(Archive, TheLogStreamedInPiecesIsTheSinglePassLog) {
  std::string many = input(DiagnosticsSources{}).log_text;
  for (int i = 0; i < 3000; ++i) {
    many += "error: upstream refused step " + std::to_string(i) +
            " with key=sk-ant-api03-planted0000000000000000000000 and Bearer plantedbearer0123456789\n";
    many += dump_compact(json{{"event", "connection_diagnostic"}, {"kind", "stage"}, {"timestamp_ms", 9000 - i},
                              {"fields", {{"apiKey", "plain-planted-secret"}, {"n", i}}}}) + "\n";
    many += "[agent] nothing of note\n";
  }
  const std::string not_found =
      "{\"event\":\"diagnostic_log_source\",\"fields\":{\"filename\":\"corvane-acp-stderr.log\",\"status\":\"not_found\"}}\n";
  const std::string note =
      "ACP stderr source: system temporary directory/corvane-acp-stderr.log; status=not_found . No log coverage is available.\n";
  struct Case {
    const char* what;
    std::string log;
    LogCollectionStatus status;
    std::size_t piece_bytes;
    std::string tail;  // what follows the redacted log in the entry
  };
  const std::vector<Case> cases = {
      {"empty", "", LogCollectionStatus::ok, 0, ""},
      {"one piece", input(DiagnosticsSources{}).log_text, LogCollectionStatus::ok, 0, ""},
      {"a piece a line", many, LogCollectionStatus::ok, 64, ""},
      {"4 KiB pieces", many, LogCollectionStatus::truncated, 4096, ""},
      {"not found", not_found, LogCollectionStatus::not_found, 16, note},
  };
  DiagnosticsSources sources = unavailable_diagnostics_sources("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveInput in = input(sources);
    in.log_text = c.log;
    in.log_status = c.status;
    ArchiveHooks hooks;
    hooks.log_piece_bytes = c.piece_bytes;
    auto written = write_diagnostics_zip(in, hooks);
    ASSERT_TRUE(written.ok()) << written.error().text();
    const auto single = build_diagnostics_timeline(c.log, c.status, {std::size_t{1} << 40, 1});
    const std::string expected_log = single.redacted_log + c.tail;

    auto entries = read_zip(written->zip_path);
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries[0].name, "acp-stderr.log");
    EXPECT_EQ(entries[0].content, expected_log);
    std::map<std::string, std::string> by_name;
    for (Entry& e : entries) by_name[e.name] = std::move(e.content);
    json timeline = json::parse(by_name["timeline.json"]);
    EXPECT_TRUE(timeline["current_process_dropped_records"].is_number_unsigned());
    timeline.erase("current_process_dropped_records");
    EXPECT_EQ(timeline, single.timeline);
    const json manifest = json::parse(by_name["manifest.json"]);
    EXPECT_EQ(manifest["files"][0]["name"], "acp-stderr.log");
    EXPECT_EQ(manifest["files"][0]["size"], expected_log.size());
    EXPECT_EQ(manifest["files"][0]["status"], log_collection_status_name(c.status));
    for (const auto& [name, content] : by_name)
      for (const char* secret : {"planted0000", "plantedbearer", "plain-planted-secret"})
        EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds " << secret;

    expect_unzip_test_passes(written->zip_path);
    const std::string info = zipinfo(written->zip_path);
    EXPECT_EQ(count(info, "compression method:                             deflated"), 11u) << info;
    EXPECT_EQ(count(info, "(PKWARE 64-bit sizes)"), 0u) << info;
    EXPECT_EQ(count(info, "-rw-r--r--"), 11u) << info;
    fs::remove(written->zip_path);
  }
}

// The live log keeps growing while the export reads it: each archive holds whole what the
// collection read, readable by both readers, with its size and status in the manifest and the
// timeline; a read that saw the file grow is reported truncated.
TEST_F(Archive, ALogGrowingDuringTheExportIsArchivedWholeAsRead) {
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ScopedEnv r("XDG_RUNTIME_DIR", run.string());
  auto folder = platform::private_temp_dir();
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  const fs::path log = *folder / std::string(kAgentDiagnosticLog);
  std::string head;
  while (head.size() < (1u << 20)) head += "error: step failed, Bearer plantedbearer0123456789\n[agent] chunk\n";
  write_file(log, head);
  const std::string line = "error: later step failed, Bearer plantedbearer0123456789\n";
  // A steady trickle rather than a burst: the file is still growing whenever an export reads it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint64_t written = head.size();
    while (!stop.load() && written < (32u << 20)) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      written += line.size();
      std::this_thread::sleep_for(20us);
    }
    ::close(fd);
  });
  // Whether a read overlaps a write is up to the scheduler: on a loaded machine the writer can sit
  // out many whole reads, so exports are retried until one does, within the test wait limit.
  bool grew = false;
  const auto until = std::chrono::steady_clock::now() + corvane::test::kEventWaitLimit;
  while (!grew && std::chrono::steady_clock::now() < until) {
    auto written = run_export_stage({dir.path() / "grown", "3.3.4", unavailable_diagnostics_sources("x"), {}});
    ASSERT_TRUE(written.ok()) << written.error().text();
    std::map<std::string, std::string> by_name;
    for (Entry& e : read_zip(written->zip_path)) by_name[e.name] = std::move(e.content);
    const std::string& entry = by_name["acp-stderr.log"];
    const json manifest = json::parse(by_name["manifest.json"]);
    ASSERT_EQ(manifest["files"][0]["name"], "acp-stderr.log");
    EXPECT_EQ(manifest["files"][0]["size"], entry.size());
    const std::string status = manifest["files"][0]["status"].get<std::string>();
    EXPECT_EQ(json::parse(by_name["timeline.json"])["coverage"]["source_status"], status);
    EXPECT_GT(entry.size(), head.size() / 2);
    EXPECT_EQ(entry.find("plantedbearer"), std::string::npos);
    expect_unzip_test_passes(written->zip_path);
    if (status == "truncated") grew = true;
    else EXPECT_EQ(status, "ok");
    fs::remove(written->zip_path);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(grew) << "no export saw the log grow";
}

TEST(ExportForms, SettingsAndEndpoints) {
  auto s = sanitize_settings_for_export({{"openaiKey", "v"}, {"authToken", ""}, {"theme", "dark"}, {"fontSize", "14"},
                                         {"other", "true"}, {"other2", "value"}, {"other3", ""},
                                         {"gatewayKey", "g"}, {"gateway.pairingSecret", "p"},
                                         {"device_reporting_status", "nope"},
                                         {"device_reporting_status2", "{}"}});
  EXPECT_EQ(s["openaiKey"], "***");
  EXPECT_EQ(s["authToken"], "[EMPTY]");
  EXPECT_EQ(s["theme"], "dark");
  EXPECT_EQ(s["fontSize"], "14");
  EXPECT_EQ(s["other"], "true");
  EXPECT_EQ(s["other2"], "[SET]");
  EXPECT_EQ(s["other3"], "[EMPTY]");
  EXPECT_EQ(s["gatewayKey"], "***");
  EXPECT_EQ(s["gateway.pairingSecret"], "***");
  EXPECT_EQ(s["device_reporting_status"], "[INVALID_JSON]");
  EXPECT_EQ(sanitize_settings_for_export({{"device_reporting_status", "{\"x\":1}"}})["device_reporting_status"],
            "{\"lastAttempt\":null}");

  auto e = project_endpoints_for_export(
      {json{{"id", "e1"}, {"url", "https://u:p@h.example/v1?key=abc&sig=xyz&code=zzz9#access_token=t"},
            {"protocol", "anthropic"}, {"modelsStatus", "ok"}, {"credentialConfigured", 1},
            {"models", json::array({json{{"id", "m"}, {"name", "M"}, {"extra", "drop"}}})}},
       json{{"id", "e2"}, {"url", "not a url"}, {"modelsStatus", "invalid_json"}, {"modelsError", "bad"}}});
  ASSERT_EQ(e.size(), 2u);
  const std::string url = e[0]["url"].get<std::string>();
  for (const char* gone : {"u:p", "abc", "xyz", "zzz9", "access_token", "#"}) EXPECT_EQ(url.find(gone), std::string::npos) << url;
  EXPECT_EQ(e[0]["urlValid"], true);
  EXPECT_EQ(e[0]["configured"], true);
  EXPECT_EQ(e[0]["modelCount"], 1);
  EXPECT_EQ(e[0]["models"][0], (json{{"id", "m"}, {"name", "M"}}));
  EXPECT_EQ(e[1]["urlValid"], false);
  EXPECT_FALSE(e[1].contains("models"));
  EXPECT_EQ(e[1]["modelsError"], "bad");

  auto dir = diagnostics_output_dir(fs::path("/d"), fs::path("/a"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir->path, fs::path("/d/Corvane Diagnostics"));
  EXPECT_FALSE(dir->fallback);
  dir = diagnostics_output_dir(Error::plain("no"), fs::path("/a"));
  EXPECT_TRUE(dir->fallback);
  dir = diagnostics_output_dir(Error::plain("no"), Error::plain("no"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), kNoDiagnosticsFolder);
}

// The whole export with everything it depends on degraded at once.
class DegradedExport : public test::DbTest {};

TEST_F(DegradedExport, SucceedsInTheFallBackFolderWithTheWarningsInOrder) {
  TempDir home;
  fs::create_directories(home.path() / "config");
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  write_file(home.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/nowhere\"\n");
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c("XDG_CONFIG_HOME", (home.path() / "config").string());
  ScopedEnv d("XDG_DATA_HOME", (home.path() / "data").string());
  ScopedEnv r("XDG_RUNTIME_DIR", (home.path() / "run").string());

  // A job that holds the database thread past the snapshot budget.
  auto held = db->start([](db::Connection&) -> Status {
    std::this_thread::sleep_for(600ms);
    return {};
  });
  DiagnosticsExportOptions options;
  options.version = "3.3.4";
  options.snapshot_budget = 150ms;
  options.opener = home.path() / "missing-opener";
  options.flush_queue = [] { return false; };
  auto closed_recorder = []() -> Task<bool> { co_return false; };
  const auto started = std::chrono::steady_clock::now();
  auto answer = await(export_diagnostics_package(rt, db, closed_recorder, options));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_LT(took, 550ms);  // the budget, not the held job, bounds the wait
  (void)await(held.take());

  auto reply = parse_ordered_json_strict(*answer);
  ASSERT_TRUE(reply.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zipPath", "fileCount", "sizeBytes", "warnings"}));
  const fs::path zip = (*reply)["zipPath"].get<std::string>();
  EXPECT_EQ(zip.parent_path(), home.path() / "data" / "com.corvane.app" / "Corvane Diagnostics");
  EXPECT_EQ((*reply)["fileCount"], 11);
  EXPECT_FALSE(fs::exists(home.path() / "nowhere"));

  std::vector<std::string> warnings = json::parse(dump_compact((*reply)["warnings"])).get<std::vector<std::string>>();
  ASSERT_GE(warnings.size(), 4u);
  EXPECT_EQ(warnings.front(), kRedactionNotice);
  EXPECT_EQ(warnings[warnings.size() - 3], kQueueFlushWarning);
  EXPECT_EQ(warnings[warnings.size() - 2], kFallbackFolderWarning);
  EXPECT_EQ(warnings.back(), kOpenFolderWarning);
  for (const char* w : {"ACP 日志文件不存在，已跳过", "调用轨迹未在刷新预算内完成，最新事件可能缺失；当前状态与日志为独立采样。",
                        "config/settings.json 的数据源状态为 error，详见包内说明；其他源继续导出。"})
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), w), warnings.end()) << w;

  std::map<std::string, std::string> by_name;
  for (Entry& e : read_zip(zip)) by_name[e.name] = std::move(e.content);
  EXPECT_NE(by_name["config/settings.json"].find(std::string(kDatabaseSnapshotTimeout)), std::string::npos);
  auto findings = json::parse(by_name["findings.json"]);
  std::set<std::string> kinds;
  for (const json& f : findings["findings"]) kinds.insert(f["kind"].get<std::string>());
  for (const char* k : {"flush_incomplete", "source_coverage_gap", "log_source_gap"}) EXPECT_TRUE(kinds.count(k)) << k;
}

// The stage marks an unconfirmed record-queue flush in the log it hands on (the timeline
// reports it) and ends the warnings with the queue warning; a confirmed one adds neither.
TEST_F(Archive, TheStageMarksAnUnconfirmedQueueFlushAndWarnsLast) {
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "unconfirmed");
    ExportStageInput in;
    in.output_dir = dir.path() / (confirmed ? "a" : "b") / "Corvane Diagnostics";
    in.version = "3.3.4";
    in.sources = unavailable_diagnostics_sources("x");
    in.flush_queue = [confirmed] { return confirmed; };
    auto written = run_export_stage(std::move(in));
    ASSERT_TRUE(written.ok()) << written.error().text();
    ASSERT_FALSE(written->warnings.empty());
    EXPECT_EQ(written->warnings.back() == kQueueFlushWarning, !confirmed);
    EXPECT_EQ(std::count(written->warnings.begin(), written->warnings.end(), kQueueFlushWarning), confirmed ? 0 : 1);
    std::map<std::string, std::string> by_name;
    for (Entry& e : read_zip(written->zip_path)) by_name[e.name] = std::move(e.content);
    auto timeline = json::parse(by_name["timeline.json"]);
    EXPECT_EQ(timeline["coverage"]["queue_flush_failure_reported"], !confirmed);
    // The manifest is written before the queue warning is added, so it never names it.
    EXPECT_NE(by_name["manifest.json"].find(kRedactionNotice), std::string::npos);
    EXPECT_EQ(by_name["manifest.json"].find(kQueueFlushWarning), std::string::npos);
  }
}

}  // namespace archive_test
}  // namespace corvane::services
