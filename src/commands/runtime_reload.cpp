#include "commands/runtime_reload.h"

#include "acp/connection/pool.h"
#include "app/app_state.h"
#include "app/command_args.h"

namespace corvane::commands {
namespace {

constexpr const char* kPoolNotReady = "connection pool is not ready";

}  // namespace

app::CommandTask chat_runtime_reload_status(app::AppState& state, const app::CommandContext&,
                                            const nlohmann::json& json) {
  app::CommandArgs args("chat_runtime_reload_status", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.acp_pool) co_return Error::plain(kPoolNotReady);
  acp::SessionReloadState status;
  {
    auto lock = co_await state.acp_pool->lock();
    status = state.acp_pool->manager().runtime_reload_status(*session_id);
  }
  co_return nlohmann::json(acp::reload_status_json(status));
}

app::CommandTask chat_runtime_reload_retry(app::AppState& state, const app::CommandContext&,
                                           const nlohmann::json& json) {
  app::CommandArgs args("chat_runtime_reload_retry", json);
  auto session_id = args.required<std::string>("session_id");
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
