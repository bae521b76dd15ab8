/*
 * Turns files and folders into entries for the window and nests them into sorted trees. Single
 * entries and listed ones both end in entry_from_stat, which settles the kind from the stat result
 * where it can and reads bytes only when size and memo give no answer. list_nodes reads one folder
 * completely, then calls itself for the folders found, then sorts; its nodes become either a JSON
 * value or JSON text. The kind memo is the one state shared between calls, and listing threads use
 * it at the same time.
 */
#include "services/project_files/file_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/json_write.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"

namespace corvane::services::project_files {
namespace {

// The first kBinaryProbeBytes of a regular file, opened without blocking and checked again
// after opening, so a FIFO swapped in after the stat is never read.
Result<bool> probe_binary(int dirfd, const char* name) {
  // Links must be followed here, so O_NOFOLLOW cannot be added: listed links are opened by their
  // own name, and build_opened_entry passes a /proc/self/fd path, which is itself a link. O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  platform::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return false;
  char buf[kBinaryProbeBytes];
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends. An interrupted read is retried, not reported.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the `got` bytes are judged; the rest of the buffer was never written.
  return has_binary_prefix(std::string_view(buf, got));
}

// Kinds already decided, by file identity. A file whose size, modification or change time
// differs is probed again; the change time cannot be set back by anyone, so a rewritten file
// never keeps an old kind. Bounded: the whole memo is forgotten when it grows past the limit.
class KindMemo {
 public:
  // Unknown and changed files give the same answer, none. A stale record stays in place until
  // store overwrites it under the same key.
  std::optional<bool> find(const struct stat& st) {
    std::lock_guard lock(mu_);
    auto it = kinds_.find(Key{st.st_dev, st.st_ino});
    if (it == kinds_.end() || !it->second.same(st)) return std::nullopt;
    return it->second.binary;
  }
  void store(const struct stat& st, bool binary) {
    std::lock_guard lock(mu_);
    // Tested before the insert, so the map never holds more than 524,288 records. Clearing costs
    // only new probes, never a wrong kind.
    if (kinds_.size() >= kLimit) kinds_.clear();
    kinds_[Key{st.st_dev, st.st_ino}] = Seen{st.st_size, st.st_mtim, st.st_ctim, binary};
  }

 private:
  static constexpr std::size_t kLimit = 1 << 19;
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      // Multiplying by an odd constant maps different inode numbers to different 64-bit values, so
      // two files of one device never share the value being hashed.
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^
                                        static_cast<std::uint64_t>(k.dev));
    }
  };
  struct Seen {
    off_t size;
    timespec mtime, ctime;
    bool binary;
    // Nanoseconds count too: a rewrite within the same second with the same size still shows as a
    // change where the file system records finer times.
    bool same(const struct stat& st) const {
      return size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
             mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
             ctime.tv_nsec == st.st_ctim.tv_nsec;
    }
  };
  std::mutex mu_;
  std::unordered_map<Key, Seen, KeyHash> kinds_;
};

// Built on first use; the language makes that initialisation happen once even when several listing
// threads arrive together.
KindMemo& kind_memo() {
  static KindMemo memo;
  return memo;
}

// Whether a regular file (as `st` describes it) is binary: an empty file holds no byte below
// 8 and is never opened; a file seen before unchanged keeps its kind.
Result<bool> is_binary_file(const struct stat& st, int dirfd, const char* name) {
  if (st.st_size == 0) return false;
  // The condition tests whether a kind is known, not its value, so a remembered `false` (text)
  // also returns here.
  if (auto known = kind_memo().find(st)) return *known;
  // The memo's lock is not held during the probe, so two threads may probe the same file and store
  // it in turn. A failed probe is returned and not remembered. With a change time of 100, the kind
  // is first kept when the clock reads 103.
  auto binary = probe_binary(dirfd, name);
  // A file changed within the last seconds may change again within the file system's time
  // granularity without its times moving: such a kind is not kept.
  if (binary && st.st_ctim.tv_sec + 2 < ::time(nullptr)) kind_memo().store(st, *binary);
  return binary;
}

// The entry of one stat result; `dirfd`/`name` open the file for the binary probe.
Result<ProjectFileEntry> entry_from_stat(std::string rel, std::string_view raw_rel,
                                         std::string name, const struct stat& st,
                                         const fs::path& path, int dirfd, const char* open_name) {
  ProjectFileEntry e;
  e.path = std::move(rel);
  e.raw_path = raw_path_field(raw_rel);
  // The final name is empty for a path such as "/" or one ending in a separator; the shown path
  // then stands in, so `path` must be set first.
  e.name = name.empty() ? e.path : std::move(name);
  // The order matters: a folder has a size of its own and must not be taken for a large file. A
  // file of exactly 1,048,576 bytes is still probed, one byte more is large. What matches no
  // branch keeps the default kind, text.
  if (S_ISDIR(st.st_mode)) {
    e.kind = ProjectFileKind::directory;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxTextBytes) {
    e.kind = ProjectFileKind::large;
  } else if (S_ISREG(st.st_mode)) {
    auto binary = is_binary_file(st, dirfd, open_name);
    if (!binary) return std::move(binary).error();
    e.kind = *binary ? ProjectFileKind::binary : ProjectFileKind::text;
  }
  if (e.kind != ProjectFileKind::directory) e.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is negative and leaves the field unset, which is written as null.
  if (st.st_mtim.tv_sec >= 0) e.modified_at = std::to_string(st.st_mtim.tv_sec);
  e.language = language_for_path(path);
  // Linux has no read-only attribute: a mode without any write bit is its counterpart.
  e.writable = (st.st_mode & 0222) != 0;
  return e;
}

// One listed entry with what the tree adds to it. Unset `children` means not listed and is written
// as null; an empty vector means listed and found empty, written as [].
struct Node {
  ProjectFileEntry entry;
  std::optional<std::vector<Node>> children;  // none unless listed
  std::optional<bool> has_more;               // directories only
  std::string fold;                           // the name with ASCII letters lowered, for sorting
  std::string raw;                            // the name as the folder holds it
};

// Declared ahead because node_json and nodes_json call each other.
nlohmann::json nodes_json(std::vector<Node>&& nodes);

nlohmann::json node_json(Node&& n) {
  // The ordered object becomes a plain json value here, which keeps its keys sorted by name, so
  // field order survives only in the text form.
  nlohmann::json j = nlohmann::json(n.entry.to_json());
  j["children"] = n.children ? nodes_json(std::move(*n.children)) : nlohmann::json(nullptr);
  j["hasMoreChildren"] = n.has_more ? nlohmann::json(*n.has_more) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json nodes_json(std::vector<Node>&& nodes) {
  nlohmann::json out = nlohmann::json::array();
  for (Node& n : nodes) out.push_back(node_json(std::move(n)));
  return out;
}

// Nesting is at most four levels, so the recursion is shallow.
void append_nodes(std::string& out, const std::vector<Node>& nodes) {
  out += '[';
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    if (i) out += ',';
    // Leaves the object open; the two tree keys follow and the brace is closed at the end of this
    // loop body.
    n.entry.append_json_fields(out);
    out += ",\"children\":";
    if (n.children) append_nodes(out, *n.children);
    else out += "null";
    out += ",\"hasMoreChildren\":";
    out += n.has_more ? (*n.has_more ? "true" : "false") : "null";
    out += '}';
  }
  out += ']';
}

void append_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) append_json_quoted(out, *v);
  else out += "null";
}

// Only meaningful after a stat that follows links has failed, since alone it is true for any link.
// An entry that has vanished meanwhile gives false.
bool is_dangling_link(int dirfd, const char* name) {
  struct stat lst {};
  return ::fstatat(dirfd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
}

// Owns one open folder stream. Check error() right after construction, because next() and fd()
// need an open stream, and again once next() returns nullptr. A returned name is valid only until
// the following next() call or destruction.
class DirReader {
 public:
  explicit DirReader(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      err_ = errno;
      return;
    }
    // On success the stream owns the descriptor and closedir closes it. On failure the descriptor
    // is still ours to close, and errno is saved first because close may change it.
    dir_ = ::fdopendir(fd);
    if (!dir_) {
      err_ = errno;
      ::close(fd);
    }
  }
  ~DirReader() {
    if (dir_) ::closedir(dir_);
  }
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  int error() const { return err_; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and "..", or nullptr at the end (error() tells a failure).
  const char* next() {
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so a
      // value left by earlier calls must be cleared.
      errno = 0;
      dirent* d = ::readdir(dir_);
      if (!d) {
        err_ = errno;
        return nullptr;
      }
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      return d->d_name;
    }
  }

 private:
  DIR* dir_ = nullptr;
  int err_ = 0;
};

}  // namespace

std::string_view kind_name(ProjectFileKind kind) {
  switch (kind) {
    case ProjectFileKind::directory: return "directory";
    case ProjectFileKind::text: return "text";
    case ProjectFileKind::binary: return "binary";
    case ProjectFileKind::large: return "large";
  }
  return "text";
}

// Keys and null rules must stay in step with append_json_fields, which writes the same object by
// hand.
nlohmann::ordered_json ProjectFileEntry::to_json() const {
  using ojson = nlohmann::ordered_json;
  ojson j = ojson::object();
  j["path"] = path;
  if (raw_path) j["rawPath"] = *raw_path;
  j["name"] = name;
  j["kind"] = kind_name(kind);
  j["sizeBytes"] = size_bytes ? ojson(*size_bytes) : ojson(nullptr);
  j["modifiedAt"] = modified_at ? ojson(*modified_at) : ojson(nullptr);
  j["language"] = language ? ojson(*language) : ojson(nullptr);
  j["writable"] = writable;
  return j;
}

void ProjectFileEntry::append_json_fields(std::string& out) const {
  out += "{\"path\":";
  append_json_quoted(out, path);
  if (raw_path) {
    out += ",\"rawPath\":";
    append_json_quoted(out, *raw_path);
  }
  out += ",\"name\":";
  append_json_quoted(out, name);
  // Written without escaping, which holds as long as the kind names are plain ASCII words.
  out += ",\"kind\":\"";
  out += kind_name(kind);
  out += "\",\"sizeBytes\":";
  out += size_bytes ? std::to_string(*size_bytes) : "null";
  out += ",\"modifiedAt\":";
  append_opt(out, modified_at);
  out += ",\"language\":";
  append_opt(out, language);
  out += ",\"writable\":";
  out += writable ? "true" : "false";
}

bool has_binary_prefix(std::string_view bytes) {
  // Longer input is cut to the probe size. For 100 bytes, one block of 64 is tested at once and
  // the remaining 36 singly.
  const std::size_t n = std::min(bytes.size(), kBinaryProbeBytes);
  // Blocks without an early exit inside, which the compiler turns into vector compares.
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    bool low = false;
    // The cast matters where char is signed: the UTF-8 byte 0xE4 would be -28 and count as below
    // 8, turning text into binary. Tab (9) and newline (10) pass, a zero byte does not.
    for (std::size_t k = 0; k < kBlock; ++k) low |= static_cast<unsigned char>(bytes[i + k]) < 8;
    if (low) return true;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(bytes[i]) < 8) return true;
  return false;
}

std::optional<std::string> language_for_path(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".txt" has no language, "README.MD"
  // gives "markdown", and "a.tar.gz" is looked up as "gz" and finds none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = ascii_lowercase(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"md", "markdown"}, {"markdown", "markdown"}, {"rs", "rust"},     {"ts", "typescript"},
      {"tsx", "tsx"},     {"js", "javascript"},     {"jsx", "jsx"},     {"py", "python"},
      {"sh", "shell"},    {"bash", "shell"},        {"zsh", "shell"},   {"java", "java"},
      {"json", "json"},   {"css", "css"},           {"htm", "html"},    {"html", "html"},
      {"xml", "xml"},     {"yml", "yaml"},          {"yaml", "yaml"},   {"toml", "toml"},
      {"txt", "text"},
  };
  for (const auto& [e, lang] : kTable)
    if (ext == e) return std::string(lang);
  return std::nullopt;
}

Result<ProjectFileEntry> build_project_file_entry(const fs::path& root, const fs::path& path) {
  struct stat st {};
  // Runs before the root check, so a missing path reports the OS error, not that it lies outside
  // the root.
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  auto rel = project_relative_path(root, path);
  if (!rel) return std::move(rel).error();
  auto raw = relative_bytes(root, path);
  if (!raw) return std::move(raw).error();
  return entry_from_stat(std::move(*rel), *raw, from_utf8_lossy(path.filename().native()), st,
                         path, AT_FDCWD, path.c_str());
}

Result<ProjectFileEntry> build_opened_entry(const fs::path& root, int path_fd,
                                            const std::optional<std::string>& shown) {
  struct stat st {};
  // An O_PATH descriptor can be described but not read, which is why the probe further down has to
  // open the file anew.
  if (::fstat(path_fd, &st) != 0) return os_error(errno);
  fs::path where;
  if (shown) {
    where = join_project_path(root, fs::path(*shown));
  } else {
    auto opened = opened_path(path_fd);
    if (!opened) return std::move(opened).error();
    where = std::move(*opened);
  }
  auto rel = project_relative_path(root, where);
  if (!rel) return std::move(rel).error();
  auto raw = relative_bytes(root, where);
  if (!raw) return std::move(raw).error();
  // The probe opens the pinned inode again through its descriptor, never the name.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  return entry_from_stat(std::move(*rel), *raw, from_utf8_lossy(where.filename().native()), st,
                         where, AT_FDCWD, self.c_str());
}

bool is_common_directory_name(std::string_view name) {
  return name == "node_modules" || name == "target" || name == ".git" || name == "dist";
}

bool common_directory_filter(std::string_view name) { return !is_common_directory_name(name); }

// Works in three steps: read every entry of the folder, list the subfolders if depth allows, sort.
// Any error drops the nodes gathered so far, so a partial listing is never returned.
static Result<std::vector<Node>> list_nodes(const fs::path& root, const fs::path& directory,
                                            const TreeListing& listing) {
  DirReader dir(directory);
  if (dir.error()) return os_error(dir.error());
  auto base = project_relative_path(root, directory);
  if (!base) return std::move(base).error();
  auto raw_base = relative_bytes(root, directory);
  if (!raw_base) return std::move(raw_base).error();

  std::vector<Node> nodes;
  while (const char* raw = dir.next()) {
    // The lossy name is for showing, hiding and sorting; system calls and child paths use the raw
    // bytes, since a replaced character would name a different file.
    const std::string name = from_utf8_lossy(raw);
    if (!listing.include_hidden && name.starts_with('.')) continue;
    struct stat st {};
    if (::fstatat(dir.fd(), raw, &st, 0) != 0) {
      // Saved before is_dangling_link makes its own system call, which may overwrite errno.
      const int err = errno;
      // A link to nothing is left out; it names nothing the window could open.
      if (is_dangling_link(dir.fd(), raw)) continue;
      return os_error(err);
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    // Only folders are left out; a plain file called "target" is still listed.
    if (listing.exclude_common && is_dir && is_common_directory_name(raw)) continue;
    const fs::path path = directory / raw;
    // The test avoids a leading slash: "a.cpp" in the root stays "a.cpp", while below "src" it
    // becomes "src/a.cpp".
    std::string rel = base->empty() ? from_utf8_lossy(raw) : *base + "/" + from_utf8_lossy(raw);
    const std::string raw_rel = raw_base->empty() ? std::string(raw) : *raw_base + "/" + raw;
    auto entry = entry_from_stat(std::move(rel), raw_rel, name, st, path, dir.fd(), raw);
    if (!entry) return std::move(entry).error();
    // `raw` is copied into the node because the next readdir may reuse its memory.
    Node node{std::move(*entry), std::nullopt, std::nullopt, ascii_lowercase(name), raw};
    if (is_dir) {
      // Asked at every depth, so a folder whose children are nested below still carries the flag,
      // and a subfolder that cannot be opened fails the listing even at depth 1.
      auto more = has_listed_children(path, listing);
      if (!more) return std::move(more).error();
      node.has_more = *more;
    }
    nodes.push_back(std::move(node));
  }
  // The loop ends the same way at the end of the folder and on a read failure.
  if (dir.error()) return os_error(dir.error());

  if (listing.depth >= 2) {
    TreeListing deeper = listing;
    // Depth 3 lists children with 2 and grandchildren with 1, where recursion stops. This also
    // ends a link that points back to its own parent folder.
    deeper.depth = listing.depth - 1;
    // Keeps threads to the top level; otherwise each worker could start a pool of its own.
    deeper.parallel = false;
    // Indexes into `nodes`, so the sort has to wait until the children are in place.
    std::vector<std::size_t> dirs;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].entry.kind == ProjectFileKind::directory) dirs.push_back(i);
    auto list_child = [&](std::size_t i) {
      return list_nodes(root, directory / nodes[i].raw, deeper);
    };
    // Sized in advance so that each worker writes only its own element and needs no lock.
    std::vector<Result<std::vector<Node>>> lists(dirs.size(), std::vector<Node>());
    if (listing.parallel && dirs.size() > 1) {
      // Deep listings of large trees: the top-level folders are listed side by side.
      std::atomic<std::size_t> next{0};
      // fetch_add hands each index to one worker; a worker stops when it draws one past the end.
      auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < dirs.size();) lists[k] = list_child(dirs[k]);
      };
      // The calling thread works too: ten folders give eight workers, seven of them new threads.
      // All are joined before `lists` is read.
      const std::size_t n = std::min<std::size_t>(dirs.size(), 8);
      std::vector<std::thread> pool;
      for (std::size_t t = 1; t < n; ++t) pool.emplace_back(work);
      work();
      for (std::thread& t : pool) t.join();
    } else {
      for (std::size_t k = 0; k < dirs.size(); ++k) lists[k] = list_child(dirs[k]);
    }
    // Errors are looked at in the order the folders were read, so the one reported does not depend
    // on which thread finished first.
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      if (!lists[k]) return std::move(lists[k]).error();
      nodes[dirs[k]].children = std::move(*lists[k]);
    }
  }

  // Names equal after folding, such as "Readme" and "README", keep the order in which the folder
  // returned them.
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    const bool ad = a.entry.kind == ProjectFileKind::directory;
    const bool bd = b.entry.kind == ProjectFileKind::directory;
    if (ad != bd) return ad;
    return a.fold < b.fold;
  });
  return nodes;
}

Result<nlohmann::json> list_project_tree_level(const fs::path& root, const fs::path& directory,
                                               const TreeListing& listing) {
  auto nodes = list_nodes(root, directory, listing);
  if (!nodes) return std::move(nodes).error();
  return nodes_json(std::move(*nodes));
}

Result<std::string> list_project_tree_text(const fs::path& root, const fs::path& directory,
                                           const TreeListing& listing) {
  auto nodes = list_nodes(root, directory, listing);
  if (!nodes) return std::move(nodes).error();
  std::string out;
  append_nodes(out, *nodes);
  return out;
}

// Applies the same filters as list_nodes and must change with them, or a folder would promise
// children that its listing does not show. Stops at the first match.
Result<bool> has_listed_children(const fs::path& directory, const TreeListing& listing) {
  DirReader dir(directory);
  if (dir.error()) return os_error(dir.error());
  while (const char* raw = dir.next()) {
    if (!listing.include_hidden && raw[0] == '.') continue;
    struct stat st {};
    if (::fstatat(dir.fd(), raw, &st, 0) != 0) {
      if (is_dangling_link(dir.fd(), raw)) continue;  // the listing leaves it out too
      // An entry that exists but cannot be examined counts as a child; listing this folder itself
      // would report the error.
      return true;
    }
    // With exclude_common set, a folder holding only a "node_modules" folder gives false, while
    // one holding a file of that name gives true.
    if (!listing.exclude_common || !S_ISDIR(st.st_mode) || !is_common_directory_name(raw))
      return true;
  }
  if (dir.error()) return os_error(dir.error());
  return false;
}

}  // namespace corvane::services::project_files
