/*
 * Answers the active environment's web address from the configuration store and hands the store's
 * own error on when there is none.
 */
#include "commands/lumidex.h"

#include "services/lumidex/config_store.h"

namespace corvane::commands {

Result<nlohmann::json> lumidex_get_web_base_url(AppState&, const CommandContext&,
                                                const nlohmann::json&) {
  auto url = lumidex::active_web_base_url();
  if (!url) return std::move(url).error();
  return nlohmann::json(std::move(*url));
}

}  // namespace corvane::commands
