// The handler of `_corvane/host_action` for one agent connection.
//
// Checks in order, each refusal answered at once as a HostActionResult: the turn gate (only the
// active local desktop turn), the connection still being this instance, the request itself,
// the project root. Then open_file (the file must exist and not be a folder) and
// open_turn_review go to the window through the broker, and a waiter task answers the agent;
// register_artifact stores a Markdown artifact without the window.
//
// The parts owned by other subsystems come in through seams:
// - HostActionProjectFiles: the project root and the kind of a project file, both blocking on
//   the file system, so the handler calls them on the blocking pool (inline only when no
//   runtime is given). The default is the project files subsystem: the canonical root, and the
//   kind of the entry its text read finds (a FIFO or device is refused, never opened).
// - HostActionArtifacts: preparing and storing an artifact row (project_artifacts, over the
//   artifacts service). Absent, register_artifact is answered "unavailable" at once. A stored
//   artifact is announced to the main window only.
// The artifact row is stored by a database job that checks the turn gate once more just before
// it writes, so no lock of an I/O thread is held across the write and a turn that ended during
// the registration stores nothing ("cancelled").
//
// Thread safety: each request runs as its own task beside the worker, commands and waiters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp/jsonrpc/connection.h"
#include "core/task.h"
#include "chat/host_actions/host_action_broker.h"
#include "services/artifacts/artifacts.h"

namespace corvane {
class Runtime;
}

namespace corvane::chat::host_actions {

inline constexpr const char* kHostActionsTurnOnly =
    "Corvane host actions are available only for the active local desktop turn";
inline constexpr const char* kInstanceNotCurrent = "The owning ACP instance is no longer current";
inline constexpr const char* kInstanceChangedPreparing =
    "The owning ACP instance changed while preparing the host action";
inline constexpr const char* kInstanceChangedArtifact =
    "The owning ACP instance changed before the Artifact could be registered";
inline constexpr const char* kTurnEndedArtifact =
    "The local turn ended before the Artifact could be registered";
inline constexpr const char* kArtifactsUnavailable = "Artifact registration is unavailable";

enum class ProjectEntryKind { Directory, Text, Binary, Large };

// The project files subsystem's part.
class HostActionProjectFiles {
 public:
  virtual ~HostActionProjectFiles() = default;
  // The canonical folder of a project path: the file system's error, or "Project root is not a
  // directory".
  virtual Result<std::string> canonical_project_root(const std::string& path) const;
  // The kind of a project file: the read's error text when it cannot be read.
  virtual Result<ProjectEntryKind> read_project_file_kind(const std::string& root,
                                                          const std::string& relative) const;
};

// The artifacts subsystem's part (services/artifacts): the registration's checks with the
// project the connection expects the session to be in, and the store.
class HostActionArtifacts {
 public:
  virtual ~HostActionArtifacts() = default;
  virtual Task<Result<services::artifacts::ArtifactRegistration>> prepare(
      std::string session_id, services::artifacts::ExpectedProject expected,
      std::string relative_path, std::string title) = 0;
  // Stores the row in one database job; `still_current` is called inside it just before the
  // write: false stores nothing and answers none.
  virtual Task<Result<std::optional<services::artifacts::ArtifactRecord>>> store(
      services::artifacts::ArtifactRegistration prepared, std::function<bool()> still_current) = 0;
};

// The seam over the artifacts service itself.
std::shared_ptr<HostActionArtifacts> project_artifacts(services::artifacts::ArtifactServices services);

struct HostActionConnection {
  std::string session_id;
  std::string project_path;  // the session's project folder, as the connection started with it
  std::uint64_t instance_id = 0;
  std::shared_ptr<HostActionTurnGate> gate;
};

struct HostActionServices {
  Executor executor;
  Runtime* runtime = nullptr;  // its blocking pool runs the project checks
  std::shared_ptr<HostActionBroker> broker;
  EventSink* events = nullptr;  // artifacts://changed
  // The session's pooled connection is this instance (looked up under the pool's lock).
  std::function<Task<bool>(std::string session_id, std::uint64_t instance_id)> instance_current;
  // The same, keeping the pool's lock while the returned holder lives; null when not current.
  std::function<Task<std::shared_ptr<void>>(std::string session_id, std::uint64_t instance_id)>
      hold_if_current;
  std::shared_ptr<const HostActionProjectFiles> files;  // the default when null
  std::shared_ptr<HostActionArtifacts> artifacts;       // null: register_artifact unavailable
  std::shared_ptr<const Timeouts> timeouts;
};

Task<void> handle_host_action_request(HostActionConnection connection,
                                      HostActionServices services, HostActionRequest request,
                                      acp::jsonrpc::Responder responder);

}  // namespace corvane::chat::host_actions
