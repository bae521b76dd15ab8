/*
 * Makes a skill draft from a session artifact and publishes a draft into its project. Both
 * commands read their arguments together with the database handle and build their services through
 * draft_services. Publishing opens the artifact, publishes, lists the project's skills, requests a
 * reload and emits an event, in that order. Errors up to the publication fail the command; a
 * failed listing or event afterwards does not, because the skill is already in place by then.
 */
#include "commands/skill_drafts.h"

#include <optional>
#include <vector>

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/dispatcher.h"
#include "commands/runtime_mutation.h"
#include "core/event_sink.h"
#include "core/logging.h"
#include "core/record_codec.h"
#include "core/runtime.h"
#include "services/extensions/skill_drafts.h"
#include "services/project_files/project_skill_scan.h"

namespace corvane::commands {
namespace {

namespace art = services::artifacts;
namespace ext = services::extensions;

constexpr std::string_view kProjectSkillsChanged = "project-skills://changed";

struct ProjectSkillsChanged {
  std::string project_key;

  static constexpr auto json_fields() {
    return json_record<ProjectSkillsChanged>("ProjectSkillsChanged",
                                             json_field("projectKey", &ProjectSkillsChanged::project_key));
  }
};

// Reply of a publication. project_skills and discovery_error are written as null when absent, so
// both keys are present in the JSON. Both can be set at once: the listing worked, but the
// published skill was not in it.
struct SkillDraftPublishResult {
  services::ProjectSkill published;
  std::optional<std::vector<services::ProjectSkill>> project_skills;
  std::optional<std::string> discovery_error;
  std::uint64_t requested_generation = 0;
  acp::RuntimeReloadStatus runtime_reload;

  static constexpr auto json_fields() {
    using T = SkillDraftPublishResult;
    return json_record<T>("SkillDraftPublishResult", json_field("published", &T::published),
                          json_field("projectSkills", &T::project_skills, json_null_when_absent),
                          json_field("discoveryError", &T::discovery_error, json_null_when_absent),
                          json_field("requestedGeneration", &T::requested_generation),
                          json_field("runtimeReload", &T::runtime_reload));
  }
};

// The event sink goes in as a raw pointer still owned by the state, so the result must not outlive
// it.
ext::SkillDraftServices draft_services(const AppState& state, std::shared_ptr<services::Database> db) {
  return ext::SkillDraftServices{art::ArtifactServices{std::move(db), state.runtime, state.events.get()},
                                 state.project_files, nullptr};
}

}  // namespace

TextCommandTask skill_draft_create(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string, std::string, std::string>(
      state, "skill_draft_create", json, "session_id", "source_artifact_id", "name", "description");
  if (!call) co_return std::move(call).error();
  // read_db_command adds the database handle after the named arguments, hence five bindings for
  // four keys. They refer into call, which must stay alive while they are used.
  auto& [session_id, source_artifact_id, name, description, db] = *call;
  auto record = co_await ext::create_skill_draft(draft_services(state, db), std::move(session_id),
                                                 std::move(source_artifact_id), std::move(name),
                                                 std::move(description));
  if (!record) co_return std::move(record).error();
  co_return JsonText{art::artifact_json_text(*record)};
}

TextCommandTask skill_draft_publish(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string, std::string, bool>(
      state, "skill_draft_publish", json, "session_id", "artifact_id", "expected_revision", "confirmed");
  if (!call) co_return std::move(call).error();
  auto& [session_id, artifact_id, expected_revision, confirmed, db] = *call;
  const ext::SkillDraftServices s = draft_services(state, db);

  // Opened before publishing for two reasons: an artifact that cannot be opened ends the command
  // with nothing published, and the record supplies the project path and key needed later. The ids
  // are passed unmoved here because the next call consumes them.
  auto record = co_await art::open_session_artifact(s.artifacts, session_id, artifact_id);
  if (!record) co_return std::move(record).error();
  auto published = co_await ext::publish_skill_draft(s, std::move(session_id), std::move(artifact_id),
                                                     std::move(expected_revision), confirmed);
  if (!published) co_return std::move(published).error();

  SkillDraftPublishResult out;
  out.published = published->skill;
  // The scan runs on the blocking pool. The closure takes its own copy of the project path, and
  // record stays intact for the event's project key.
  auto listed = co_await state.runtime->blocking(
      [project = record->row.project_path]() { return services::project_files::list_project_skills(project); });
  if (listed) {
    bool found = false;
    // Name and relative path must both match. A listed skill with the same name under another path
    // leaves found false, and the reply then carries the full list together with discovery_error.
    for (const services::ProjectSkill& skill : *listed)
      found = found || (skill.name == out.published.name && skill.relative_path == out.published.relative_path);
    if (!found) out.discovery_error = std::string(ext::kDiscoveryMissesPublished);
    // Moved out only now, since the loop above still reads the list.
    out.project_skills = std::move(*listed);
  } else {
    out.discovery_error = listed.error().text();
  }

  // The reload is requested by the canonical root that the publication returned, not by the
  // project path stored in the artifact's row. It is requested even when the listing failed.
  ProjectReloadRequest reload =
      co_await request_project_reload(state, published->canonical_root.string(), acp::kSourceSkillDraftPublish);
  out.requested_generation = reload.requested_generation;
  out.runtime_reload = reload.status;

  // Without an event sink the step is skipped, and a failed delivery is only logged; the reply
  // still reports the publication.
  if (state.events) {
    Status sent = state.events->emit_to(kMainWindowLabel, kProjectSkillsChanged,
                                        json_record_text(ProjectSkillsChanged{record->row.project_key}));
    if (!sent)
      log_target("corvane::skill_drafts")
          ->warn("Failed to deliver project Skill change event error={}", sent.error().text());
  }
  co_return JsonText{json_record_text(out)};
}

}  // namespace corvane::commands
