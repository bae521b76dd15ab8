/*
 * Stores the agent's session id for a chat session. The coroutine checks the pool's instance
 * around each wait, and the transaction guards the stored id against a conflicting writer.
 */
#include "services/endpoints/session_identity.h"

#include "services/db/database.h"
#include "services/db/session_store.h"

namespace corvane::services::endpoints {

Status store_agent_session_id(db::Connection& conn, std::string_view session_id,
                              const std::optional<std::string>& previous, std::string_view new_id) {
  // An immediate transaction takes the write lock before the read, so no other writer can change
  // the id between the test and the update.
  auto tx = db::Transaction::begin(conn, db::TxKind::immediate);
  if (!tx) return std::move(tx).error();
  auto row = db::query_acp_session_id(conn, session_id);
  if (!row) {
    if (row.error() == Error::plain(std::string(kSessionNotFoundCode)))
      return Error::from_text(kSessionNotFound);
    return std::move(row).error();
  }
  const std::optional<std::string>& stored = *row;
  // With "A" stored, previous "A" and new "B" pass, and so does repeating the write once "B" is
  // stored; a stored "C" is refused. A previous id with nothing stored is refused too.
  const bool allowed = stored ? ((previous && *stored == *previous) || *stored == new_id)
                              : !previous.has_value();
  if (!allowed) return Error::from_text(kSessionIdChanged);
  auto changed = db::set_agent_session_id(conn, session_id, new_id);
  if (!changed) return std::move(changed).error();
  if (*changed != 1) return Error::from_text(kSessionGoneOrArchived);
  return tx->commit();
}

Task<Result<std::optional<std::string>>> persist_dispatch_session_id(
    DispatchBinding& pool, Database& db, std::string session_id, std::uint64_t instance_id,
    std::optional<std::string> previous) {
  auto first = co_await pool.check(session_id, instance_id);
  if (first == DispatchBinding::Check::changed) co_return Error::from_text(kInstanceChanged);
  if (first == DispatchBinding::Check::mock) co_return std::optional<std::string>();
  std::string id = co_await pool.read_agent_session_id(session_id);
  if (id.empty()) co_return Error::from_text(kSessionIdMissing);
  // The instance may have been replaced during the read; here a mock also counts as changed.
  if (co_await pool.check(session_id, instance_id) != DispatchBinding::Check::bound)
    co_return Error::from_text(kInstanceChanged);
  auto job = [sid = session_id, previous, id](db::Connection& c) {
    return store_agent_session_id(c, sid, previous, id);
  };
  Status stored = co_await db.run(std::move(job));
  if (!stored) co_return std::move(stored).error();
  // A change found now reports an error, but the committed id stays in the row.
  if (co_await pool.check(session_id, instance_id) != DispatchBinding::Check::bound)
    co_return Error::from_text(kInstanceChanged);
  co_return std::optional<std::string>(std::move(id));
}

}  // namespace corvane::services::endpoints
