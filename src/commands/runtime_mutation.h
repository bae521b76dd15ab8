// How an extension command hands its change of the enabled skills, plugins and MCP servers to
// the running agent sessions.
//
// A command writes its change first and then records it here. A change that adds or alters
// something takes a new reload generation from the pool, writes it on the registry rows that
// wait for it, and only then makes sure the pool's reload worker runs: a worker started
// earlier could re-prepare a session from the old registry and apply the generation before the
// change is bound. A change that takes something away (an MCP server switched off or removed,
// a skill or plugin switched off or uninstalled) is a capability revocation: the sessions that
// hold it are shut down now and come back on fresh runtimes.
//
// Nothing here fails its caller: a failed step is a warning in the log, and the answer only
// says whether a change was recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acp/ledger/reload_state.h"
#include "core/task.h"

namespace corvane::services {
class Database;
}

namespace corvane::commands {

struct AppState;

enum class RuntimeMutationKind : std::uint8_t {
  resource_enabled,     // a skill or plugin switched on or installed: generation on its row
  mcp_saved,            // an MCP server saved: generation on its row
  mcp_enabled,          // an MCP server switched on: generation on its row
  mcp_disabled,         // an MCP server switched off: revocation
  mcp_removed,          // an MCP server removed: revocation
  resource_revoked,     // a skill or plugin switched off or uninstalled: revocation
  resources_installed,  // no single resource: every pending row gets one new generation
};

struct RuntimeMutationRequest {
  RuntimeMutationKind kind = RuntimeMutationKind::resources_installed;
  // The skill, plugin or MCP server id; unused for resources_installed.
  std::string resource_id;
  // The runtime fingerprints before the first write and after the last one; none where
  // computing one failed.
  std::optional<std::string> fingerprint_before;
  std::optional<std::string> fingerprint_after;
  // The caller's own word that it changed something; decides only when a fingerprint is
  // missing.
  bool changed = false;
};

// True when the change was recorded, false when it was judged no change.
Task<bool> record_runtime_mutation(AppState& state, RuntimeMutationRequest request);

// The runtime fingerprint of the enabled extension set now; none when it cannot be computed
// (a warning), so that the caller's own word decides.
Task<std::optional<std::string>> runtime_fingerprint_or_none(AppState& state);

// One change of the enabled skills, plugins or MCP servers, taken between two runtime
// fingerprints: every install, uninstall and switch of the registry goes through it. `begin`
// takes the fingerprint before the first write; `finish` the one after the last and records the
// change. A resources_installed finish with `changed` = "the service says it changed something"
// binds the pending rows to one reload generation when the fingerprints differ, or, without
// both, when `changed` holds.
class RuntimeChange {
 public:
  static Task<RuntimeChange> begin(AppState& state);

  // True when a change was recorded.
  Task<bool> finish(RuntimeMutationKind kind, std::string resource_id, bool changed);
  // Records the change without comparing fingerprints: for a change known to be partly applied
  // (a resource switched off before a later step failed).
  Task<bool> finish_regardless(RuntimeMutationKind kind, std::string resource_id);

 private:
  explicit RuntimeChange(AppState& state) : state_(&state) {}
  AppState* state_;
  std::optional<std::string> before_;
};

// Under the pool lock: stores the fingerprint when one is given and requests a reload of every
// session; the new generation. The worker is not started here. 0 without a pool.
Task<std::uint64_t> begin_runtime_mutation(AppState& state, std::optional<std::string> fingerprint_after);

// Binds every pending registry row (reload asked for, no generation yet) to a new generation,
// then makes sure the reload worker runs. Also for commands that mark rows pending themselves.
Task<void> bind_pending_runtime_flags(AppState& state, std::optional<std::string> fingerprint);

struct ProjectReloadRequest {
  std::uint64_t requested_generation = 0;
  acp::RuntimeReloadStatus status;  // of the whole pool right after the request
};

// Under the pool lock: requests a reload of the sessions of the project at `project_root` (by
// its canonical path: the pool matches a session by its project path with case kept), makes
// sure the reload worker runs and reads the pool's reload status. Without a pool: generation 0
// and an applied status.
Task<ProjectReloadRequest> request_project_reload(AppState& state, std::string project_root,
                                                  std::string_view source);

// Runtime preparations made before this call are not reused.
void invalidate_runtime_preparations(AppState& state);

// The generation on one row of extension_resources / mcp_servers; a row that does not exist
// is no error. A failure is a warning.
Task<void> persist_extension_reload_generation(services::Database& db, std::string resource_id,
                                               std::uint64_t generation);
Task<void> persist_mcp_reload_generation(services::Database& db, std::string server_id,
                                         std::uint64_t generation);

}  // namespace corvane::commands
