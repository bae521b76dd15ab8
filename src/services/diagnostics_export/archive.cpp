#include "services/diagnostics_export/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/json_write.h"
#include "core/os_error.h"
#include "core/side_thread.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/diagnostics_export/export_stage.h"
#include "services/diagnostics_export/report_findings.h"
#include "services/diagnostics_export/timeline.h"

namespace corvane::services {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

struct ArchiveDeleter {
  void operator()(::archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(::archive_entry* e) const { archive_entry_free(e); }
};

// A name the archive may hold: the fixed folders of this writer, then a plain file name.
bool safe_entry_name(std::string_view name) {
  std::string_view rest = name;
  for (std::string_view folder : {"sdk-logs/", "config/", "system/"})
    if (rest.starts_with(folder)) {
      rest.remove_prefix(folder.size());
      break;
    }
  return !rest.empty() && rest.find('/') == std::string_view::npos &&
         rest.find('\\') == std::string_view::npos && rest.find('\0') == std::string_view::npos &&
         rest.find("..") == std::string_view::npos;
}

class ZipWriter {
 public:
  ZipWriter(int fd, const ArchiveHooks& hooks) : hooks_(hooks) {
    a_.reset(archive_write_new());
    ok_ = a_ && archive_write_set_format_zip(a_.get()) == ARCHIVE_OK &&
          archive_write_set_format_option(a_.get(), "zip", "compression", "deflate") == ARCHIVE_OK &&
          // A null value turns ZIP64 extensions off: every entry is far below 4 GiB.
          archive_write_set_format_option(a_.get(), "zip", "zip64", nullptr) == ARCHIVE_OK &&
          archive_write_set_bytes_in_last_block(a_.get(), 1) == ARCHIVE_OK &&
          archive_write_open_fd(a_.get(), fd) == ARCHIVE_OK;
  }
  bool opened() const { return ok_; }
  std::string error() const {
    const char* e = a_ ? archive_error_string(a_.get()) : nullptr;
    return e ? e : "libarchive error";
  }

  // The two failures of one entry: starting it ("写入 X 失败: ") and writing its bytes
  // ("写入 X 内容失败: "); `bare` entries report the error's own text. An entry whose size is
  // not known when it starts ends in a data descriptor instead of sizes in its header.
  Status begin(std::string_view name, std::optional<std::uint64_t> size, bool bare) {
    if (hooks_.before_entry)
      if (Status s = hooks_.before_entry(name); !s) return fail(name, " 失败: ", s.error().text(), bare);
    std::unique_ptr<::archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), std::string(name).c_str());
    if (size) archive_entry_set_size(entry.get(), static_cast<la_int64_t>(*size));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
    if (archive_write_header(a_.get(), entry.get()) != ARCHIVE_OK) return fail(name, " 失败: ", error(), bare);
    return {};
  }
  Status append(std::string_view name, std::string_view content, bool bare) {
    std::size_t done = 0;
    while (done < content.size()) {
      const la_ssize_t n = archive_write_data(a_.get(), content.data() + done, content.size() - done);
      if (n <= 0) return fail(name, " 内容失败: ", error(), bare);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  Status end(std::string_view name, bool bare) {
    if (archive_write_finish_entry(a_.get()) != ARCHIVE_OK) return fail(name, " 内容失败: ", error(), bare);
    return {};
  }
  Status write(std::string_view name, std::string_view content, bool bare) {
    if (Status s = begin(name, content.size(), bare); !s) return s;
    if (Status s = append(name, content, bare); !s) return s;
    return end(name, bare);
  }

  Status close() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK)
      return Error::plain("ZIP 写入失败: " + error());
    return {};
  }

 private:
  static Status fail(std::string_view name, std::string_view what, const std::string& e, bool bare) {
    return Error::plain(bare ? e : "写入 " + std::string(name) + std::string(what) + e);
  }

  std::unique_ptr<::archive, ArchiveDeleter> a_;
  const ArchiveHooks& hooks_;
  bool ok_ = false;
};

// The entries, compressed in order on a thread of their own while the caller is still putting
// the later ones together: the log piece by piece while the timeline redacts it, then each
// entry as soon as it is ready. The log's size is not known when its header goes out, so it
// ends in a 32-bit data descriptor (ZIP64 is off; the log is bounded far below 4 GiB). The
// first failure is the writer's status; what comes after it is only let go. Without a thread
// each step runs on the caller's as it is handed over.
class EntryWriter {
 public:
  explicit EntryWriter(ZipWriter& zip) : zip_(zip) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~EntryWriter() { (void)finish(); }
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // An entry whose pieces follow, up to close_entry().
  void open_entry(std::string name) { hand_over({Step::open, std::move(name), nullptr, {}, false}); }
  void append(std::shared_ptr<const std::string> piece) {
    const std::string_view view = *piece;
    hand_over({Step::piece, {}, std::move(piece), view, false});
  }
  void close_entry() { hand_over({Step::close, {}, nullptr, {}, false}); }
  // A whole entry; a view must outlive finish().
  void add_entry(std::string name, std::string content, bool bare) {
    auto owned = std::make_shared<const std::string>(std::move(content));
    const std::string_view view = *owned;
    hand_over({Step::whole, std::move(name), std::move(owned), view, bare});
  }
  void add_entry(std::string name, std::string_view content, bool bare) {
    hand_over({Step::whole, std::move(name), nullptr, content, bare});
  }

  // Waits until everything handed over is written; the first failure, if any.
  Status finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
      }
      cv_.notify_one();
      thread_.join();
    }
    return status_;
  }

 private:
  struct Step {
    enum Kind { open, piece, close, whole } kind;
    std::string name;
    std::shared_ptr<const std::string> owned;
    std::string_view content;
    bool bare;
  };

  void hand_over(Step step) {
    if (!thread_.joinable()) return perform(step);
    {
      std::lock_guard<std::mutex> lock(m_);
      steps_.push_back(std::move(step));
    }
    cv_.notify_one();
  }

  void run() {
    for (;;) {
      Step step;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return closed_ || !steps_.empty(); });
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      perform(step);
    }
  }

  // Only this thread (or the caller, without one) touches the zip and the status.
  void perform(const Step& step) {
    if (!status_) return;
    switch (step.kind) {
      case Step::open:
        open_name_ = step.name;
        status_ = zip_.begin(open_name_, std::nullopt, false);
        break;
      case Step::piece: status_ = zip_.append(open_name_, step.content, false); break;
      case Step::close: status_ = zip_.end(open_name_, false); break;
      case Step::whole: status_ = zip_.write(step.name, step.content, step.bare); break;
    }
  }

  ZipWriter& zip_;
  Status status_;
  std::string open_name_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool closed_ = false;
  std::thread thread_;
};

std::string status_text(const json& coverage) {
  const json& s = coverage.is_object() ? coverage.value("source_status", json(nullptr)) : json(nullptr);
  return s.is_string() ? s.get<std::string>() : "error";
}

json archive_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

void stage_done(const ArchiveHooks& hooks, std::string_view stage) {
  if (hooks.stage_done) hooks.stage_done(stage);
}

std::string uuid_hex() {
  std::string u = new_uuid_v4();
  std::string out;
  for (char c : u)
    if (c != '-') out += ascii_lower(c);
  return out;
}

}  // namespace

std::string local_time_with_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime has no "%:z": the offset is written by hand.
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

ordered_json collect_system_info(std::string_view version, const std::filesystem::path& disk_of) {
  double total_gb = 0, used_gb = 0;
  std::uint64_t uptime_hours = 0;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    const double unit = si.mem_unit ? si.mem_unit : 1;
    const double total = static_cast<double>(si.totalram) * unit;
    // MemAvailable is what the kernel can give without swapping; fall back to free RAM.
    double available = static_cast<double>(si.freeram) * unit;
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
      char line[256];
      unsigned long long kb = 0;
      while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
          available = static_cast<double>(kb) * 1024.0;
          break;
        }
      std::fclose(f);
    }
    total_gb = total / 1073741824.0;
    used_gb = (total - std::min(total, available)) / 1073741824.0;
    uptime_hours = si.uptime > 0 ? static_cast<std::uint64_t>(si.uptime) / 3600 : 0;
  }
  std::uint64_t disk_free = 0, disk_total = 0;
  struct statvfs vfs {};
  if (::statvfs(disk_of.c_str(), &vfs) == 0) {
    disk_free = (static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize) >> 30;
    disk_total = (static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize) >> 30;
  }
  ordered_json info;
  info["os"] = "linux";
  info["arch"] = kArch;
  info["corvane_version"] = version;
  info["memory_total_gb"] = total_gb;
  info["memory_used_gb"] = used_gb;
  info["disk_free_gb"] = disk_free;
  info["disk_total_gb"] = disk_total;
  info["uptime_hours"] = uptime_hours;
  return info;
}

ordered_json build_export_manifest(std::string_view version, const std::vector<ManifestFile>& files,
                                   const std::vector<std::string>& warnings) {
  ordered_json m;
  m["exportedAt"] = local_time_with_offset();
  m["corvaneVersion"] = version;
  m["os"] = "linux";
  m["arch"] = kArch;
  ordered_json list = ordered_json::array();
  for (const ManifestFile& f : files) {
    ordered_json e;
    e["name"] = f.name;
    e["size"] = f.size;
    e["status"] = f.status;
    list.push_back(std::move(e));
  }
  m["files"] = std::move(list);
  m["warnings"] = warnings;
  return m;
}

Result<DiagnosticsExportSummary> write_diagnostics_zip(const ArchiveInput& in, const ArchiveHooks& hooks) {
  static const DiagnosticsSources kNone = unavailable_diagnostics_sources("no database sample");
  const DiagnosticsSources& src = in.sources ? *in.sources : kNone;

  if (Status s = platform::ensure_dir(in.output_dir); !s)
    return Error::plain("创建输出目录失败: " + s.error().text());
  const std::string stem = "corvane-diagnostics-" +
                           format_local_stamp(std::chrono::system_clock::now()) + "-" + uuid_hex();
  const std::filesystem::path final_path = in.output_dir / (stem + ".zip");
  const std::filesystem::path temp_path = in.output_dir / ("." + stem + ".zip.partial");
  platform::UniqueFd fd(::open(temp_path.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::plain("创建 ZIP 文件失败: " + errno_text(errno));

  // Everything below either renames the finished file or removes the temporary one.
  struct TempGuard {
    const std::filesystem::path& path;
    bool keep = false;
    ~TempGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{temp_path};

  ZipWriter zip(fd.get(), hooks);
  if (!zip.opened()) return Error::plain("创建 ZIP 文件失败: " + zip.error());

  // The sample's two large entries depend on nothing in the log: they are put together while
  // the log is redacted.
  auto sample_texts = run_beside([&] {
    json runtime = src.facts.is_object() ? src.facts : json::object();
    runtime["database_sources"] = src.database_sources;
    return std::pair{dump_pretty(src.calls), dump_pretty(runtime)};
  });

  // The log is most of the archive's bytes: each redacted piece is compressed as soon as the
  // timeline hands it over, while the later pieces are still being redacted; every later entry
  // is compressed while the ones after it are put together.
  EntryWriter writer(zip);
  writer.open_entry("acp-stderr.log");
  std::uint64_t log_size = 0;
  TimelineOptions timeline_options;
  if (hooks.log_piece_bytes) timeline_options.chunk_bytes = hooks.log_piece_bytes;
  timeline_options.log_sink = [&](std::shared_ptr<const std::string> piece) {
    log_size += piece->size();
    writer.append(std::move(piece));
  };
  json timeline = build_diagnostics_timeline(in.log_text, in.log_status, timeline_options).timeline;
  const std::string_view log_status = log_collection_status_name(in.log_status);
  if (in.log_status == LogCollectionStatus::not_found || in.log_status == LogCollectionStatus::error)
    timeline_options.log_sink(std::make_shared<const std::string>(
        "ACP stderr source: system temporary directory/corvane-acp-stderr.log; status=" +
        std::string(log_status) + " . No log coverage is available.\n"));
  writer.close_entry();
  stage_done(hooks, "timeline");
  // Read once, so the timeline's count and the warning can never disagree.
  const std::uint64_t dropped = dropped_diagnostic_records();
  timeline["current_process_dropped_records"] = dropped;

  std::vector<std::string> warnings{std::string(kRedactionNotice)};
  if (archive_member(timeline["coverage"], "queue_flush_failure_reported") == true)
    warnings.push_back("诊断队列未完成刷新，包内尾部记录可能缺失");
  if (dropped > 0)
    warnings.push_back("当前进程诊断记录存在丢失；计数见 timeline.json，不能据缺少记录断言阶段未执行");
  std::vector<ManifestFile> files;
  // Each entry goes to the writer as soon as it is ready, in the archive's order.
  auto add = [&](std::string name, std::string text, std::string status, bool bare) {
    files.push_back({name, text.size(), std::move(status)});
    writer.add_entry(std::move(name), std::move(text), bare);
  };

  files.push_back({"acp-stderr.log", log_size, std::string(log_status)});
  switch (in.log_status) {
    case LogCollectionStatus::truncated:
      warnings.push_back("ACP 日志覆盖不完整（采集上限、源读取失败或文件变化）；各源与字节范围见 coverage.json。");
      break;
    case LogCollectionStatus::error: warnings.push_back("ACP 日志读取失败，覆盖未知"); break;
    case LogCollectionStatus::not_found: warnings.push_back("ACP 日志文件不存在，已跳过"); break;
    case LogCollectionStatus::ok: break;
  }

  for (const SdkLogExcerpt& e : in.sdk_excerpts) {
    std::string entry = "sdk-logs/" + e.filename;
    // The name comes from agent output: a name that could leave the folder is never written.
    if (!safe_entry_name(entry)) continue;
    files.push_back({entry, e.bytes, e.status});
    writer.add_entry(std::move(entry), std::string_view(e.content), false);
    if (e.status == "error") warnings.push_back("SDK 日志 " + e.filename + " 读取失败，已跳过");
    else if (e.status == "not_found") warnings.push_back("SDK 日志 " + e.filename + " 不存在，已跳过");
    else if (e.status == "truncated") warnings.push_back("SDK 日志 " + e.filename + " 超出采集上限，覆盖不完整");
  }

  const json settings_coverage = archive_member(src.database_sources, "settings");
  const std::string settings_status = status_text(settings_coverage);
  json settings_doc;
  if (settings_status == "ok") {
    settings_doc = json::object();
    for (auto& [k, v] : sanitize_settings_for_export(src.settings)) settings_doc[k] = v;
  } else {
    settings_doc = json{{"_source", settings_coverage}};
  }
  add("config/settings.json", dump_pretty(settings_doc), settings_status, false);

  const json endpoints_coverage = archive_member(src.database_sources, "endpoints");
  const std::string endpoints_status = status_text(endpoints_coverage);
  json endpoints_doc;
  if (endpoints_status != "error") {
    endpoints_doc = json::array();
    for (json& e : project_endpoints_for_export(src.endpoints)) endpoints_doc.push_back(std::move(e));
  } else {
    endpoints_doc = json{{"_source", endpoints_coverage}};
  }
  add("config/endpoints.json", dump_pretty(endpoints_doc), endpoints_status, false);

  add("system/info.json", dump_pretty(collect_system_info(in.version, in.output_dir)), "ok", false);
  add("timeline.json", dump_pretty(timeline), "ok", true);

  const json calls_coverage = archive_member(src.calls, "coverage");
  const std::string calls_status = status_text(calls_coverage);
  if (archive_member(calls_coverage, "recorder_flushed") == false)
    warnings.push_back("调用轨迹未在刷新预算内完成，最新事件可能缺失；当前状态与日志为独立采样。");
  if (calls_status == "error")
    warnings.push_back("会话调用轨迹读取失败；其他诊断内容已保留，详见 calls.json。");
  else if (calls_status == "truncated")
    warnings.push_back("会话调用轨迹仅包含最近 10,000 条；较早阶段与耗时可能未知。");
  auto [calls_text, runtime_text] = sample_texts.get();
  add("calls.json", std::move(calls_text), calls_status, true);
  add("runtime.json", std::move(runtime_text), status_text(archive_member(src.facts, "coverage")), true);

  stage_done(hooks, "entries");

  for (const ManifestFile& f : files)
    if (f.status != "ok" && (f.name.starts_with("config/") || f.name == "runtime.json"))
      warnings.push_back(f.name + " 的数据源状态为 " + f.status + "，详见包内说明；其他源继续导出。");

  DiagnosticsReport report = build_diagnostics_findings(in.version, src.calls, src.facts,
                                                        src.database_sources, timeline, files);
  add("coverage.json", dump_pretty(report.coverage), "ok", true);
  add("findings.json", dump_pretty(report.findings), "ok", true);
  add("summary.md", std::move(report.summary), "ok", true);

  writer.add_entry("manifest.json", dump_pretty(build_export_manifest(in.version, files, warnings)), false);
  // Every document is text by now: the large ones are let go on a thread of their own while the
  // writer finishes (freeing their many nodes takes as long as writing some of them).
  struct Documents {
    json timeline;
    DiagnosticsReport report;
  } documents{std::move(timeline), std::move(report)};
  auto released = run_beside([&documents] { documents = Documents{}; });
  stage_done(hooks, "report");

  if (Status s = writer.finish(); !s) return std::move(s).error();
  if (Status s = zip.close(); !s) return std::move(s).error();
  if (::fsync(fd.get()) != 0) return Error::plain("ZIP 写入失败: " + errno_text(errno));
  fd.reset();
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0)
    return Error::plain("ZIP 写入失败: " + errno_text(errno));
  guard.keep = true;
  stage_done(hooks, "zip");

  DiagnosticsExportSummary out;
  out.zip_path = from_utf8_lossy(final_path.string());
  out.file_count = files.size() + 1;
  struct stat st {};
  out.size_bytes = ::stat(final_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace corvane::services
