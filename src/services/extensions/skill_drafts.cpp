/*
 * Turns a session's artifact into a skill draft, and a reviewed draft into a project skill. Both
 * tasks check their arguments first, open the artifact's record, read its file on the blocking
 * pool and then hand the text to the file functions. Creation also registers the new file as an
 * artifact and takes the file back if that fails. Publication ties the text to the revision the
 * user confirmed and checks the name against the registry before writing. Both end by dropping the
 * project's cached file tree.
 */
#include "services/extensions/skill_drafts.h"

#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/small_file.h"
#include "services/db/database.h"
#include "services/db/registry_records.h"
#include "services/db/registry_store.h"
#include "services/extensions/skill_draft_files.h"
#include "services/extensions/skill_draft_text.h"
#include "services/project_files/project_file_state.h"
#include "services/project_files/project_paths.h"

namespace corvane::services::extensions {
namespace {

namespace fs = std::filesystem;
namespace pf = project_files;
namespace art = artifacts;

constexpr std::string_view kDraftLogTarget = "corvane::skill_drafts";

Error draft_error(std::string_view text) { return Error::plain(std::string(text)); }

// The services may bring a lock of their own; otherwise the process-wide one is used. Callers that
// write to the same project must end up with the same lock to exclude each other.
RuntimeResourceMutex& lock_of(const SkillDraftServices& s) {
  return s.lock ? *s.lock : skill_draft_lock();
}

// A folder's project listings are stale once a draft or a skill was written into it.
void drop_tree_cache(const SkillDraftServices& s, const fs::path& root, std::string_view warning) {
  if (!s.project_files) return;
  // A failure is logged and not returned, because the file is already in place by now and the
  // operation has succeeded.
  if (Status dropped = pf::invalidate_project_tree_cache(*s.project_files, root.string()); !dropped)
    log_target(kDraftLogTarget)->warn("{} root={} error={}", warning, root.string(), dropped.error().text());
}

// The root travels with the content so that later writes go below the same canonical folder the
// file was read from.
struct ReadDraftSource {
  fs::path root;
  pf::ProjectFileContent content;
};

// The canonical root of the record's project and the text read of its file; the project
// reader's texts on failure.
Result<ReadDraftSource> read_record_file(const art::ArtifactRow& row) {
  auto root = pf::canonical_project_root(row.project_path);
  if (!root) return std::move(root).error();
  auto read = pf::read_project_file(root->string(), row.relative_path);
  if (!read) return std::move(read).error();
  return ReadDraftSource{std::move(*root), std::move(*read)};
}

// A registry skill a project skill of that name would stand beside: its id or name, or the
// name its own SKILL.md declares.
struct RegistrySkill {
  std::string id, name;
  std::optional<std::string> storage_path;
};

Result<std::vector<RegistrySkill>> registry_skills(db::Connection& conn) {
  auto all = db::query_extension_resources(conn);
  if (!all) return std::move(all).error();
  std::vector<RegistrySkill> out;
  for (const ExtensionResource& r : *all) {
    if (r.kind != ExtensionKind::skill) continue;
    auto record = db::query_extension_resource(conn, r.id);
    if (!record) return std::move(record).error();
    // The listing supplies id and name, the single record the storage path. A skill whose record
    // is gone keeps no path but still takes part in the comparison by id and name.
    out.push_back({r.id, r.name, *record ? (*record)->storage_path : std::nullopt});
  }
  return out;
}

// Reads files, so it belongs on the blocking pool. Id and name are compared first; SKILL.md is
// opened only when they differ and a path is known. A file that cannot be read or parsed adds no
// declared name.
bool registry_takes_name(const std::vector<RegistrySkill>& skills, std::string_view name) {
  for (const RegistrySkill& skill : skills) {
    if (equals_ignore_ascii_case(skill.name, name) || equals_ignore_ascii_case(skill.id, name)) return true;
    if (!skill.storage_path || skill.storage_path->empty()) continue;
    auto text = platform::read_small_regular_file(fs::path(*skill.storage_path) / "SKILL.md",
                                                  pf::kMaxTextBytes);
    if (!text) continue;
    const auto declared = project_files::parse_skill_frontmatter(*text);
    if (declared && equals_ignore_ascii_case(declared->first, name)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> source_text_of(const pf::ProjectFileContent& read) {
  if (!read.content) return draft_error(kSourceArtifactUnreadable);
  return *read.content;
}

// `s` is held by reference across the suspensions, so the caller must keep it alive until the task
// ends. The strings are taken by value and live in the coroutine.
Task<Result<art::ArtifactRecord>> create_skill_draft(const SkillDraftServices& s, std::string session_id,
                                                     std::string source_artifact_id, std::string name,
                                                     std::string description) {
  if (Status valid = validate_skill_name(name); !valid) co_return std::move(valid).error();
  auto normalized = normalize_skill_description(description);
  if (!normalized) co_return std::move(normalized).error();
  auto source = co_await art::open_session_artifact(s.artifacts, session_id, std::move(source_artifact_id));
  if (!source) co_return std::move(source).error();
  if (source->file.availability != art::kAvailable) co_return draft_error(kSourceArtifactUnavailable);

  auto read = co_await s.artifacts.runtime->blocking([row = source->row]() { return read_record_file(row); });
  if (!read) co_return std::move(read).error();
  auto source_text = source_text_of(read->content);
  if (!source_text) co_return std::move(source_text).error();
  const std::string relative = skill_draft_relative_path(name);
  const fs::path target = pf::join_project_path(read->root, fs::path(relative));
  // Kept until the end, because the rollback compares the file with exactly this text.
  std::string text = build_skill_draft_text(source->row, name, *normalized, *source_text);

  // The lock is taken inside the blocking call and released before it returns, so it is not held
  // while this coroutine is suspended. The other captures are copies.
  Status written = co_await s.artifacts.runtime->blocking(
      [&lock = lock_of(s), root = read->root, name, text]() {
        return write_skill_draft_file(lock, root, name, text);
      });
  if (!written) co_return std::move(written).error();

  // Each use is awaited at once, while this closure and the variables it refers to are still
  // alive.
  auto rollback = [&]() -> Task<void> {
    co_await s.artifacts.runtime->blocking([target, text]() { rollback_draft_file(target, text); });
  };
  auto registration = co_await art::register_artifact(s.artifacts, session_id, std::nullopt, relative,
                                                      std::string(kSkillDraftTitlePrefix) + name,
                                                      art::ArtifactRole::skill_draft);
  // A failed registration and a failed store both end up in `record`, so one rollback serves the
  // two.
  Result<art::ArtifactRecord> record = registration
                                           ? co_await art::store_artifact_registration(s.artifacts, std::move(*registration))
                                           : Result<art::ArtifactRecord>(std::move(registration).error());
  if (!record) {
    co_await rollback();
    co_return std::move(record).error();
  }
  // Registration keeps a draft a draft whatever was stored before; a row of another role at
  // this path would mean that rule changed, and the file is not left registered as a result.
  if (record->row.role != art::kRoleSkillDraft) {
    co_await rollback();
    co_return draft_error(kDraftPathTaken);
  }

  co_await s.artifacts.runtime->blocking([&s, root = read->root]() {
    drop_tree_cache(s, root, "Skill draft was created but file tree cache invalidation failed");
  });
  // Sent after the record is stored and the cache drop was tried, so a listener that reloads at
  // once can find the draft.
  art::emit_artifacts_changed(s.artifacts.events, record->row.project_key, record->row.id);
  co_return std::move(*record);
}

Task<Result<PublishedSkillDraft>> publish_skill_draft(const SkillDraftServices& s, std::string session_id,
                                                      std::string artifact_id, std::string expected_revision,
                                                      bool confirmed) {
  // The checks that need no I/O come first, so an unconfirmed request touches neither the database
  // nor the project.
  if (!confirmed) co_return draft_error(kPublishNeedsConfirmation);
  if (is_blank(expected_revision)) co_return draft_error(kPublishNeedsRevision);
  auto draft = co_await art::open_session_artifact(s.artifacts, std::move(session_id), std::move(artifact_id));
  if (!draft) co_return std::move(draft).error();
  if (draft->file.availability != art::kAvailable) co_return draft_error(kDraftUnavailable);
  if (draft->row.role != art::kRoleSkillDraft) co_return draft_error(kNotASkillDraft);
  // The folder in the draft's path decides the skill's name; the front matter must agree with it
  // later. The role alone does not prove where the file lies.
  auto name = draft_name_from_path(draft->row.relative_path);
  if (!name) co_return std::move(name).error();

  auto read = co_await s.artifacts.runtime->blocking([row = draft->row]() { return read_record_file(row); });
  if (!read) co_return std::move(read).error();
  // Refers into `read`, which must stay in place while `file` is used; only its root is moved out,
  // at the very end.
  const pf::ProjectFileContent& file = read->content;
  if (file.too_large || file.binary || file.entry.kind == pf::ProjectFileKind::large ||
      file.entry.kind == pf::ProjectFileKind::binary)
    co_return draft_error(kDraftNotSmallText);
  if (!file.revision) co_return draft_error(kDraftNoRevision);
  // Revision and content come from one read, so a match means the text checked and published below
  // is the text of the confirmed revision. A draft edited since the review stops here.
  if (*file.revision != expected_revision) co_return draft_error(kDraftChangedSinceReview);
  if (!file.content) co_return draft_error(kDraftNoContent);
  auto validated = validate_skill_draft(*file.content, *name);
  if (!validated) co_return std::move(validated).error();

  // The database work just collects the skills; their files are read afterwards on the blocking
  // pool, so slow file access does not occupy the connection.
  auto skills = co_await s.artifacts.db->run([](db::Connection& conn) { return registry_skills(conn); });
  if (!skills) co_return std::move(skills).error();
  const bool taken = co_await s.artifacts.runtime->blocking(
      [skills = std::move(*skills), name = *name]() { return registry_takes_name(skills, name); });
  if (taken)
    co_return Error::plain("全局 Skill 已使用名称 " + *name + "；为保持现有 Expert 配置稳定，未发布项目同名 Skill");

  // Publishes the text already in memory without reading the draft again, so an edit made after
  // the revision check does not slip in. Clashes with the project's own skills are looked for
  // inside this call, under the lock.
  Status placed = co_await s.artifacts.runtime->blocking(
      [&lock = lock_of(s), root = read->root, name = *name, text = *file.content]() {
        return publish_project_skill_dir(lock, root, name, text);
      });
  if (!placed) co_return std::move(placed).error();
  co_await s.artifacts.runtime->blocking([&s, root = read->root]() {
    drop_tree_cache(s, root, "Skill was published but file tree cache invalidation failed");
  });

  // For the name "my-skill" this gives ".agents/skills/my-skill/SKILL.md", the place the file was
  // just published to, relative to the project root.
  std::string relative;
  for (std::string_view folder : kPublishedSkillFolders) (relative += folder) += '/';
  relative += *name + "/" + std::string(kSkillFileName);
  co_return PublishedSkillDraft{
      ProjectSkill{std::move(validated->name), std::move(validated->description), std::move(relative)},
      std::move(read->root)};
}

}  // namespace corvane::services::extensions
