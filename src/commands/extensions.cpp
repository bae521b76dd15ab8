#include "commands/extensions.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "commands/runtime_mutation.h"
#include "services/marketplace_install/mcp_config.h"

namespace corvane::commands {

CommandTask extension_runtime_reload(AppState& state, const CommandContext&, const nlohmann::json&) {
  // Installed marketplace packages first: a spec whose paths no longer match its folder is
  // rewritten and marked for this reload.
  bool resynced = false;
  if (state.db) {
    auto synced = co_await services::marketplace::sync_marketplace_mcp_specs(*state.db);
    if (!synced) co_return std::move(synced).error();
    resynced = *synced;
  }
  bool rearmed = false;
  if (state.acp_pool) rearmed = co_await acp::request_extension_reload(state.acp_pool);
  if (!rearmed || resynced) co_await bind_pending_runtime_flags(state, std::nullopt);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
