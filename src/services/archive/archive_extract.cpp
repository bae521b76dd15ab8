#include "services/archive/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/unique_fd.h"

namespace corvane::services::archive {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

struct ReadCloser {
  void operator()(::archive* a) const { archive_read_free(a); }
};

// Lets `return fail(...)` read as elsewhere for results whose error is an ExtractFailure.
ExtractFailure fail(ExtractFailure f) { return f; }

std::string os_text(int err) { return std::generic_category().message(err); }

ExtractFailure entry_failure(std::string text) {
  return {ExtractStage::entries, Error::plain(std::move(text)), {}};
}
ExtractFailure unsafe_path(std::string_view entry) {
  return entry_failure(std::string(kUnsafeArchivePath) + std::string(entry));
}
ExtractFailure os_failure(std::string_view what, std::string_view entry, int err) {
  return entry_failure(fmt::format("Failed to {} {}: {}", what, entry, os_text(err)));
}

// The components of a checked entry path, "." and empty ones dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto part : split(path, "/"))
    if (!part.empty() && part != ".") out.emplace_back(part);
  return out;
}

bool safe_components(std::string_view path, std::vector<std::string>& out) {
  if (!validate_archive_path(path, false)) return false;
  out = components(path);
  return true;
}

// ---- zip central directory -------------------------------------------------------------------

std::uint32_t le(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le(p, 4)) | (static_cast<std::uint64_t>(le(p + 4, 4)) << 32);
}

bool read_at(int fd, std::uint64_t offset, std::size_t len, std::vector<unsigned char>& out) {
  out.resize(len);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::uint16_t kZipEncrypted = 0x0001;
constexpr std::uint16_t kZipDeflate64 = 9;
constexpr std::uint16_t kZipAes = 99;

// Reads the central directory before any entry is unpacked, so that an entry libarchive cannot
// unpack refuses the archive up front instead of leaving half of it on disk.
// The number of entries. Names are checked here as stored: libarchive's reader turns the
// backslashes of some names into "/" before the entry loop sees them.
Result<std::uint64_t, ExtractFailure> prescan_zip(const fs::path& path, const ExtractOptions& options) {
  const ExtractLimits& limits = options.limits;
  const std::string read_error = "Failed to read zip archive " + path.string();
  auto unreadable = [&](std::string cause) -> Result<std::uint64_t, ExtractFailure> {
    return fail(ExtractFailure{ExtractStage::open, Error::plain(read_error), std::move(cause)});
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return fail(ExtractFailure{ExtractStage::open, Error::plain("Failed to open zip archive " + path.string()),
                               os_text(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(os_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 22) return unreadable("no end of central directory record");
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 0xFFFF);
  std::vector<unsigned char> tail;
  if (!read_at(fd.get(), size - tail_len, tail_len, tail)) return unreadable("short read");
  std::int64_t eocd = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tail_len) - 22; i >= 0; --i)
    if (le(&tail[i], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd < 0) return unreadable("no end of central directory record");
  std::uint64_t count = le(&tail[eocd + 10], 2);
  std::uint64_t cd_size = le(&tail[eocd + 12], 4);
  std::uint64_t cd_offset = le(&tail[eocd + 16], 4);
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    const std::uint64_t at = size - tail_len + static_cast<std::uint64_t>(eocd);
    std::vector<unsigned char> locator, record;
    if (at < 20 || !read_at(fd.get(), at - 20, 20, locator) || le(locator.data(), 4) != 0x07064b50)
      return unreadable("no zip64 end of central directory locator");
    if (!read_at(fd.get(), le64(&locator[8]), 56, record) || le(record.data(), 4) != 0x06064b50)
      return unreadable("no zip64 end of central directory record");
    count = le64(&record[32]);
    cd_size = le64(&record[40]);
    cd_offset = le64(&record[48]);
  }
  if (count > limits.max_entries) return fail(entry_failure(std::string(kExtractionLimit) + path.filename().string()));
  if (cd_offset > size || cd_size > size - cd_offset) return unreadable("central directory outside the file");
  std::vector<unsigned char> cd;
  if (!read_at(fd.get(), cd_offset, cd_size, cd)) return unreadable("short read");
  std::size_t at = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return unreadable("damaged central directory");
    const auto flags = static_cast<std::uint16_t>(le(&cd[at + 8], 2));
    const auto method = static_cast<std::uint16_t>(le(&cd[at + 10], 2));
    const std::size_t name_len = le(&cd[at + 28], 2);
    const std::size_t rest = name_len + le(&cd[at + 30], 2) + le(&cd[at + 32], 2);
    if (at + 46 + rest > cd.size()) return unreadable("damaged central directory");
    const std::string name(reinterpret_cast<const char*>(&cd[at + 46]), name_len);
    if (auto valid = validate_archive_path(name, options.portable_names); !valid)
      return fail(entry_failure(valid.error().message));
    if ((flags & kZipEncrypted) || method == kZipAes)
      return fail(entry_failure(std::string(kEncryptedEntry) + name));
    if (method == kZipDeflate64) return fail(entry_failure(std::string(kDeflate64Entry) + name));
    at += 46 + rest;
  }
  return count;
}

// ---- links kept inside -----------------------------------------------------------------------

// The symbolic links unpacked so far: archive path (components joined by "/") to target.
using LinkMap = std::map<std::string, std::string, std::less<>>;

// As many links as the kernel follows in one lookup; more means a loop.
constexpr int kMaxLinkHops = 40;

enum class Walk { inside, outside, loop };

// Walks `target` from the folder `at` (components under the destination) as path lookup on the
// unpacked tree would: "." stays, ".." goes up, and a name that is one of `links` continues at
// that link's own target, read from the link's folder. A link's target is harmless or not only
// together with the links it passes through: `s -> .` and `t -> s/..` are each inside, but
// `u -> t/..` then names the destination's parent.
Walk walk(const LinkMap& links, std::vector<std::string>& at, std::string_view target, int& hops) {
  if (target.empty() || target.front() == '/') return Walk::outside;
  for (auto part : split(target, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return Walk::outside;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    auto link = links.find(join(at, "/"));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) return Walk::loop;
    at.pop_back();
    if (Walk w = walk(links, at, link->second, hops); w != Walk::inside) return w;
  }
  return Walk::inside;
}

// Checks the link at `path` against every link in `links` (itself included).
Result<void, ExtractFailure> check_link(const LinkMap& links, std::string_view path, std::string_view target) {
  std::vector<std::string> at;
  int hops = 0;
  const auto slash = path.rfind('/');
  Walk w = slash == std::string_view::npos ? Walk::inside : walk(links, at, path.substr(0, slash), hops);
  if (w == Walk::inside) w = walk(links, at, target, hops);
  if (w == Walk::outside) return fail(entry_failure("link `" + std::string(path) + "` points outside the archive"));
  if (w == Walk::loop)
    return fail(entry_failure("link `" + std::string(path) + "` resolves through too many links"));
  return {};
}

// ---- writing under the destination's descriptor ----------------------------------------------

class TreeWriter {
 public:
  explicit TreeWriter(UniqueFd root) : root_(std::move(root)) {}

  // The folder holding `parts.back()`, made on the way when `create`; a component that is a
  // link or no folder refuses the entry.
  Result<int, ExtractFailure> parent(const std::vector<std::string>& parts, std::string_view entry, bool create) {
    const std::size_t depth = parts.size() - 1;
    if (depth == 0) return root_.get();
    std::string key;
    for (std::size_t i = 0; i < depth; ++i) {
      if (i) key += '/';
      key += parts[i];
    }
    if (cached_ && key == cached_key_) return cached_.get();
    UniqueFd at;
    int fd = root_.get();
    for (std::size_t i = 0; i < depth; ++i) {
      int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        if (::mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(os_failure("create", entry, errno));
        next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) (void)::fchmod(next, 0755);
      }
      if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return fail(unsafe_path(entry));
        return fail(os_failure("open the folder of", entry, errno));
      }
      at.reset(next);
      fd = next;
    }
    cached_ = std::move(at);
    cached_key_ = std::move(key);
    return cached_.get();
  }

  Result<void, ExtractFailure> folder(int parent, const std::string& name, std::string_view entry) {
    if (::mkdirat(parent, name.c_str(), 0755) == 0) {
      UniqueFd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made) (void)::fchmod(made.get(), 0755);
      return {};
    }
    if (errno != EEXIST) return fail(os_failure("create", entry, errno));
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      return fail(unsafe_path(entry));
    return {};
  }

  // An existing file or link at the name is replaced; an existing folder is not.
  // The name is cleared only when it is taken: in a fresh folder nearly every name is free.
  Result<UniqueFd, ExtractFailure> file(int parent, const std::string& name, std::string_view entry, mode_t mode) {
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name.c_str(), kCreate, mode));
    if (!fd && errno == EEXIST) {
      if (auto gone = clear(parent, name, entry); !gone) return std::move(gone).error();
      fd.reset(::openat(parent, name.c_str(), kCreate, mode));
    }
    if (!fd) return fail(os_failure("create", entry, errno));
    (void)::fchmod(fd.get(), mode);
    return fd;
  }

  Result<void, ExtractFailure> symlink(int parent, const std::string& name, std::string_view entry,
                                       const char* target) {
    if (auto gone = clear(parent, name, entry); !gone) return gone;
    if (::symlinkat(target, parent, name.c_str()) != 0) return fail(os_failure("create", entry, errno));
    return {};
  }

  Result<void, ExtractFailure> hardlink(int from_parent, const std::string& from_name, int parent,
                                        const std::string& name, std::string_view entry) {
    if (auto gone = clear(parent, name, entry); !gone) return gone;
    if (::linkat(from_parent, from_name.c_str(), parent, name.c_str(), 0) != 0)
      return fail(os_failure("link", entry, errno));
    return {};
  }

  // A descriptor of the folder at `parts` (all of them), for hard-link targets.
  Result<UniqueFd, ExtractFailure> open_folder_of(const std::vector<std::string>& parts, std::string_view entry) {
    auto p = parent(parts, entry, false);
    if (!p) return std::move(p).error();
    const int dup = ::fcntl(*p, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(os_failure("open the folder of", entry, errno));
    return UniqueFd(dup);
  }

 private:
  static Result<void, ExtractFailure> clear(int parent, const std::string& name, std::string_view entry) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_failure("replace", entry, errno));
    return {};
  }

  UniqueFd root_;
  UniqueFd cached_;
  std::string cached_key_;
};

std::string archive_text(::archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

struct Budget {
  const ExtractLimits& limits;
  std::uint64_t byte_cap;
  std::uint64_t entries = 0;
  std::uint64_t written = 0;

  Budget(const ExtractLimits& l, std::uint64_t archive_size) : limits(l), byte_cap(l.max_total_bytes) {
    if (l.max_ratio > 0) {
      const std::uint64_t judged = std::max(archive_size, l.ratio_floor_bytes);
      const std::uint64_t by_ratio =
          judged > byte_cap / l.max_ratio ? byte_cap : judged * l.max_ratio;
      byte_cap = std::min(byte_cap, by_ratio);
    }
  }
  bool add(std::size_t n) {
    written += n;
    return written <= byte_cap;
  }
};

Result<void, ExtractFailure> write_data(::archive* in, int fd, std::string_view entry, Budget& budget) {
  const void* buf = nullptr;
  size_t len = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) return {};
    // A warning on an entry's data is how libarchive reports a checksum that does not match
    // (a zip entry's CRC-32): the bytes are not what was packed, so nothing of it is installed.
    if (r == ARCHIVE_WARN)
      return fail(ExtractFailure{ExtractStage::entries, Error::plain(std::string(kDamagedEntry) + std::string(entry)),
                                 archive_text(in)});
    if (r != ARCHIVE_OK) return fail(entry_failure(archive_text(in)));
    if (!budget.add(len)) return fail(entry_failure(std::string(kExtractionLimit) + std::string(entry)));
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_failure("write", entry, errno));
      done += static_cast<std::size_t>(n);
    }
  }
}

Result<void, ExtractFailure> extract_entries(::archive* in, TreeWriter& out, const ExtractOptions& options,
                                             std::uint64_t archive_size) {
  Budget budget(options.limits, archive_size);
  LinkMap links;
  const bool zip = options.format == ArchiveFormat::zip;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) {
      // A later link can redirect a name that an earlier link's target passed through as a
      // plain folder, so the links are checked again as they finally stand.
      for (const auto& [path, target] : links)
        if (auto s = check_link(links, path, target); !s) return s;
      return {};
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(entry_failure(archive_text(in)));

    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (++budget.entries > options.limits.max_entries)
      return fail(entry_failure(std::string(kExtractionLimit) + name));
    if (auto valid = validate_archive_path(name, options.portable_names); !valid)
      return fail(entry_failure(valid.error().message));
    std::vector<std::string> parts = components(name);
    if (parts.empty()) {
      // A tar's "./" is the destination itself; a zip entry naming it has no place inside.
      if (zip) return fail(unsafe_path(name));
      continue;
    }
    const std::string relative = join(parts, "/");

    const mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (options.links == ArchiveLinks::refuse && (type == AE_IFLNK || hard))
      return fail(entry_failure(std::string(kUnsafeArchiveLink) + name));
    if (!hard && type != AE_IFLNK && type != AE_IFREG && type != AE_IFDIR)
      return fail(entry_failure(std::string(kUnsupportedEntryType) + name));

    auto parent = out.parent(parts, name, true);
    if (!parent) return std::move(parent).error();
    const std::string& leaf = parts.back();

    if (hard) {
      std::vector<std::string> target;
      if (!safe_components(hard, target) || target.empty())
        return fail(entry_failure("hard link `" + relative + "` points outside the archive"));
      auto from = out.open_folder_of(target, name);
      if (!from) return std::move(from).error();
      // The writer's cached folder may have moved on while the target's folder was opened.
      parent = out.parent(parts, name, true);
      if (!parent) return std::move(parent).error();
      if (auto s = out.hardlink(from->get(), target.back(), *parent, leaf, name); !s) return s;
      links.erase(relative);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      if (!t) return fail(entry_failure("link `" + relative + "` points outside the archive"));
      // An entry replaces what was at its path; a link replacing a link changes its target.
      links.insert_or_assign(relative, t);
      if (auto s = check_link(links, relative, t); !s) return s;
      if (auto s = out.symlink(*parent, leaf, name, t); !s) return s;
      continue;
    }
    links.erase(relative);
    if (type == AE_IFDIR) {
      if (auto s = out.folder(*parent, leaf, name); !s) return s;
      continue;
    }
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    auto fd = out.file(*parent, leaf, name, mode);
    if (!fd) return std::move(fd).error();
    if (auto s = write_data(in, fd->get(), name, budget); !s) return s;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      struct stat st {};
      if (::fstat(fd->get(), &st) == 0 && st.st_size < archive_entry_size(entry))
        (void)::ftruncate(fd->get(), archive_entry_size(entry));
    }
    if (!zip && archive_entry_mtime_is_set(entry)) {
      const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(fd->get(), times);
    }
  }
}

}  // namespace

Status validate_archive_path(std::string_view path, bool portable_names) {
  if (path.empty()) return fail_plain(std::string(kUnsafeArchivePath) + "empty path");
  auto unsafe = [&] { return fail_plain(std::string(kUnsafeArchivePath) + std::string(path)); };
  if (portable_names && (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos))
    return unsafe();
  if (path.front() == '/') return unsafe();
  for (auto part : split(path, "/"))
    if (part == "..") return unsafe();
  return ok_status();
}

Result<void, ExtractFailure> extract_archive_tree(const fs::path& archive_path, const fs::path& dest,
                                                  const ExtractOptions& options) {
  auto create_failure = [&](std::string cause) -> Result<void, ExtractFailure> {
    return fail(ExtractFailure{ExtractStage::create, Error::plain("Failed to create " + dest.string()),
                               std::move(cause)});
  };
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return create_failure(ec.message());
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return create_failure(os_text(errno));

  const bool zip = options.format == ArchiveFormat::zip;
  if (zip) {
    auto scanned = prescan_zip(archive_path, options);
    if (!scanned) return std::move(scanned).error();
    // libarchive does not open a zip that is only its end record.
    if (*scanned == 0) return {};
  }

  const std::string open_error =
      (zip ? "Failed to open zip archive " : "Failed to open tarball archive ") + archive_path.string();
  std::unique_ptr<::archive, ReadCloser> in(archive_read_new());
  if (zip) {
    archive_read_support_format_zip_seekable(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(ExtractFailure{ExtractStage::open, Error::plain(open_error), archive_text(in.get())});
  const std::uint64_t archive_size = fs::file_size(archive_path, ec);

  TreeWriter writer(std::move(root));
  return extract_entries(in.get(), writer, options, ec ? 0 : archive_size);
}

}  // namespace corvane::services::archive
