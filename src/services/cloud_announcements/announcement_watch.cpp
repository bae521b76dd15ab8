/*
 * Polls one configured URL for announcements and reports the results to the main window as events.
 * start() reads the source file, opens a generation and spawns run_announcement_task, which
 * repeats query, re-read of the file, events and sleep until the URL changes, the generation moves
 * on or it is aborted. Shared joins the two sides: raising its generation number silences a
 * replaced task even before the abort reaches it. record_ changes only under the asynchronous mu_,
 * while running_ has a plain mutex so that abort() need not await.
 */
#include "services/cloud_announcements/announcement_watch.h"

#include <boost/url.hpp>

#include <cerrno>
#include <limits>
#include <mutex>
#include <random>

#include "core/event_sink.h"
#include "core/json_strict.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/timer.h"
#include "platform/small_file.h"
#include "services/cloud_announcements/announcement_query.h"

namespace corvane::services::cloud_announcements {
namespace {

// Any key besides these two makes the record unreadable, and read_announcement_source then answers
// config_failed.
struct AnnouncementSource {
  std::string query_url;
  std::optional<nlohmann::json> push_url;  // accepted, never used
  static constexpr auto json_fields() {
    return json_record<AnnouncementSource>("AnnouncementSource",
                                           json_field("queryUrl", &AnnouncementSource::query_url),
                                           json_field("pushUrl", &AnnouncementSource::push_url))
        .refuse_unknown();
  }
};

Error config_failed() { return Error::plain(std::string(kConfigFailed)); }

std::string json_string(std::string_view text) { return dump_compact(nlohmann::json(std::string(text))); }

}  // namespace

// Held by shared pointer on both sides, because the task carries its own reference and may still
// be winding down when the watch is destroyed.
struct AnnouncementWatch::Shared {
  std::atomic<std::uint64_t> generation{0};
  std::mutex random_mu;
  std::function<std::uint32_t()> random;

  // Sends one event while `g` is the current generation; a failed send is ignored.
  void emit(EventSink* sink, std::uint64_t g, std::string_view event, const std::string& payload) {
    // The payload is pasted into the text below unescaped, so callers must pass finished JSON:
    // json_string output, a record's text or "null". Without a sink the event is dropped.
    if (!sink || generation.load() != g) return;
    std::string text = "{\"generation\":" + std::to_string(g) + ",\"payload\":" + payload + "}";
    (void)sink->emit_to(kMainWindowLabel, event, std::move(text));
  }
  std::uint32_t draw() {
    // The lock covers the call too, since the default generator changes its engine on each draw
    // and set_random may swap the function meanwhile.
    std::lock_guard lock(random_mu);
    return std::min<std::uint32_t>(random(), 200);
  }
};

struct AnnouncementWatch::Record {
  std::string url;
  JoinHandle<void> task;
  std::uint64_t generation = 0;
};

// Rebuilds the URL from its parsed parts so that different spellings of one address give the same
// text, which start() and the task compare exactly. On https, port 443 disappears and 8443 stays;
// an empty path becomes "/".
std::optional<std::string> normalized_query_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  u.normalize();
  if (u.host_type() == boost::urls::host_type::name) u.set_encoded_host(ascii_lowercase(u.encoded_host()));
  const std::string scheme = ascii_lowercase(u.scheme());
  // The brackets of an IPv6 host are put back because the address accessor leaves them off, and
  // both the loopback test and the output need them.
  const std::string host_text = u.host_type() == boost::urls::host_type::ipv6
                                    ? "[" + std::string(u.encoded_host_address()) + "]"
                                    : std::string(u.encoded_host());
  if (scheme != "https" &&
      !(scheme == "http" && (host_text == "localhost" || host_text == "127.0.0.1" || host_text == "[::1]")))
    return std::nullopt;
  std::string out = scheme + "://" + host_text;
  const bool default_port = u.port().empty() || (scheme == "https" && u.port() == "443") ||
                            (scheme == "http" && u.port() == "80");
  if (u.has_port() && !default_port) out += ":" + std::string(u.port());
  const std::string_view path = u.encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  return out;
}

Result<std::optional<std::string>> read_announcement_source(const std::filesystem::path& file) {
  int os_error = 0;
  auto bytes = platform::read_small_regular_file(file, kMaxSourceFileBytes, &os_error);
  if (!bytes) {
    // Only a missing file counts as unconfigured; any other read failure is a configuration error.
    if (os_error == ENOENT) return std::optional<std::string>();
    return config_failed();
  }
  if (bytes->starts_with("\xEF\xBB\xBF")) return config_failed();
  auto value = parse_json_strict(*bytes);
  if (!value) return config_failed();
  auto source = read_json_record<AnnouncementSource>(*value);
  if (!source) return config_failed();
  auto url = normalized_query_url(source->query_url);
  if (!url) return config_failed();
  return std::optional<std::string>(std::move(*url));
}

// The base doubles from 30 over the first five failures: the fifth would give 480 and is cut to
// 300. No failure, or more than five, gives 1800. With failures 1 and r 50 the wait is 30 * 1050 /
// 1000 = 31.5 times `second`.
Duration announcement_wait(std::uint32_t failures, std::uint32_t r, Duration second) {
  std::int64_t base = 1800;
  if (failures >= 1 && failures <= 5) base = std::min<std::int64_t>(30ll << (failures - 1), 300);
  r = std::min<std::uint32_t>(r, 200);
  // In thousandths, so that the share keeps its fractions of a second.
  return std::chrono::duration_cast<Duration>(second * base * (1000 + r) / 1000);
}

namespace {

Task<void> run_announcement_task(std::shared_ptr<AnnouncementWatch::Shared> sh, AnnouncementWatchDeps deps,
                                 std::filesystem::path file, std::string url, std::uint64_t g) {
  // Lives as long as the task, so a round can reuse the entity tag of the last complete query; a
  // new task starts without one.
  AnnouncementCache cache;
  std::uint32_t failures = 0;
  const std::string scope = announcement_scope(url);
  for (;;) {
    if (sh->generation.load() != g) co_return;
    AnnouncementQueryOptions options;
    options.request_timeout = deps.timeouts->get("announcements.request", std::chrono::seconds(15));
    const Duration limit = deps.timeouts->get("announcements.query", std::chrono::seconds(15));
    auto outcome = co_await timeout(limit, query_announcements(*deps.http, url, cache, options));
    auto read = [file] { return read_announcement_source(file); };
    auto source = co_await deps.runtime->blocking(std::move(read));
    // The file is checked before the outcome is used, so a list fetched from a URL that was
    // dropped meanwhile is discarded. A file now missing or invalid ends the task the same way,
    // and polling resumes only with another start().
    if (!source || !*source || **source != url) {
      sh->emit(deps.sink, g, kSourceEvent, "null");
      sh->emit(deps.sink, g, kStatusEvent, json_string(kSourceChanged));
      co_return;
    }
    if (outcome) {
      AnnouncementSnapshot snapshot{scope, std::move(*outcome)};
      sh->emit(deps.sink, g, kSnapshotEvent, json_record_text(snapshot));
      sh->emit(deps.sink, g, kStatusEvent, json_string(kReady));
      failures = 0;
    } else {
      const std::string kind = outcome.error().is(kDeadlineReason) ? std::string(kQueryTimeout)
                                                                          : outcome.error().text();
      sh->emit(deps.sink, g, kStatusEvent, json_string(kind));
      // Stops at the maximum, because a wrap to 0 would lead back to the short waits.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    }
    const Duration second = deps.timeouts->get("announcements.wait_second", std::chrono::seconds(1));
    co_await corvane::sleep(announcement_wait(failures, sh->draw(), second));
  }
}

}  // namespace

AnnouncementWatch::AnnouncementWatch() : shared_(std::make_shared<Shared>()) {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  shared_->random = [engine] { return std::uniform_int_distribution<std::uint32_t>(0, 200)(*engine); };
}

AnnouncementWatch::~AnnouncementWatch() { abort(); }

std::uint64_t AnnouncementWatch::generation() const { return shared_->generation.load(); }

void AnnouncementWatch::set_random(std::function<std::uint32_t()> random) {
  std::lock_guard lock(shared_->random_mu);
  shared_->random = std::move(random);
}

void AnnouncementWatch::abort() {
  std::lock_guard lock(task_mu_);
  running_.abort();
}

void AnnouncementWatch::set_running(JoinHandle<void> task) {
  std::lock_guard lock(task_mu_);
  running_.abort();
  running_ = std::move(task);
}

// State changes only after the last await, so a start abandoned while waiting for the lock or the
// file leaves the running watch alone. Both refusals come first and open no generation.
Task<Result<std::uint64_t>> AnnouncementWatch::start(AnnouncementWatchDeps deps, std::string_view window_label,
                                                     std::filesystem::path data_dir, bool reattach) {
  if (window_label != kMainWindowLabel) co_return Error::plain(std::string(kNotMainStart));
  if (data_dir.empty() || !deps.runtime || !deps.http || !deps.timeouts)
    co_return Error::plain(std::string(kNoDataFolder));
  auto guard = co_await mu_.lock();
  std::filesystem::path file = data_dir / kSourceFileName;
  auto read = [file] { return read_announcement_source(file); };
  Result<std::optional<std::string>> source = co_await deps.runtime->blocking(std::move(read));
  const bool valid = source && source->has_value();
  // Reuse sends no events and returns the old generation. It needs an unfinished task: one that
  // ended after a source change is replaced even if the file names its URL again. With reattach
  // set there is no reuse, so the window receives the source event afresh.
  if (!reattach && valid && record_ && **source == record_->url && !record_->task.is_finished())
    co_return record_->generation;

  // Raised before the abort, so that anything the old task still tries to send fails the
  // generation check in emit().
  const std::uint64_t g = ++shared_->generation;
  if (record_) {
    record_->task.abort();
    record_.reset();
  }
  if (valid) {
    std::string url = std::move(**source);
    // Sent before the spawn, so that the scope goes out ahead of this generation's first snapshot.
    shared_->emit(deps.sink, g, kSourceEvent, json_string(announcement_scope(url)));
    auto task = spawn(deps.runtime->executor(), run_announcement_task(shared_, deps, file, url, g));
    set_running(task);
    record_ = std::make_unique<Record>(Record{std::move(url), std::move(task), g});
  } else {
    shared_->emit(deps.sink, g, kSourceEvent, "null");
    // No task runs in this branch, so a file created or repaired later is noticed only at the next
    // start().
    shared_->emit(deps.sink, g, kStatusEvent, json_string(source ? kUnconfigured : kConfigFailed));
  }
  co_return g;
}

Task<Status> AnnouncementWatch::stop(std::string_view window_label) {
  if (window_label != kMainWindowLabel) co_return Error::plain(std::string(kNotMainStop));
  auto guard = co_await mu_.lock();
  ++shared_->generation;
  if (record_) {
    record_->task.abort();
    record_.reset();
  }
  co_return Status{};
}

}  // namespace corvane::services::cloud_announcements
