// The agent runtime provisioning service: it knows, from the manifest placed beside the
// executable, which Node runtime and which agent belong to this build, where they live under
// `~/.corvane/sidecars`, and the provisioning status shown to the window.
//
// Created once at start-up, before the database; start-up does not go on without it. The
// manifest is read and validated once, at creation, and never reloaded; the sidecar folder is
// fixed then too (and not created until something is downloaded). Only the status changes
// afterwards; it starts as `checking`.
//
// Thread safety: the manifest, folder and platform are immutable; status() and binary_path()
// may be called from any thread at any time. binary_path may start one short version probe
// (see resolve_package_binary), so call it off the io_context threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "services/sidecar/package_spec.h"
#include "services/sidecar/version_probe.h"

namespace corvane::sidecar {

inline constexpr std::string_view kManifestFileName = "sidecar-manifest.json";

// Every wait of provisioning, so tests can shorten them.
struct SidecarTimeouts {
  std::chrono::milliseconds version_probe = kVersionProbeTimeout;
  std::chrono::milliseconds lock_retry_interval{2'000};
  int lock_tries = 30;
  std::chrono::milliseconds retry_backoff_step{5'000};  // attempt n waits n times this
  std::chrono::milliseconds request_timeout{300'000};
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
};

struct SidecarServiceOptions {
  std::optional<std::filesystem::path> home_dir;  // default: platform::home_dir()
  std::optional<std::string> platform;            // default: current_platform_key()
  SidecarTimeouts timeouts;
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
  const SidecarTimeouts& timeouts() const { return timeouts_; }

  // `<sidecar folder>/<name>/<version>/<platform>`: where one package version is unpacked.
  std::filesystem::path version_dir(std::string_view name, const PackageSpec& spec) const;

  // The executable of a package the manifest names, whether or not it is installed yet;
  // "Package NAME not in manifest" for any other name.
  Result<std::filesystem::path> binary_path(std::string_view name) const;

  // A copy of the current status.
  SidecarStatus status() const;

 private:
  SidecarService(SidecarManifest manifest, std::filesystem::path sidecar_dir,
                 std::string platform, SidecarTimeouts timeouts);

  const SidecarManifest manifest_;
  const std::filesystem::path sidecar_dir_;
  const std::string platform_;
  const SidecarTimeouts timeouts_;

  mutable std::mutex status_mu_;  // held only to copy or replace status_
  SidecarStatus status_;
};

}  // namespace corvane::sidecar
