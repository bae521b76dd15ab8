/*
 * Answers the window's questions about one session's reload by building a short-lived
 * SessionLedger over the pool for a single call. Both commands check the session id first and the
 * pool second, so a bad argument is reported as such even while there is no pool.
 */
#include "commands/runtime_reload.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"

namespace corvane::commands {
namespace {

constexpr const char* kPoolNotReady = "connection pool is not ready";

}  // namespace

CommandTask chat_runtime_reload_status(AppState& state, const CommandContext&,
                                            const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_runtime_reload_status", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.acp_pool) co_return Error::plain(kPoolNotReady);
  // The status comes back as a plain value, not a result, so past the two checks above this
  // command has no error to pass on.
  const acp::SessionReloadState status = co_await acp::SessionLedger(state.acp_pool, *session_id).reload_status();
  co_return nlohmann::json(acp::reload_status_json(status));
}

CommandTask chat_runtime_reload_retry(AppState& state, const CommandContext&,
                                           const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_runtime_reload_retry", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.acp_pool) co_return Error::plain(kPoolNotReady);
  // A refused retry reaches the window as the ledger's own error; null means the retry was
  // accepted.
  Status retried = co_await acp::SessionLedger(state.acp_pool, *session_id).retry_reload();
  if (!retried) co_return std::move(retried).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
