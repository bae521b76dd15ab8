#include "commands/chat_preheat.h"

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "acp/runtime_prep/runtime_preparation.h"
#include "acp/startup/runtime_progress.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/chat_send.h"
#include "chat/dispatch/chat_request.h"
#include "services/db/database.h"
#include "services/db/registry_store.h"
#include "services/db/session_store.h"
#include "services/endpoints/context_capacity.h"

namespace corvane::commands {
namespace {

constexpr std::string_view kExpertNeedsRealRuntime = "专家模式需要真实 ACP 运行时，请检查 Sidecar 安装";

constexpr std::string_view kHistoryUnavailable =
    "ACP_HISTORY_UNAVAILABLE: 无法安全恢复此会话的历史。原会话与恢复关联已保留，请确认原项目目录及 Claude "
    "历史文件可用后重试；如需继续工作，请使用新建会话另开独立会话。";

}  // namespace

CommandTask chat_preheat(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::string>(state, "chat_preheat", json, "session_id", "project_path");
  if (!call) co_return std::move(call).error();
  auto& [session_id, project_path, db] = *call;
  if (!state.acp_pool || !state.acp_launcher) co_return Error::plain("connection pool is not ready");

  auto expert = co_await chat::dispatch::resolve_session_expert(dispatch_services(state), session_id,
                                                                       project_path);
  if (!expert) co_return std::move(expert).error();

  // The stored agent session: the history a new connection restores.
  auto history = co_await db->get_acp_session_id(session_id);
  if (!history) co_return Error::plain(std::string(kHistoryUnavailable));

  // The session's endpoint and model, recorded in the pool.
  auto job = [sid = session_id](services::db::Connection& c) {
    return acp::AcpConnectionManager::read_selection_inputs(c, sid);
  };
  auto inputs = co_await db->run(std::move(job));
  if (!inputs) co_return std::move(inputs).error();
  acp::SessionLedger ledger(state.acp_pool, session_id);
  auto pooled = co_await ledger.resolve_selection_for_preheat(std::move(*inputs));
  if (!pooled) co_return std::move(pooled).error();
  const bool was_pooled = *pooled;

  std::optional<std::string> history_id = *history;
  auto started = co_await state.acp_launcher->preheat(session_id, acp::ProjectPath{project_path, false},
                                                      std::move(history_id));
  if (!started) co_return std::move(started).error();
  const bool needs_real = expert->expert;
  auto progress = co_await ledger.read_runtime(
      [&](const acp::AcpRuntimeHandle* entry,
          const services::DiagnosticContext& context) -> Result<acp::RuntimeProgress::Ptr> {
        // An expert works only with a real agent: a stand-in connection cannot carry its runtime.
        if (needs_real && entry && entry->kind == acp::AcpRuntimeHandle::Kind::mock)
          return Error::plain(std::string(kExpertNeedsRealRuntime));
        if (was_pooled && entry) return acp::RuntimeProgress::current(context);
        return acp::RuntimeProgress::Ptr();
      });
  if (!progress) co_return std::move(progress).error();
  // A new connection's listener sent its first snapshot already. One that was pooled sent its
  // start-up events long ago: a window opening the session now (a reloaded page) learns from
  // this one where the start-up stands.
  if (*progress) (*progress)->announce();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
