// The announcement watch: the main window's one background poll of the source that
// `announcements.json` (in the application data folder) names.
//
// Every start that does not reuse the running watch, and every stop, opens a new generation
// (one process-wide counter, 1 first); every event carries the generation of its sender and is
// sent only while that generation is current, to the window "main" alone:
//   cloud://announcement-source    {generation, payload: scope text or null}
//   cloud://announcement-snapshot  {generation, payload: {scope, items}}
//   cloud://announcement-status    {generation, payload: status text}
// The task queries at once, then after 30 minutes (a success), or after a back-off of 30, 60,
// 120, 240 and 300 seconds for the first five failures in a row (30 minutes again after that),
// each wait made up to 20 percent longer by a random share. After each query it reads the file
// again; when it no longer names the same URL it sends a null source and "source_changed" and
// ends.
//
// Start and stop serialise on one asynchronous lock, which the task never takes; neither waits
// on the network. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane {
class HttpClient;
class Runtime;
struct EventSink;
}  // namespace corvane

namespace corvane::services::cloud_announcements {

inline constexpr std::string_view kSourceFileName = "announcements.json";
inline constexpr std::size_t kMaxSourceFileBytes = 64 * 1024;

inline constexpr std::string_view kSourceEvent = "cloud://announcement-source";
inline constexpr std::string_view kSnapshotEvent = "cloud://announcement-snapshot";
inline constexpr std::string_view kStatusEvent = "cloud://announcement-status";

inline constexpr std::string_view kNotMainStart = "仅主窗口可启动公告同步";
inline constexpr std::string_view kNotMainStop = "仅主窗口可停止公告同步";
inline constexpr std::string_view kNoDataFolder = "公告配置目录不可用";

inline constexpr std::string_view kUnconfigured = "unconfigured";
inline constexpr std::string_view kConfigFailed = "config_failed";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kQueryTimeout = "query_timeout";
inline constexpr std::string_view kSourceChanged = "source_changed";

// The file's query URL in normalised form, none when the file does not exist, or the error
// "config_failed" (unreadable, not a regular file, over 64 KiB, invalid, a URL not accepted).
// Blocks: run it on the blocking pool.
Result<std::optional<std::string>> read_announcement_source(const std::filesystem::path& file);
// The accepted form of a query URL (https, or http on a loopback name; a host; no user
// information, query or fragment), normalised; none when it is not accepted.
std::optional<std::string> normalized_query_url(std::string_view url);

// The wait after a query, `failures` in a row having failed, with the random share r (0 to 200,
// thousandths of the base), in units of `second`.
Duration announcement_wait(std::uint32_t failures, std::uint32_t r, Duration second = std::chrono::seconds(1));

struct AnnouncementWatchDeps {
  Runtime* runtime = nullptr;
  HttpClient* http = nullptr;
  EventSink* sink = nullptr;
  std::shared_ptr<Timeouts> timeouts;
};

class AnnouncementWatch {
 public:
  AnnouncementWatch();
  ~AnnouncementWatch();
  AnnouncementWatch(const AnnouncementWatch&) = delete;
  AnnouncementWatch& operator=(const AnnouncementWatch&) = delete;

  // The generation, or one of the two refusals (another window, no data folder).
  Task<Result<std::uint64_t>> start(AnnouncementWatchDeps deps, std::string_view window_label,
                                    std::filesystem::path data_dir, bool reattach);
  Task<Status> stop(std::string_view window_label);
  // Aborts the running task without opening a generation (the exit).
  void abort();

  std::uint64_t generation() const;
  // The random share of every wait (0 to 200); uniform by default. Tests fix it.
  void set_random(std::function<std::uint32_t()> random);

  struct Shared;

 private:
  void set_running(JoinHandle<void> task);

  std::shared_ptr<Shared> shared_;
  std::mutex task_mu_;
  JoinHandle<void> running_;  // under task_mu_: what abort() reaches without the async lock
  AsyncMutex mu_;
  struct Record;
  std::unique_ptr<Record> record_;  // under mu_
};

}  // namespace corvane::services::cloud_announcements
