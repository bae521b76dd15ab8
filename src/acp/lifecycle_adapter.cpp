/*
 * Keeps a tree of lifecycle scopes with one root, sessions below it and agent instances below
 * those. Session scopes are made on demand and remembered in a map, so instances of one session
 * share a parent; instance scopes are not remembered but handed to the caller with a new readiness
 * barrier. Taking a session scope out only forgets it here, and its disposal is left to the
 * caller.
 */
#include "acp/lifecycle_adapter.h"

#include <fmt/format.h>

namespace corvane::acp {

namespace rl = runtime_lifecycle;

std::string session_scope_name(std::string_view session_id) {
  return std::string(kSessionScopePrefix) + std::string(session_id);
}

// Instance 3 of generation 2 becomes "acp-instance:3:g2".
std::string instance_scope_name(std::uint64_t instance, std::uint64_t generation) {
  return fmt::format("acp-instance:{}:g{}", instance, generation);
}

AcpLifecycleAdapter AcpLifecycleAdapter::new_root() {
  auto root = rl::RuntimeScope::new_root(std::string(kRootScopeName));
  // A fresh root is Pending, so both steps are always allowed.
  (void)rl::lifecycle_transition(*root, rl::LifecycleState::Loading);
  (void)rl::lifecycle_transition(*root, rl::LifecycleState::Active);
  return AcpLifecycleAdapter(std::move(root));
}

Result<rl::RuntimeScope::Ptr> AcpLifecycleAdapter::session_scope(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second;
  auto scope = rl::RuntimeScope::child(root_, session_scope_name(session_id));
  if (!scope) return std::move(scope).error();
  (void)rl::lifecycle_transition(**scope, rl::LifecycleState::Loading);
  (void)rl::lifecycle_transition(**scope, rl::LifecycleState::Active);
  // Stored only once the child exists, so a refused creation leaves no entry and the next call
  // tries again.
  sessions_[session_id] = *scope;
  return *scope;
}

Result<rl::LifecycleHandle> AcpLifecycleAdapter::create_instance(const std::string& session_id,
                                                                 std::uint64_t instance,
                                                                 std::uint64_t generation) {
  auto session = session_scope(session_id);
  if (!session) return std::move(session).error();
  auto scope = rl::RuntimeScope::child(*session, instance_scope_name(instance, generation));
  if (!scope) return std::move(scope).error();
  if (auto s = rl::lifecycle_transition(**scope, rl::LifecycleState::Loading); !s) {
    return std::move(s).error();  // disposed in the meantime: reported, never fatal
  }
  // The scope is handed over still Loading, unlike the root and session scopes, which are made
  // Active at once.
  return rl::LifecycleHandle{std::move(*scope), rl::RuntimeReadiness::for_connection()};
}

std::optional<rl::RuntimeScope::Ptr> AcpLifecycleAdapter::take_session_scope(
    const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element. A later session_scope call for
  // the same id creates a new scope.
  auto scope = std::move(it->second);
  sessions_.erase(it);
  return scope;
}

}  // namespace corvane::acp
