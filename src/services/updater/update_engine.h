// The updater's work on Linux: the check against the update service, the streamed and verified
// download, and the install into the versioned layout.
//
// Check: GET the endpoint with {{target}} "linux", {{arch}} "x86_64" and {{current_version}} the
// running version. 204 means nothing newer; 200 carries {version, notes, pub_date (RFC 3339),
// url, signature (base64 of the minisign signature text)}. Only a strictly newer version is
// offered: an older or equal one reads as up to date, so no downgrade or replay is offered.
//
// Download: the package streams (Accept-Encoding: identity, redirects to https only, at most
// 1 GiB, an idle limit) into a 0600 file of a 0700 staging folder inside the installation, never
// into memory, while its signature digest is computed; the signature is checked before anything
// else uses a byte of it, and a package that fails is removed.
//
// Install: <root>/versions/<version>/ beside the running version, `current` a symbolic link to
// the version that runs. The package is extracted into a staging folder of versions/ (links
// kept only inside), must hold the regular executables `corvane` and `corvane-agent-guard` and
// a VERSION file naming the offered version, is flushed to disk and renamed into place; then a
// new link is renamed over `current` and the folder flushed. Until that rename `current` and the
// running version are untouched. Installs are serialised process-wide and, through the lock file
// versions/.install.lock, across Corvane processes; a process killed mid-way leaves its staging
// folder (or its new link) behind, which the next start's sweep removes while no install runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"
#include "services/updater/updater_state.h"

namespace corvane {
class HttpClient;
}

namespace corvane::services::updater {

inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;
inline constexpr std::string_view kUnsupportedInstall = "当前安装方式不支持自动更新，请使用系统的软件包管理器更新";
inline constexpr std::string_view kStagingFolder = ".staging";

// The check URL for this machine and version.
std::string check_url(std::string_view endpoint, std::string_view running_version);

// "2026-07-06 8:30:00.0 +00:00:00" for an RFC 3339 text (in UTC), none when it does not parse.
std::optional<std::string> release_date_text(std::string_view rfc3339);

// The average rate after `total` bytes in `elapsed`: whole seconds, at least one.
std::uint64_t bytes_per_second(std::uint64_t total, Duration elapsed);

// The newer update the service offers, none when there is nothing newer, or the failure.
Task<Result<std::optional<PendingUpdate>>> check_for_update(HttpClient& http, const UpdaterConfig& config,
                                                            const Timeouts& timeouts);

struct DownloadHooks {
  // Each chunk's progress, on the HTTP worker thread (must not block).
  std::function<void(const UpdateProgress&)> on_progress;
  const Clock* clock = nullptr;  // the start and the chunks' instants; the real clock when null
};

// The verified package file in <root>/.staging, or the failure (the file removed). The file is
// locked from its creation for as long as the result (or what it is moved into) lives, so the
// start-up sweep of another Corvane process never removes a package a live one holds.
Task<Result<StagedPackage>> download_update(HttpClient& http, const UpdaterConfig& config,
                                                    const PendingUpdate& update, const Timeouts& timeouts,
                                                    DownloadHooks hooks);

// The install steps, named for a test that stops between them.
enum class InstallStep { extracted, checked, flushed, placed, linked, swapped };
using InstallStepHook = std::function<void(InstallStep)>;

// Blocks: run it on the blocking pool. The new version's `corvane` on success.
Result<std::filesystem::path> install_update(const std::filesystem::path& root, std::string_view version,
                                             const std::filesystem::path& package,
                                             const InstallStepHook& after_step = {});

// Removes the staging folder's downloads nobody holds (the exit, after this process let its own
// package go; a package lives only as long as the process that downloaded it).
void remove_staging(const UpdaterConfig& config);

// The start: removes what a killed run left in `root`: the downloads in .staging no live process
// holds (finished or cut short), and, unless an install of another process runs, an install's
// staging folders in versions/ and its unswapped link. Blocking; how many entries went.
std::size_t sweep_install_leftovers(const std::filesystem::path& root);

}  // namespace corvane::services::updater
