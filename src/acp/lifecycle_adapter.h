// The agent connections' part of the lifecycle tree: the root "claude-acp-root", one session
// scope "acp-session:<id>" per chat session, and below it one instance scope
// "acp-instance:<instance>:g<generation>" per started agent instance, with its readiness
// barrier of the dependencies 0 to 3.
//
// The pool record owns one adapter and calls it only under the pool lock; the adapter itself
// is not synchronised. Scopes handed out are shared and thread-safe on their own. A scope taken
// out with take_session_scope is the caller's to dispose (after releasing the pool lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "runtime_lifecycle/readiness.h"
#include "runtime_lifecycle/scope.h"

namespace corvane::acp {

inline constexpr std::string_view kRootScopeName = "claude-acp-root";
inline constexpr std::string_view kSessionScopePrefix = "acp-session:";
inline constexpr std::string_view kConnectionEffectName = "claude-acp-connection";
inline constexpr std::string_view kMockEffectName = "claude-acp-mock-tasks";

std::string session_scope_name(std::string_view session_id);
std::string instance_scope_name(std::uint64_t instance, std::uint64_t generation);

class AcpLifecycleAdapter {
 public:
  // The root, moved to Loading and then Active.
  static AcpLifecycleAdapter new_root();

  const runtime_lifecycle::RuntimeScope::Ptr& root() const { return root_; }

  // The session's scope, created (Loading, then Active) under the root when missing.
  // RUNTIME_SCOPE_CLOSED once the root is disposing.
  Result<runtime_lifecycle::RuntimeScope::Ptr> session_scope(const std::string& session_id);

  // A new Loading instance scope under the session's scope, with a fresh barrier 0..3.
  // RUNTIME_SCOPE_CLOSED (an error, never a crash) when the session or the root is disposing.
  Result<runtime_lifecycle::LifecycleHandle> create_instance(const std::string& session_id,
                                                             std::uint64_t instance,
                                                             std::uint64_t generation);

  // Takes the session's scope out of the map (nullopt when there is none).
  std::optional<runtime_lifecycle::RuntimeScope::Ptr> take_session_scope(
      const std::string& session_id);

  std::size_t session_count() const { return sessions_.size(); }

 private:
  explicit AcpLifecycleAdapter(runtime_lifecycle::RuntimeScope::Ptr root)
      : root_(std::move(root)) {}

  runtime_lifecycle::RuntimeScope::Ptr root_;
  std::map<std::string, runtime_lifecycle::RuntimeScope::Ptr, std::less<>> sessions_;
};

}  // namespace corvane::acp
