/*
 * Lists, hashes and copies the files of a package folder under one set of rules. walk_dir gathers
 * the files and collect_team_material_files sorts them; scan_team_materials and
 * copy_team_materials both start from that list, open the root again and reach each file through
 * open_file_beneath. A file's type as seen in the walk is not relied on later: it is checked again
 * on the open descriptor. The first error ends the work, and the test hook with its mutex is the
 * only state kept between calls.
 */
#include "services/expert_teams/team_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/hash.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"

namespace corvane::services::expert_teams {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Guards g_copy_hook, which a copy may read on one thread while a test sets it on another.
std::mutex g_hook_mutex;
std::function<void()> g_copy_hook;

// Takes the error number as an argument, so errno is read at the call, before closing descriptors
// on the way out can change it.
TeamError os_failure(int err) { return TeamError{os_error_text(err), {}}; }

TeamError link_refused(const fs::path& p) { return TeamError{std::string(kLinkRefused) + display_path(p), {}}; }

TeamError path_refused(std::string_view text) {
  return TeamError{"资料路径必须为包内相对路径：" + std::string(text), {}};
}

// Needs a mode from lstat or from fstatat with AT_SYMLINK_NOFOLLOW; a following stat would report
// the link's target and let links pass.
bool plain_type(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The entry check on an entry named relative to an open folder (the walk's form of the check).
TeamResult<struct stat> check_at(int dirfd, const std::string& name, const fs::path& full) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return TeamError::with_cause(std::string(kEntryMissing) + display_path(full), os_error_text(errno));
  if (!plain_type(st.st_mode)) return link_refused(full);
  return st;
}

TeamResult<UniqueFd> open_root(const fs::path& root) {
  // This check gives the specific messages; O_NOFOLLOW below covers a link put in place between
  // the check and the open.
  auto st = ensure_plain_material_entry(root);
  if (!st) return std::move(st).error();
  if (!S_ISDIR(st->st_mode)) return TeamError{"请选择专家团目录", {}};
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_DIRECTORY and O_NOFOLLOW together a link can give either errno value, depending on
    // the system, so both count as a link.
    if (errno == ELOOP || errno == ENOTDIR) return link_refused(root);
    return os_failure(errno);
  }
  return fd;
}

// Opens a relative path below an open root, each name with O_NOFOLLOW, so no link at any
// depth is followed. The last name is opened for reading (never blocking on a FIFO) and must
// be a regular file.
TeamResult<UniqueFd> open_file_beneath(int root_fd, std::string_view relative, const fs::path& full) {
  // For "a/b/c.txt" the loop opens a and b as folders and leaves c.txt for the last step. A single
  // name skips the loop and is opened straight below root_fd.
  const auto names = split(relative, "/");
  // Owns the folder reached so far, while at only borrows it; root_fd remains the caller's.
  UniqueFd dir;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return link_refused(full);
      return os_failure(errno);
    }
    dir = std::move(next);
    at = dir.get();
  }
  const std::string last(names.back());
  UniqueFd fd(::openat(at, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return link_refused(full);
    return os_failure(errno);
  }
  // Asks the descriptor, not the path, so the file checked is the file that will be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return link_refused(full);
  return fd;
}

// Shared by all levels of one walk, so count limits the whole tree and not a single folder.
struct Walk {
  bool allow_ready = false;
  std::uint64_t count = 0;
  std::vector<TeamMaterialFile> files;
};

// Goes depth first. dirfd stays the caller's, and each level keeps its folder open while it
// recurses, so lookups are relative to the folder being listed even if its path is renamed
// meanwhile.
TeamStatus walk_dir(Walk& w, int dirfd, const fs::path& dir_path, const std::string& prefix) {
  // closedir closes the descriptor of its stream, and dirfd is still needed for the lookups below,
  // so the listing uses a duplicate. Both share one read offset, which is why the stream is
  // rewound before reading.
  UniqueFd listing(::dup(dirfd));
  if (!listing) return os_failure(errno);
  // fdopendir takes over the descriptor only on success, so listing is released after the null
  // check and still closes it on failure.
  DIR* d = ::fdopendir(listing.get());
  if (!d) return os_failure(errno);
  (void)listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  ::rewinddir(d);
  for (;;) {
    // readdir returns null both at the end and on failure; a cleared errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return os_failure(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Folders and a skipped marker count too: entry 10000 passes, the next one fails.
    if (++w.count > kMaxTeamEntries) return TeamError{"专家团资料条目超过10000项", {}};
    const fs::path full = dir_path / name;
    auto st = check_at(dirfd, name, full);
    if (!st) return std::move(st).error();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (!is_valid_utf8(rel)) return TeamError{"资料路径不是有效UTF-8", {}};
    if (auto ok = validate_package_relative_path(rel); !ok) return std::move(ok).error();
    // rel equals ".ready" just at the root; "sub/.ready" is an ordinary file. A root folder of
    // that name is refused in either mode.
    if (rel == kReadyMarker) {
      if (!w.allow_ready || S_ISDIR(st->st_mode)) return TeamError{"源资料不能包含受管标记 .ready", {}};
      continue;
    }
    if (S_ISDIR(st->st_mode)) {
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ELOOP || errno == ENOTDIR) return link_refused(full);
        return os_failure(errno);
      }
      if (auto r = walk_dir(w, sub.get(), full, rel); !r) return r;
      continue;
    }
    if (static_cast<std::uint64_t>(st->st_size) > kMaxTeamFileBytes)
      return TeamError{"资料单文件超过128MB：" + rel, {}};
    // Folders add no element of their own, so an empty folder affects neither the digest nor the
    // copy.
    w.files.push_back(TeamMaterialFile{rel, full});
  }
  return {};
}

// Writes the low byte first whatever the machine's byte order: 258 gives 02 01 and six zero bytes.
// Another order would change the digests.
void put_u64(Digest& d, std::uint64_t v) {
  std::array<char, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  d.update(std::string_view(b.data(), b.size()));
}

// Creates the folders of `relative` (all names but the last) below an open root, each opened
// without following links; returns the innermost.
TeamResult<UniqueFd> make_parents_beneath(int root_fd, std::string_view relative) {
  const auto names = split(relative, "/");
  // A duplicate, so the caller gets a descriptor of its own even for a file at the root, where the
  // loop does not run.
  UniqueFd dir(::dup(root_fd));
  if (!dir) return os_failure(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    // EEXIST is expected when files share a folder. It can also mean that a file or link has the
    // name, which the openat below refuses.
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return os_failure(errno);
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return os_failure(errno);
    dir = std::move(next);
  }
  return dir;
}

TeamStatus copy_fd(int in, int out) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      // write may take fewer bytes than asked; done marks where the next attempt continues.
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return os_failure(errno);
  return {};
}

}  // namespace

std::string TeamError::text() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string display_path(const fs::path& path) { return from_utf8_lossy(path.native()); }

TeamResult<fs::path> validate_package_relative_path(std::string_view text) {
  if (text.empty()) return path_refused(text);
  // Bytes can be compared directly: these characters are ASCII, and such values do not occur
  // inside a multi-byte UTF-8 character.
  for (char c : text)
    if (c == '\0' || c == ':' || c == '\\') return path_refused(text);
  if (text.front() == '/') return path_refused(text);
  for (std::string_view part : split(text, "/")) {
    // Refuses "../b", "a/./b" and "a."; ".ready" passes, since a leading dot alone is allowed.
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.')
      return path_refused(text);
    for (std::size_t i = 0; i < part.size();) {
      const Utf8Scalar s = decode_utf8(part, i);
      const char32_t cp = s.cp;
      if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == '<' || cp == '>' || cp == '"' || cp == '|' ||
          cp == '?' || cp == '*')
        return path_refused(text);
      // A length of 0 moves on by one byte, or the loop would not end.
      i += s.length == 0 ? 1 : s.length;
    }
  }
  return fs::path(std::string(text));
}

TeamResult<struct stat> ensure_plain_material_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return TeamError::with_cause(std::string(kEntryMissing) + display_path(path), os_error_text(errno));
  if (!plain_type(st.st_mode)) return link_refused(path);
  return st;
}

TeamResult<std::vector<TeamMaterialFile>> collect_team_material_files(const fs::path& root,
                                                                      bool allow_ready_marker) {
  auto fd = open_root(root);
  if (!fd) return std::move(fd).error();
  Walk w;
  w.allow_ready = allow_ready_marker;
  if (auto r = walk_dir(w, fd->get(), root, ""); !r) return std::move(r).error();
  // readdir gives no fixed order and the digest depends on the order, so equal packages have to be
  // sorted alike.
  std::sort(w.files.begin(), w.files.end(),
            [](const TeamMaterialFile& a, const TeamMaterialFile& b) { return a.relative_path < b.relative_path; });
  return std::move(w.files);
}

TeamResult<std::string> scan_team_materials(const fs::path& root, bool allow_ready_marker) {
  auto files = collect_team_material_files(root, allow_ready_marker);
  if (!files) return std::move(files).error();
  auto root_fd = open_root(root);
  if (!root_fd) return std::move(root_fd).error();
  Digest digest(Digest::Algorithm::sha256);
  // The explicit 26 takes in the trailing NUL, where a string_view built from the literal alone
  // would stop before it.
  digest.update(std::string_view("corvane-team-resources-v1\0", 26));
  std::uint64_t total = 0;
  std::vector<char> buf(65536);
  for (const TeamMaterialFile& f : *files) {
    auto fd = open_file_beneath(root_fd->get(), f.relative_path, f.path);
    if (!fd) return std::move(fd).error();
    // The size comes from the open file, so the limits and the length prefix describe what is
    // about to be read.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return os_failure(errno);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Unsigned addition wraps, so a sum below total means overflow.
    if (total + length < total) return TeamError{"资料大小溢出", {}};
    total += length;
    // Two files of 134217728 bytes reach 268435456 exactly and pass; one more byte fails.
    if (length > kMaxTeamFileBytes || total > kMaxTeamTotalBytes)
      return TeamError{"专家团资料超过大小限制（单文件128MB/合计256MB）", {}};
    // The prefixes mark where path and content end. Without them path "ab" with content "c" would
    // feed the same bytes as "a" with "bc".
    put_u64(digest, f.relative_path.size());
    digest.update(f.relative_path);
    put_u64(digest, length);
    std::uint64_t seen = 0;
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure(errno);
      }
      if (n == 0) break;
      seen += static_cast<std::uint64_t>(n);
      // The digest already holds length as the prefix, so the content must match it. With length
      // 100 and two reads of 60, seen reaches 120 and the scan stops; a file that shrank is caught
      // after the loop.
      if (seen > length) return TeamError{"读取期间源资料发生变化", {}};
      digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    if (seen != length) return TeamError{"读取期间源资料发生变化", {}};
    // Looks at the path again, so an entry that is gone or has become a link by the end of the
    // read fails the scan.
    if (auto again = ensure_plain_material_entry(f.path); !again) return std::move(again).error();
  }
  return to_hex(digest.finish());
}

TeamStatus copy_team_materials(const fs::path& source_root, const fs::path& target_root) {
  auto files = collect_team_material_files(source_root, false);
  if (!files) return std::move(files).error();
  {
    // Copied under the lock and run after its release, so a hook may itself call
    // set_copy_hook_for_tests without deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_copy_hook;
    }
    if (hook) hook();
  }
  auto src_root = open_root(source_root);
  if (!src_root) return std::move(src_root).error();
  // The target folder must exist already; only folders below it are created.
  UniqueFd dst_root(::open(target_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst_root) return os_failure(errno);
  for (const TeamMaterialFile& f : *files) {
    if (auto ok = validate_package_relative_path(f.relative_path); !ok) return std::move(ok).error();
    auto in = open_file_beneath(src_root->get(), f.relative_path, f.path);
    if (!in) return std::move(in).error();
    auto parent = make_parents_beneath(dst_root.get(), f.relative_path);
    if (!parent) return std::move(parent).error();
    const std::string name(split(f.relative_path, "/").back());
    // O_EXCL makes an existing target file an error instead of overwriting it. Files copied before
    // a failure stay in the target, so a retry needs an empty one.
    UniqueFd out(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return os_failure(errno);
    if (auto r = copy_fd(in->get(), out.get()); !r) return r;
  }
  return {};
}

void set_copy_hook_for_tests(std::function<void()> hook) {
  // An empty function switches the hook off, as copy_team_materials tests it before the call.
  std::lock_guard lock(g_hook_mutex);
  g_copy_hook = std::move(hook);
}

}  // namespace corvane::services::expert_teams
