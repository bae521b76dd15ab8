#include "app/runtime_credentials.h"

#include "core/logging.h"
#include "services/db/database.h"
#include "services/lumidex/capability_settings.h"

namespace corvane::app {

Task<std::optional<acp::LumidexCredentials>> AppRuntimeCredentials::lumidex() {
  if (!db_) co_return std::nullopt;
  auto settings = co_await lumidex::validate_capability_mcp_settings(*db_);
  if (!settings) {
    log_target("extensions")
        ->warn("Lumidex capability MCP settings refused; the session starts without the server error={}",
               settings.error().text());
    co_return std::nullopt;
  }
  if (!*settings) co_return std::nullopt;
  co_return acp::LumidexCredentials{std::move((*settings)->token), std::move((*settings)->project_id)};
}

}  // namespace corvane::app
