#include "services/project_files/project_reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <deque>
#include <vector>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/text.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {
namespace reader_detail {

using platform::UniqueFd;

// Linux's own bound on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

Error outside_root() { return Error::plain(std::string(kOutsideRoot)); }

EntryType type_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryType::regular;
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return EntryType::special;
}

Result<BeneathEntry> entry_of(UniqueFd fd) {
  BeneathEntry out;
  if (::fstat(fd.get(), &out.st) != 0) return os_error(errno);
  out.type = type_of(out.st);
  out.fd = std::move(fd);
  return out;
}

void push_names_front(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string_view> names = split(path, "/");
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    if (!it->empty() && *it != ".") todo.emplace_front(*it);
}

// A component that names something: not the root "/", an empty tail or ".".
bool named_part(const fs::path& part) {
  const std::string& s = part.native();
  return !s.empty() && s != "/" && s != ".";
}

// The text of the link `fd` (an O_PATH descriptor of the link itself).
Result<std::string> link_text(int fd) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n < 0) return os_error(errno);
  if (static_cast<std::size_t>(n) >= buf.size()) return os_error(ENAMETOOLONG);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The kernel's lookup; none when the kernel has no openat2, refuses it, or refuses a lookup
// the walk may still allow (EXDEV: an absolute link back inside, or a real escape the walk
// refuses as well).
std::optional<Result<BeneathEntry>> kernel_open(const ProjectRoot& root, std::string_view relative,
                                                LastLink last) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC | (last == LastLink::keep ? O_NOFOLLOW : 0);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  // EAGAIN: a rename anywhere raced a ".."; a few tries, then the walk, which never retries.
  for (int tries = 0; tries < 8; ++tries) {
    long fd = ::syscall(SYS_openat2, root.fd.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return entry_of(UniqueFd(static_cast<int>(fd)));
    const int err = errno;
    if (err == EINTR || err == EAGAIN) continue;
    if (err == ENOSYS || err == EPERM || err == EXDEV || err == E2BIG || err == EINVAL)
      return std::nullopt;
    return Result<BeneathEntry>(os_error(err));
  }
  return std::nullopt;
}

// The component walk. `stack` holds the folders below the root reached so far, so ".." goes
// back to the folder the walk actually came through, and never above the root.
Result<BeneathEntry> walk_open(const ProjectRoot& root, std::string_view relative,
                               LastLink last) {
  std::vector<UniqueFd> stack;
  auto here = [&] { return stack.empty() ? root.fd.get() : stack.back().get(); };
  std::deque<std::string> todo;
  push_names_front(todo, relative);
  int hops = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (stack.empty()) return outside_root();
      stack.pop_back();
      continue;
    }
    const bool is_last = todo.empty();
    UniqueFd fd(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return os_error(errno);
    auto entry = entry_of(std::move(fd));
    if (!entry) return entry;
    if (entry->type == EntryType::link) {
      if (is_last && last == LastLink::keep) return entry;
      if (++hops > kMaxLinkHops) return os_error(ELOOP);
      auto target = link_text(entry->fd.get());
      if (!target) return std::move(target).error();
      if (target->empty()) return os_error(ENOENT);
      if (target->front() == '/') {
        // An absolute link counts only when it names a place inside the root as spelled by the
        // root's canonical path; the rest of it is then walked from the root.
        auto rest = relative_bytes(root.path, fs::path(*target));
        if (!rest) return std::move(rest).error();
        stack.clear();
        push_names_front(todo, *rest);
      } else {
        push_names_front(todo, *target);
      }
      continue;
    }
    if (is_last) return entry;
    if (entry->type != EntryType::directory) return os_error(ENOTDIR);
    stack.push_back(std::move(entry->fd));
  }
  // The path ended on the folder reached so far (the root for "").
  UniqueFd fd(::openat(here(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  return entry_of(std::move(fd));
}

}  // namespace reader_detail


Result<ProjectRoot> open_project_root(const std::filesystem::path& canonical_root) {
  platform::UniqueFd fd(::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  return ProjectRoot{canonical_root, std::move(fd)};
}

Result<BeneathEntry> open_beneath(const ProjectRoot& root, std::string_view relative,
                                  const BeneathOptions& options) {
  if (relative.starts_with('/')) return reader_detail::outside_root();
  if (options.kernel_first) {
    if (auto found = reader_detail::kernel_open(root, relative, options.last_link))
      return std::move(*found);
  }
  return reader_detail::walk_open(root, relative, options.last_link);
}

Result<BeneathParent> open_parent_beneath(const ProjectRoot& root, std::string_view relative,
                                          const BeneathOptions& options) {
  std::string_view rest = relative;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  if (name.empty() || name == "." || name == "..")
    return Error::plain(std::string(kInvalidProjectPath));
  BeneathOptions folder = options;
  folder.last_link = LastLink::follow;
  auto dir = open_beneath(root, parent, folder);
  if (!dir) return std::move(dir).error();
  if (dir->type != EntryType::directory) return os_error(ENOTDIR);
  return BeneathParent{std::move(dir->fd), std::string(name)};
}

Result<OpenedProjectEntry> open_project_entry(std::string_view root, std::string_view relative,
                                              const BeneathOptions& options) {
  auto canonical = canonical_project_root(root);
  if (!canonical) return std::move(canonical).error();
  auto normalized = normalize_relative_project_path(relative);
  if (!normalized) return std::move(normalized).error();
  auto opened = open_project_root(*canonical);
  if (!opened) return std::move(opened).error();
  auto entry = open_beneath(*opened, normalized->native(), options);
  if (!entry) return std::move(entry).error();
  return OpenedProjectEntry{std::move(*opened), std::move(*entry)};
}

namespace {

// reopen_for_reading of a descriptor whose stat the caller holds already.
Result<platform::UniqueFd> reopen_known(int path_fd, const struct stat& before) {
  // The descriptor's own entry in /proc names the pinned inode: no name is looked up again.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
  const int flags = S_ISDIR(before.st_mode) ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                            : O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  platform::UniqueFd fd(::open(self, flags));
  if (!fd) return os_error(errno);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return os_error(errno);
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return os_error(ESTALE);
  // The status flags this open set are O_NONBLOCK alone (the access mode and O_NOCTTY are not
  // status flags): clearing them all is clearing it, without asking for them first.
  if (!S_ISDIR(after.st_mode)) ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

}  // namespace

Result<platform::UniqueFd> reopen_for_reading(int path_fd) {
  struct stat before {};
  if (::fstat(path_fd, &before) != 0) return os_error(errno);
  return reopen_known(path_fd, before);
}

Result<std::string> relative_bytes(const std::filesystem::path& root,
                                   const std::filesystem::path& path) {
  if (!lies_within(root, path)) return reader_detail::outside_root();
  std::size_t skip = 0;
  for (const auto& part : root) skip += reader_detail::named_part(part) ? 1 : 0;
  std::string out;
  for (const auto& part : path) {
    if (!reader_detail::named_part(part)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t expected) {
  // Read straight into the text, sized for what the file is expected to hold and one byte more
  // (so that the end is seen without growing it); it grows only for a file that grew.
  std::string out;
  std::size_t have = 0;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, expected + 1)));
  while (have < limit) {
    if (have == out.size())
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(2 * have, 65536))));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

Result<BeneathRead> read_entry(const BeneathEntry& entry, std::uint64_t max_bytes) {
  BeneathRead out;
  out.type = entry.type;
  out.st = entry.st;
  if (out.type == EntryType::link) {
    auto text = reader_detail::link_text(entry.fd.get());
    if (!text) return std::move(text).error();
    out.bytes = std::move(*text);
    return out;
  }
  if (out.type != EntryType::regular) return out;
  if (static_cast<std::uint64_t>(out.st.st_size) > max_bytes) {
    out.too_large = true;
    return out;
  }
  auto fd = reopen_known(entry.fd.get(), entry.st);
  if (!fd) return std::move(fd).error();
  // A file that grew since its size was read is cut at the cap plus one byte, and too large.
  auto bytes = read_up_to(fd->get(), max_bytes + 1, static_cast<std::uint64_t>(out.st.st_size));
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() > max_bytes) {
    out.too_large = true;
    return out;
  }
  out.bytes = std::move(*bytes);
  return out;
}

Result<BeneathRead> read_beneath(const ProjectRoot& root, std::string_view relative,
                                 const ReadOptions& options) {
  auto entry = open_beneath(root, relative, options.beneath);
  if (!entry) return std::move(entry).error();
  return read_entry(*entry, options.max_bytes);
}

Result<std::filesystem::path> opened_path(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n < 0) return os_error(errno);
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(std::move(buf));
}

std::optional<std::string> raw_path_field(std::string_view path_bytes) {
  if (is_valid_utf8(path_bytes)) return std::nullopt;
  return base64_encode(path_bytes);
}

Result<std::string> requested_path(std::string_view path,
                                   const std::optional<std::string>& raw_path) {
  if (!raw_path) return std::string(path);
  auto bytes = base64_decode(*raw_path);
  if (!bytes) return Error::plain(std::string(kInvalidProjectPath));
  return std::move(*bytes);
}

}  // namespace corvane::services::project_files
