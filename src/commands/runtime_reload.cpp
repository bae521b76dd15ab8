#include "commands/runtime_reload.h"

#include "acp/ledger/pool.h"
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
  acp::SessionReloadState status;
  {
    auto lock = co_await state.acp_pool->lock();
    status = state.acp_pool->manager().runtime_reload_status(*session_id);
  }
  co_return nlohmann::json(acp::reload_status_json(status));
}

CommandTask chat_runtime_reload_retry(AppState& state, const CommandContext&,
                                           const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_runtime_reload_retry", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.acp_pool) co_return Error::plain(kPoolNotReady);
  Status retried;
  {
    auto lock = co_await state.acp_pool->lock();
    retried = state.acp_pool->manager().retry_runtime_reload(*session_id);
  }
  if (!retried) co_return std::move(retried).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
