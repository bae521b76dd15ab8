#include "commands/extensions.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "commands/runtime_mutation.h"

namespace corvane::commands {

CommandTask extension_runtime_reload(AppState& state, const CommandContext&, const nlohmann::json&) {
  bool rearmed = false;
  if (state.acp_pool) rearmed = co_await acp::request_extension_reload(state.acp_pool);
  if (!rearmed) co_await bind_pending_runtime_flags(state, std::nullopt);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
