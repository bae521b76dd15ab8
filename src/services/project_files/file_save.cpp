#include "services/project_files/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hash.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error::plain(os_error_text(err)); }

std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string bytes = random_bytes(6);
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

std::string quoted(const fs::path& p) { return "\"" + replace_all(p.native(), "\\", "\\\\") + "\""; }

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status atomic_write_file(const fs::path& path, std::string_view bytes,
                         std::string_view temp_prefix) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return Error::plain(std::string(kNoParentDirectory));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec.value());

  // The replaced file keeps its permission bits; a new one gets the usual 0666 & ~umask.
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  platform::UniqueFd fd;
  fs::path tmp;
  for (int attempt = 0; attempt < 65536 && !fd; ++attempt) {
    tmp = parent / (std::string(temp_prefix) + random_suffix());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replacing ? 0600 : 0666));
    if (!fd && errno != EEXIST)
      return Error::plain(os_error_text(errno) + " at path " + quoted(tmp));
  }
  if (!fd) return Error::plain("too many temporary files exist in " + quoted(parent));

  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (replacing && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(os_error(errno));
  if (auto s = write_all(fd.get(), bytes); !s) return fail(std::move(s).error());
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(Error::plain(std::string(kReplaceFailed) + os_error_text(errno)));
  return {};
}

Result<fs::path> resolve_write_target(const fs::path& root, const fs::path& target) {
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return target;
  // Renaming over a link would turn it into a plain file; write where it points instead.
  auto destination = canonicalize(target);
  if (!destination) return destination;
  if (!lies_within(root, *destination)) return Error::plain(std::string(kOutsideRoot));
  return destination;
}

Result<ProjectFileEntry> save_project_file(ProjectFileState& state, std::string_view root,
                                           std::string_view relative, std::string_view content) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto target = resolve_project_save_target(*r, relative);
  if (!target) return std::move(target).error();
  auto write_to = resolve_write_target(*r, *target);
  if (!write_to) return std::move(write_to).error();
  if (auto s = atomic_write_file(*write_to, content); !s) return std::move(s).error();
  state.drop_trees(from_utf8_lossy(r->native()));
  return build_project_file_entry(*r, *target);
}

nlohmann::json CheckedSaveResult::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  if (status == Status::saved) {
    j["status"] = "saved";
    j["entry"] = entry ? entry->to_json() : nlohmann::json(nullptr);
    j["revision"] = revision;
  } else {
    j["status"] = "conflict";
    j["reason"] = reason;
    j["currentRevision"] =
        current_revision ? nlohmann::json(*current_revision) : nlohmann::json(nullptr);
  }
  return j;
}

Result<CheckedSaveResult> save_project_file_checked(ProjectFileState& state, std::string_view root,
                                                    std::string_view relative,
                                                    std::string_view content,
                                                    std::string_view expected_revision) {
  auto r = canonical_project_root(root);
  if (!r) return std::move(r).error();
  auto target = resolve_project_save_target(*r, relative);
  if (!target) return std::move(target).error();
  auto write_to = resolve_write_target(*r, *target);
  if (!write_to) return std::move(write_to).error();

  auto conflict = [](std::string reason, std::optional<std::string> current = std::nullopt) {
    CheckedSaveResult c;
    c.status = CheckedSaveResult::Status::conflict;
    c.reason = std::move(reason);
    c.current_revision = std::move(current);
    return c;
  };
  struct stat st {};
  if (::stat(write_to->c_str(), &st) != 0) return conflict("missing");
  if (!S_ISREG(st.st_mode)) return conflict("unreadable");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) return conflict("unreadable");
  auto bytes = read_regular_file(*write_to, kMaxTextBytes);
  if (!bytes) return conflict("unreadable");
  const std::string current = content_revision(*bytes);
  if (current != expected_revision) return conflict("modified", current);

  if (auto s = atomic_write_file(*write_to, content); !s) return std::move(s).error();
  state.drop_trees(from_utf8_lossy(r->native()));
  auto entry = build_project_file_entry(*r, *target);
  if (!entry) return std::move(entry).error();
  CheckedSaveResult saved;
  saved.entry = std::move(*entry);
  saved.revision = content_revision(content);
  return saved;
}

}  // namespace corvane::services::project_files
