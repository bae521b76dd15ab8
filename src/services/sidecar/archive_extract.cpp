#include "services/sidecar/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace corvane::sidecar {
namespace {

namespace fs = std::filesystem;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Splits a relative archive path into its components ("." and empty ones dropped); false for
// an absolute path or one with a ".." component.
bool safe_components(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  if (path.empty() || path.front() == '/') return false;
  for (auto part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    out.push_back(part);
  }
  return true;
}

std::string join_path(const std::vector<std::string_view>& parts) {
  std::string s;
  for (auto p : parts) {
    if (!s.empty()) s += '/';
    s += p;
  }
  return s;
}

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
Status check_link(const LinkMap& links, std::string_view path, std::string_view target) {
  std::vector<std::string> at;
  int hops = 0;
  const auto slash = path.rfind('/');
  Walk w = slash == std::string_view::npos ? Walk::inside
                                           : walk(links, at, path.substr(0, slash), hops);
  if (w == Walk::inside) w = walk(links, at, target, hops);
  if (w == Walk::outside)
    return fail_plain("link `" + std::string(path) + "` points outside the archive");
  if (w == Walk::loop)
    return fail_plain("link `" + std::string(path) + "` resolves through too many links");
  return ok_status();
}

std::string archive_text(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "unknown archive error";
}

Status extract_entries(archive* in, archive* out, const fs::path& root, ExtractLimits limits) {
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<std::string_view> parts;
  LinkMap links;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) {
      // A later link can redirect a name that an earlier link's target passed through as a
      // plain folder, so the links are checked again as they finally stand.
      for (const auto& [path, target] : links)
        if (Status s = check_link(links, path, target); !s) return s;
      return ok_status();
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_plain(archive_text(in));
    if (++entries > limits.max_entries) return fail_plain("too many entries in archive");

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!safe_components(name, parts)) return fail_plain("unsafe entry path `" + name + "`");
    if (parts.empty()) continue;  // "./" itself
    const std::string relative = join_path(parts);

    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      if (!t) return fail_plain("link `" + relative + "` points outside the archive");
      // An entry replaces what was at its path; a link replacing a link changes its target.
      links.insert_or_assign(relative, t);
      if (Status s = check_link(links, relative, t); !s) return s;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail_plain("unsupported entry type for `" + relative + "`");
    } else {
      links.erase(relative);
    }
    if (const char* hard = archive_entry_hardlink(entry)) {
      std::vector<std::string_view> target_parts;
      if (!safe_components(hard, target_parts) || target_parts.empty())
        return fail_plain("hard link `" + relative + "` points outside the archive");
      archive_entry_set_hardlink(entry, (root / join_path(target_parts)).c_str());
    }

    const std::int64_t size = archive_entry_size(entry);
    if (size > 0) total += static_cast<std::uint64_t>(size);
    if (total > limits.max_total_bytes) return fail_plain("archive unpacks to more than the limit");

    if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
    }
    archive_entry_set_pathname(entry, (root / relative).c_str());

    r = archive_write_header(out, entry);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_plain(archive_text(out));
    if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_plain(archive_text(in));
        if (archive_write_data_block(out, buf, len, offset) != ARCHIVE_OK)
          return fail_plain(archive_text(out));
      }
    }
    r = archive_write_finish_entry(out);
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail_plain(archive_text(out));
  }
}

}  // namespace

Status extract_package_archive(const fs::path& archive_path, const fs::path& dest,
                               ExtractLimits limits) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail_plain(fmt::format("Failed to create {}: {}", dest.string(), ec.message()));
  // Entries are written under the destination's real path, so the link checks of libarchive
  // see no link among the folders above it.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return fail_plain(fmt::format("Failed to create {}: {}", dest.string(), ec.message()));

  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail_plain(fmt::format("Failed to open archive {}: {}", archive_path.string(),
                                  archive_text(in.get())));

  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
  auto status = extract_entries(in.get(), out.get(), root, limits);
  if (status && archive_write_close(out.get()) != ARCHIVE_OK)
    status = fail_plain(archive_text(out.get()));
  if (!status)
    return fail_plain(
        fmt::format("Failed to extract to {}: {}", dest.string(), status.error().message));
  return ok_status();
}

}  // namespace corvane::sidecar
