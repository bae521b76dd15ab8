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
  CommandArgs args("model_select", json);
  auto model_id = args.required<std::string>("model_id");
  if (!model_id) co_return std::move(model_id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  auto job = [id = std::move(*model_id)](services::db::Connection& c) -> Status {
    return services::endpoints::set_default_model(c, id);
  };
  Status s = co_await (*db)->run(std::move(job));
  if (!s) co_return std::move(s).error();
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
