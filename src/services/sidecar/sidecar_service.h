// The agent runtime provisioning service: it knows, from the manifest placed beside the
// executable, which Node runtime and which agent belong to this build, where they live under
// `~/.corvane/sidecars`, and the provisioning status shown to the window.
//
// Created once at start-up, before the database; start-up does not go on without it. The
// manifest is read and validated once, at creation, and never reloaded; the sidecar folder is
// fixed then too (and not created until something is downloaded). Only the status changes
// afterwards; it starts as `checking`.
//
// Provisioning (ensure_ready) finds the packages that are missing, takes the `.lock` file in
// the sidecar folder (flock; other instances and concurrent runs wait for it), looks again
// (another instance may have installed them meanwhile), then for each package downloads the
// archive over https (loopback http for tests), checks its SHA-512 integrity, unpacks it into
// a staging folder, proves the executable (Node's version), writes the completion mark and
// renames the folder into place, and removes superseded versions. A package counts as
// installed only with its completion mark naming the manifest's integrity value, never because
// a file exists. Each step is published as "sidecar-status" through the EventSink.
//
// Thread safety: the manifest, folder and platform are immutable; status() and binary_path()
// may be called from any thread at any time. binary_path, missing_packages and
// remove_old_versions block (a short version probe, disk reads): call them off the io_context
// threads. Several ensure_ready runs may overlap; the lock file serialises their installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/http_client.h"
#include "core/channel.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/archive/archive_extract.h"
#include "services/sidecar/package_spec.h"
#include "services/sidecar/version_probe.h"

namespace corvane {
class Runtime;
}

namespace corvane::sidecar {

inline constexpr std::string_view kManifestFileName = "sidecar-manifest.json";
inline constexpr std::string_view kStatusEvent = "sidecar-status";
inline constexpr std::string_view kLockFileName = ".lock";
// Written last into a package's version folder; names the integrity value it was checked with.
inline constexpr std::string_view kCompletionMark = ".corvane-complete";
inline constexpr std::string_view kLockTimeoutMessage =
    "Lock timeout: another Corvane instance is downloading dependencies";

// Every wait of provisioning, so tests can shorten them.
struct SidecarTimeouts {
  std::chrono::milliseconds version_probe = kVersionProbeTimeout;
  std::chrono::milliseconds lock_retry_interval{2'000};
  int lock_tries = 30;
  std::chrono::milliseconds retry_backoff_step{5'000};  // attempt n waits n times this
  std::chrono::milliseconds request_timeout{300'000};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};  // a stalled body fails the attempt

  // The same waits read from the product's Timeouts object (names "sidecar.*"), so a test's
  // global scale shortens them all.
  static SidecarTimeouts from(const Timeouts& t);

  // The longest a run that installs `packages` packages can take by these waits: every try of
  // the lock, then per package three whole attempts with their back-off and the version probes.
  std::chrono::milliseconds run_bound(std::size_t packages) const;
};

enum class SidecarState { checking, downloading, extracting, ready, error };

// The provisioning status the window is shown. Fields beyond `state` matter only in the
// states that carry them: downloading (all progress fields), extracting (current_package),
// error (error, error_code).
struct SidecarStatus {
  SidecarState state = SidecarState::checking;
  std::string current_package;
  std::uint32_t package_index = 0;  // 1-based among the packages being downloaded
  std::uint32_t total_packages = 0;
  double progress = 0.0;            // percent; 0 while the size is unknown
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed = 0;          // bytes per second
  std::string error;
  std::string error_code;

  bool operator==(const SidecarStatus&) const = default;

  static SidecarStatus checking() { return {}; }
  static SidecarStatus ready() { return {.state = SidecarState::ready}; }
};

// The window's JSON form: "state" first, then that state's fields in a fixed order, for
// example {"state":"extracting","currentPackage":"node"}; "progress" is always a float.
nlohmann::ordered_json status_json(const SidecarStatus& status);

// The short code the window shows for a failure message (first match wins, case-sensitive):
// "Node sidecar version" E008, "Checksum mismatch" E004, "extract" or "Binary not found" E005,
// "Lock timeout" E006, "manifest" E007, anything else E001.
std::string sidecar_error_code(std::string_view message);

using ExtractLimits = services::archive::ExtractLimits;
// A Node distribution holds some 6 000 entries and unpacks to about 200 MB.
inline constexpr ExtractLimits kRuntimeExtractLimits{.max_entries = 200'000, .max_total_bytes = 4ull << 30};

// Unpacks a downloaded runtime archive (gzip-compressed tar; links that stay inside are kept,
// see services/archive/archive_extract.h) into `dest`. Errors: "Failed to create DEST: <cause>",
// "Failed to open archive PATH: <cause>", "Failed to extract to DEST: <cause>" (every refusal of
// an entry is a cause of the last kind). Blocks: call it from the blocking pool.
Status extract_package_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                               ExtractLimits limits = kRuntimeExtractLimits);

struct SidecarServiceOptions {
  std::optional<std::filesystem::path> home_dir;  // default: platform::home_dir()
  std::optional<std::string> platform;            // default: current_platform_key()
  SidecarTimeouts timeouts;
  ExtractLimits extract_limits = kRuntimeExtractLimits;
  HttpClientOptions http;  // for the downloads (a CA file in tests, proxy handling)
  std::uint64_t max_archive_bytes = 1ull << 30;
  // Receives the plain "[Sidecar] ..." progress lines; default: standard output.
  std::function<void(std::string_view line)> progress_line;
};

class SidecarService {
 public:
  // Reads `<resource_dir>/sidecar-manifest.json`, validates every package for the platform
  // and fixes the sidecar folder `<home>/.corvane/sidecars`. Errors:
  //   "Failed to read manifest at PATH: <system text>"
  //   "Failed to parse sidecar-manifest.json: <reader text>"
  //   the validation texts of validate_sidecar_manifest (package_spec.h)
  //   "Cannot determine home directory"
  static Result<std::unique_ptr<SidecarService>> create(const std::filesystem::path& resource_dir,
                                                        SidecarServiceOptions options = {});

  SidecarService(const SidecarService&) = delete;
  SidecarService& operator=(const SidecarService&) = delete;

  const SidecarManifest& manifest() const { return manifest_; }
  const std::filesystem::path& sidecar_dir() const { return sidecar_dir_; }
  const std::string& platform() const { return platform_; }
  const SidecarTimeouts& timeouts() const { return options_.timeouts; }

  // `<sidecar folder>/<name>/<version>/<platform>`: where one package version is unpacked.
  std::filesystem::path version_dir(std::string_view name, const PackageSpec& spec) const;

  // The executable of a package the manifest names, whether or not it is installed yet;
  // "Package NAME not in manifest" for any other name.
  Result<std::filesystem::path> binary_path(std::string_view name) const;

  // A copy of the current status.
  SidecarStatus status() const;
  // Stores the status, then emits it (outside the lock).
  void set_status(EventSink& events, SidecarStatus status);
  // Stores and emits the `error` status for a failed run: the message and its code.
  void record_error(EventSink& events, const Error& error);

  // The manifest's packages that are not installed and usable, in name order: no completion
  // mark for the manifest's integrity, no executable, or (node) a version that does not fit.
  std::vector<std::string> missing_packages() const;

  // Removes every real folder under `<sidecar folder>/<name>` except `keep` (old versions and
  // staging leftovers); files and links stay. "Failed to remove old version: PATH: <cause>".
  Status remove_old_versions(std::string_view name, std::string_view keep) const;

  // Waits until no ensure_ready run of this service is in progress, at most `bound`: an agent
  // started during a run finds its runtime half there (the Node installed, the agent still
  // downloading) and fails in ways that say nothing of the download. True when none is left.
  // Returns at once when no run was ever started (a build without provisioning, tests).
  Task<bool> wait_for_runs(std::chrono::milliseconds bound) const;
  bool provisioning() const;

  // Makes every package ready (see the file comment). Errors carry the messages listed with
  // sidecar_error_code's codes; the caller records them with record_error. `runtime` and
  // `events` must outlive the run. Cancelling the task stops the run and releases the lock; a
  // half-unpacked package never becomes visible (staging leftovers go with the next install).
  Task<Status> ensure_ready(Runtime& runtime, EventSink& events);

 private:
  SidecarService(SidecarManifest manifest, std::filesystem::path sidecar_dir,
                 std::string platform, SidecarServiceOptions options);

  struct Install;
  void line(std::string_view text) const;
  void count_run(bool starts);
  Task<Status> install_package(Runtime& runtime, EventSink& events, HttpClient& http,
                               const std::string& name, std::uint32_t index, std::uint32_t total);
  Task<Status> download_with_retries(Runtime& runtime, EventSink& events, HttpClient& http,
                                     const Install& job);
  Task<Status> download_once(Runtime& runtime, EventSink& events, HttpClient& http,
                             const Install& job);

  const SidecarManifest manifest_;
  const std::filesystem::path sidecar_dir_;
  const std::string platform_;
  const SidecarServiceOptions options_;

  mutable std::mutex status_mu_;  // held only to copy or replace status_
  SidecarStatus status_;

  // How many ensure_ready runs are in progress; waiters of wait_for_runs watch it.
  mutable std::mutex runs_mu_;
  WatchSender<std::size_t> runs_;
};

}  // namespace corvane::sidecar
