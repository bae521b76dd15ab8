/*
 * Writes project files by filling a new temporary file in the target's folder and renaming it over
 * the target. Both project saves first resolve the request to a SaveTarget, whose folder
 * descriptor and last name feed atomic_write_at, which gets its temporary file from
 * write_temp_file_at. After the rename they drop the root's cached listings and open the file
 * again to build its entry. The checked save first compares the revision of the current bytes and
 * reports a mismatch as a conflict result, not as an error.
 */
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
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

namespace fs = std::filesystem;


// Each random byte picks one of the 62 characters by remainder: 200 % 62 = 14 gives the letter O.
// The bytes are read as unsigned char, since a negative char would become an index far outside the
// table.
std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string bytes = random_bytes(6);
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

std::string quoted(const fs::path& p) { return "\"" + replace_all(p.native(), "\\", "\\\\") + "\""; }

// write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at offset 4 and
// asks for 6. An interrupted call took nothing and is repeated.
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

bool is_missing(const Error& e) { return e.is(kNoSuchFileReason); }

// The folders of the normalised relative `parent`, made beneath the root where missing; each
// is made inside the folder checked before it, so a folder swapped for a link meanwhile only
// fails the save.
Status make_folders_beneath(const ProjectRoot& root, const fs::path& parent) {
  std::string prefix;
  // For a/b/c the prefix grows through a, a/b and a/b/c, each looked up from the root again. An
  // empty parent, as for a file directly in the root, gives no rounds and succeeds.
  for (const fs::path& part : parent) {
    if (!prefix.empty()) prefix += '/';
    prefix += part.native();
    auto found = open_beneath(root, prefix);
    if (found) {
      if (found->type != EntryType::directory) return os_error(ENOTDIR);
      continue;
    }
    if (!is_missing(found.error())) return std::move(found).error();
    auto holder = open_parent_beneath(root, prefix);
    if (!holder) return std::move(holder).error();
    // A name made by someone else since the lookup is accepted here; the next round, or the
    // opening of the target's parent after the last one, walks through it again.
    if (::mkdirat(holder->dir.get(), holder->name.c_str(), 0777) != 0 && errno != EEXIST)
      return os_error(errno);
  }
  return {};
}

// A save target: the project opened, the path the request named and where the bytes go.
struct SaveTarget {
  ProjectRoot root;
  std::string named;  // the normalised relative path of the request
  std::string write;  // the same, or for a link the relative path of its destination
  BeneathParent at;   // the folder of `write`, and its last name
};

Result<SaveTarget> open_save_target(std::string_view root, std::string_view relative) {
  auto canonical = canonical_project_root(root);
  if (!canonical) return std::move(canonical).error();
  auto normalized = normalize_relative_project_path(relative);
  if (!normalized) return std::move(normalized).error();
  // The root itself is no file to write: its parent lies outside the project.
  if (normalized->empty()) return Error::plain(std::string(kOutsideRoot));
  auto opened = open_project_root(*canonical);
  if (!opened) return std::move(opened).error();
  SaveTarget t{std::move(*opened), normalized->native(), normalized->native(), {}};
  if (auto s = make_folders_beneath(t.root, normalized->parent_path()); !s)
    return std::move(s).error();
  // The last link is kept, not followed, to learn whether the name itself is a link. For a new
  // file this lookup fails, which is no error: the write path then stays the requested one.
  auto kept = open_beneath(t.root, t.named, {LastLink::keep});
  if (kept && kept->type == EntryType::link) {
    // Renaming over a link would turn it into a plain file; write where it points instead.
    auto destination = open_beneath(t.root, t.named);
    if (!destination) return std::move(destination).error();
    auto where = opened_path(destination->fd.get());
    if (!where) return std::move(where).error();
    // With root /p and destination /p/real/a.txt the write path becomes real/a.txt, while `named`
    // keeps the link's own path for the entry.
    auto below = relative_bytes(t.root.path, *where);
    if (!below) return std::move(below).error();
    t.write = std::move(*below);
  }
  auto at = open_parent_beneath(t.root, t.write);
  if (!at) return std::move(at).error();
  t.at = std::move(*at);
  return t;
}

// The saved file's entry, under the path the request named.
Result<ProjectFileEntry> saved_entry(const SaveTarget& t) {
  // Opened anew because the rename put a different file under this name; a descriptor from before
  // the save would still describe the old one.
  auto saved = open_beneath(t.root, t.write);
  if (!saved) return std::move(saved).error();
  return build_opened_entry(t.root.path, saved->fd.get(), t.named);
}

}  // namespace

Result<std::string> write_temp_file_at(int dirfd, std::string_view prefix,
                                       std::string_view suffix, std::string_view bytes,
                                       std::optional<mode_t> mode) {
  platform::UniqueFd fd;
  std::string tmp;
  for (int attempt = 0; attempt < 65536 && !fd; ++attempt) {
    tmp = std::string(prefix) + random_suffix() + std::string(suffix);
    fd.reset(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode ? 0600 : 0666));
    if (!fd && errno != EEXIST) {
      // errno is kept first, since the system calls behind opened_path may change it.
      const int err = errno;
      auto folder = opened_path(dirfd);
      return Error::plain(os_error_text(err) + " at path " +
                          quoted(folder ? *folder / tmp : fs::path(tmp)));
    }
  }
  if (!fd) {
    auto folder = opened_path(dirfd);
    return Error::plain("too many temporary files exist in " +
                        quoted(folder ? *folder : fs::path(".")));
  }

  // Removes the temporary file on an error after its creation. The Error argument is built before
  // the body runs, so closing and unlinking cannot disturb the errno it was made from.
  auto fail = [&](Error e) -> Result<std::string> {
    fd.reset();
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return e;
  };
  // fchmod ignores the umask, which openat does not: under umask 022 a file created with 0664
  // would end up 0644. The mask strips the file type bits of st_mode, so 0100644 becomes 0644.
  // This comes before the first byte is written.
  if (mode && ::fchmod(fd.get(), *mode & 07777) != 0) return fail(os_error(errno));
  if (auto s = write_all(fd.get(), bytes); !s) return fail(std::move(s).error());
  // Flushed before the name is handed back, so the caller's rename does not publish bytes that are
  // still waiting to reach the disk.
  if (::fsync(fd.get()) != 0) return fail(os_error(errno));
  return tmp;
}

Status atomic_write_at(int dirfd, const std::string& name, std::string_view bytes,
                       std::string_view temp_prefix) {
  // The replaced file keeps its permission bits; a new one gets the usual 0666 & ~umask.
  struct stat old {};
  // The caller must have resolved links already, as open_save_target does: the rename below
  // replaces the name itself. Without an existing regular file there is no mode to carry over.
  const bool replacing = ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  auto tmp = write_temp_file_at(dirfd, temp_prefix, "", bytes,
                                replacing ? std::optional<mode_t>(old.st_mode) : std::nullopt);
  if (!tmp) return std::move(tmp).error();
  if (::renameat(dirfd, tmp->c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, tmp->c_str(), 0);
    return Error::plain(std::string(kReplaceFailed) + os_error_text(err));
  }
  return {};
}

Status atomic_write_file(const fs::path& path, std::string_view bytes,
                         std::string_view temp_prefix) {
  const fs::path parent = path.parent_path();
  // A bare name such as notes.txt has an empty parent and is refused, not written to the working
  // directory.
  if (parent.empty()) return Error::plain(std::string(kNoParentDirectory));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_error(ec.value());
  platform::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return os_error(errno);
  return atomic_write_at(dir.get(), path.filename().native(), bytes, temp_prefix);
}

Result<ProjectFileEntry> save_project_file(ProjectFileState& state, std::string_view root,
                                           std::string_view relative, std::string_view content) {
  auto target = open_save_target(root, relative);
  if (!target) return std::move(target).error();
  if (auto s = atomic_write_at(target->at.dir.get(), target->at.name, content); !s)
    return std::move(s).error();
  // The root text must be built just as project_tree_listing_text builds it for its keys, or the
  // cached listings would not be found.
  state.drop_trees(from_utf8_lossy(target->root.path.native()));
  return saved_entry(*target);
}

nlohmann::ordered_json CheckedSaveResult::to_json() const {
  using ojson = nlohmann::ordered_json;
  if (status == Status::saved)
    return ojson{{"status", "saved"},
                 {"entry", entry ? entry->to_json() : ojson(nullptr)},
                 {"revision", revision}};
  // currentRevision is present in each conflict, as null when the file was missing or unreadable.
  return ojson{{"status", "conflict"},
               {"reason", reason},
               {"currentRevision", current_revision ? ojson(*current_revision) : ojson(nullptr)}};
}

Result<CheckedSaveResult> save_project_file_checked(ProjectFileState& state, std::string_view root,
                                                    std::string_view relative,
                                                    std::string_view content,
                                                    std::string_view expected_revision) {
  auto target = open_save_target(root, relative);
  if (!target) return std::move(target).error();

  auto conflict = [](std::string reason, std::optional<std::string> current = std::nullopt) {
    CheckedSaveResult c;
    c.status = CheckedSaveResult::Status::conflict;
    c.reason = std::move(reason);
    c.current_revision = std::move(current);
    return c;
  };
  auto current = read_beneath(target->root, target->write, {kMaxTextBytes, {}});
  if (!current) return conflict(is_missing(current.error()) ? "missing" : "unreadable");
  // A file over kMaxTextBytes is not compared at all, so it can never be overwritten by a checked
  // save.
  if (current->type != EntryType::regular || current->too_large) return conflict("unreadable");
  const std::string revision = content_revision(current->bytes);
  // The comparison is on content alone: a file rewritten with the same bytes still passes.
  if (revision != expected_revision) return conflict("modified", revision);

  if (auto s = atomic_write_at(target->at.dir.get(), target->at.name, content); !s)
    return std::move(s).error();
  state.drop_trees(from_utf8_lossy(target->root.path.native()));
  auto entry = saved_entry(*target);
  if (!entry) return std::move(entry).error();
  CheckedSaveResult saved;
  saved.entry = std::move(*entry);
  // Taken from the bytes just written, so the caller can pass it as expected_revision of its next
  // save.
  saved.revision = content_revision(content);
  return saved;
}

}  // namespace corvane::services::project_files
