/*
 * Builds the address of a branch's zip, streams the answer into a private temporary file and
 * unpacks that file into a staging folder; fetch_repository_staging chains the three. Failures
 * travel as values, and each temporary path sits in a TempPath guard, so an early co_return also
 * cleans up. The download and the sweep are tied by the file lock: the descriptor that carries it
 * moves into the guard on success and stays open until the guard goes.
 */
#include "services/packages/repository_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "platform/file_lock.h"
#include "platform/temp_files.h"
#include "services/archive/archive_extract.h"
#include "services/extensions/package_archive.h"

namespace corvane::services::packages {

namespace fs = std::filesystem;

namespace {
constexpr const char* kArchiveLog = "packages";
}  // namespace

TempPath::~TempPath() {
  // An empty path marks a guard that was moved from or gave its file up. This body runs before the
  // members are destroyed, so the file is removed while `held` still keeps it locked.
  if (path.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path, ignored);
}

std::string repository_zip_url(std::string_view collection_url, std::string_view project, std::string_view repository,
                               std::string_view branch) {
  // The version type is fixed to branch, so the name is not looked up as a tag or a commit.
  return fmt::format(
      "{}/{}/_apis/git/repositories/{}/items?scopePath=/&versionDescriptor%5Bversion%5D={}"
      "&versionDescriptor%5BversionType%5D=branch&$format=zip&api-version=4.1",
      tfs::normalize_server_url(collection_url), tfs::encode_path_segment(project),
      tfs::encode_path_segment(repository), tfs::encode_query_value(branch));
}

Task<Result<std::unique_ptr<TempFile>>> download_repository_zip(tfs::TfsHttp http, std::string url, std::string pat,
                                                                std::uint64_t max_bytes) {
  auto dir = platform::private_temp_dir();
  if (!dir) co_return std::move(dir).error();
  const std::string name = std::string(kArchiveFilePrefix) + new_uuid_v4() + ".zip";
  // O_EXCL makes the creation fail when the name exists, so two downloads cannot share one file.
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC);
  if (!fd) co_return std::move(fd).error();
  auto file = std::make_unique<TempFile>(*dir / name);
  // A sweep that found the fresh file before it was locked removed it: nothing is written.
  auto locked = platform::lock_created_file(fd->get(), file->path);
  if (!locked || !*locked) {
    // With its path cleared the guard removes nothing: this call holds no lock on whatever now has
    // that name.
    file->path.clear();
    co_return locked ? Error::plain("The repository archive file was removed before use") : std::move(locked).error();
  }

  // What the two callbacks learn, read again once send has returned. It is shared because the
  // callbacks move away with the request. The descriptor is only borrowed: `fd` in the coroutine
  // frame owns it during the transfer.
  struct Sink {
    int fd;
    std::uint64_t cap;
    int status = 0;
    std::uint64_t written = 0;
    bool too_large = false;
    bool write_failed = false;
  };
  auto sink = std::make_shared<Sink>(Sink{fd->get(), max_bytes});
  // The client's limit is one byte above the cap (268435457 for the default 268435456), so a body
  // of exactly the cap is within both limits.
  HttpRequest req = tfs::tfs_request(http, "GET", url, tfs::tfs_basic_auth_header(pat), max_bytes + 1);
  req.timeout_total = std::chrono::duration_cast<std::chrono::milliseconds>(http.timeouts.get(kArchiveTimeoutName, kArchiveTimeout));
  req.timeout_idle = std::chrono::duration_cast<std::chrono::milliseconds>(http.timeouts.get(kArchiveIdleName, kArchiveIdle));
  req.on_body_start = [sink](int status, const HttpHeaders&) {
    // The status is kept here because a body refused by the return value may leave no answer to
    // read it from.
    sink->status = status;
    return tfs::is_http_success(status);
  };
  req.on_body = [sink](std::string_view chunk) {
    // Checked before writing, so the file never grows past the cap: with a cap of 10 and 8 bytes
    // written, a chunk of 2 is taken and a chunk of 3 stops the transfer.
    if (sink->written + chunk.size() > sink->cap) {
      sink->too_large = true;
      return false;
    }
    std::size_t off = 0;
    // write may take only part of a chunk, so the rest is offered again. An interrupted call is
    // repeated; a result of 0 counts as a failure, which keeps the loop from spinning.
    while (off < chunk.size()) {
      const ssize_t n = ::write(sink->fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sink->write_failed = true;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    sink->written += chunk.size();
    return true;
  };
  log_target(kArchiveLog)->debug("Downloading repository zip from TFS url={}", url);
  auto answer = co_await http.client.send(std::move(req));
  const auto refused = [](int status) {
    return Error::plain("Failed to download repo zip: status " + http_status_text(status));
  };
  // A body announced larger than the cap is refused by the client before it streams; a longer
  // stream is cut by on_body.
  const bool client_refused_size = !answer && answer.error().is(kBodyTooLargeReason);
  // The causes noted in the sink are tested before the client's own error, since a transfer
  // stopped by a callback may come back as a less telling one. The reason attached here is what
  // ends the branch loop in fetch_repository_staging.
  if (sink->too_large || client_refused_size) co_return Error::plain(std::string(kArchiveTooLarge), kArchiveTooLargeReason);
  if (sink->status != 0 && !tfs::is_http_success(sink->status)) co_return refused(sink->status);
  if (sink->write_failed) co_return Error::plain("Failed to write the repository archive");
  if (!answer) co_return std::move(answer).error();
  // Decides when on_body_start never ran and the sink's status is still 0.
  if (!tfs::is_http_success(answer->status)) co_return refused(answer->status);
  // Without this move the descriptor would close on return, and the sweep could take the file
  // while it is still to be unpacked.
  file->held = std::move(*fd);
  co_return std::move(file);
}

std::size_t sweep_repository_archives(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened or read further ends the loop without an error; what was
  // removed so far is still counted.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Prefix and suffix must both fit, so other temporary files in the same folder are left alone.
    if (!name.starts_with(kArchiveFilePrefix) || !name.ends_with(".zip")) continue;
    auto gone = platform::remove_if_unlocked(it->path());
    if (!gone) log_target(kArchiveLog)->warn("Failed to remove a left repository archive: {}", gone.error().text());
    // Adds 1 only for a file really removed; a failure or a false answer adds 0.
    removed += gone && *gone;
  }
  return removed;
}

Status unpack_repository_archive(const fs::path& archive, const fs::path& staging) {
  std::error_code ec;
  // An existing folder is no error here. Nothing is undone on a later failure either: the caller's
  // guard removes a half-filled folder.
  fs::create_directories(staging, ec);
  if (ec) return Error::plain("Failed to create " + staging.string() + ": " + ec.message());
  archive::ExtractOptions options;
  options.format = archive::ArchiveFormat::zip;
  options.links = archive::ArchiveLinks::refuse;
  options.limits = extensions::kPackageExtractLimits;
  auto extracted = archive::extract_archive_tree(archive, staging, options);
  if (!extracted) return std::move(extracted).error().error;
  return {};
}

Task<Result<std::unique_ptr<TempFolder>>> fetch_repository_staging(Runtime& runtime, tfs::TfsHttp http,
                                                                   std::string collection_url, std::string project,
                                                                   std::string repository,
                                                                   std::vector<std::string> branches, std::string pat,
                                                                   fs::path staging, std::function<void()> downloaded) {
  // Starts as a failure, so an empty branch list falls through the loop to this text.
  Result<std::unique_ptr<TempFile>> archive = Error::plain(std::string(kNoDownloadAttempt));
  for (const std::string& branch : branches) {
    // Each attempt replaces the last result: with "main" refused and "master" found, the refusal
    // is forgotten and the loop ends.
    archive = co_await download_repository_zip(http, repository_zip_url(collection_url, project, repository, branch), pat);
    // Another branch of the same repository is no smaller: a download over the cap is not
    // fetched again.
    if (archive || archive.error().is(kArchiveTooLargeReason)) break;
  }
  if (!archive) co_return std::move(archive).error();
  if (downloaded) downloaded();
  // The guard exists before the folder does, so an unpacking that stops halfway is cleaned up too.
  auto folder = std::make_unique<TempFolder>(std::move(staging));
  Status unpacked = co_await runtime.blocking(
      [file = (*archive)->path, dest = folder->path] { return unpack_repository_archive(file, dest); });
  // The zip goes before the outcome is looked at, so neither way out keeps it on disk.
  archive->reset();
  if (!unpacked) co_return std::move(unpacked).error();
  co_return std::move(folder);
}

}  // namespace corvane::services::packages
