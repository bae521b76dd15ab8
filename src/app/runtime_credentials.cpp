/*
 * Answers an agent launch's two credential questions from the database, keeping no credential
 * between calls. Both coroutines turn failure into an empty optional, so the caller cannot tell a
 * missing setting from a refused one. Of the two, the Lumidex path alone logs a refusal here.
 */
#include "app/runtime_credentials.h"

#include "core/json_strict.h"
#include "core/logging.h"
#include "core/text.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/lumidex/capability_settings.h"
#include "services/tfs_client/config_row.h"

namespace corvane::app {

Task<std::optional<acp::TfsCredentials>> AppRuntimeCredentials::tfs() {
  if (!db_) co_return std::nullopt;
  auto read = co_await db_->run([](services::db::Connection& c) { return services::tfs::read_tfs_config_row(c); });
  if (!read) co_return std::nullopt;
  auto pat = db_->credentials().decode(read->row.encrypted_pat);
  if (!pat || is_blank(*pat)) co_return std::nullopt;
  std::string collections_text = services::tfs::collections_json_text(read->row.collections);
  auto collections = parse_json_strict(collections_text);
  acp::TfsCredentials out;
  out.token = std::move(*pat);
  // Collections text that does not parse costs just the default collection: the token is still
  // returned.
  if (collections)
    out.collection = acp::choose_tfs_collection(*collections, read->row.selected_collection).value_or("");
  co_return out;
}

Task<std::optional<acp::LumidexCredentials>> AppRuntimeCredentials::lumidex() {
  if (!db_) co_return std::nullopt;
  auto settings = co_await lumidex::validate_capability_mcp_settings(*db_);
  if (!settings) {
    log_target("extensions")
        ->warn("Lumidex capability MCP settings refused; the session starts without the server error={}",
               settings.error().text());
    co_return std::nullopt;
  }
  // The outer result was the check's failure, logged above; an empty inner value means the check
  // passed without settings, so nothing is logged.
  if (!*settings) co_return std::nullopt;
  co_return acp::LumidexCredentials{std::move((*settings)->token), std::move((*settings)->project_id)};
}

}  // namespace corvane::app
