// The file work of skill drafts and their publication inside a project's folder: the checked
// chain of work folders below the canonical project root, the draft file made without ever
// replacing one, and the project skill folder placed in one visible step from a staging copy.
//
// Work folders are checked one name at a time without following links: a link (or any other
// entry that is not a real folder) anywhere on the way is refused, so nothing is ever written
// outside the project through a planted link. Every "without replacing" rename is renameat2
// with RENAME_NOREPLACE; a plain rename would silently replace a file or an empty folder.
//
// One process-wide lock (skill_draft_lock) serialises the file work of draft creation and of
// publication; it is taken on the blocking thread doing the work and never held across an
// await. A holder that unwinds by an exception poisons it.
//
// Everything here blocks the calling thread: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "services/extensions/view_fs.h"

namespace corvane::services::extensions {

inline constexpr std::string_view kDraftLockPoisoned = "Skill 草稿文件锁异常";
inline constexpr std::string_view kPublishLockPoisoned = "Skill 发布锁异常";
inline constexpr std::string_view kWorkDirLink = "Skill 工作目录不能经过符号链接或目录引用";
inline constexpr std::string_view kWorkPathNotDir = "Skill 工作路径不是目录";
inline constexpr std::string_view kWorkDirOutside = "Skill 工作目录越过当前项目边界";
inline constexpr std::string_view kDraftExists = "同名 Skill 草稿已存在，未覆盖现有文件";
inline constexpr std::string_view kDraftCreateFailed = "创建 Skill 草稿文件失败，未登记 Artifact";
inline constexpr std::string_view kStagingFailed = "准备项目 Skill staging 失败：";
inline constexpr std::string_view kSkillPathOutside = "项目 Skill 路径越过当前项目边界";
inline constexpr std::string_view kTargetSkillExists = "目标项目 Skill 已存在，未覆盖现有文件";
inline constexpr std::string_view kPublishRenameFailed = "原子发布项目 Skill 目录失败";

inline constexpr std::string_view kDraftTempPrefix = ".corvane-skill-draft-";
inline constexpr std::string_view kStagedTempPrefix = ".skill-";
inline constexpr std::string_view kStagingFolder = ".skill-publish-staging";
// Where published project skills go, below the project root.
inline constexpr std::string_view kPublishedSkillFolders[] = {".agents", "skills"};

// The lock of all draft and publication file work in this process.
RuntimeResourceMutex& skill_draft_lock();

// True when `path` is `root` or lies below it, compared name by name with case kept.
bool path_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The folder must be a real folder (not a link), whose canonical form lies within `root`:
// kWorkDirLink, kWorkPathNotDir, kWorkDirOutside, or the OS text when it cannot be examined.
Status check_work_dir(const std::filesystem::path& root, const std::filesystem::path& folder);

// Walks `components` down from `root`, making each missing folder (one made meanwhile by
// someone else is accepted) and checking each with check_work_dir; the last folder's path.
Result<std::filesystem::path> ensure_checked_dir_chain(const std::filesystem::path& root,
                                                       const std::vector<std::string>& components);

// Writes `text` to a new temporary file in `folder` (kDraftTempPrefix + six characters) and
// renames it to `target` (a name inside `folder`) without replacing anything; the OS text on a
// failure, with the temporary file removed.
Status create_draft_file_exclusive(const std::filesystem::path& folder,
                                   const std::filesystem::path& target, std::string_view text);

// Removes `target` only when it still holds exactly `text`, then its folder when that is empty.
// Never fails; anything else is left alone.
void rollback_draft_file(const std::filesystem::path& target, std::string_view text);

// The file work of a new draft under `lock`: the draft folder chain of `name`, then the file,
// refusing an existing one (kDraftExists). A failed write is kDraftCreateFailed; the folder
// checks answer their own texts; a poisoned lock kDraftLockPoisoned.
Status write_skill_draft_file(RuntimeResourceMutex& lock, const std::filesystem::path& root,
                              std::string_view name, std::string_view text);

// Writes `text` into `folder` as a temporary file (kStagedTempPrefix + six characters + ".md"),
// checks the copy as read back with validate_skill_draft, and renames it to "SKILL.md" without
// replacing (kStagingFailed + the OS text).
Status stage_skill_file(const std::filesystem::path& folder, std::string_view name,
                        std::string_view text);

// No folder of the project's skill sources (".agents/skills", ".codex/skills",
// ".claude/skills") is named `name` or holds a SKILL.md declaring it (ASCII case ignored).
Status check_project_skill_name_free(const std::filesystem::path& root, std::string_view name);

// Places `text` as ".agents/skills/<name>/SKILL.md" below `root` in one rename from a staging
// copy under ".corvane/artifacts/.skill-publish-staging", which is emptied whatever happens.
// kTargetSkillExists when anything is already there; a poisoned lock kPublishLockPoisoned.
Status publish_project_skill_dir(RuntimeResourceMutex& lock, const std::filesystem::path& root,
                                 std::string_view name, std::string_view text);

// The rename that makes a staged skill folder visible: kTargetSkillExists when something is at
// `target`, kPublishRenameFailed for any other failure.
Status place_staged_skill(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace corvane::services::extensions
