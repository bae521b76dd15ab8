/*
 * Downloads, checks and installs the packages a manifest lists, and publishes progress as a status
 * that can be read or received as events. After create has read and validated the manifest,
 * ensure_ready finds the missing packages, takes a lock file, checks again and installs what is
 * still missing, one package after another. An install works in a private staging folder: download
 * with retries, checksum, unpacking, checks on the executable, completion mark, then a rename into
 * the version folder and removal of old versions. Blocking steps go to the runtime's pool and
 * transfer callbacks run on another thread, so the stored status has its own mutex. Failures are
 * returned as a Status; ensure_ready does not store them itself, record_error does that when
 * called.
 */
#include "services/sidecar/sidecar_service.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/hash.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/timer.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/remove_tree.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"
#include "services/sidecar/integrity.h"

namespace corvane::sidecar {
namespace {

// The manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

namespace fs = std::filesystem;

std::string_view state_name(SidecarState s) {
  switch (s) {
    case SidecarState::checking: return "checking";
    case SidecarState::downloading: return "downloading";
    case SidecarState::extracting: return "extracting";
    case SidecarState::ready: return "ready";
    case SidecarState::error: return "error";
  }
  return "checking";
}

// Eight random bytes give 16 hex digits, so a staging folder left by an earlier run does not
// collide with a new one.
std::string unique_suffix() { return to_hex(random_bytes(8)); }

std::chrono::milliseconds ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// True when the completion mark holds exactly the integrity text the manifest gives now. The trim
// takes off the newline write_mark adds. A missing or unreadable mark counts as no match, and a
// changed checksum makes an installed package of the same version count as missing.
bool mark_matches(const fs::path& version_dir, std::string_view integrity) {
  auto text = platform::read_small_file(version_dir / kCompletionMark, kMaxManifestBytes);
  return text && trim(*text) == integrity;
}

// Writes the integrity text and syncs it to disk before returning. The caller writes the mark into
// the staged tree after its other checks, so a version folder that carries a mark was complete
// when it was renamed into place. O_NOFOLLOW makes the open fail if the archive unpacked a link
// under the mark's name.
Status write_mark(const fs::path& dir, std::string_view integrity) {
  const fs::path mark = dir / kCompletionMark;
  platform::UniqueFd fd(
      ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail_plain(fmt::format("Failed to create {}: {}", mark.string(), std::strerror(errno)));
  const std::string text = std::string(integrity) + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd.get()) != 0)
    return fail_plain(fmt::format("Failed to create {}: {}", mark.string(), std::strerror(errno)));
  return ok_status();
}

// Hands a per-run HTTP client to the blocking pool for destruction: its destructor joins the
// transfer thread, which must not happen on an io_context thread.
struct ClientDisposer {
  Runtime& runtime;
  std::unique_ptr<HttpClient> client;
  ~ClientDisposer() {
    if (!client) return;
    auto owned = std::shared_ptr<HttpClient>(std::move(client));
    if (!runtime.post_blocking([owned]() mutable { owned.reset(); })) owned.reset();
  }
};

}  // namespace

// `d` is a default-constructed copy that supplies the fall-back for each name not configured in
// `t`. lock_tries is not looked up, so it keeps its default.
SidecarTimeouts SidecarTimeouts::from(const Timeouts& t) {
  SidecarTimeouts d;
  SidecarTimeouts out;
  out.version_probe = ms(t.get("sidecar.version_probe", d.version_probe));
  out.lock_retry_interval = ms(t.get("sidecar.lock_retry_interval", d.lock_retry_interval));
  out.retry_backoff_step = ms(t.get("sidecar.retry_backoff_step", d.retry_backoff_step));
  out.request_timeout = ms(t.get("sidecar.request", d.request_timeout));
  out.connect_timeout = ms(t.get("sidecar.connect", d.connect_timeout));
  out.idle_timeout = ms(t.get("sidecar.idle", d.idle_timeout));
  return out;
}

// Upper estimate for the timed steps of one run. The back-off waits add up to 0 + 1 + 2 = 3 steps.
// For two packages the probes come to 1 + 2 * 2 = 5: ensure_ready calls missing_packages twice,
// each pass probing node and perhaps claude once, and the staged node is probed once more.
std::chrono::milliseconds SidecarTimeouts::run_bound(std::size_t packages) const {
  // Attempts 0, 1 and 2 wait 0, 1 and 2 back-off steps before they start.
  const auto per_package = 3 * request_timeout + 3 * retry_backoff_step + 2 * version_probe;
  return lock_tries * lock_retry_interval + version_probe +
         static_cast<std::int64_t>(packages) * per_package;
}

// Members beyond `state` are written only for the states they belong to; checking and ready carry
// the state alone.
nlohmann::ordered_json status_json(const SidecarStatus& st) {
  nlohmann::ordered_json j;
  j["state"] = state_name(st.state);
  switch (st.state) {
    case SidecarState::downloading:
      j["currentPackage"] = st.current_package;
      j["packageIndex"] = st.package_index;
      j["totalPackages"] = st.total_packages;
      j["progress"] = static_cast<double>(st.progress);
      j["downloadedBytes"] = st.downloaded_bytes;
      j["totalBytes"] = st.total_bytes;
      j["speed"] = st.speed;
      break;
    case SidecarState::extracting:
      j["currentPackage"] = st.current_package;
      break;
    case SidecarState::error:
      j["error"] = st.error;
      j["errorCode"] = st.error_code;
      break;
    default:
      break;
  }
  return j;
}

// Unpacks a gzipped tar into `dest` and turns the failing stage into a message that names the path
// concerned. The wording matters: sidecar_error_code looks for "extract" in the text, so the last
// message maps to E005.
Status extract_package_archive(const fs::path& archive, const fs::path& dest, ExtractLimits limits) {
  using services::archive::ExtractStage;
  auto done = services::archive::extract_archive_tree(
      archive, dest,
      {.format = services::archive::ArchiveFormat::tar_gz,
       .links = services::archive::ArchiveLinks::keep_inside,
       .portable_names = false,
       .limits = limits});
  if (done) return ok_status();
  const auto& failure = done.error();
  switch (failure.stage) {
    case ExtractStage::create:
      return fail_plain(fmt::format("Failed to create {}: {}", dest.string(), failure.cause));
    case ExtractStage::open:
      return fail_plain(fmt::format("Failed to open archive {}: {}", archive.string(), failure.cause));
    case ExtractStage::entries:
      break;
  }
  return fail_plain(fmt::format("Failed to extract to {}: {}", dest.string(), failure.error.message));
}

// Finds the code by searching the message text, so rewording an error elsewhere can change its
// code. The first table row that matches wins and the search is case-sensitive. The order is
// needed: "Downloaded Node sidecar version 18.0.0, is incompatible; required manifest version ..."
// also contains "manifest", and would become E007 instead of E008 if that row came first. A text
// that matches no row gives E001.
std::string sidecar_error_code(std::string_view message) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"Node sidecar version", "E008"}, {"Checksum mismatch", "E004"}, {"extract", "E005"},
      {"Binary not found", "E005"},     {"Lock timeout", "E006"},      {"manifest", "E007"},
  };
  for (const auto& [needle, code] : kTable)
    if (message.find(needle) != std::string_view::npos) return std::string(code);
  return "E001";
}

// The run counter starts at 0. Only the sending end of the channel is kept; wait_for_runs
// subscribes its own receiver.
SidecarService::SidecarService(SidecarManifest manifest, std::filesystem::path sidecar_dir,
                               std::string platform, SidecarServiceOptions options)
    : manifest_(std::move(manifest)),
      sidecar_dir_(std::move(sidecar_dir)),
      platform_(std::move(platform)),
      options_(std::move(options)),
      runs_(make_watch<std::size_t>(0).tx) {}

// Reads and sends the count under one lock, so two runs that start or end together cannot lose a
// step. It is a count and not a flag because runs may overlap. Calls must come in pairs: an end
// without a start would wrap the unsigned 0 to a huge number.
void SidecarService::count_run(bool starts) {
  std::lock_guard lock(runs_mu_);
  const std::size_t runs = runs_.borrow().value;
  runs_.send(starts ? runs + 1 : runs - 1);
}

// Does the checks that the other methods rely on: the manifest is parsed and validated for the
// platform before a service exists, so package names and versions can later be used as folder
// names. Creates no folder and downloads nothing.
Result<std::unique_ptr<SidecarService>> SidecarService::create(
    const std::filesystem::path& resource_dir, SidecarServiceOptions options) {
  const std::filesystem::path manifest_path = resource_dir / kManifestFileName;
  auto text = platform::read_small_file(manifest_path, kMaxManifestBytes);
  if (!text)
    return fail_plain(fmt::format("Failed to read manifest at {}: {}", manifest_path.string(),
                                  text.error().message));

  auto manifest = parse_sidecar_manifest(*text);
  if (!manifest)
    return fail_plain(
        fmt::format("Failed to parse sidecar-manifest.json: {}", manifest.error().message));

  std::string platform;
  if (options.platform) {
    platform = *options.platform;
  } else if (auto key = current_platform_key()) {
    platform = std::string(*key);
  } else {
    // Not a known key, so the validation below refuses it with "Unsupported Sidecar platform
    // unknown" instead of a separate error here.
    platform = "unknown";
  }
  if (auto valid = validate_sidecar_manifest(*manifest, platform); !valid)
    return std::move(valid).error();

  std::filesystem::path home;
  if (options.home_dir) {
    home = *options.home_dir;
  } else {
    auto h = platform::home_dir();
    if (!h) return fail_plain("Cannot determine home directory");
    home = std::move(*h);
  }

  return std::unique_ptr<SidecarService>(new SidecarService(std::move(*manifest),
                                                            home / ".corvane" / "sidecars",
                                                            std::move(platform),
                                                            std::move(options)));
}

// For example <sidecar_dir>/node/22.12.0/linux-x64. The platform comes last, so one version can
// hold folders for several platforms, and remove_old_versions compares only the version level.
std::filesystem::path SidecarService::version_dir(std::string_view name,
                                                  const PackageSpec& spec) const {
  return sidecar_dir_ / std::string(name) / spec.version / platform_;
}

// A path returned here need not exist. The lookup may start a version probe, so the call can block
// for up to version_probe.
Result<std::filesystem::path> SidecarService::binary_path(std::string_view name) const {
  auto it = manifest_.packages.find(std::string(name));
  if (it == manifest_.packages.end())
    return fail_plain(fmt::format("Package {} not in manifest", name));
  return resolve_package_binary(it->second, name, version_dir(name, it->second),
                                options_.timeouts.version_probe);
}

SidecarStatus SidecarService::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

// The payload is built before `status` is moved from. The event goes out after the lock is
// released, so a sink that calls status() does not deadlock. Called from coroutines and, during a
// download, from the transfer thread.
void SidecarService::set_status(EventSink& events, SidecarStatus status) {
  const nlohmann::json payload = status_json(status);
  {
    std::lock_guard lock(status_mu_);
    status_ = std::move(status);
  }
  events.emit(kStatusEvent, payload);
}

void SidecarService::record_error(EventSink& events, const Error& error) {
  SidecarStatus st;
  st.state = SidecarState::error;
  st.error = error.text();
  st.error_code = sidecar_error_code(st.error);
  set_status(events, std::move(st));
}

// A configured progress_line replaces standard output altogether. Otherwise the flush makes each
// line visible at once when the output is a pipe.
void SidecarService::line(std::string_view text) const {
  if (options_.progress_line) {
    options_.progress_line(text);
    return;
  }
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

// Names of the packages that must be installed, in the manifest's name order. A package is usable
// when it has a checksum for this platform, its mark matches and its executable exists; node must
// also report a compatible version. Blocks on file access and probes, so ensure_ready runs it on
// the pool.
std::vector<std::string> SidecarService::missing_packages() const {
  std::vector<std::string> missing;
  for (const auto& [name, spec] : manifest_.packages) {
    const fs::path dir = version_dir(name, spec);
    auto it = spec.checksums.find(platform_);
    const std::string integrity = it == spec.checksums.end() ? "" : it->second;
    const fs::path bin =
        resolve_package_binary(spec, name, dir, options_.timeouts.version_probe);
    std::error_code ec;
    // The conditions run from left to right, and the node probe below is reached only if they
    // hold, so an unfinished install is not probed as node.
    bool usable = !integrity.empty() && mark_matches(dir, integrity) && fs::exists(bin, ec);
    if (usable && name == kNodePackage) {
      auto probed = probe_node_version(bin, options_.timeouts.version_probe);
      usable = probed && node_version_compatible(*probed, spec.version);
    }
    if (!usable) missing.push_back(name);
  }
  return missing;
}

// Removes each real folder under the package's folder whose name is not `keep`. That includes
// ".incoming-..." staging folders left by a run that was cut short. It must run while the run's
// file lock is held, because another instance's staging folder would look just the same. A missing
// package folder is success.
Status SidecarService::remove_old_versions(std::string_view name, std::string_view keep) const {
  const fs::path pkg = sidecar_dir_ / std::string(name);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(pkg, ec))) return ok_status();
  fs::directory_iterator it(pkg, ec);
  if (ec) return fail_plain(fmt::format("{}: {}", pkg.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_plain(fmt::format("{}: {}", pkg.string(), ec.message()));
    const std::string entry = from_utf8_lossy(it->path().filename().string());
    if (entry == keep) continue;
    // A link is never followed: only real folders of our own are removed.
    auto st = it->symlink_status(ec);
    if (ec || st.type() != fs::file_type::directory) continue;
    if (auto failed = platform::remove_tree(it->path()))
      return fail_plain(fmt::format(
          "Failed to remove old version: {}: {}", it->path().string(),
          failed->os_error ? std::strerror(failed->os_error) : failed->error.message));
    line(fmt::format("[Sidecar] Removed old version: {}/{}", name, entry));
  }
  return ok_status();
}

// The facts about one package install, fixed before the download starts. The download steps take
// it by reference, the final blocking step by copy.
struct SidecarService::Install {
  std::string name;
  PackageSpec spec;
  std::string url;
  std::string integrity;
  // Counts from 1, and `total` is the number of missing packages, not of those in the manifest:
  // with one of two missing, the status shows 1 of 1.
  std::uint32_t index = 0;
  std::uint32_t total = 0;
  fs::path work;       // <package>/.incoming-<random>: private to this run
  fs::path archive;    // work/<package>.tar.gz
  fs::path tree;       // work/tree: unpacked here, renamed into place when proven
  fs::path final_dir;  // <package>/<version>/<platform>
};

bool SidecarService::provisioning() const {
  std::lock_guard lock(runs_mu_);
  return runs_.borrow().value > 0;
}

// Waits until no run is active or `bound` has passed, and tells which by asking again at the end.
// A run that starts just after the count reached 0 therefore still gives false.
Task<bool> SidecarService::wait_for_runs(std::chrono::milliseconds bound) const {
  auto rx = runs_.subscribe();
  auto idle = [](WatchReceiver<std::size_t> rx) -> Task<void> {
    // borrow_and_update marks the value as seen, so changed() wakes only for a later one and no
    // change between the two calls is lost. With two overlapping runs the wait goes on after the
    // first ends, since the count is then 1.
    while (rx.borrow_and_update().value > 0) {
      if (!co_await rx.changed()) co_return;
    }
  };
  if (rx.borrow().value == 0) co_return true;
  (void)co_await timeout(bound, idle(std::move(rx)));
  co_return !provisioning();
}

// Brings the manifest's packages into place and ends in the ready status, or returns the first
// failure. Packages installed before a failure stay, so the next run handles just the rest. The
// service, `runtime` and `events` must outlive the task.
Task<Status> SidecarService::ensure_ready(Runtime& runtime, EventSink& events) {
  // Counted from the first step to the last, also when the run fails or is cancelled.
  struct RunMark {
    SidecarService& s;
    explicit RunMark(SidecarService& s) : s(s) { s.count_run(true); }
    ~RunMark() { s.count_run(false); }
  } mark(*this);
  set_status(events, SidecarStatus::checking());

  auto compute = [this] { return missing_packages(); };
  // This first check runs without the lock, so the usual case of everything being installed
  // neither waits for another instance nor creates a folder.
  std::vector<std::string> missing = co_await runtime.blocking(compute);
  if (missing.empty()) {
    line("[Sidecar] All packages ready");
    set_status(events, SidecarStatus::ready());
    co_return ok_status();
  }
  {
    std::vector<std::string> quoted;
    for (const auto& m : missing) quoted.push_back("\"" + m + "\"");
    line(fmt::format("[Sidecar] Missing packages: [{}]", join(quoted, ", ")));
  }

  // The lock file lies in this folder, so the folder must exist before the first attempt to lock.
  auto make_dir = [dir = sidecar_dir_]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail_plain(fmt::format("Failed to create {}: {}", dir.string(), ec.message()));
    return ok_status();
  };
  if (auto made = co_await runtime.blocking(make_dir); !made) co_return made;

  // Held until the coroutine ends, so the second check, the installs and the pruning of old
  // versions happen under it.
  std::optional<platform::FileLock> lock;
  const fs::path lock_path = sidecar_dir_ / kLockFileName;
  for (int attempt = 0; attempt < options_.timeouts.lock_tries && !lock; ++attempt) {
    auto try_lock = [lock_path] { return platform::FileLock::try_acquire(lock_path); };
    auto got = co_await runtime.blocking(try_lock);
    // An error ends the run at once. An empty optional means that someone else holds the lock, and
    // only that case is retried.
    if (!got) co_return std::move(got).error();
    if (*got) {
      lock.emplace(std::move(**got));
      break;
    }
    // Sleeping between attempts leaves the thread free for other tasks; a blocking lock call would
    // occupy a pool thread for the whole wait.
    co_await sleep(options_.timeouts.lock_retry_interval);
  }
  if (!lock) co_return fail_plain(std::string(kLockTimeoutMessage));

  // Another instance may have installed (and may be running) these packages while we waited.
  missing = co_await runtime.blocking(compute);
  if (missing.empty()) {
    set_status(events, SidecarStatus::ready());
    co_return ok_status();
  }

  // One client serves the downloads of this run. It is declared after the lock, so it is handed
  // over for disposal before the lock is released.
  ClientDisposer http{runtime, std::make_unique<HttpClient>(runtime.executor(), options_.http)};
  const auto total = static_cast<std::uint32_t>(missing.size());
  for (std::uint32_t i = 0; i < total; ++i) {
    auto installed = co_await install_package(runtime, events, *http.client, missing[i], i + 1, total);
    if (!installed) co_return installed;
  }
  set_status(events, SidecarStatus::ready());
  co_return ok_status();
}

// Installs one package: status and paths first, then the download, then unpacking and publishing
// as one pool job, then pruning. The caller must hold the file lock.
Task<Status> SidecarService::install_package(Runtime& runtime, EventSink& events,
                                             HttpClient& http, const std::string& name,
                                             std::uint32_t index, std::uint32_t total) {
  auto it = manifest_.packages.find(name);
  if (it == manifest_.packages.end())
    co_return fail_plain(fmt::format("Package {} not in manifest", name));

  Install job;
  job.name = name;
  job.spec = it->second;
  job.index = index;
  job.total = total;
  {
    SidecarStatus st;
    st.state = SidecarState::downloading;
    st.current_package = name;
    st.package_index = index;
    st.total_packages = total;
    set_status(events, std::move(st));
  }
  auto url = package_download_url(name, job.spec, platform_, manifest_.sources);
  if (!url) co_return std::move(url).error();
  job.url = std::move(*url);
  auto sum = job.spec.checksums.find(platform_);
  if (sum == job.spec.checksums.end() || sum->second.empty())
    co_return fail_plain(
        fmt::format("Sidecar manifest requires SHA512 integrity for {} on {}", name, platform_));
  job.integrity = sum->second;
  job.final_dir = version_dir(name, job.spec);
  // Staging lies inside the package's own folder, next to the version folders, so that the final
  // rename normally stays within one file system, as a rename must.
  job.work = sidecar_dir_ / name / (".incoming-" + unique_suffix());
  job.archive = job.work / (name + ".tar.gz");
  job.tree = job.work / "tree";

  auto prepare = [work = job.work]() -> Status {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail_plain(fmt::format("Failed to create {}: {}", work.string(), ec.message()));
    return ok_status();
  };
  if (auto made = co_await runtime.blocking(prepare); !made) co_return made;

  auto downloaded = co_await download_with_retries(runtime, events, http, job);
  if (!downloaded) {
    auto cleanup = [work = job.work] { (void)platform::remove_tree(work); };
    co_await runtime.blocking(cleanup);
    co_return downloaded;
  }

  {
    SidecarStatus st;
    st.state = SidecarState::extracting;
    st.current_package = name;
    set_status(events, std::move(st));
  }

  // Unpack, prove and publish in one blocking step; on any failure the staging folder goes.
  auto finish = [job, limits = options_.extract_limits, probe = options_.timeouts.version_probe]() -> Status {
    // Removes the staging folder and passes the given status through unchanged, which is why the
    // successful end can use it too.
    auto fail_clean = [&](Status s) {
      (void)platform::remove_tree(job.work);
      return s;
    };
    if (auto s = extract_package_archive(job.archive, job.tree, limits); !s) return fail_clean(s);
    std::error_code ec;
    // A failure here is ignored on purpose: the archive lies in the staging folder, which is
    // removed at the end in any case.
    fs::remove(job.archive, ec);
    const fs::path rel = package_binary_relative_path(job.spec, job.name);
    const fs::path staged_bin = job.tree / rel;
    // symlink_status does not follow links, so an archive that ships its executable as a link,
    // even one to a real file, is refused here.
    auto st = fs::symlink_status(staged_bin, ec);
    if (ec || st.type() != fs::file_type::regular)
      return fail_clean(fail_plain(fmt::format("Binary not found after extraction: {}",
                                               (job.final_dir / rel).string())));
    if (job.name == kNodePackage) {
      // The probe runs on the staged copy, so an incompatible node never replaces the version
      // folder that is in place.
      auto probed = probe_node_version(staged_bin, probe);
      const std::string shown = probed.value_or("unknown");
      if (!probed || !node_version_compatible(*probed, job.spec.version))
        return fail_clean(fail_plain(fmt::format(
            "Downloaded Node sidecar version {}, is incompatible; required manifest version {} "
            "and ^20.19.0 || ^22.12.0 || >=23",
            shown, job.spec.version)));
    }
    if (auto s = write_mark(job.tree, job.integrity); !s) return fail_clean(s);

    // Only the parent is created. The platform folder itself must not exist with content, or the
    // rename of the staged tree onto it would fail.
    fs::create_directories(job.final_dir.parent_path(), ec);
    if (ec)
      return fail_clean(fail_plain(fmt::format("Failed to create {}: {}",
                                               job.final_dir.parent_path().string(), ec.message())));
    // An incomplete or superseded folder of the same version is moved aside first, so the
    // final rename is atomic and nothing is written into a folder a running agent uses.
    if (fs::exists(fs::symlink_status(job.final_dir, ec))) {
      const fs::path retired = job.work / "retired";
      fs::rename(job.final_dir, retired, ec);
      if (ec)
        return fail_clean(fail_plain(fmt::format("Failed to replace {}: {}",
                                                 job.final_dir.string(), ec.message())));
    }
    fs::rename(job.tree, job.final_dir, ec);
    if (ec)
      return fail_clean(fail_plain(
          fmt::format("Failed to install into {}: {}", job.final_dir.string(), ec.message())));
    return fail_clean(ok_status());  // the staging folder is empty apart from what was retired
  };
  if (auto s = co_await runtime.blocking(finish); !s) co_return s;

  // Runs after the new version is in place. If it fails, the install is reported as failed
  // although the package is usable; the next run then finds it ready.
  auto prune = [this, name, keep = job.spec.version] { return remove_old_versions(name, keep); };
  co_return co_await runtime.blocking(prune);
}

// Tries up to three times and returns the last failure. With a back-off step of 2 s the second
// attempt waits 2 s and the third 4 s. A failed transfer and a wrong checksum are both retried,
// and the archive is deleted in between.
Task<Status> SidecarService::download_with_retries(Runtime& runtime, EventSink& events,
                                                   HttpClient& http, const Install& job) {
  constexpr int kAttempts = 3;
  Status last = ok_status();
  for (int n = 0; n < kAttempts; ++n) {
    if (n > 0) {
      const auto delay = options_.timeouts.retry_backoff_step * n;
      line(fmt::format("[Sidecar] Retry {} for {} after {}s", n, job.name,
                       std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
      co_await sleep(delay);
    }
    auto remove_archive = [archive = job.archive] {
      std::error_code ec;
      fs::remove(archive, ec);
    };
    auto got = co_await download_once(runtime, events, http, job);
    if (!got) {
      line(fmt::format("[Sidecar] Download failed for {} (attempt {}): {}", job.name, n,
                       got.error().message));
      co_await runtime.blocking(remove_archive);
      last = std::move(got);
      continue;
    }
    auto check = [archive = job.archive, integrity = job.integrity] {
      return verify_package_checksum(archive, integrity);
    };
    auto matches = co_await runtime.blocking(check);
    // An error means the check itself could not be done, unlike a checksum that differs, so it
    // ends the attempts at once.
    if (!matches) co_return std::move(matches).error();
    if (*matches) co_return ok_status();
    line(fmt::format("[Sidecar] Checksum mismatch for {}", job.name));
    co_await runtime.blocking(remove_archive);
    last = fail_plain(fmt::format("Checksum mismatch after {} retries", kAttempts - 1));
  }
  co_return last;
}

// One attempt: streams the response body into the archive file and reports progress. Success means
// a 2xx answer written in full; the caller still has to verify the checksum.
Task<Status> SidecarService::download_once(Runtime& runtime, EventSink& events, HttpClient& http,
                                           const Install& job) {
  auto open_file = [archive = job.archive]() -> Result<platform::UniqueFd> {
    platform::UniqueFd fd(
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail_plain(fmt::format("{}: {}", archive.string(), std::strerror(errno)));
    return fd;
  };
  auto opened = co_await runtime.blocking(open_file);
  if (!opened) co_return std::move(opened).error();

  // Touched only by the transfer thread while the request runs, read here after it ended.
  struct Progress {
    platform::UniqueFd fd;
    std::uint64_t downloaded = 0;
    std::uint64_t announced = 0;
    TimePoint start = SteadyClock::now();
    std::string write_error;
    // What the last status sent carried, so chunks between reports send nothing.
    std::uint64_t reported_bytes = 0;
    int reported_percent = -2;  // never a real value: the first chunk is always reported
    TimePoint reported_at{};
    // Whole percent, rounded down: 512 of 2048 bytes give 25. With no announced length it stays
    // -1, so reports then depend on elapsed time alone.
    int percent() const {
      return announced == 0 ? -1 : static_cast<int>(downloaded * 100 / announced);
    }
  };
  // Shared with the callbacks, so the open file and the counters live as long as any callback that
  // may still use them.
  auto progress = std::make_shared<Progress>();
  progress->fd = std::move(*opened);

  HttpRequest req;
  req.url = job.url;
  req.timeout_total = options_.timeouts.request_timeout;
  req.timeout_connect = options_.timeouts.connect_timeout;
  req.timeout_idle = options_.timeouts.idle_timeout;
  req.follow_redirects = true;
  // Applies to redirects only, so a source on http at the loopback address can still be requested
  // directly.
  req.redirects_https_only = true;
  req.max_body_bytes = options_.max_archive_bytes;
  // The status of the bytes so far; on the transfer thread while the request runs.
  auto report = [this, progress, &events, name = job.name, index = job.index, total = job.total] {
    const double elapsed =
        std::chrono::duration<double>(SteadyClock::now() - progress->start).count();
    SidecarStatus st;
    st.state = SidecarState::downloading;
    st.current_package = name;
    st.package_index = index;
    st.total_packages = total;
    st.downloaded_bytes = progress->downloaded;
    st.total_bytes = progress->announced;
    if (elapsed > 0) {
      // The average since this attempt began, not the current rate. The limit below keeps the
      // conversion defined, since a double beyond the range of a 64-bit integer must not be cast
      // to one.
      const double speed = static_cast<double>(progress->downloaded) / elapsed;
      st.speed = speed >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(speed);
    }
    if (progress->announced > 0)
      st.progress = static_cast<double>(progress->downloaded) /
                    static_cast<double>(progress->announced) * 100.0;
    progress->reported_bytes = progress->downloaded;
    progress->reported_percent = progress->percent();
    progress->reported_at = SteadyClock::now();
    set_status(events, std::move(st));
  };
  // A chunk is a few kilobytes: a status per chunk would flood the window, so one goes out
  // when the whole percent moves or a tenth of a second passed, and once more at the end.
  auto report_throttled = [progress, report] {
    if (progress->percent() != progress->reported_percent ||
        SteadyClock::now() - progress->reported_at >= std::chrono::milliseconds(100))
      report();
  };
  // The announced length may become known only after the first chunk was written; the
  // status is sent again then, so the window never keeps a zero total for a sized download.
  req.on_progress = [progress, report](std::uint64_t, std::uint64_t announced) {
    if (announced == 0 || announced == progress->announced) return;
    progress->announced = announced;
    if (progress->downloaded > 0) report();
  };
  // Writes the whole chunk before counting it, so `downloaded` never runs ahead of the file. A
  // write may take only part of the data, hence the loop, and an interrupted one is repeated.
  // Returning false stops the transfer, with the reason kept in write_error.
  req.on_body = [progress, report_throttled](std::string_view chunk) {
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(progress->fd.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        progress->write_error = std::strerror(n < 0 ? errno : ENOSPC);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    progress->downloaded += chunk.size();
    report_throttled();
    return true;
  };

  auto response = co_await http.send(std::move(req));
  progress->fd.reset();
  // Checked before the response, because a failed write also ends the request; the disk's own
  // error says more than the aborted transfer.
  if (!progress->write_error.empty()) co_return fail_plain(progress->write_error);
  if (!response) {
    // With no body byte written the failure is worded as a connection problem, even when the
    // server was reached but sent no body in time.
    if (progress->downloaded == 0)
      co_return fail_plain(
          fmt::format("Failed to connect to {}: {}", job.url, response.error().message));
    co_return fail_plain(
        fmt::format("Failed to download {}: {}", job.url, response.error().message));
  }
  // The body of an error answer has by now been written to the archive file; download_with_retries
  // deletes it before the next attempt.
  if (response->status < 200 || response->status > 299) {
    co_return fail_plain(fmt::format("HTTP {}: {}", http_status_text(response->status), job.url));
  }
  // The transfer has ended, so its thread no longer touches the progress.
  if (progress->downloaded != progress->reported_bytes) report();
  co_return ok_status();
}

}  // namespace corvane::sidecar
