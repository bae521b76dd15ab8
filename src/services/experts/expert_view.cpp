/*
 * Builds on disk the folder of skill links that an expert runs with, and reuses it when the same
 * fingerprint comes again. A preparation takes the process-wide lock and looks for the ready
 * marker; on a miss it fills a staging folder with a fresh name and renames it, so a view gets its
 * final name only once it is filled. The staging clean-up takes the same lock, which keeps it from
 * deleting a folder that a preparation in this process is still filling. The refresh coroutine
 * builds the snapshot first and then runs this blocking work on the runtime.
 */
#include "services/experts/expert_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <variant>

#include "core/os_error.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::experts {
namespace fs = std::filesystem;
namespace vfs = services::extensions;

namespace {

// Never poisoned: a guard releases it on every exit, so a failed preparation never stops the
// next one. Only failing to take it at all (the system refusing the lock) is an error.
std::mutex& expert_view_lock() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive, so
  // code that holds it must not call another function that takes it.
  static std::mutex m;
  return m;
}

bool is_ready(const fs::path& view) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link named ".ready" does not count as the marker.
  // A failed lstat, whatever its cause, reads as not ready.
  return ::lstat((view / ".ready").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status write_ready(const fs::path& staging) {
  const fs::path file = staging / ".ready";
  // O_EXCL turns an existing marker into an error: the staging folder is expected to be fresh.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::plain("Failed to write " + file.string() + ": " + os_error_text(errno));
  const ssize_t n = ::write(fd, "ready", 5);
  // errno is saved before close, which may overwrite it. A short write sets no errno, so it is
  // reported as EIO.
  const int err = n == 5 ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  if (err) return Error::plain("Failed to write " + file.string() + ": " + os_error_text(err));
  return {};
}

Status from_step(vfs::StepStatus s) {
  if (s) return {};
  return Error::plain(s.error().full_text());
}

}  // namespace

// Takes no lock itself; prepare_expert_runtime_view calls it with the lock held and
// `.claude/skills` already created in `staging`. The marker is written after the links, so its
// presence means that each link was made. On failure `staging` is left for the caller to remove.
Status fill_expert_view(const std::vector<ResolvedSkill>& skills, const fs::path& staging, const fs::path& view_dir) {
  for (const auto& skill : skills)
    if (Status s = from_step(vfs::create_resource_link(skill.dir, staging / ".claude" / "skills" / skill.name)); !s)
      return s;
  if (Status s = write_ready(staging); !s) return s;
  // A folder under the final name without ".ready" is no published view: it is moved aside,
  // never merged into or deleted in place, so whatever made it keeps its files.
  if (vfs::path_entry_exists(view_dir) && !is_ready(view_dir)) {
    // The UUID keeps several folders moved aside apart, and the ".damaged-" prefix keeps them out
    // of remove_stale_expert_staging, which takes only ".staging-" names.
    const fs::path aside = view_dir.parent_path() / (".damaged-" + new_uuid_v4());
    if (Status s = from_step(vfs::rename_no_replace(view_dir, aside)); !s) return s;
  }
  return from_step(vfs::rename_no_replace(staging, view_dir));
}

std::vector<std::string> translate_skill_ids(const std::vector<std::string>& ids,
                                             const std::map<std::string, std::string>& names_by_id) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Positions may shift: ids a, x, b with names for a and b only give two names, so an index into
  // `ids` does not carry over to the result. A repeated id gives a repeated name.
  for (const auto& id : ids)
    if (auto it = names_by_id.find(id); it != names_by_id.end()) out.push_back(it->second);
  return out;
}

Result<ExpertRuntimeView> prepare_expert_runtime_view(ExpertSnapshot snap, const fs::path& claude_dir) {
  const fs::path root = claude_dir / kExpertViewsFolder;
  auto fingerprint = snapshot_fingerprint(snap);
  if (!fingerprint) return std::move(fingerprint).error();
  const fs::path view_dir = root / *fingerprint;
  // Locking is deferred so that a refusal is caught below and becomes an error value. The guard
  // then covers both the marker test and the publishing; without that, two preparations of one
  // fingerprint could both miss the marker and compete for the same final name.
  std::unique_lock<std::mutex> guard(expert_view_lock(), std::defer_lock);
  try {
    guard.lock();
  } catch (const std::system_error&) {
    return Error::plain(std::string(kExpertViewLockError));
  }
  if (!is_ready(view_dir)) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error::plain("Failed to create " + root.string() + ": " + ec.message());
    const fs::path staging = root / (".staging-" + new_uuid_v4());
    fs::create_directories(staging / ".claude" / "skills", ec);
    if (ec) return Error::plain("Failed to create " + staging.string() + ": " + ec.message());
    // The rename is the last step of the fill, so after a failure the staging folder still has its
    // own name. The result of its removal is dropped so that the caller gets the original error.
    if (Status filled = fill_expert_view(snap.skills, staging, view_dir); !filled) {
      (void)platform::remove_tree(staging);
      return std::move(filled).error();
    }
  }
  // A reused view and a new one both come through here: the names are taken from the snapshot,
  // never read back from the folder.
  ExpertRuntimeView view;
  view.skill_names = translate_skill_ids(snap.profile.skill_ids, snap.skill_names_by_id);
  if (snap.profile.team)
    for (const auto& m : snap.profile.team->members)
      view.member_skill_names[m.id] = translate_skill_ids(m.skill_ids, snap.skill_names_by_id);
  view.team_project_skill_names = std::move(snap.team_project_skill_names);
  view.effective_profile = std::move(snap.effective_profile);
  view.view_dir = view_dir;
  view.view_key = std::move(*fingerprint);
  return view;
}

Task<SnapshotResult<ExpertRuntimeView>> refresh_expert_snapshot(Database& db, Runtime& runtime, ExpertProfile profile,
                                                                fs::path claude_dir) {
  auto snap = co_await build_expert_snapshot(db, runtime, std::move(profile));
  if (!snap) co_return std::move(snap).error();
  // `mutable` lets the body move the snapshot out of the closure, so the closure is good for one
  // run only.
  auto prepare = [s = std::move(*snap), dir = std::move(claude_dir)]() mutable {
    return prepare_expert_runtime_view(std::move(s), dir);
  };
  auto view = co_await runtime.blocking(std::move(prepare));
  if (!view) co_return SnapshotError{false, std::move(view).error()};
  co_return std::move(*view);
}

Status remove_stale_expert_staging(const fs::path& claude_dir) {
  const fs::path root = claude_dir / kExpertViewsFolder;
  std::lock_guard<std::mutex> guard(expert_view_lock());
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // Without the root folder there is nothing to clean, which counts as success.
  if (ec) return ec == std::errc::no_such_file_or_directory ? Status{} : Status(Error::plain(ec.message()));
  // Names are collected before anything is deleted, because the standard leaves open what a
  // directory iterator shows of entries removed during the walk.
  std::vector<fs::path> stale;
  for (const auto& entry : it)
    if (entry.path().filename().string().starts_with(".staging-")) stale.push_back(entry.path());
  for (const auto& p : stale)
    if (auto e = platform::remove_tree(p)) return Error::plain("Failed to remove " + p.string());
  return {};
}

}  // namespace corvane::services::experts
