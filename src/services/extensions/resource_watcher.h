// The watcher over the folders whose changes make a prepared runtime (or a resource scan) stale.
//
// A scan state (ScanCacheState) keeps the watcher together with the roots it was built for;
// ResourceWatcher::start brings it in line with the roots a caller needs now. A root may be a
// file or not exist yet: it is then watched through its nearest existing folder, without
// recursion, until something happens there and the next start can watch the root itself. Every
// change the watcher sees inside (or above) a root moves the shared change generation; whenever
// the watcher cannot be trusted (it could not be made, a folder could not be watched, a root has
// no existing ancestor, events were lost) the shared unhealthy flag is set, so that callers
// prepare again instead of reusing.
//
// inotify, one watch per folder: a recursive root is walked at start (links are not followed) and
// folders created in it later are watched as they appear. One reader thread per watcher turns
// the kernel's records into WatchEvents and hands them to handle_watch_event, which only compares
// paths and touches the two shared atomics: no lock, no file-system call (whether a path is a
// folder comes with the event).
//
// Paths that identify things compare component by component: "/" and "\" are one separator,
// repeated and trailing separators do not count, letter case does.
//
// Thread-safe as stated per function; ResourceWatcher::start and the scan state are used by one
// caller at a time (the scan state's owner holds its lock), on a blocking thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kWatcherUnavailableWarning =
    "Resource watcher unavailable; using conservative refresh";
inline constexpr std::string_view kResourceLogTarget = "resource_performance";

// The comparison key of a path: text that is not UTF-8 replaced by U+FFFD, "\" turned into "/",
// repeated separators collapsed, trailing ones dropped ("/" stays "/").
std::string path_identity_key(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` equals `outer` or lies below it (component-wise).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Component order: the keys' components compared one by one (byte order), a prefix first.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Pairwise same_path, same length.
bool same_paths(const std::vector<std::filesystem::path>& a,
                const std::vector<std::filesystem::path>& b);

struct WatchTarget {
  std::filesystem::path root;       // canonical root, or canonical ancestor + the missing rest
  std::filesystem::path watch_dir;  // the existing folder that is watched (canonical)
  bool recursive = false;           // the root itself is an existing folder
  bool operator==(const WatchTarget& o) const {
    return recursive == o.recursive && same_path(root, o.root) && same_path(watch_dir, o.watch_dir);
  }
};

// The watch root of `root`: its canonical path when it is an existing folder, else its nearest
// existing ancestor folder canonicalised with the rest joined back on; none without such an
// ancestor (or when canonicalising fails). Blocking.
std::optional<WatchTarget> watch_target_for_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> resolve_watch_root(const std::filesystem::path& root);

// What the reader thread hands on.
enum class WatchEventKind {
  any,
  access,
  create,
  modify_any,
  modify_data,
  modify_metadata,
  modify_name,
  modify_other,
  remove,
  other,
};
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::any;
  std::vector<std::filesystem::path> paths;
  bool directory = false;  // the paths name folders (the kernel says so; nothing is looked up)
  bool error = false;      // the watcher failed or lost events; kind and paths do not count
};

// The two atomics a watcher shares with its owner (a project runtime entry, or the scan of
// resource discovery). Lock-free; any thread.
struct WatchSignals {
  std::atomic<std::uint64_t> change_generation{0};
  std::atomic<bool> unhealthy{false};
};

// Applies one event to `signals` for a watcher built over `roots`: an error sets unhealthy and
// moves the generation; an access event is ignored; an event without paths moves it; otherwise
// it moves when a path and a root contain one another. For modify-any and modify-metadata events
// on folders the paths do not count (a folder's times change whenever anything in it does).
void handle_watch_event(WatchSignals& signals, const std::vector<std::filesystem::path>& roots,
                        const WatchEvent& event);

// The platform watcher: a thread that reads one inotify instance and calls handle_watch_event
// with the roots and signals it was made with. Dropping the last reference stops it (the thread
// ends on its own; it holds the signals, never the scan state).
class InotifyWatcher {
 public:
  static Result<std::shared_ptr<InotifyWatcher>> create(std::shared_ptr<WatchSignals> signals,
                                                        std::vector<std::filesystem::path> roots);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `dir`, and with `recursive` every folder below it (now and as they appear). False
  // when the folder or one below it could not be watched (ENOSPC: the user's watch limit); the
  // rest is still watched. Blocking.
  bool watch(const std::filesystem::path& dir, bool recursive);
  // Folders watched now (tests).
  std::size_t watched_folders() const;

  class Core;

 private:
  explicit InotifyWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The watcher part of a scan state, with what its users keep beside it: whether the stored
// result is current, the generation it was made at, and the result (for a project, the outcome
// of its last publish).
struct ScanCacheState {
  bool valid = false;
  std::uint64_t generation = 0;
  std::shared_ptr<InotifyWatcher> watcher;
  std::vector<std::filesystem::path> roots;  // as the caller passed them, in its order
  std::vector<WatchTarget> targets;          // sorted by root
  std::optional<Status> result;
};

class ResourceWatcher {
 public:
  // Brings the state's watcher in line with `roots` (a no-op when it already watches them,
  // healthily, at the current generation). A rebuild moves the change generation once at its
  // end, so that everything produced before counts as stale; it sets unhealthy exactly when a
  // root did not resolve, the watcher could not be made or a folder could not be watched.
  // Blocking.
  static void start(const std::shared_ptr<WatchSignals>& signals, ScanCacheState& state,
                    std::vector<std::filesystem::path> roots);
};

// The last fingerprint of resource discovery: the first one after start-up is the baseline (no
// change); later ones are a change when their text differs, or always with `force`. Stores the
// new one either way. The caller serialises (it holds the connection manager).
bool replace_scan_fingerprint(std::optional<std::string>& stored, std::string fingerprint,
                              bool force);

}  // namespace corvane::services::extensions
