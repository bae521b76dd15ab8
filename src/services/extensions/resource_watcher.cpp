/*
 * Resolves the wanted roots to existing folders, puts inotify watches on them and turns kernel
 * records into moves of a shared generation counter. ResourceWatcher::start runs on the caller's
 * thread and rebuilds the watcher when roots, generation or health no longer match the scan state.
 * Each watcher has a detached reader thread that keeps the table of watched folders up to date and
 * passes events to handle_watch_event. Results flow back through WatchSignals alone: a stored
 * result is current while its generation equals the counter and the unhealthy flag is clear.
 */
#include "services/extensions/resource_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"

namespace corvane::services::extensions {

namespace fs = std::filesystem;

// ---- path identity ---------------------------------------------------------------------------

std::string path_identity_key(const fs::path& path) {
  // For example `/srv\x//y/` becomes `/srv/x/y`, and `//` becomes `/`, because the trailing loop
  // stops at one character.
  std::string text = from_utf8_lossy(path.native());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return path_identity_key(a) == path_identity_key(b);
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  const std::string i = path_identity_key(inner);
  const std::string o = path_identity_key(outer);
  if (i.size() < o.size() || i.compare(0, o.size(), o) != 0) return false;
  // A shared prefix is not enough: `/a/bc` starts with `/a/b`, but its next byte is `c`, so it
  // lies outside. The root folder needs its own case because its key already ends in the
  // separator.
  return i.size() == o.size() || o == "/" || i[o.size()] == '/';
}

bool path_less(const fs::path& a, const fs::path& b) {
  // With one separator between components and none trailing, comparing the components one by
  // one is comparing the keys with "/" ranked below every other byte.
  const std::string x = path_identity_key(a);
  const std::string y = path_identity_key(b);
  // Plain byte order would put `/a-b` before `/a/b`, since `-` is 45 and `/` is 47. Ranking the
  // separator at -1 puts `/a/b` first and keeps a folder next to what lies below it.
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    const auto rank = [](char c) -> int {
      return c == '/' ? -1 : static_cast<unsigned char>(c);
    };
    return rank(p) < rank(q);
  });
}

bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  // Order counts: the same roots in another order compare as different. The size test must come
  // first, as std::equal reads as many elements of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_path);
}

// ---- watch roots -----------------------------------------------------------------------------

namespace {

bool is_dir(const fs::path& p) {
  // With the error_code overload a path that cannot be examined counts as no folder instead of
  // throwing.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::optional<WatchTarget> watch_target_for_root(const fs::path& root) {
  if (is_dir(root)) {
    auto canonical = canonical_of(root);
    if (!canonical) return std::nullopt;
    return WatchTarget{*canonical, *canonical, true};
  }
  // Climbs from the parent to the first existing folder. With `/a` present and `/a/b` missing,
  // root `/a/b/c.json` gives root `/a/b/c.json`, watch_dir `/a` and no recursion. A plain file
  // takes this way too and is watched through its folder.
  const fs::path normal = root.lexically_normal();
  for (fs::path ancestor = normal.parent_path(); !ancestor.empty();
       ancestor = ancestor.parent_path()) {
    if (is_dir(ancestor)) {
      auto canonical = canonical_of(ancestor);
      if (!canonical) return std::nullopt;
      const fs::path rest = normal.lexically_relative(ancestor);
      if (rest.empty() || *rest.begin() == "..") return std::nullopt;
      return WatchTarget{*canonical / rest, *canonical, false};
    }
    // The parent of `/` is `/` itself, so without this the loop would not end. A relative path
    // ends it earlier with an empty parent.
    if (ancestor == ancestor.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_watch_root(const fs::path& root) {
  auto target = watch_target_for_root(root);
  if (!target) return std::nullopt;
  return std::move(target->root);
}

// ---- the event handler -----------------------------------------------------------------------

void handle_watch_event(WatchSignals& signals, const std::vector<fs::path>& roots,
                        const WatchEvent& event) {
  if (event.error) {
    signals.unhealthy.store(true);
    signals.change_generation.fetch_add(1);
    return;
  }
  if (event.kind == WatchEventKind::access) return;
  // Without a path the event cannot be matched to a root, so it counts as a change.
  if (event.paths.empty()) {
    signals.change_generation.fetch_add(1);
    return;
  }
  // What happens to an entry inside the folder arrives as an event of its own, so dropping these
  // loses no content change.
  const bool folder_times = event.directory && (event.kind == WatchEventKind::modify_any ||
                                                event.kind == WatchEventKind::modify_metadata);
  if (folder_times) return;
  for (const fs::path& p : event.paths)
    for (const fs::path& r : roots)
      if (path_within(p, r) || path_within(r, p)) {
        // Both directions matter: with root `/a/b/c.json` still missing, the creation of `/a/b` is
        // an event above the root and must count. Returning here moves the counter once per event,
        // however many roots match.
        signals.change_generation.fetch_add(1);
        return;
      }
}

// ---- the inotify watcher ---------------------------------------------------------------------

namespace {

// IN_ONLYDIR together with IN_DONT_FOLLOW refuses a path that has become a file or a link by the
// time the watch is added. IN_EXCL_UNLINK ends the events of entries already unlinked from the
// folder.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

WatchEventKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return WatchEventKind::create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchEventKind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchEventKind::modify_name;
  if (mask & IN_MODIFY) return WatchEventKind::modify_data;
  if (mask & IN_ATTRIB) return WatchEventKind::modify_metadata;
  if (mask & IN_ACCESS) return WatchEventKind::access;
  return WatchEventKind::other;
}

}  // namespace

// Shared by the handle and the reader thread, so the handle can go without waiting for the
// thread: the last owner closes the descriptors.
class InotifyWatcher::Core {
 public:
  Core(std::shared_ptr<WatchSignals> signals, std::vector<fs::path> roots)
      : signals_(std::move(signals)), roots_(std::move(roots)) {}

  // Must succeed before the reader thread starts. The inotify descriptor is non-blocking so that
  // run() can drain it until EAGAIN; the eventfd exists only to get the thread out of poll().
  Status open() {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return Error::plain(os_error_text(errno));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return Error::plain(os_error_text(errno));
    return {};
  }

  void wake() {
    // An eventfd takes exactly eight bytes. The result is dropped on purpose: a write refused
    // because the counter is full means that the descriptor is readable already.
    std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  bool watch(const fs::path& dir, bool recursive) {
    std::lock_guard lk(mu_);
    return watch_locked(dir, recursive);
  }

  std::size_t watched() const {
    std::lock_guard lk(mu_);
    return dirs_.size();
  }

  void run() {
    // Records are read in place through a cast, hence the alignment. The buffer must hold at least
    // one record with the longest name, or read() fails.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake-up comes before pending records: once the handle is gone, whatever is still
      // queued is dropped.
      if (n < 0 || fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        if (len < 0 && errno == EAGAIN) break;
        // The thread ends here for good, so the error is reported first. The unhealthy flag then
        // keeps start() from reusing this watcher.
        if (len <= 0) {
          report_error();
          return;
        }
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // A record is the fixed header plus `len` name bytes, padding included: with a 16-byte
          // header and len 16 the next one starts 32 bytes on.
          p += sizeof(inotify_event) + ev->len;
          dispatch(*ev);
        }
      }
    }
  }

 private:
  // Kernel records carry only a watch descriptor and an entry name; this supplies the folder
  // needed to build the full path.
  struct Watched {
    fs::path dir;
    bool recursive = false;
  };

  // Needs mu_ held and calls itself for subfolders, which is why the locking sits in watch():
  // std::mutex cannot be taken twice by one thread.
  bool watch_locked(const fs::path& dir, bool recursive) {
    const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) return false;
    Watched& w = dirs_[wd];
    w.dir = dir;
    // inotify returns the same descriptor when a folder is added again, so the entry may exist
    // already. A later non-recursive request must not switch off recursion.
    w.recursive = w.recursive || recursive;
    if (!recursive) return true;
    bool all = true;
    // The folder is listed only after its own watch is in place. A subfolder created during the
    // walk is then either listed or reported as an event, and adding it twice does no harm.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const fs::path path = dir / e->d_name;
      unsigned char type = e->d_type;
      // Some file systems do not fill in d_type. lstat does not follow links, so a link ends up as
      // a non-folder and is skipped; an entry that has vanished meanwhile is not a failure.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR && !watch_locked(path, true)) all = false;
    }
    return all;
  }

  void report_error() {
    WatchEvent ev;
    ev.error = true;
    handle_watch_event(*signals_, roots_, ev);
  }

  // The reader's bookkeeping (the watches of new folders in a recursive tree) comes first, so
  // that what is created in a new folder right after it appeared is not missed; then the event
  // goes to the handler.
  void dispatch(const inotify_event& ev) {
    // Has to come before the lookup: an overflow record belongs to no folder and carries
    // descriptor -1, so it would be dropped as unknown.
    if (ev.mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) {
      report_error();
      return;
    }
    fs::path path;
    {
      std::lock_guard lk(mu_);
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) return;
      // The kernel sends this last record when a watch has ended, for instance because its folder
      // was deleted.
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(it);
        return;
      }
      // A zero length means that the event concerns the watched folder itself.
      path = ev.len ? it->second.dir / ev.name : it->second.dir;
      if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && it->second.recursive &&
          !watch_locked(path, true)) {
        // A new folder that cannot be watched leaves a blind spot: distrust the watcher.
        report_error();
      }
    }
    WatchEvent out;
    out.kind = kind_of(ev.mask);
    out.directory = (ev.mask & IN_ISDIR) != 0;
    out.paths.push_back(std::move(path));
    handle_watch_event(*signals_, roots_, out);
  }

  const std::shared_ptr<WatchSignals> signals_;
  const std::vector<fs::path> roots_;
  platform::UniqueFd inotify_, wake_;
  mutable std::mutex mu_;  // dirs_: the starting thread adds, the reader reads and adds
  std::unordered_map<int, Watched> dirs_;
};

Result<std::shared_ptr<InotifyWatcher>> InotifyWatcher::create(std::shared_ptr<WatchSignals> signals,
                                                               std::vector<fs::path> roots) {
  auto core = std::make_shared<Core>(std::move(signals), std::move(roots));
  if (Status s = core->open(); !s) return std::move(s).error();
  try {
    // The lambda's copy of the pointer keeps Core alive until run() returns, even after the handle
    // is gone. The thread runs before any folder is watched, so later watch() calls share dirs_
    // with it.
    std::thread([core] { core->run(); }).detach();
  } catch (const std::system_error& e) {
    return Error::plain(e.what());
  }
  return std::shared_ptr<InotifyWatcher>(new InotifyWatcher(std::move(core)));
}

// Does not join, so a record being handled right now can still move the signals afterwards.
InotifyWatcher::~InotifyWatcher() { core_->wake(); }

bool InotifyWatcher::watch(const fs::path& dir, bool recursive) {
  return core_->watch(dir, recursive);
}

std::size_t InotifyWatcher::watched_folders() const { return core_->watched(); }

// ---- start -----------------------------------------------------------------------------------

void ResourceWatcher::start(const std::shared_ptr<WatchSignals>& signals, ScanCacheState& state,
                            std::vector<fs::path> roots) {
  // 1. Nothing changed since the state was made for these roots.
  if (same_paths(state.roots, roots) && state.valid &&
      state.generation == signals->change_generation.load() && !signals->unhealthy.load())
    return;
  // 2-3.
  state.roots = roots;
  // Roots that do not resolve are left out, and the differing counts mark the start as failed.
  // That rules out reuse below and ends in the unhealthy flag, so the next start tries again.
  std::vector<WatchTarget> targets;
  for (const fs::path& root : roots)
    if (auto t = watch_target_for_root(root)) targets.push_back(std::move(*t));
  bool failed = targets.size() != roots.size();
  // 4. A root inside another, recursively watched one adds nothing.
  std::vector<WatchTarget> kept;
  for (const WatchTarget& t : targets) {
    // With folder `/a` and file `/a/x.json` as roots only `/a` stays. Equal roots do not cover one
    // another, or both would vanish; they are merged after the sort, since std::unique only sees
    // neighbours.
    const bool covered = std::any_of(targets.begin(), targets.end(), [&](const WatchTarget& o) {
      return o.recursive && path_within(t.root, o.root) && !same_path(t.root, o.root);
    });
    if (!covered) kept.push_back(t);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const WatchTarget& a, const WatchTarget& b) { return path_less(a.root, b.root); });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // 5. The current watcher already serves these targets.
  const bool current = state.valid && state.generation == signals->change_generation.load();
  if (kept == state.targets && state.watcher && current && !failed && !signals->unhealthy.load())
    return;
  // Nothing was watched and nothing is wanted, so the generation stays where it is.
  if (roots.empty() && state.targets.empty() && !state.watcher) return;
  // 6. Rebuild.
  std::vector<fs::path> handler_roots;
  // The resolved roots, not the caller's: event paths are built from canonical watch folders and
  // would not match a root spelled through a link.
  for (const WatchTarget& t : kept) handler_roots.push_back(t.root);
  std::shared_ptr<InotifyWatcher> watcher;
  bool unhealthy = false;
  auto made = InotifyWatcher::create(signals, std::move(handler_roots));
  if (!made) {
    unhealthy = true;
  } else {
    watcher = std::move(*made);
    struct PathOrder {
      bool operator()(const fs::path& a, const fs::path& b) const { return path_less(a, b); }
    };
    std::map<fs::path, bool, PathOrder> dirs;  // folder -> recursive
    // Missing roots below the same folder share one entry.
    for (const WatchTarget& t : kept) dirs[t.watch_dir] = dirs[t.watch_dir] || t.recursive;
    for (const WatchTarget& t : kept) {
      if (!t.recursive) continue;
      // The parent is watched as well, so that a root deleted and created again shows up as a
      // create event there. try_emplace leaves an entry that is already recursive untouched.
      const fs::path parent = t.root.parent_path();
      if (parent.empty() || same_path(parent, t.root)) continue;
      dirs.try_emplace(parent, false);
    }
    for (const auto& [dir, recursive] : dirs)
      if (!watcher->watch(dir, recursive)) failed = true;
  }
  // Complete success also clears the flag left by an earlier failure.
  signals->unhealthy.store(unhealthy || failed);
  if (unhealthy || failed)
    log_target(kResourceLogTarget)->warn("{}", kWatcherUnavailableWarning);
  state.targets = std::move(kept);
  state.watcher = std::move(watcher);
  // start() sets neither state.valid nor state.generation, so the state counts as stale until its
  // owner stores a new result with the new generation.
  signals->change_generation.fetch_add(1);
}

// ---- the scan fingerprint --------------------------------------------------------------------

bool replace_scan_fingerprint(std::optional<std::string>& stored, std::string fingerprint,
                              bool force) {
  // Compared before the new text is stored. Without force, nothing stored gives false, "a" then
  // "a" gives false, and "a" then "b" gives true.
  const bool changed = force || (stored && *stored != fingerprint);
  stored = std::move(fingerprint);
  return changed;
}

}  // namespace corvane::services::extensions
