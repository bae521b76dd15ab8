/*
 * Decodes an upload into a uniquely named private file and ties that file's life to one object.
 * The object takes ownership as soon as the file exists, so a failed write removes it as well. An
 * empty path means nothing is owned: moving and removing leave that state behind, and the
 * destructor then does nothing.
 */
#include "services/extensions/uploaded_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/uuid.h"
#include "platform/temp_files.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;

std::string lowered(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // UTF-8 bytes can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The ending the installer recognises, or "" (it then refuses the format itself).
std::string_view archive_ending(std::string_view file_name) {
  const std::string name = lowered(file_name);
  // The name must be longer than the ending, so ".zip" alone gives "". "A.TAR.GZ" gives ".tar.gz".
  // The result points to a literal and outlives `name`.
  for (std::string_view ending : {".tar.gz", ".tgz", ".zip"})
    if (name.size() > ending.size() && name.ends_with(ending)) return ending;
  return "";
}

}  // namespace

Result<UploadedArchive> UploadedArchive::stage(std::string_view file_name, std::string_view base64) {
  // Checked before decoding: a page cannot make us hold more than the cap.
  if (base64.size() > (kMaxUploadedArchiveBytes + 2) / 3 * 4) return Error::plain(std::string(kUploadedArchiveTooLarge));
  auto bytes = base64_decode(base64);
  if (!bytes) return Error::plain(std::string(kUploadedArchiveInvalid));
  // The check on the text rounds up to whole groups: it admits 22369624 characters, which can
  // decode to 16777218 bytes, two above the cap.
  if (bytes->size() > kMaxUploadedArchiveBytes) return Error::plain(std::string(kUploadedArchiveTooLarge));

  auto dir = platform::private_temp_dir();
  if (!dir) return std::move(dir).error();
  const std::string name = fmt::format("archive-upload-{}{}", new_uuid_v4(), archive_ending(file_name));
  auto fd = platform::open_private_file(name, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::move(fd).error();
  UploadedArchive staged(*dir / name);
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    // write() may take only part of the data, so the loop goes on with the rest. A result of 0
    // counts as a failure, or the loop could spin.
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::plain(fmt::format("Failed to write uploaded archive {}", staged.path().string()));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return staged;
}

UploadedArchive::UploadedArchive(UploadedArchive&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it leaves exactly one object to delete
  // the file.
  other.path_.clear();
}

UploadedArchive& UploadedArchive::operator=(UploadedArchive&& other) noexcept {
  if (this != &other) {
    // Deletes the file owned so far, which nobody could find once the path is overwritten.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

UploadedArchive::~UploadedArchive() { remove(); }

void UploadedArchive::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

}  // namespace corvane::services::extensions
