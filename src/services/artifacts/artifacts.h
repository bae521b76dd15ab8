// Artifacts of a session's project: registering a Markdown file of the project as a result,
// listing the project's artifacts with the state of each file, opening one and recording that
// the window showed it. The window's commands, the agent's register_artifact host action and
// the skill drafts all go through these operations, so they share one set of checks and texts.
//
// The session's project decides everything: every operation reads the session's stored
// project path afresh, canonicalises it, and works on the project key of the canonical root
// (of the stored text when the folder is gone). Nothing is cached; availability is computed
// from the file at the time of each call and never stored.
//
// Files are read through the project reader (resolved beneath the canonical root, links that
// leave it refused, never more than 1 MiB + 1 bytes, a FIFO or device never opened) on the
// runtime's blocking pool; database work runs as jobs on the database thread. Each operation
// is its own task; none holds a lock across the other's work, which is why the store checks
// the session's project path again inside its transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "services/artifacts/artifact_store.h"

namespace corvane {
class Runtime;
struct EventSink;
}  // namespace corvane
namespace corvane::services {
class Database;
}

namespace corvane::services::artifacts {

inline constexpr std::string_view kArtifactsChangedEvent = "artifacts://changed";

inline constexpr std::string_view kOwningProjectChanged =
    "The owning Session project changed before Artifact registration";
inline constexpr std::string_view kProjectUnavailable = "Current project is unavailable";
inline constexpr std::string_view kPathEmpty = "Artifact path must not be empty";
inline constexpr std::string_view kOnlyMarkdown = "Only Markdown Artifact files are supported";
inline constexpr std::string_view kFileUnavailable = "Artifact file is unavailable";
inline constexpr std::string_view kPathNotFile = "Artifact path must point to a file";
inline constexpr std::string_view kFileTooLarge = "Artifact file exceeds the text size limit";
inline constexpr std::string_view kNotMarkdownText = "Artifact file must be readable Markdown text";
inline constexpr std::string_view kTitleLength = "Artifact title must contain 1 to 200 characters";
inline constexpr std::string_view kUnavailableForProject =
    "Artifact is unavailable for the current project";

inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kProjectDirUnavailable = "Project directory is unavailable";
inline constexpr std::string_view kFileMissing = "Artifact file is missing";
inline constexpr std::string_view kFileUnsafe = "Artifact file cannot be read safely";
inline constexpr std::string_view kNoLongerMarkdown = "Artifact is no longer readable Markdown text";

inline constexpr std::size_t kMaxTitleChars = 200;

enum class ArtifactRole { result, skill_draft };

// What the operations need of the application; the database and runtime outlive every call.
struct ArtifactServices {
  std::shared_ptr<Database> db;
  Runtime* runtime = nullptr;  // its blocking pool reads the files
  EventSink* events = nullptr;  // artifacts://changed; none: nothing is announced
};

struct SessionProject {
  std::string project_path;  // as stored on the session
  std::string project_key;   // of the canonical root, else of the stored text
  std::optional<std::filesystem::path> canonical_root;  // none: the folder is unavailable
};

// The project a caller expects the session to be in (the host action's connection).
struct ExpectedProject {
  std::string path;  // a canonical root
  std::string key;
};

// The state of an artifact's file at the time of a call; the message is none when available.
struct ArtifactFileState {
  std::string availability;
  std::optional<std::string> availability_message;

  static constexpr auto json_fields() {
    return json_members<ArtifactFileState>(
        json_field("availability", &ArtifactFileState::availability),
        json_field("availabilityMessage", &ArtifactFileState::availability_message,
                   json_null_when_absent));
  }
};

// An artifact as the window and the other features receive it: the stored row as the window
// reads it (kind "markdown", role "skill_draft" only when stored exactly so, else "result")
// and the state of its file now.
struct ArtifactRecord {
  ArtifactRow row;
  ArtifactFileState file;

  // The row's members, then the state's: one JSON object.
  void write(std::string& out) const;
  nlohmann::ordered_json to_value() const;
};

// The thirteen keys in order, absent values as null.
nlohmann::ordered_json artifact_to_json(const ArtifactRecord& record);
// The same as compact text.
std::string artifact_json_text(const ArtifactRecord& record);

// The session's project; kSessionHasNoProject or the database's text.
Task<Result<SessionProject>> resolve_session_project(const ArtifactServices& s,
                                                     std::string session_id);

// Checks a file of the session's project for registration and answers what to store; writes
// nothing. With `expected`, the session must still be in exactly that project
// (kOwningProjectChanged). The first failing check decides the text; the title is checked last.
Task<Result<ArtifactRegistration>> register_artifact(const ArtifactServices& s,
                                                     std::string session_id,
                                                     std::optional<ExpectedProject> expected,
                                                     std::string relative_path, std::string title,
                                                     ArtifactRole role);

// Stores the registration and answers the stored artifact with its availability.
Task<Result<ArtifactRecord>> store_artifact_registration(const ArtifactServices& s,
                                                         ArtifactRegistration registration);
// The same, asking `still_current` inside the database job just before the write: false stores
// nothing and answers none (the caller's turn ended meanwhile).
Task<Result<std::optional<ArtifactRecord>>> store_artifact_registration_if(
    const ArtifactServices& s, ArtifactRegistration registration,
    std::function<bool()> still_current);

// The record of a stored row with the state of its file under `canonical_root` (none: the
// project folder is unavailable). Never fails. Blocks on the file system.
ArtifactRecord artifact_availability(const ArtifactRow& row,
                                     const std::optional<std::filesystem::path>& canonical_root);

// Every artifact of the session's project in the store's order, missing and unreadable ones too.
Task<Result<std::vector<ArtifactRecord>>> list_session_artifacts(const ArtifactServices& s,
                                                                 std::string session_id);

// One artifact of the session's project (kUnavailableForProject for another project's or an
// unknown id). Does not record the opening.
Task<Result<ArtifactRecord>> open_session_artifact(const ArtifactServices& s,
                                                   std::string session_id, std::string artifact_id);

// Records that the window showed the project's artifact at `relative_path` (exact stored
// text) and announces it; false when there is none.
Task<Result<bool>> mark_artifact_opened(const ArtifactServices& s, std::string session_id,
                                        std::string relative_path);

// The trimmed title of 1 to 200 characters.
Result<std::string> validate_artifact_title(std::string_view title);
// The last name's extension is "md" or "markdown", ASCII case ignored.
Status validate_artifact_extension(std::string_view path);
// The project-relative path as "/"-joined clean names, a Markdown name.
Result<std::string> normalize_artifact_path(std::string_view relative_path);

// Sends artifacts://changed {projectKey, artifactId} to the main window; a failure is logged.
void emit_artifacts_changed(EventSink* events, std::string_view project_key,
                            std::string_view artifact_id);

}  // namespace corvane::services::artifacts
