// The agent's own session id stored with a chat session (sessions.acp_session_id), written once
// a dispatched input's runtime is ready, so that later starts can restore the agent history.
//
// persist_dispatch_session_id checks, before reading the id, before writing it and after, that
// the runtime instance the dispatch was bound to is still the session's instance in the pool;
// and it never silently replaces a stored id that belongs to another agent session. The pool is
// reached through DispatchBinding, the seam the connection pool implements.
//
// Errors: the constants below, the read's "SESSION_NOT_FOUND: 会话不存在", or the database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "services/db/sqlite.h"

namespace corvane::services {
class Database;
}

namespace corvane::services::endpoints {

inline constexpr std::string_view kInstanceChanged = "RUN_INSTANCE_CHANGED: 原就绪实例已变化";
inline constexpr std::string_view kSessionIdMissing = "ACP_SESSION_ID_MISSING: 就绪实例没有会话身份";
inline constexpr std::string_view kSessionIdChanged = "ACP_SESSION_ID_CHANGED: 持久会话身份已变化";
inline constexpr std::string_view kSessionGoneOrArchived = "ACP_SESSION_ID_CHANGED: 会话不存在或已归档";
inline constexpr std::string_view kSessionNotFound = "SESSION_NOT_FOUND: 会话不存在";

// The pool's view of one dispatch.
class DispatchBinding {
 public:
  enum class Check { bound, changed, mock };
  virtual ~DispatchBinding() = default;
  // Under the pool's lock: is the session admitted with a runtime of this instance id, and is
  // that runtime a live agent process (not the mock)?
  virtual Task<Check> check(std::string_view session_id, std::uint64_t instance_id) = 0;
  // The runtime's agent session id, read under the runtime's own lock (empty when none).
  virtual Task<std::string> read_agent_session_id(std::string_view session_id) = 0;
};

// One transaction: the stored id must be absent with no previous id given, or equal the
// previous or the new id; the unarchived row then takes the new id.
Status store_agent_session_id(db::Connection& conn, std::string_view session_id,
                              const std::optional<std::string>& previous, std::string_view new_id);

// The stored id, or nothing for a mock runtime.
Task<Result<std::optional<std::string>>> persist_dispatch_session_id(
    DispatchBinding& pool, Database& db, std::string session_id, std::uint64_t instance_id,
    std::optional<std::string> previous);

}  // namespace corvane::services::endpoints
