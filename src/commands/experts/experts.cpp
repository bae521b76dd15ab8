/*
 * Handles the window's requests about experts and about the expert bound to a session. Arguments
 * are read together with the database, one service call does the work, and the returned record is
 * converted by reply. Listing, saving and cataloguing also hand the runtime to the service, and
 * binding an expert additionally needs the connection pool and launcher.
 */
#include "commands/experts/experts.h"

#include "chat/experts/session_set_expert.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/runtime.h"
#include "services/db/database.h"
#include "services/experts/expert_catalog.h"
#include "services/experts/expert_store.h"
#include "services/experts/session_binding.h"

namespace corvane::commands {

namespace ex = services::experts;

namespace {

// Replies keep the dispatcher's key order; the values are the canonical ones.
nlohmann::json reply(const nlohmann::ordered_json& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace

CommandTask expert_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "expert_list", json, "project_path");
  if (!call) co_return std::move(call).error();
  // With a single argument, call->args is the string itself and can be moved on. The database is
  // passed by reference, and call keeps it alive until the await ends.
  auto list = co_await ex::list_experts(*call->db, *state.runtime, std::move(call->args));
  if (!list) co_return std::move(list).error();
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *list) out.push_back(reply(p.to_value()));
  co_return out;
}

// Reads its argument by hand instead of through read_db_command, so that a profile refused by
// from_json_value is reported under the argument's name. The database is asked for last, so a bad
// profile is reported even when no database is ready.
CommandTask expert_save(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("expert_save", json);
  const nlohmann::json* raw = args.find("profile");
  // required is called here just for its error text about the missing argument, since find has
  // already come back null.
  if (!raw) co_return args.required<nlohmann::json>("profile").error();
  auto profile = ex::ExpertProfile::from_json_value(*raw);
  if (!profile) co_return args.invalid("profile", profile.error().text());
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto saved = co_await ex::save_expert(**db, *state.runtime, std::move(*profile));
  if (!saved) co_return std::move(saved).error();
  // Answers the record that save_expert returned, not the profile that was sent.
  co_return reply(saved->to_value());
}

CommandTask expert_delete(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "expert_delete", json, "id");
  if (!call) co_return std::move(call).error();
  // The id is moved into the job, which then owns it while it runs on a database connection.
  Status deleted = co_await call->db->run(
      [id = std::move(call->args)](services::db::Connection& c) { return ex::delete_expert_profile(c, id); });
  if (!deleted) co_return std::move(deleted).error();
  co_return nlohmann::json(nullptr);
}

CommandTask expert_catalog(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "expert_catalog", json, "project_path");
  if (!call) co_return std::move(call).error();
  auto catalog = co_await ex::build_expert_catalog(*call->db, *state.runtime, std::move(call->args));
  if (!catalog) co_return std::move(catalog).error();
  co_return reply(catalog->to_value());
}

CommandTask session_expert_context(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "session_expert_context", json, "session_id");
  if (!call) co_return std::move(call).error();
  // A failed lookup is returned as an error; the context is answered only from a binding that was
  // read.
  auto binding = co_await ex::get_session_binding(*call->db, std::move(call->args));
  if (!binding) co_return std::move(binding).error();
  co_return reply(binding->to_value());
}

CommandTask session_set_expert(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, std::optional<std::string>>(state, "session_set_expert", json,
                                                                       "session_id", "expert_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, expert_id, db] = *call;
  // db is copied into the bundle, so the bundle holds its own share besides the one in call.
  chat::experts::SetExpertServices s{db, state.runtime, state.acp_pool, state.acp_launcher};
  // An absent expert_id is no error here: it travels on as an empty optional. The reply is the
  // binding that results from the change, in the same form session_expert_context uses for its
  // own.
  auto bound = co_await chat::experts::set_session_expert(std::move(s), std::move(session_id), std::move(expert_id));
  if (!bound) co_return std::move(bound).error();
  co_return reply(bound->to_value());
}

}  // namespace corvane::commands
