/*
 * Pairs the active environment's client token from the program's config store with its project id
 * from the settings database, answering with none unless both are present.
 */
#include "services/lumidex/capability_settings.h"

#include <fmt/format.h>

#include "core/text.h"
#include "services/db/database.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/config_store.h"

namespace corvane::lumidex {

std::string capability_project_id_key(LumidexEnvironment env) {
  // Production is spelled "prod" in the key, while environment_name gives "production"; using that
  // name directly would look up a different setting.
  const std::string_view name = env == LumidexEnvironment::production ? "prod" : environment_name(env);
  return fmt::format("lumidex_mcp_{}_project_id", name);
}

Task<Result<std::optional<CapabilityMcpSettings>>> validate_capability_mcp_settings(services::Database& db) {
  const LumidexEnvironment env = lumidex_active_environment();
  auto environment = LumidexConfigStore::process().active_environment();
  if (!environment) co_return std::move(environment).error();
  auto project = co_await db.get_setting(capability_project_id_key(env));
  if (!project) co_return std::move(project).error();

  const std::string token(trim(environment->mcp.external_client_token));
  const std::string project_id(project->has_value() ? trim(**project) : std::string_view{});
  // Absence is decided before the token is checked: a token "abc" with no project id answers none,
  // and kTokenRefused appears only once a project id exists too.
  if (token.empty() || project_id.empty()) co_return std::optional<CapabilityMcpSettings>();
  if (Status valid = validate_external_client_token(token); !valid) co_return std::move(valid).error();
  co_return std::optional<CapabilityMcpSettings>(CapabilityMcpSettings{token, project_id});
}

}  // namespace corvane::lumidex
