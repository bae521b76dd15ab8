/*
 * Answers the built-in models straight from the catalog, reading neither state nor arguments, and
 * stores the chosen default model through a database job.
 */
#include "commands/model.h"

#include "commands/context/app_state.h"
#include "services/db/database.h"
#include "services/endpoints/endpoint_store.h"
#include "services/endpoints/model_catalog.h"

namespace corvane::commands {

CommandTask model_list(AppState&, const CommandContext&, const nlohmann::json&) {
  co_return nlohmann::json(services::endpoints::builtin_models_json());
}

CommandTask model_select(AppState& state, const CommandContext&,
                              const nlohmann::json& json) {
  auto call = read_db_command<std::string>(state, "model_select", json, "model_id");
  if (!call) co_return std::move(call).error();
  auto& [model_id, db] = *call;
  // The id moves into the job, which owns it while it runs; model_id must not be read after this
  // line.
  auto job = [id = std::move(model_id)](services::db::Connection& c) -> Status {
    return services::endpoints::set_default_model(c, id);
  };
  Status s = co_await db->run(std::move(job));
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
