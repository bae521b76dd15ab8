/*
 * Turns a finished change of skills, plugins or MCP servers into reload or shutdown work for the
 * session pool, plus marks on database rows. RuntimeChange takes a fingerprint on either side of
 * the change and hands both to record_runtime_mutation. That drops a change that made no
 * difference and sends the others down one of three paths: a revocation, one generation for the
 * pending rows, or one generation for a single row. Both generation paths keep the same order: get
 * the number from the pool, write it to the database, then start the worker. Steps whose pool or
 * database is absent from AppState are skipped.
 */
#include "commands/runtime_mutation.h"

#include <nlohmann/json.hpp>

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "core/logging.h"
#include "services/db/database.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/extensions/project_skills.h"
#include "services/extensions/runtime_fingerprint.h"

namespace corvane::commands {
namespace {

constexpr std::string_view kCapabilityRevoked = "capability_revoked";

// These kinds leave record_runtime_mutation before a reload generation is requested. A new kind
// that is not listed here falls through to the generation paths, where the last one treats
// everything but resource_enabled as an MCP server.
bool is_revocation(RuntimeMutationKind kind) {
  return kind == RuntimeMutationKind::mcp_disabled || kind == RuntimeMutationKind::mcp_removed ||
         kind == RuntimeMutationKind::resource_revoked;
}

bool is_mcp_switch(RuntimeMutationKind kind) {
  return kind == RuntimeMutationKind::mcp_enabled || kind == RuntimeMutationKind::mcp_disabled;
}

// A generation the database cannot hold is never written, wrapped or cut: the row keeps what it
// had and the reload stays requested.
std::optional<std::int64_t> stored_or_warn(std::uint64_t generation, std::string_view what) {
  auto stored = acp::storable_generation(generation);
  if (!stored)
    log_target(kShellTarget)->warn("{} generation={} error=reload generation out of the stored range", what, generation);
  return stored;
}

Task<void> ensure_worker(AppState& state) {
  if (!state.acp_pool) co_return;
  co_await acp::ensure_reload_worker(state.acp_pool);
}

}  // namespace

void invalidate_runtime_preparations(AppState& state) {
  if (state.project_skills) state.project_skills->invalidate_runtime_preparations();
}

Task<std::uint64_t> begin_runtime_mutation(AppState& state, std::optional<std::string> fingerprint_after) {
  if (!state.acp_pool) co_return 0;
  co_return co_await acp::begin_mutation_reload(state.acp_pool, std::move(fingerprint_after));
}

Task<ProjectReloadRequest> request_project_reload(AppState& state, std::string project_root,
                                                  std::string_view source) {
  ProjectReloadRequest out;
  if (!state.acp_pool) co_return out;
  acp::ReloadRequested requested = co_await acp::request_reload(
      state.acp_pool, acp::ReloadScope::project(acp::ProjectPath{std::move(project_root), false}), std::string(source));
  out.requested_generation = requested.generation;
  out.status = requested.status;
  co_return out;
}

namespace {

// One row's generation through `mark` (a Database member); a failure is the warning named.
template <class Mark>
Task<void> persist_row_generation(services::Database& db, Mark mark, std::string id, std::uint64_t generation,
                                  std::string_view warning, std::string_view id_field) {
  auto stored = stored_or_warn(generation, warning);
  if (!stored) co_return;
  // The id is passed without a move because the warning below still names it after the write.
  Status written = co_await (db.*mark)(id, *stored);
  if (!written)
    log_target(kShellTarget)
        ->warn("{} {}={} generation={} error={}", warning, id_field, id, generation, written.error().text());
}

}  // namespace

Task<void> persist_extension_reload_generation(services::Database& db, std::string resource_id,
                                               std::uint64_t generation) {
  // The warning and field name are held as views while the write is suspended, so they must
  // outlive it; string literals do.
  co_await persist_row_generation(db, &services::Database::mark_extension_resource_reload_required,
                                  std::move(resource_id), generation, "Failed to persist extension reload generation",
                                  "resource_id");
}

Task<void> persist_mcp_reload_generation(services::Database& db, std::string server_id, std::uint64_t generation) {
  co_await persist_row_generation(db, &services::Database::mark_mcp_server_reload_required, std::move(server_id),
                                  generation, "Failed to persist MCP reload generation", "server_id");
}

Task<void> bind_pending_runtime_flags(AppState& state, std::optional<std::string> fingerprint) {
  constexpr std::string_view kWarning = "Failed to bind pending runtime flags to reload generation";
  const std::uint64_t generation = co_await begin_runtime_mutation(state, std::move(fingerprint));
  if (state.db) {
    if (auto stored = stored_or_warn(generation, kWarning)) {
      Status bound = co_await state.db->mark_runtime_reload_required(*stored);
      if (!bound) log_target(kShellTarget)->warn("{} generation={} error={}", kWarning, generation, bound.error().text());
    }
  }
  // Runs even when the write above failed or was skipped: the pool already holds the reload
  // request, and only the mark on the rows is lost.
  co_await ensure_worker(state);
}

Task<bool> record_runtime_mutation(AppState& state, RuntimeMutationRequest request) {
  // Two fingerprints outrank the caller's flag. With "a" before and "a" after the answer is false
  // even if changed is true; with "a" and "b" the change is recorded even if changed is false.
  // When either one is missing, changed alone decides.
  if (request.fingerprint_before && request.fingerprint_after) {
    if (*request.fingerprint_before == *request.fingerprint_after) co_return false;
  } else if (!request.changed) {
    co_return false;
  }

  const RuntimeMutationKind kind = request.kind;
  // A switch changes which servers a session binds, not what a preparation holds.
  if (!is_mcp_switch(kind)) invalidate_runtime_preparations(state);

  nlohmann::json changed = nlohmann::json::object();
  changed["source"] = "extensions";
  changed["resource_id"] =
      kind == RuntimeMutationKind::resources_installed ? nlohmann::json(nullptr) : nlohmann::json(request.resource_id);
  services::record_connection_diagnostic("runtime_configuration_changed", changed);

  if (is_revocation(kind)) {
    nlohmann::json revoked = nlohmann::json::object();
    revoked["resource_id"] = request.resource_id;
    services::record_connection_diagnostic("runtime_capability_revoked", revoked);
    // Without a pool there is no session to shut down, yet the change still counts as recorded.
    // This path takes no generation and writes no row.
    if (state.acp_pool)
      co_await state.acp_pool->apply_revocation(acp::ReloadScope::capability(request.resource_id),
                                                std::string(kCapabilityRevoked));
    co_return true;
  }
  if (kind == RuntimeMutationKind::resources_installed) {
    co_await bind_pending_runtime_flags(state, std::move(request.fingerprint_after));
    co_return true;
  }

  const std::uint64_t generation = co_await begin_runtime_mutation(state, std::move(request.fingerprint_after));
  if (state.db) {
    // The kinds that get this far are resource_enabled, mcp_saved and mcp_enabled, so the else
    // branch deals with MCP servers only.
    if (kind == RuntimeMutationKind::resource_enabled)
      co_await persist_extension_reload_generation(*state.db, request.resource_id, generation);
    else
      co_await persist_mcp_reload_generation(*state.db, request.resource_id, generation);
  }
  // Started only once the row carries the generation, so that the round this change starts
  // ends by marking the row applied.
  co_await ensure_worker(state);
  co_return true;
}

Task<std::optional<std::string>> runtime_fingerprint_or_none(AppState& state) {
  // No runtime or no database gives none without a warning; only a failed computation is logged.
  if (!state.runtime || !state.db) co_return std::nullopt;
  auto fingerprint = co_await services::extensions::compute_runtime_fingerprint(*state.runtime, *state.db);
  if (!fingerprint) {
    log_target(kShellTarget)->warn("Runtime fingerprint unavailable error={}", fingerprint.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*fingerprint);
}

Task<RuntimeChange> RuntimeChange::begin(AppState& state) {
  RuntimeChange change(state);
  // This must complete before the command's first write. Taken later, it would already contain the
  // change, match the second fingerprint, and make finish drop a real change as no change.
  change.before_ = co_await runtime_fingerprint_or_none(state);
  co_return change;
}

Task<bool> RuntimeChange::finish(RuntimeMutationKind kind, std::string resource_id, bool changed) {
  auto after = co_await runtime_fingerprint_or_none(*state_);
  // before_ is moved out here, so one RuntimeChange serves one finish. The object keeps only a
  // pointer to AppState, which has to outlive it.
  co_return co_await record_runtime_mutation(
      *state_, {kind, std::move(resource_id), std::move(before_), std::move(after), changed});
}

Task<bool> RuntimeChange::finish_regardless(RuntimeMutationKind kind, std::string resource_id) {
  // Two absent fingerprints with changed set to true pass both early exits, so the change is
  // recorded in every case. For a kind that takes a generation, the pool then gets no new
  // fingerprint either.
  co_return co_await record_runtime_mutation(*state_, {kind, std::move(resource_id), std::nullopt, std::nullopt, true});
}

}  // namespace corvane::commands
