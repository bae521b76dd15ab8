/*
 * Puts skill drafts and published project skills on disk without replacing what is already there.
 * Both writers hold the lock they are given, build their folders through the checked chain, write
 * the text under a temporary name and finish with a rename that fails when the target exists.
 * Publication first builds the skill folder inside a staging folder of its own, validates the copy
 * read back from disk, looks for a name clash among the project's skills and then moves the folder
 * into place.
 */
#include "services/extensions/skill_draft_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os_error.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/remove_tree.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"
#include "services/extensions/skill_draft_text.h"
#include "services/project_files/file_read.h"
#include "services/project_files/file_save.h"
#include "services/project_files/project_paths.h"
#include "services/project_files/project_reader.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;
namespace pf = project_files;

Error draft_file_error(std::string_view text) { return Error::plain(std::string(text)); }
Error draft_os_error(int err) { return Error::plain(os_error_text(err)); }

// A folder opened without following a link at its last name.
Result<platform::UniqueFd> open_draft_folder(const fs::path& folder) {
  // O_PATH gives a handle that serves as the base of the later *at calls without opening the
  // folder for reading. Temporary files and renames go through it, so they stay in this folder
  // even if its path comes to name something else meanwhile.
  platform::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return draft_os_error(errno);
  return fd;
}

// The lock, or `poisoned_text` when a holder failed while holding it.
Result<RuntimeResourceMutex::Guard> take_draft_lock(RuntimeResourceMutex& lock, std::string_view poisoned_text) {
  RuntimeWork never_cancelled;
  auto guard = lock_runtime_resource_mutex(never_cancelled, lock);
  if (!guard) return draft_file_error(poisoned_text);
  return std::move(*guard);
}

// Removes the staging folder of one publication however the publication ends.
struct StagingCleanup {
  fs::path path;
  ~StagingCleanup() {
    // The result is dropped because a destructor cannot report it; an empty path removes nothing.
    if (!path.empty()) (void)platform::remove_tree(path);
  }
};

}  // namespace

RuntimeResourceMutex& skill_draft_lock() {
  static RuntimeResourceMutex lock;
  return lock;
}

bool path_within_root(const fs::path& root, const fs::path& path) {
  return pf::lies_within(root, path);
}

// `root` must already be canonical, or a folder inside it would compare as outside. lstat sees a
// link at the last name only, so the canonical form is compared as well to catch a link earlier in
// the path that leads out of the project.
Status check_work_dir(const fs::path& root, const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return draft_os_error(errno);
  if (S_ISLNK(st.st_mode)) return draft_file_error(kWorkDirLink);
  if (!S_ISDIR(st.st_mode)) return draft_file_error(kWorkPathNotDir);
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return draft_os_error(ec.value());
  if (!path_within_root(root, canonical)) return draft_file_error(kWorkDirOutside);
  return {};
}

Result<fs::path> ensure_checked_dir_chain(const fs::path& root,
                                          const std::vector<std::string>& components) {
  fs::path path = root;
  for (const std::string& component : components) {
    path /= component;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return draft_os_error(errno);
      // EEXIST means the entry appeared after the lstat. It is accepted here because the check
      // below still decides whether it is a real folder.
      if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return draft_os_error(errno);
    }
    // Each level is checked before the next one is made below it. For "a", "b" the order is: make
    // and check root/a, then make and check root/a/b, so a link at root/a stops the walk before
    // anything is made through it.
    if (Status s = check_work_dir(root, path); !s) return std::move(s).error();
  }
  return path;
}

Status create_draft_file_exclusive(const fs::path& folder, const fs::path& target,
                                   std::string_view text) {
  auto dir = open_draft_folder(folder);
  if (!dir) return std::move(dir).error();
  auto tmp = pf::write_temp_file_at(dir->get(), kDraftTempPrefix, "", text);
  if (!tmp) return std::move(tmp).error();
  const std::string name = target.filename().native();
  if (::renameat2(dir->get(), tmp->c_str(), dir->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    // Kept before unlinkat, which may overwrite errno and hide why the rename failed.
    const int err = errno;
    ::unlinkat(dir->get(), tmp->c_str(), 0);
    return draft_os_error(err);
  }
  return {};
}

void rollback_draft_file(const fs::path& target, std::string_view text) {
  // One byte more than the draft shows a file that grew; a link or special file is not read.
  auto bytes = platform::read_small_regular_file(target, text.size() + 1);
  // An edited draft no longer equals `text` and stays. rmdir fails on a folder that still holds
  // other files, so those stay too.
  if (!bytes || *bytes != text) return;
  (void)::unlink(target.c_str());
  (void)::rmdir(target.parent_path().c_str());
}

Status write_skill_draft_file(RuntimeResourceMutex& lock, const fs::path& root, std::string_view name,
                              std::string_view text) {
  auto guard = take_draft_lock(lock, kDraftLockPoisoned);
  if (!guard) return std::move(guard).error();
  std::vector<std::string> chain(std::begin(kSkillDraftFolders), std::end(kSkillDraftFolders));
  chain.emplace_back(name);
  auto folder = ensure_checked_dir_chain(root, chain);
  if (!folder) return std::move(folder).error();
  const fs::path target = *folder / std::string(kSkillFileName);
  // Gives the clear message in the usual case. An entry that appears after this check is still not
  // replaced, because the rename refuses it, but the answer is then kDraftCreateFailed.
  if (path_entry_exists(target)) return draft_file_error(kDraftExists);
  if (Status s = create_draft_file_exclusive(*folder, target, text); !s) return draft_file_error(kDraftCreateFailed);
  return {};
}

Status stage_skill_file(const fs::path& folder, std::string_view name, std::string_view text) {
  auto dir = open_draft_folder(folder);
  if (!dir) return std::move(dir).error();
  auto tmp = pf::write_temp_file_at(dir->get(), kStagedTempPrefix, ".md", text);
  if (!tmp) return std::move(tmp).error();
  // Removes the temporary file and hands the error on. The callers build their error text as the
  // argument, so errno is read before the unlinkat in here can change it.
  auto discard = [&](Error e) -> Status {
    ::unlinkat(dir->get(), tmp->c_str(), 0);
    return e;
  };
  // What is checked is the copy as it lies on disk, the bytes that will be published.
  platform::UniqueFd staged(::openat(dir->get(), tmp->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!staged) return discard(draft_os_error(errno));
  auto copy = pf::read_up_to(staged.get(), pf::kMaxTextBytes + 1);
  if (!copy) return discard(std::move(copy).error());
  if (auto valid = validate_skill_draft(*copy, name); !valid) return discard(std::move(valid).error());
  const std::string final_name(kSkillFileName);
  if (::renameat2(dir->get(), tmp->c_str(), dir->get(), final_name.c_str(), RENAME_NOREPLACE) != 0)
    return discard(Error::plain(std::string(kStagingFailed) + os_error_text(errno)));
  return {};
}

Status check_project_skill_name_free(const fs::path& root, std::string_view name) {
  for (std::string_view source : project_files::kProjectSkillFolders) {
    const fs::path folder = root / std::string(source);
    if (!path_entry_exists(folder)) continue;
    if (Status s = check_work_dir(root, folder); !s) return s;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return draft_os_error(ec.value());
    for (; it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      // Compared before the entry's type is looked at, so a plain file or a link with this name
      // also counts as taken.
      if (equals_ignore_ascii_case(from_utf8_lossy(entry.filename().native()), name))
        return Error::plain("项目 Skill 来源 " + std::string(source) + " 已存在同名项 " + std::string(name));
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) return draft_os_error(errno);
      if (S_ISLNK(st.st_mode)) continue;
      const fs::path skill_file = entry / std::string(kSkillFileName);
      struct stat file_st {};
      // stat follows links, so SKILL.md may itself be a link; its canonical path must then lie
      // within the project, or the whole check fails.
      if (::stat(skill_file.c_str(), &file_st) != 0 || !S_ISREG(file_st.st_mode)) continue;
      std::error_code cec;
      const fs::path canonical = fs::canonical(skill_file, cec);
      if (cec) return draft_os_error(cec.value());
      if (!path_within_root(root, canonical)) return draft_file_error(kSkillPathOutside);
      auto text = platform::read_small_regular_file(canonical, pf::kMaxTextBytes);
      if (!text) continue;
      const auto declared = project_files::parse_skill_frontmatter(*text);
      if (declared && equals_ignore_ascii_case(declared->first, name))
        return Error::plain("项目 Skill 来源 " + std::string(source) + " 已声明同名项 " + std::string(name));
    }
    // A failed increment sets `ec` and makes the iterator equal to `end`, which just stops the
    // loop. Without this test a half-read folder would pass as free of clashes.
    if (ec) return draft_os_error(ec.value());
  }
  return {};
}

Status place_staged_skill(const fs::path& staged, const fs::path& target) {
  // rename does not move across mounts, so staging and target must share one; otherwise the answer
  // is kPublishRenameFailed.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EEXIST for anything at the name; ENOTEMPTY is what some file systems answer for a folder.
  if (errno == EEXIST || errno == ENOTEMPTY) return draft_file_error(kTargetSkillExists);
  return draft_file_error(kPublishRenameFailed);
}

Status publish_project_skill_dir(RuntimeResourceMutex& lock, const fs::path& root, std::string_view name,
                                 std::string_view text) {
  auto guard = take_draft_lock(lock, kPublishLockPoisoned);
  if (!guard) return std::move(guard).error();
  auto staging_root = ensure_checked_dir_chain(
      root, {std::string(kSkillDraftFolders[0]), std::string(kSkillDraftFolders[1]), std::string(kStagingFolder)});
  if (!staging_root) return std::move(staging_root).error();
  const fs::path staging = *staging_root / new_uuid_v4();
  if (::mkdir(staging.c_str(), 0777) != 0) return draft_os_error(errno);
  // Declared after the guard and so destroyed before it: the removal still runs under the lock. It
  // is armed once mkdir has succeeded, so a folder this call did not make is left alone.
  StagingCleanup cleanup{staging};
  const fs::path staged = staging / std::string(name);
  if (::mkdir(staged.c_str(), 0777) != 0) return draft_os_error(errno);
  if (Status s = stage_skill_file(staged, name, text); !s) return s;
  if (Status s = check_project_skill_name_free(root, name); !s) return s;
  auto skills = ensure_checked_dir_chain(
      root, {std::string(kPublishedSkillFolders[0]), std::string(kPublishedSkillFolders[1])});
  if (!skills) return std::move(skills).error();
  const fs::path target = *skills / std::string(name);
  if (path_entry_exists(target)) return draft_file_error(kTargetSkillExists);
  // On success the skill folder has left `staging`, and the cleanup removes just the emptied
  // parent; on failure it removes the staged copy too.
  return place_staged_skill(staged, target);
}

}  // namespace corvane::services::extensions
