/*
 * Reports and changes how the capability server is set up. The status joins the given store's view
 * of the active environment with the project id kept in the database, and saving writes that id
 * under the same key, so a later status read in the same environment shows it.
 */
#include "services/lumidex/capability_status.h"

#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/lumidex/capability_mcp.h"
#include "services/lumidex/capability_settings.h"
#include "services/lumidex/config_store.h"

namespace corvane::lumidex {

Result<std::optional<std::string>> read_stored_client_token(const std::optional<std::string>& stored,
                                                            const services::CredentialCodec& codec) {
  if (!stored || is_blank(*stored)) return std::optional<std::string>();
  std::string token = *stored;
  if (services::is_stored_credential(token)) {
    // A failed decode is not an error of its own: the text stays as it was and has to pass the
    // prefix check below.
    if (auto plain = codec.decode(token)) token = std::move(*plain);
  }
  if (Status valid = validate_external_client_token(token); !valid) return std::move(valid).error();
  return std::optional<std::string>(std::move(token));
}

Task<Result<LumidexMcpStatus>> read_capability_mcp_status(services::Database& db, const LumidexConfigStore& store) {
  const LumidexEnvironment env = lumidex_active_environment();
  auto config = store.environment(env);
  if (!config) co_return std::move(config).error();
  auto project = co_await db.get_setting(capability_project_id_key(env));
  if (!project) co_return std::move(project).error();
  LumidexMcpStatus status;
  // A token that fails the check shows as not configured, where validate_capability_mcp_settings
  // would return an error for it.
  status.token_configured = validate_external_client_token(trim(config->mcp.external_client_token)).ok();
  status.project_id = project->value_or("");
  status.endpoint_url = config->mcp.capability_url;
  status.environment = std::string(environment_name(env));
  co_return status;
}

Task<Status> save_capability_project_id(services::Database& db, std::string project_id) {
  // The untrimmed value is checked and the trimmed one stored, so " p1 " is kept as "p1".
  if (Status valid = validate_capability_project_id(project_id); !valid) co_return valid;
  co_return co_await db.set_setting(capability_project_id_key(lumidex_active_environment()),
                                    std::string(trim(project_id)));
}

}  // namespace corvane::lumidex
