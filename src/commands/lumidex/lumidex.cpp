/*
 * Turns window calls into requests to the Lumidex services and their results into JSON. The
 * handlers that speak for the user first borrow the auth service from the state, then derive an
 * identity or a credential from it, and only then build an address or fetch data. The two
 * capability server handlers go through the database instead and answer with a freshly read
 * status. A failing step ends the handler with that step's error, so later steps can rely on the
 * earlier values.
 */
#include "commands/lumidex/lumidex.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/reload_requests.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/json_write.h"
#include "services/auth/auth_state.h"
#include "services/lumidex/capability_status.h"
#include "services/lumidex/config_store.h"
#include "services/lumidex/projects.h"
#include "services/lumidex/sso.h"

namespace corvane::commands {
namespace {

// The sign-in state is loaded at start-up; a state without it has nobody signed in.
Result<services::AuthService*> auth_of(AppState& state) {
  // The pointer returned below is borrowed: the state keeps ownership, so callers use it only
  // while the state lives.
  if (!state.auth) return Error::plain(std::string(lumidex::kNotSignedIn));
  return state.auth.get();
}

}  // namespace

Result<nlohmann::json> lumidex_get_web_base_url(AppState&, const CommandContext&,
                                                const nlohmann::json&) {
  auto url = lumidex::active_web_base_url();
  if (!url) return std::move(url).error();
  return nlohmann::json(std::move(*url));
}

CommandTask lumidex_generate_sso_url(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // Parsed only so that a malformed call fails; nothing below reads the two values.
  auto in = CommandArgs("lumidex_generate_sso_url", json)
                .all<std::optional<std::string>, std::optional<std::string>>("project_code", "conversation_id");
  if (!in) co_return std::move(in).error();
  auto auth = auth_of(state);
  if (!auth) co_return std::move(auth).error();
  auto who = co_await lumidex::signed_in_identity(**auth);
  if (!who) co_return std::move(who).error();
  // Fetched once, so the token and the address are built from the same sso settings even if the
  // active environment changes between calls.
  auto env = lumidex::LumidexConfigStore::process().active_environment();
  if (!env) co_return std::move(env).error();
  // The current time goes into the token, which is why it is built on each call and not kept.
  auto token = lumidex::build_session_token(env->sso, *who, services::unix_now_seconds());
  if (!token) co_return std::move(token).error();
  co_return nlohmann::json(lumidex::sso_login_url(env->sso, *token));
}

TextCommandTask lumidex_get_projects(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto auth = auth_of(state);
  if (!auth) co_return std::move(auth).error();
  // The credential is obtained for this one call and moved into the fetch, so it cannot be used
  // again afterwards.
  auto credential = co_await lumidex::sign_on_credential(**auth, state.http(), state.timeouts.get());
  if (!credential) co_return std::move(credential).error();
  auto projects = co_await lumidex::fetch_lumidex_projects(state.http(), state.timeouts.get(), std::move(*credential));
  if (!projects) co_return std::move(projects).error();
  co_return JsonText{dump_compact(lumidex::projects_json(*projects))};
}

TextCommandTask lumidex_get_conversations(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // Arguments are checked before the sign-in, so a call without project_id reports the argument
  // even when nobody is signed in.
  auto project_id = CommandArgs("lumidex_get_conversations", json).required<std::string>("project_id");
  if (!project_id) co_return std::move(project_id).error();
  auto auth = auth_of(state);
  if (!auth) co_return std::move(auth).error();
  auto credential = co_await lumidex::sign_on_credential(**auth, state.http(), state.timeouts.get());
  if (!credential) co_return std::move(credential).error();
  auto conversations = co_await lumidex::fetch_lumidex_conversations(state.http(), state.timeouts.get(),
                                                                     std::move(*credential), std::move(*project_id));
  if (!conversations) co_return std::move(conversations).error();
  co_return JsonText{dump_compact(lumidex::conversations_json(*conversations))};
}

TextCommandTask lumidex_mcp_config_get(AppState& state, const CommandContext&, const nlohmann::json&) {
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // Takes the process-wide configuration store as well as the database, since the status describes
  // the active environment together with the saved settings.
  auto status = co_await lumidex::read_capability_mcp_status(**db, lumidex::LumidexConfigStore::process());
  if (!status) co_return std::move(status).error();
  co_return JsonText{dump_compact(json_record_value(*status))};
}

TextCommandTask lumidex_mcp_project_set(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto project_id = CommandArgs("lumidex_mcp_project_set", json).required<std::string>("project_id");
  if (!project_id) co_return std::move(project_id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  // A failed save returns here, before the status is read and before any session is asked to
  // reload.
  if (Status saved = co_await lumidex::save_capability_project_id(**db, std::move(*project_id)); !saved)
    co_return std::move(saved).error();
  // Read back from the database and not assembled from the argument, so the answer shows what was
  // really stored.
  auto status = co_await lumidex::read_capability_mcp_status(**db, lumidex::LumidexConfigStore::process());
  if (!status) co_return std::move(status).error();
  // The setting is written before the request, so no worker can start without the new id.
  if (state.acp_pool) (void)co_await acp::request_mutation_reload(state.acp_pool);
  co_return JsonText{dump_compact(json_record_value(*status))};
}

}  // namespace corvane::commands
