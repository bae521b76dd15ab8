// A repository of the Pellora collection as an archive: its zip streamed to a private temporary
// file (never held in memory, a size cap, a total and an idle limit), then unpacked by the one
// safe extractor into a fresh staging folder (links refused, the package caps). Both installers
// of downloaded packages (the TFS MCP package and the marketplace) fetch through here.
//
// The temporary file and the staging folder are removed by their guards on every way out; a
// process killed meanwhile leaves its file, which the next start's sweep removes. The file is
// locked while its guard lives, so the sweep never takes the download of a live process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "platform/unique_fd.h"
#include "services/tfs_client/rest.h"

namespace corvane {
class Runtime;
}

namespace corvane::services::packages {

inline constexpr std::string_view kArchiveTooLarge = "Repository archive too large";
inline constexpr ErrorReason kArchiveTooLargeReason{"repository_archive_too_large"};
inline constexpr std::string_view kArchiveTimeoutName = "tfs.archive";
inline constexpr std::chrono::seconds kArchiveTimeout{300};
inline constexpr std::string_view kArchiveIdleName = "tfs.archive.idle";
inline constexpr std::chrono::seconds kArchiveIdle{60};
inline constexpr std::uint64_t kArchiveCap = 256ull << 20;
inline constexpr std::string_view kNoDownloadAttempt = "Failed to download repository zip";

// The zip of one branch of a repository; project, repository and branch percent-encoded (the
// brackets of the query too: the URL parser refuses them bare).
std::string repository_zip_url(std::string_view collection_url, std::string_view project, std::string_view repository,
                               std::string_view branch);

inline constexpr std::string_view kArchiveFilePrefix = "repo-archive-";

// A file, or a folder with everything in it, removed when the guard goes; `held`, when set,
// is a descriptor of the file kept open (and locked) until then.
struct TempPath {
  std::filesystem::path path;
  platform::UniqueFd held;
  TempPath() = default;
  explicit TempPath(std::filesystem::path p) : path(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path(std::exchange(o.path, {})), held(std::move(o.held)) {}
  TempPath& operator=(TempPath&&) = delete;
  ~TempPath();
};
using TempFile = TempPath;
using TempFolder = TempPath;

// Streams a GET of `url` into a new private temporary file: "Failed to download repo zip:
// status <status>" for a refusal, kArchiveTooLarge over `max_bytes`, the client's text.
Task<Result<std::unique_ptr<TempFile>>> download_repository_zip(tfs::TfsHttp http, std::string url, std::string pat,
                                                                std::uint64_t max_bytes = kArchiveCap);

// Removes the archives in `folder` (the private temporary folder) that no live process holds:
// downloads of a run that was killed. Blocking; how many went.
std::size_t sweep_repository_archives(const std::filesystem::path& folder);

// Creates `staging` and unpacks the zip into it (blocking); the extractor's refusals.
Status unpack_repository_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// One repository fetched into a new staging folder `staging` (its parent created): each branch
// in turn until one downloads (the last failure's text when none does, kNoDownloadAttempt
// without branches; kArchiveTooLarge at once, without trying the next branch), then unpacked
// on the blocking pool. `downloaded` is called between the two.
Task<Result<std::unique_ptr<TempFolder>>> fetch_repository_staging(
    Runtime& runtime, tfs::TfsHttp http, std::string collection_url, std::string project, std::string repository,
    std::vector<std::string> branches, std::string pat, std::filesystem::path staging,
    std::function<void()> downloaded = {});

}  // namespace corvane::services::packages
