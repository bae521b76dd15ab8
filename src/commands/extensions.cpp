#include "commands/extensions.h"

#include "acp/ledger/pool.h"
#include "commands/context/app_state.h"
#include "commands/runtime_mutation.h"

namespace corvane::commands {

CommandTask extension_runtime_reload(AppState& state, const CommandContext&, const nlohmann::json&) {
  bool rearmed = false;
  if (state.acp_pool) {
    auto lock = co_await state.acp_pool->lock();
    rearmed = state.acp_pool->manager().request_extension_reload();
  }
  if (!rearmed) co_await bind_pending_runtime_flags(state, std::nullopt);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
