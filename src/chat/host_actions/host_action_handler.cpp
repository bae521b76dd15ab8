/*
 * Carries one host-action request from the agent to its answer. handle_host_action_request checks
 * the turn gate, the instance, the request and the project in that order, and a check that fails
 * answers with a HostActionResult and ends the coroutine. An artifact then goes to
 * register_artifact, which prepares it, checks the gate again and stores it. The other actions are
 * registered with the broker, delivered to the window and left to a detached waiter that takes
 * over the responder. The turn number read at the start is kept and compared again later, because
 * the turn can end while the coroutine is suspended.
 */
#include "chat/host_actions/host_action_handler.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/event_sink.h"
#include "core/json_write.h"
#include "core/text.h"
#include "core/uuid.h"
#include "services/db/project_identity.h"
#include "core/runtime.h"
#include "services/project_files/file_read.h"
#include "services/project_files/project_paths.h"

namespace corvane::chat::host_actions {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using S = HostActionResultStatus;

void answer(acp::jsonrpc::Responder& responder, const HostActionResult& result) {
  // The agent may be gone; there is nobody else to tell.
  (void)responder.respond(result.to_json());
}

// Mode and turn come from one load of the packed word, so they belong together; two loads could
// pair the mode of one turn with the number of another. With turn 7 remembered, a word of mode 1
// and turn 8 gives false.
bool gate_open_for(const HostActionTurnGate& gate, std::uint64_t turn) {
  const std::uint64_t word = gate.load();
  return gate_mode(word) == 1 && gate_turn(word) == turn;
}

// Without an instance_current callback the answer is true. The result holds only for the moment of
// the call, which is why the handler asks again after the project lookup. Both parameters are
// references, so the caller has to await the task while they are alive.
Task<bool> still_this_instance(const HostActionServices& s, const HostActionConnection& c) {
  if (!s.instance_current) co_return true;
  co_return co_await s.instance_current(c.session_id, c.instance_id);
}

// Each return path answers the responder once. The preparation runs before the instance is held,
// so the hold covers the store alone.
Task<void> register_artifact(HostActionConnection c, HostActionServices s,
                             RegisterArtifactAction action, std::string root,
                             std::string key, std::uint64_t turn, acp::jsonrpc::Responder responder) {
  const HostActionName name = HostActionName::RegisterArtifact;
  if (!s.artifacts) {
    answer(responder, host_action_failure(name, S::Unavailable, kArtifactsUnavailable));
    co_return;
  }
  auto prepared = co_await s.artifacts->prepare(
      c.session_id, services::artifacts::ExpectedProject{std::move(root), std::move(key)},
      std::move(action.path), std::move(action.title));
  if (!prepared) {
    answer(responder, host_action_failure(name, S::Error,
                                          "Cannot register the Artifact: " + prepared.error().message));
    co_return;
  }
  // The turn may have ended while prepare was suspended. Reading the gate here refuses such a
  // request before the instance is held and the store is started.
  if (!gate_open_for(*c.gate, turn)) {
    answer(responder, host_action_failure(name, S::Cancelled, kTurnEndedArtifact));
    co_return;
  }
  // Has to stay alive across the co_await of store, because the instance is kept current only
  // while the holder lives. It stays null when there is no callback; a null returned by the
  // callback itself means the instance has changed.
  std::shared_ptr<void> held;
  if (s.hold_if_current) {
    held = co_await s.hold_if_current(c.session_id, c.instance_id);
    if (!held) {
      answer(responder, host_action_failure(name, S::Unavailable, kInstanceChangedArtifact));
      co_return;
    }
  }
  // The callback is called from the database job, so it owns a shared_ptr to the gate and a copy
  // of the turn instead of referring to this coroutine's frame.
  std::shared_ptr<HostActionTurnGate> gate = c.gate;
  auto still_current = [gate, turn] { return gate_open_for(*gate, turn); };
  auto stored = co_await s.artifacts->store(std::move(*prepared), std::move(still_current));
  // Released as soon as the store is finished, so the pool's lock is not kept while the event and
  // the answer go out.
  held.reset();
  if (!stored) {
    answer(responder, host_action_failure(name, S::Error,
                                          "Cannot register the Artifact: " + stored.error().message));
    co_return;
  }
  // The result has two layers: an error outside means the store failed, an empty optional inside
  // means still_current returned false before the write. Only the second is reported as cancelled.
  if (!*stored) {
    answer(responder, host_action_failure(name, S::Cancelled, kTurnEndedArtifact));
    co_return;
  }
  const services::artifacts::ArtifactRow& record = (*stored)->row;
  // Sent after the store has succeeded, so a listener that reloads on the event can find the row.
  services::artifacts::emit_artifacts_changed(s.events, record.project_key, record.id);
  HostActionResult r;
  // This action never passes through the broker, so its request id is made here.
  r.request_id = new_uuid_v4();
  r.action = name;
  r.status = S::Registered;
  r.message = "Artifact registered";
  ordered_json details;
  details["artifactId"] = record.id;
  details["relativePath"] = record.relative_path;
  details["title"] = record.title;
  // Fixed, because parse_host_action lets only the md and markdown extensions through for this
  // action.
  details["kind"] = "markdown";
  r.details = std::move(details);
  answer(responder, r);
}

// Forwards both steps to the artifacts service and fixes the role to result, which callers of the
// seam cannot change.
class ProjectArtifacts final : public HostActionArtifacts {
 public:
  explicit ProjectArtifacts(services::artifacts::ArtifactServices s) : s_(std::move(s)) {}
  Task<Result<services::artifacts::ArtifactRegistration>> prepare(
      std::string session_id, services::artifacts::ExpectedProject expected,
      std::string relative_path, std::string title) override {
    return services::artifacts::register_artifact(s_, std::move(session_id), std::move(expected),
                                                  std::move(relative_path), std::move(title),
                                                  services::artifacts::ArtifactRole::result);
  }
  Task<Result<std::optional<services::artifacts::ArtifactRecord>>> store(
      services::artifacts::ArtifactRegistration prepared,
      std::function<bool()> still_current) override {
    return services::artifacts::store_artifact_registration_if(s_, std::move(prepared),
                                                               std::move(still_current));
  }

 private:
  services::artifacts::ArtifactServices s_;
};

}  // namespace

std::shared_ptr<HostActionArtifacts> project_artifacts(services::artifacts::ArtifactServices services) {
  return std::make_shared<ProjectArtifacts>(std::move(services));
}

Result<std::string> HostActionProjectFiles::canonical_project_root(const std::string& path) const {
  auto canonical = services::project_files::canonical_project_root(path);
  if (!canonical) return std::move(canonical).error();
  return from_utf8_lossy(canonical->string());
}

// The entry's kind decides first. For a text entry the flags of the read have the last word, size
// before binary: too_large and binary both set gives Large.
Result<ProjectEntryKind> HostActionProjectFiles::read_project_file_kind(
    const std::string& root, const std::string& relative) const {
  auto read = services::project_files::read_project_file(root, relative);
  if (!read) return std::move(read).error();
  switch (read->entry.kind) {
    case services::project_files::ProjectFileKind::directory:
      return ProjectEntryKind::Directory;
    case services::project_files::ProjectFileKind::binary:
      return ProjectEntryKind::Binary;
    case services::project_files::ProjectFileKind::large:
      return ProjectEntryKind::Large;
    case services::project_files::ProjectFileKind::text:
      break;
  }
  return read->too_large ? ProjectEntryKind::Large
                         : read->binary ? ProjectEntryKind::Binary : ProjectEntryKind::Text;
}

namespace {

// What the file system says about the request's project and file (step 4 and open_file's read).
struct ProjectLookup {
  std::string root;
  // Empty means no file was asked about; an error inside means the file could not be read. The
  // handler skips its file checks on the first and answers the second.
  std::optional<Result<ProjectEntryKind>> kind;  // open_file only
};

// A root that fails ends the lookup, while a failed file read is kept inside kind. That lets the
// handler answer the first as unavailable and the second as an error.
Task<Result<ProjectLookup>> look_up_project(const HostActionServices& s, std::string project_path,
                                            std::optional<std::string> file) {
  static const HostActionProjectFiles kDefaultFiles;
  std::shared_ptr<const HostActionProjectFiles> owned = s.files;
  const HostActionProjectFiles* files = owned ? owned.get() : &kDefaultFiles;
  // Captures owned beside the raw pointer so that supplied project files outlive a job on the
  // pool. The default object is static and needs no owner.
  auto look = [owned, files, project_path = std::move(project_path),
               file = std::move(file)]() -> Result<ProjectLookup> {
    auto root = files->canonical_project_root(project_path);
    if (!root) return std::move(root).error();
    ProjectLookup out{std::move(*root), std::nullopt};
    if (file) out.kind = files->read_project_file_kind(out.root, *file);
    return out;
  };
  if (!s.runtime) co_return look();
  co_return co_await s.runtime->blocking(std::move(look));
}

}  // namespace

Task<void> handle_host_action_request(HostActionConnection c, HostActionServices s,
                                      HostActionRequest request, acp::jsonrpc::Responder responder) {
  const HostActionName name = request.action;

  // 1. The turn gate, read once.
  const std::uint64_t word = c.gate ? c.gate->load() : 0;
  // A null gate is read as the word 0 and has to be refused here, since later steps dereference
  // c.gate without a test.
  if (gate_mode(word) != 1) {
    answer(responder, host_action_failure(name, S::Unavailable, kHostActionsTurnOnly));
    co_return;
  }
  const std::uint64_t turn = gate_turn(word);

  // 2. Still this instance.
  if (!co_await still_this_instance(s, c)) {
    answer(responder, host_action_failure(name, S::Unavailable, kInstanceNotCurrent));
    co_return;
  }

  // 3. The request.
  auto action = parse_host_action(request);
  if (!action) {
    answer(responder, host_action_failure(name, S::Error, action.error().message));
    co_return;
  }

  // 4. The project (and for open_file its file), off the io threads.
  std::optional<std::string> file;
  if (auto* open = std::get_if<OpenFileAction>(&action->value)) file = open->path;
  auto lookup = co_await look_up_project(s, c.project_path, std::move(file));
  if (!lookup) {
    answer(responder, host_action_failure(name, S::Unavailable,
                                          "Current project is unavailable: " + lookup.error().message));
    co_return;
  }
  const std::string* root = &lookup->root;
  // Derived from the canonical root rather than c.project_path, so spellings that resolve to the
  // same root share one key.
  const std::string key = services::project_key(*root);

  // Branches off before the broker is looked at, so an artifact can be registered when there is no
  // broker.
  if (auto* artifact = std::get_if<RegisterArtifactAction>(&action->value)) {
    co_await register_artifact(c, s, std::move(*artifact), *root, key, turn, std::move(responder));
    co_return;
  }
  if (lookup->kind) {
    const Result<ProjectEntryKind>& kind = *lookup->kind;
    if (!kind) {
      answer(responder,
             host_action_failure(name, S::Error,
                                 "Cannot open the requested project file: " + kind.error().message));
      co_return;
    }
    // Only a folder is refused; Binary and Large files go on to the window like text.
    if (*kind == ProjectEntryKind::Directory) {
      answer(responder, host_action_failure(name, S::Error, "The requested path is a directory"));
      co_return;
    }
  }

  // The hand-over to the window.
  if (!co_await still_this_instance(s, c)) {
    answer(responder, host_action_failure(name, S::Unavailable, kInstanceChangedPreparing));
    co_return;
  }
  if (!s.broker) {
    answer(responder, host_action_failure(name, S::Unavailable, kTurnEndedText));
    co_return;
  }
  HostActionRegistrationContext context{c.session_id, *root, key, c.instance_id, turn};
  const Duration deadline =
      s.timeouts ? s.timeouts->get(kHostActionDeadlineName, kHostActionDeadline)
                 : Duration(kHostActionDeadline);
  // Gives either a finished result, which is passed to the agent unchanged, or a registration that
  // still has to be delivered.
  auto registered = s.broker->register_action(std::move(context), *action, deadline);
  if (auto* busy = std::get_if<HostActionResult>(&registered)) {
    answer(responder, *busy);
    co_return;
  }
  auto& registration = std::get<HostActionRegistration>(registered);
  const std::string request_id = registration.event.request_id;
  const DeliveryOutcome delivered = s.broker->deliver(registration.event, *c.gate, turn);
  // Both failures take the entry back out of the broker with the status the agent should get. Only
  // the undelivered case emits a withdrawal, and only if take returns a notice.
  if (delivered.kind == HostActionDelivery::NotDelivered) {
    if (auto notice = s.broker->take(request_id, S::Cancelled, kTurnEndedText,
                                     HostActionCancelReason::Cancelled)) {
      s.broker->emit_cancelled(*notice);
    }
  } else if (delivered.kind == HostActionDelivery::EmissionFailed) {
    (void)s.broker->take(request_id, S::Error,
                         "Failed to deliver Corvane host action to the desktop UI: " + delivered.error,
                         HostActionCancelReason::Cancelled);
  }
  // Spawned after a failed delivery too, because from registration onwards the waiter is what
  // answers the agent. It takes over the responder, the pending result and the deadline, so this
  // coroutine can end before the window has replied.
  spawn_detached(s.executor, await_host_action_result(s.broker, request_id, action->name(),
                                                      std::move(responder),
                                                      std::move(registration.result),
                                                      registration.deadline));
}

}  // namespace corvane::chat::host_actions
