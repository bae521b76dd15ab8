// The project folder watchers: inotify, one watch per folder, one thread per watched project.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/channel.h"
#include "core/json_write.h"
#include "core/os_error.h"
#include "core/text.h"
#include "platform/unique_fd.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::project_files {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// changed_path: the project-relative text of a changed path, or none (the root itself, or a
// path that resolves out of the project through a link).
std::optional<std::string> changed_path_relative(const fs::path& root, const fs::path& path) {
  fs::path resolved = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto canonical = canonicalize(path);
    if (!canonical) return std::nullopt;
    resolved = std::move(*canonical);
  }
  auto rel = project_relative_path(root, resolved);
  if (!rel || rel->empty()) return std::nullopt;
  return std::move(*rel);
}

}  // namespace

// What the watcher's thread works on. The thread holds it (shared with the handle), so the
// handle can go away without waiting for the thread: the last owner closes the descriptors.
class WatcherCore {
 public:
  WatcherCore(fs::path root, std::string project_root, std::shared_ptr<ProjectFileState> files,
              EventSink* events)
      : root_(std::move(root)), project_root_(std::move(project_root)), files_(std::move(files)),
        events_(events) {}

  // Asks the thread to end; safe from any thread, any number of times.
  void wake() {
    std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The descriptors and the root's own watch; the tree below is walked by the thread.
  Status open() {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return Error::plain(os_error_text(errno));
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return Error::plain(os_error_text(errno));
    int wd = ::inotify_add_watch(inotify_.get(), root_.c_str(), kDirMask);
    if (wd < 0) return Error::plain(os_error_text(errno));
    root_wd_ = wd;
    dirs_[wd] = root_;
    return {};
  }

  // The thread's body: watches the whole tree (a large project takes a while, so never on the
  // caller's thread), says so through `ready`, then serves events until woken or the folder is
  // gone. `done` is dropped when the thread is through with the descriptors' users.
  void serve(OneshotSender<bool> ready, OneshotSender<bool> done) {
    watch_tree(root_, nullptr);
    ready.send(true);
    run();
    (void)done;
  }

  bool ended() const { return ended_.load(); }

 private:
  // Watches every folder below `dir` (links are not followed); collects the paths found in
  // `found`, when given (a folder that appeared carries entries made before its watch).
  void watch_tree(const fs::path& dir, std::set<std::string>* found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      const fs::path path = dir / e->d_name;
      if (found) {
        if (auto rel = changed_path_relative(root_, path)) found->insert(*rel);
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type != DT_DIR) continue;
      const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kDirMask);
      if (wd < 0) {
        if (!warned_limit_ && errno == ENOSPC) {
          warned_limit_ = true;
          spdlog::warn("Project watch limit reached; deeper folders are not watched: root={}",
                       root_.native());
        }
        continue;
      }
      dirs_[wd] = path;
      watch_tree(path, found);
    }
  }

  void run() {
    std::set<std::string> pending;
    std::optional<std::chrono::steady_clock::time_point> flush_at;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      int timeout = -1;
      if (flush_at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *flush_at - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents) break;  // stopped
      bool root_gone = false;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        for (;;) {
          ssize_t len = ::read(inotify_.get(), buf, sizeof buf);
          if (len <= 0) break;
          for (char* p = buf; p < buf + len;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            if (!handle(*ev, pending)) root_gone = true;
          }
        }
        if (!pending.empty() && !flush_at)
          flush_at = std::chrono::steady_clock::now() + kWatchBatch;
      }
      const bool due = flush_at && std::chrono::steady_clock::now() >= *flush_at;
      if (due || root_gone) {
        flush(pending);
        flush_at.reset();
      }
      if (root_gone) break;
    }
    ended_.store(true);
  }

  // False when the watched folder itself went away.
  bool handle(const inotify_event& ev, std::set<std::string>& pending) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: watch every folder again and report what the top level holds.
      for (const auto& [wd, dir] : dirs_) ::inotify_rm_watch(inotify_.get(), wd);
      dirs_.clear();
      int wd = ::inotify_add_watch(inotify_.get(), root_.c_str(), kDirMask);
      if (wd < 0) return false;
      root_wd_ = wd;
      dirs_[wd] = root_;
      watch_tree(root_, nullptr);
      DIR* d = ::opendir(root_.c_str());
      if (d) {
        while (dirent* e = ::readdir(d))
          if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            pending.insert(from_utf8_lossy(e->d_name));
        ::closedir(d);
      }
      return true;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return true;
    if (ev.mask & IN_IGNORED) {
      const bool was_root = ev.wd == root_wd_;
      dirs_.erase(it);
      return !was_root;
    }
    if (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return false;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return true;  // reported by its parent
    const fs::path path = ev.len ? it->second / ev.name : it->second;
    if (auto rel = changed_path_relative(root_, path)) pending.insert(*rel);
    // A folder moved away keeps its watches, under the path it had: what happens in it now
    // (out of the project, or under a new name that its arrival watches afresh) must not be
    // reported as a change here.
    if ((ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) unwatch_below(path);
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kDirMask);
      if (wd >= 0) {
        dirs_[wd] = path;
        watch_tree(path, &pending);
      }
    }
    return true;
  }

  // Drops the watches of `dir` and of every folder below it.
  void unwatch_below(const fs::path& dir) {
    const std::string& top = dir.native();
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      const std::string& p = it->second.native();
      const bool below = p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/';
      if ((p == top || below) && it->first != root_wd_) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void flush(std::set<std::string>& pending) {
    if (pending.empty()) return;
    std::vector<std::string> paths(pending.begin(), pending.end());
    pending.clear();
    if (files_) files_->drop_trees(from_utf8_lossy(root_.native()));
    if (!events_) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["projectRoot"] = project_root_;
    payload["changedPaths"] = std::move(paths);
    (void)events_->emit_text(kChangedEvent, dump_compact(payload));
  }

  const fs::path root_;
  const std::string project_root_;
  const std::shared_ptr<ProjectFileState> files_;
  EventSink* const events_;
  platform::UniqueFd inotify_, wake_;
  int root_wd_ = -1;
  std::unordered_map<int, fs::path> dirs_;  // touched by the watcher thread only, once started
  bool warned_limit_ = false;
  std::atomic<bool> ended_{false};
};

class ProjectFolderWatcher {
 public:
  ProjectFolderWatcher(fs::path root, std::string project_root,
                       std::shared_ptr<ProjectFileState> files, EventSink* events)
      : core_(std::make_shared<WatcherCore>(std::move(root), std::move(project_root),
                                            std::move(files), events)) {}

  // Wakes the thread and lets it finish on its own; stopped() is how a caller waits for it.
  ~ProjectFolderWatcher() {
    core_->wake();
    if (thread_.joinable()) thread_.detach();
  }

  // Starts the thread and waits (without blocking the caller's thread) until every folder
  // of the tree is watched.
  Task<Status> start() {
    if (Status s = core_->open(); !s) co_return s;
    auto ready = make_oneshot<bool>();
    auto done = make_oneshot<bool>();
    done_ = std::move(done.rx);
    thread_ = std::thread([core = core_, r = std::move(ready.tx),
                           d = std::move(done.tx)]() mutable {
      core->serve(std::move(r), std::move(d));
    });
    (void)co_await ready.rx.recv();
    co_return Status{};
  }

  // Ends when the thread is done with the tree (after a wake, or when the folder went away).
  Task<void> stopped() {
    core_->wake();
    (void)co_await done_.recv();
  }

  bool ended() const { return core_->ended(); }
  void wake_only() { core_->wake(); }

 private:
  std::shared_ptr<WatcherCore> core_;
  OneshotReceiver<bool> done_;
  std::thread thread_;
};

ProjectFileWatchState::ProjectFileWatchState() = default;
ProjectFileWatchState::~ProjectFileWatchState() = default;

Task<Status> ProjectFileWatchState::start(const fs::path& canonical_root, std::string project_root,
                                          std::shared_ptr<ProjectFileState> files,
                                          EventSink* events) {
  const std::string key = from_utf8_lossy(canonical_root.native());
  auto guard = co_await mu_.lock();
  auto it = watchers_.find(key);
  // A watcher whose folder went away has ended; a new start watches the folder afresh.
  if (it != watchers_.end() && it->second->ended()) {
    watchers_.erase(it);
    registrations_.erase(key);
  }
  if (registrations_[key]++ > 0) co_return Status{};
  auto watcher = std::make_unique<ProjectFolderWatcher>(canonical_root, std::move(project_root),
                                                        std::move(files), events);
  if (Status s = co_await watcher->start(); !s) {
    registrations_.erase(key);
    co_return s;
  }
  watchers_[key] = std::move(watcher);
  co_return Status{};
}

Task<void> ProjectFileWatchState::stop(const fs::path& canonical_root) {
  const std::string key = from_utf8_lossy(canonical_root.native());
  std::unique_ptr<ProjectFolderWatcher> stopped;
  {
    auto guard = co_await mu_.lock();
    auto it = registrations_.find(key);
    if (it == registrations_.end()) co_return;
    if (it->second > 1) {
      --it->second;
      co_return;
    }
    registrations_.erase(it);
    auto w = watchers_.find(key);
    if (w != watchers_.end()) {
      stopped = std::move(w->second);
      watchers_.erase(w);
    }
  }
  // The thread ends outside the registry's lock; nobody's thread is held while it does.
  if (stopped) co_await stopped->stopped();
}

Task<void> ProjectFileWatchState::stop_all() {
  std::map<std::string, std::unique_ptr<ProjectFolderWatcher>> stopped;
  {
    auto guard = co_await mu_.lock();
    stopped.swap(watchers_);
    registrations_.clear();
    stops_.fetch_add(1);
  }
  for (auto& [key, watcher] : stopped) watcher->wake_only();
  for (auto& [key, watcher] : stopped) co_await watcher->stopped();
}

Task<std::size_t> ProjectFileWatchState::watched_folders() {
  auto guard = co_await mu_.lock();
  co_return registrations_.size();
}

Task<std::uint64_t> ProjectFileWatchState::registrations(const fs::path& canonical_root) {
  auto guard = co_await mu_.lock();
  auto it = registrations_.find(from_utf8_lossy(canonical_root.native()));
  co_return it == registrations_.end() ? 0 : it->second;
}

}  // namespace corvane::services::project_files
