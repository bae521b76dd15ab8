// Skill drafts: a new project skill made from a Markdown artifact of a session, reviewed and
// edited by the user as an artifact of its own, and published into the project's
// ".agents/skills" folder once the user confirms the revision they reviewed.
//
// A draft is a plain file ".corvane/artifacts/skill-drafts/<name>/SKILL.md" registered as an
// artifact of role skill_draft; there is no other state. Publication copies it (the draft and
// its artifact stay) and refuses a name that a registry skill or another project skill source
// already uses, so that publishing twice is refused and leaves the project as it was.
//
// Each operation is its own task: the artifact, database and project-file steps are awaited,
// the file work runs on the blocking pool under skill_draft_lock (skill_draft_files.h).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/task.h"
#include "services/artifacts/artifacts.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::services::project_files {
class ProjectFileState;
}

namespace corvane::services::extensions {

class RuntimeResourceMutex;

inline constexpr std::string_view kSourceArtifactUnavailable = "来源 Artifact 当前不可用";
inline constexpr std::string_view kSourceArtifactUnreadable = "来源 Artifact 内容不可读";
inline constexpr std::string_view kDraftPathTaken = "草稿路径已被其他 Artifact 占用";

inline constexpr std::string_view kPublishNeedsConfirmation = "发布项目 Skill 需要用户明确确认";
inline constexpr std::string_view kPublishNeedsRevision = "发布项目 Skill 需要已审阅内容的 revision";
inline constexpr std::string_view kDraftUnavailable = "Skill 草稿 当前不可用";
inline constexpr std::string_view kNotASkillDraft = "只有已登记的 Skill 草稿可以发布";
inline constexpr std::string_view kDraftNotSmallText = "Skill 草稿必须是可读取的小型文本文件";
inline constexpr std::string_view kDraftNoRevision = "Skill 草稿没有可校验的 revision";
inline constexpr std::string_view kDraftChangedSinceReview =
    "Skill 草稿已在审阅后发生变化，请重新保存并确认";
inline constexpr std::string_view kDraftNoContent = "Skill 草稿内容不可读";
inline constexpr std::string_view kDiscoveryMissesPublished =
    "Skill 文件已发布，但项目 Skill 发现结果未包含该文件";

struct SkillDraftServices {
  artifacts::ArtifactServices artifacts;
  // The listings cache dropped after a change; none: nothing cached.
  std::shared_ptr<project_files::ProjectFileState> project_files;
  // The lock of the file work; none: skill_draft_lock().
  RuntimeResourceMutex* lock = nullptr;
};

// The text of a source read, or kSourceArtifactUnreadable for a file the reader gave no text
// of (binary, above 1 MiB, a folder).
Result<std::string> source_text_of(const project_files::ProjectFileContent& read);

// Writes a new draft named `name` from the session's artifact `source_artifact_id`, registers
// it, and announces it (artifacts://changed). The registered draft.
Task<Result<artifacts::ArtifactRecord>> create_skill_draft(const SkillDraftServices& s,
                                                           std::string session_id,
                                                           std::string source_artifact_id,
                                                           std::string name,
                                                           std::string description);

struct PublishedSkillDraft {
  ProjectSkill skill;                    // validated name and description, the new SKILL.md
  std::filesystem::path canonical_root;  // of the project it was published into
};

// Publishes the session's draft `artifact_id` once `confirmed`, when its file still has
// `expected_revision` (compared as sent). Nothing in the project changes on a failure.
Task<Result<PublishedSkillDraft>> publish_skill_draft(const SkillDraftServices& s,
                                                      std::string session_id,
                                                      std::string artifact_id,
                                                      std::string expected_revision,
                                                      bool confirmed);

}  // namespace corvane::services::extensions
