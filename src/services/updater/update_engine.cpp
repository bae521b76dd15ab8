/*
 * Finds, fetches and installs updates of an installation whose "current" link names a folder under
 * versions. check_for_update turns the service's answer into a PendingUpdate, download_update
 * writes the package to the staging folder and verifies it, and install_update unpacks it beside
 * the other versions and switches the link. The switch is a rename, so an interrupted install
 * leaves the old version or the new one current. What such an interruption leaves behind is
 * removed by the sweeps, which use file locks to spare the work of live processes.
 */
#include "services/updater/update_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/os_error.h"
#include "core/record_codec.h"
#include "core/semver.h"
#include "core/text.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "platform/file_lock.h"
#include "platform/remove_tree.h"
#include "services/archive/archive_extract.h"
#include "services/updater/minisign.h"

namespace corvane::services::updater {
namespace {

namespace fs = std::filesystem;

// install_update holds this lock in the versions folder for its whole run, and
// sweep_install_leftovers only tries for it, so a sweep never waits on an install.
constexpr std::string_view kInstallLockFile = ".install.lock";
// Shared by the installer, which builds names such as ".1.4.0.staging-" plus a suffix, and the
// sweep, which recognises leftovers by them. Change both uses together.
constexpr std::string_view kInstallStagingMark = ".staging-";
constexpr std::string_view kNewLinkPrefix = ".current-";

// The service's answer as received. check_for_update judges the fields first and only then moves
// them into a PendingUpdate.
struct CheckAnswer {
  std::string version;
  std::optional<std::string> notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  static constexpr auto json_fields() {
    return json_record<CheckAnswer>("CheckAnswer", json_field("version", &CheckAnswer::version),
                                    json_field("notes", &CheckAnswer::notes),
                                    json_field("pub_date", &CheckAnswer::pub_date),
                                    json_field("url", &CheckAnswer::url),
                                    json_field("signature", &CheckAnswer::signature));
  }
};

// Works through replace_all, so a placeholder that occurs twice in the endpoint is filled in at
// both places.
std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  return replace_all(s, from, to);
}

// From the system's random source on every call (a forked child never repeats its parent's).
std::string random_suffix() { return new_uuid_v4().substr(0, 18); }

// Takes the reason from errno as it stands at the call, so nothing that may change errno should
// come between the failure and this.
Error sys_failure(std::string_view what, const fs::path& p) {
  return Error::plain(fmt::format("{} {}: {}", what, p.string(), os_error_text(errno)));
}

Status fsync_path(const fs::path& p, bool dir) {
  // A read-only descriptor is enough for fsync, for folders too. O_NOFOLLOW makes the open fail if
  // the last part of the path is a link.
  const int fd = ::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sys_failure("Failed to open", p);
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return sys_failure("Failed to flush", p);
  return {};
}

// Every file and folder of the tree reaches the disk before the tree is renamed into place.
Status fsync_tree(const fs::path& root) {
  std::error_code ec;
  // The iterator does not descend into linked folders, and symlink_status keeps links out of the
  // flush; a link is stored with the folder that holds it. An error ends the loop as the end does,
  // so ec is tested afterwards.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st) || fs::is_directory(st))
      if (Status s = fsync_path(it->path(), fs::is_directory(st)); !s) return s;
  }
  if (ec) return Error::plain(fmt::format("Failed to read {}: {}", root.string(), ec.message()));
  // The iterator does not visit the root itself, so its own entries are flushed here.
  return fsync_path(root, true);
}

bool regular_executable(const fs::path& p) {
  struct stat st {};
  // lstat looks at the name itself, so a link to a program does not count, nor does a file its
  // owner may not execute.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

Error install_failed(std::string_view why) { return Error::plain(fmt::format("update install failed: {}", why)); }

// The staging folder inside the installation: a real folder of ours, 0700.
Result<fs::path> staging_dir(const fs::path& root) {
  const fs::path dir = root / kStagingFolder;
  // An existing folder is fine at this point, since the checks below apply to new and old ones
  // alike: it must be a real folder owned by this user, and its mode is brought back to 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_failure("Failed to create", dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error::plain(fmt::format("Refusing the staging folder {}", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return sys_failure("Failed to protect", dir);
  return dir;
}

}  // namespace

std::string check_url(std::string_view endpoint, std::string_view running_version) {
  // With running version 1.4.0, an endpoint ending in "{{target}}/{{arch}}/{{current_version}}"
  // ends in "linux/x86_64/1.4.0".
  std::string url(endpoint);
  url = replace_once(url, "{{target}}", "linux");
  url = replace_once(url, "{{arch}}", "x86_64");
  return replace_once(url, "{{current_version}}", running_version);
}

std::optional<std::string> release_date_text(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) return std::nullopt;
  const auto since = t->time_since_epoch();
  // Rounding down, not towards zero, keeps the rest of the day non-negative for instants before
  // 1970.
  const auto days = std::chrono::floor<std::chrono::days>(since);
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - days);
  const auto h = std::chrono::duration_cast<std::chrono::hours>(rest);
  rest -= h;
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(rest);
  rest -= m;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(rest);
  rest -= s;
  // Nine digits first, so leading zeros survive: 5 milliseconds are "005000000", trimmed to "005".
  // The loop stops at one digit, which leaves "0" for a whole second.
  std::string fraction = fmt::format("{:09d}", rest.count());
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04d}-{:02d}-{:02d} {}:{:02d}:{:02d}.{} +00:00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                     s.count(), fraction);
}

std::uint64_t bytes_per_second(std::uint64_t total, Duration elapsed) {
  // Whole seconds, at least 1, so the division never meets zero: 5,000,000 bytes after 2.9 seconds
  // give 2,500,000, and any time under a second counts as one.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return total / static_cast<std::uint64_t>(secs < 1 ? 1 : secs);
}

// There are three outcomes: an error, an empty optional when nothing newer is on offer, or the
// update. The signature is only decoded here; download_update parses it and checks its key.
Task<Result<std::optional<PendingUpdate>>> check_for_update(HttpClient& http, const UpdaterConfig& config,
                                                            const Timeouts& timeouts) {
  HttpRequest req;
  req.url = check_url(config.endpoint, config.running_version);
  req.headers.emplace_back("Accept", "application/json");
  req.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.get("update.check", std::chrono::seconds(30)));
  req.max_body_bytes = 1 << 20;
  auto sent = co_await http.send(std::move(req));
  if (!sent) co_return Error::plain(fmt::format("update check failed: {}", sent.error().text()));
  // Status 204 carries no body and means that there is no update, so it must be handled before the
  // JSON is parsed.
  if (sent->status == 204) co_return std::optional<PendingUpdate>();
  if (sent->status != 200)
    co_return Error::plain(fmt::format("update check failed: the update service answered {}", http_status_text(sent->status)));
  auto parsed = parse_json_strict(sent->body);
  if (!parsed) co_return Error::plain(fmt::format("update check failed: the answer is not JSON: {}", parsed.error().text()));
  auto answer = read_json_record<CheckAnswer>(*parsed);
  if (!answer) co_return Error::plain(fmt::format("update check failed: {}", answer.error().text()));
  auto offered = parse_semver(answer->version);
  auto running = parse_semver(config.running_version);
  if (!offered || !running) co_return Error::plain(fmt::format("update check failed: {}", (!offered ? offered.error() : running.error()).text()));
  // Nothing older or equal is ever offered: no downgrade, no replay of the running version.
  if (compare_semver(*offered, *running) <= 0) co_return std::optional<PendingUpdate>();
  if (!is_https_or_loopback(answer->url))
    co_return Error::plain("update check failed: the package address is not https");
  // Removes the outer base64 only. The result is the four-line minisign text, whose own lines are
  // still base64.
  auto signature = base64_decode(answer->signature);
  if (!signature) co_return Error::plain(fmt::format("update check failed: the signature is not base64: {}", signature.error().text()));
  auto release = release_date_text(answer->pub_date);
  if (!release) co_return Error::plain("update check failed: pub_date is not an RFC 3339 date-time");
  PendingUpdate u;
  u.version = std::move(answer->version);
  u.current_version = config.running_version;
  u.notes = std::move(answer->notes);
  u.release_date = std::move(release);
  u.url = std::move(answer->url);
  u.signature = std::move(*signature);
  co_return std::optional<PendingUpdate>(std::move(u));
}

// Writes and hashes the package in one pass, and returns it only after both signatures have been
// verified. Once the transfer has been tried, a failure also removes the file.
Task<Result<StagedPackage>> download_update(HttpClient& http, const UpdaterConfig& config, const PendingUpdate& update,
                                            const Timeouts& timeouts, DownloadHooks hooks) {
  auto fail = [](std::string_view why) { return Error::plain(fmt::format("update download failed: {}", why)); };
  if (!config.install_root) co_return fail(kUnsupportedInstall);
  // The key and the signature are checked before a byte is fetched.
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) co_return fail(key.error().text());
  auto sig = parse_minisign_signature(update.signature);
  if (!sig) co_return fail(sig.error().text());
  auto verifier = MinisignVerifier::start(*key, std::move(*sig));
  if (!verifier) co_return fail(verifier.error().text());
  auto dir = staging_dir(*config.install_root);
  if (!dir) co_return fail(dir.error().text());
  const fs::path file = *dir / fmt::format("corvane-{}-{}.tar.gz", update.version, random_suffix());
  // O_EXCL makes the open fail if the name already exists, so the package is written to a fresh
  // file. The owner closes the descriptor on each early return.
  platform::UniqueFd held(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held) co_return fail(sys_failure("Failed to create", file).text());
  // Locked before a byte is written, so another process's start-up sweep leaves it alone; a sweep
  // that removed the fresh file first leaves nothing to write into.
  auto locked = platform::lock_created_file(held.get(), file);
  if (!locked) co_return fail(locked.error().text());
  if (!*locked) co_return fail("the package file was removed before use");
  const int fd = held.get();

  static const RealClock real;
  const Clock* clock = hooks.clock ? hooks.clock : &real;
  // State shared by the coroutine and the two body callbacks, which keep it alive through the
  // shared_ptr. The descriptor and verifier in it are only borrowed from the coroutine, so the
  // callbacks must not use them after it has ended.
  struct Shared {
    int fd;
    MinisignVerifier* verifier;
    std::atomic<std::uint64_t> received{0};
    std::optional<std::uint64_t> total;
    TimePoint start;
    bool write_failed = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->fd = fd;
  shared->verifier = &*verifier;
  shared->start = clock->steady_now();

  HttpRequest req;
  req.url = update.url;
  // Asks for the package without a content encoding, because the signature covers the package's
  // own bytes and those are what on_body writes and hashes.
  req.headers.emplace_back("Accept-Encoding", "identity");
  req.follow_redirects = true;
  req.redirects_https_only = true;
  req.max_body_bytes = kMaxPackageBytes;
  req.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.get("update.download", std::chrono::hours(2)));
  req.timeout_idle = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.get("update.download_idle", std::chrono::seconds(60)));
  // Casting to milliseconds rounds down, so a setting of 500 microseconds would become 0; it is
  // raised to 1.
  if (req.timeout_idle.count() < 1) req.timeout_idle = std::chrono::milliseconds(1);
  req.on_body_start = [shared](int status, const HttpHeaders& headers) {
    if (status != 200) return true;  // the status decides below; the body is not kept
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number in range; "123abc" or an overflow leaves total unset. The
      // total only feeds the progress report and decides nothing about the package.
      if (ec == std::errc() && end == value.data() + value.size()) shared->total = n;
    }
    return true;
  };
  req.on_body = [shared, clock, on_progress = hooks.on_progress](std::string_view chunk) {
    // write may take only part of a chunk, so the loop goes on with the rest and retries after a
    // signal.
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(shared->fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shared->write_failed = true;
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The verifier gets the chunk only once all of it is written, so the digest covers the same
    // bytes in the same order as the file.
    shared->verifier->update(chunk);
    // fetch_add returns the count before this chunk, so its size is added again to get the new
    // total.
    const std::uint64_t total = shared->received.fetch_add(chunk.size()) + chunk.size();
    if (on_progress)
      on_progress(UpdateProgress{total, shared->total, bytes_per_second(total, clock->steady_now() - shared->start)});
    return true;
  };
  auto sent = co_await http.send(std::move(req));
  const bool flushed = ::fsync(fd) == 0;
  auto discard = [&](Error e) {
    std::error_code ec;
    fs::remove(file, ec);
    return e;
  };
  // Tested before the transfer's own result, so a failed write is reported as such and not as a
  // broken transfer.
  if (shared->write_failed) co_return discard(fail(fmt::format("the package could not be written: {}", os_error_text(errno))));
  if (!sent) co_return discard(fail(sent.error().text()));
  if (sent->status != 200) co_return discard(fail(fmt::format("the update service answered {}", http_status_text(sent->status))));
  if (!flushed) co_return discard(fail("the package could not be flushed to disk"));
  if (Status ok = verifier->finish(file); !ok) co_return discard(fail(ok.error().text()));
  // The open descriptor goes along with the path, because the lock taken on it keeps sweeps away
  // from the package until it is installed.
  co_return StagedPackage{file, std::move(held)};
}

// Works in the order extract, check, flush, place, link, switch, and calls after_step after each.
// Until the last rename "current" is untouched, so a failure before it leaves the running version
// as it was.
Result<fs::path> install_update(const fs::path& root, std::string_view version, const fs::path& package,
                                const InstallStepHook& after_step) {
  // Keeps threads of this process apart; the file lock taken below does the same between
  // processes.
  static std::mutex install_guard;
  std::lock_guard lock(install_guard);
  auto step = [&](InstallStep s) {
    if (after_step) after_step(s);
  };
  // The version becomes part of paths, so "1/2" and ".." must not pass. Names with a leading dot
  // are also kept for the lock file and the staging folders.
  if (version.empty() || version.find('/') != std::string_view::npos || version.starts_with('.'))
    return install_failed("the version is not a folder name");
  const fs::path versions = root / "versions";
  const fs::path target = versions / std::string(version);
  // Lies beside the target, so the later rename stays within one folder and happens in one step.
  const fs::path staging = versions / fmt::format(".{}{}{}", version, kInstallStagingMark, random_suffix());
  std::error_code ec;
  // Another Corvane process's install, and a start's sweep, wait for this one.
  fs::create_directories(versions, ec);
  auto installing = platform::FileLock::acquire(versions / kInstallLockFile);
  if (!installing) return install_failed(installing.error().text());
  // Removes the half-made tree and hands back the first error; a failure of the removal itself is
  // not reported.
  auto cleanup = [&](Error e) {
    fs::remove_all(staging, ec);
    return e;
  };

  archive::ExtractOptions options;
  options.format = archive::ArchiveFormat::tar_gz;
  options.links = archive::ArchiveLinks::keep_inside;
  options.portable_names = false;
  // Bounds the unpacked tree, since a small compressed file can expand to a very large one.
  options.limits.max_total_bytes = 4ull << 30;
  options.limits.max_entries = 200'000;
  auto extracted = archive::extract_archive_tree(package, staging, options);
  if (!extracted) {
    const auto& f = extracted.error();
    return cleanup(install_failed(f.cause.empty() ? f.error.text() : f.error.text() + ": " + f.cause));
  }
  step(InstallStep::extracted);
  // Checked before anything is placed, so a package without its programs never becomes a version
  // folder.
  if (!regular_executable(staging / "corvane") || !regular_executable(staging / "corvane-agent-guard"))
    return cleanup(install_failed("the package lacks the corvane or corvane-agent-guard program"));
  auto named = [&]() -> std::string {
    std::FILE* f = std::fopen((staging / "VERSION").c_str(), "rbe");
    if (!f) return {};
    char buf[128] = {};
    // Reads at most 127 bytes and trims them, so a final newline does no harm. A missing file
    // gives an empty name, which cannot equal the version, as that was tested for emptiness above.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(trim(std::string_view(buf, n)));
  }();
  // A tree of another version under this one's name (an older build offered as newer) is refused.
  if (named != version) return cleanup(install_failed(fmt::format("the package holds version {} instead of {}", named.empty() ? "(none)" : named, version)));
  step(InstallStep::checked);
  if (Status s = fsync_tree(staging); !s) return cleanup(install_failed(s.error().text()));
  step(InstallStep::flushed);

  // A left-over folder of this version (an earlier install that never became current) goes.
  const fs::path current_target = fs::canonical(root / "current", ec);
  // rename cannot replace a folder that has contents, so an old folder of this version is removed
  // first.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Both paths are resolved before they are compared, because "current" is a link. Without this
    // test the next line would delete the files of the version in use.
    if (!ec && current_target == fs::canonical(target, ec)) return cleanup(install_failed("this version is already running"));
    fs::remove_all(target, ec);
  }
  // From here on the staging name no longer exists, so later failures return without cleanup. The
  // placed folder stays, and a new attempt at this version replaces it.
  if (::rename(staging.c_str(), target.c_str()) != 0) return cleanup(install_failed(sys_failure("Failed to place", target).text()));
  // Makes the new folder name durable before "current" points to it; otherwise a power loss could
  // leave the link without a target.
  if (Status s = fsync_path(versions, true); !s) return install_failed(s.error().text());
  step(InstallStep::placed);

  const fs::path link = root / fmt::format("{}{}", kNewLinkPrefix, random_suffix());
  // The target is relative, such as versions/1.4.0, so the link still works if the whole
  // installation is moved.
  if (::symlink((fs::path("versions") / std::string(version)).c_str(), link.c_str()) != 0)
    return install_failed(sys_failure("Failed to link", link).text());
  step(InstallStep::linked);
  // symlink cannot overwrite an existing name, so the link is made under a temporary one and
  // renamed over "current". Programs that open the path find the old link or the new one, never
  // none.
  if (::rename(link.c_str(), (root / "current").c_str()) != 0) {
    fs::remove(link, ec);
    return install_failed(sys_failure("Failed to switch", root / "current").text());
  }
  // The switch is already visible at this point; flushing the root makes it last through a power
  // loss.
  if (Status s = fsync_path(root, true); !s) return install_failed(s.error().text());
  step(InstallStep::swapped);
  // The path goes through the link, not the version folder, so it stays right after later updates.
  return root / "current" / "corvane";
}

namespace {

// The downloads in <root>/.staging that no live process holds locked; how many went.
std::size_t sweep_unheld_downloads(const fs::path& root) {
  const fs::path dir = root / kStagingFolder;
  std::error_code ec;
  // Judges the name itself, so a link in place of the staging folder is not followed and nothing
  // is removed.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto gone = platform::remove_if_unlocked(it->path());
    // Adds 1 only when the call succeeded and says that the file went; an error or a file still
    // locked adds 0.
    removed += gone && *gone;
  }
  return removed;
}

}  // namespace

std::size_t sweep_install_leftovers(const fs::path& root) {
  // Comes before the install lock, because downloads are guarded by locks of their own and can be
  // swept while an install runs.
  std::size_t removed = sweep_unheld_downloads(root);
  const fs::path versions = root / "versions";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(versions, ec))) return removed;
  // The lock is held until the function returns, so no install can start in the middle of the
  // sweep.
  auto idle = platform::FileLock::try_acquire(versions / kInstallLockFile);
  if (!idle || !*idle) return removed;  // an install runs (or the lock cannot be had): its leftovers are not judged
  auto sweep = [&](const fs::path& dir, auto left) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!left(name)) continue;
      // A leftover is removed without following a link someone left in it.
      removed += !platform::remove_tree(it->path()).has_value();
    }
  };
  // Needs both the dot and the mark: ".1.4.0.staging-" plus a suffix goes, while the lock file and
  // placed versions such as "1.4.0" stay.
  sweep(versions, [](const std::string& name) {
    return name.starts_with('.') && name.find(kInstallStagingMark) != std::string::npos;
  });
  // Finds links from an install that stopped between making the link and renaming it; "current"
  // has no leading dot and does not match.
  sweep(root, [](const std::string& name) { return name.starts_with(kNewLinkPrefix); });
  return removed;
}

// Removes only downloads that are not locked and leaves the versions folder alone; without an
// install root there is nothing to do.
void remove_staging(const UpdaterConfig& config) {
  if (config.install_root) (void)sweep_unheld_downloads(*config.install_root);
}

}  // namespace corvane::services::updater
