/*
 * Serves the command that checks an unfinished run, in two layers. The handler builds a
 * RecoveryContext from the application state, and chat_execution_recover_with reads the arguments,
 * awaits the recovery and turns the resulting view into JSON.
 */
#include "commands/session_execution_recovery.h"

#include <utility>

#include "commands/context/app_state.h"
#include "commands/session_execution.h"
#include "core/json_write.h"

namespace corvane::commands {

using nlohmann::json;
using services::run_store::RecoveryContext;
using services::run_store::RecoveryRequest;

RecoveryContext recovery_context(AppState& state) {
  RecoveryContext ctx;
  ctx.services = execution_services(state);
  ctx.runtime = state.runtime;
  // Without configured timeouts the context keeps the limits a default-constructed RecoveryContext
  // carries.
  if (state.timeouts) ctx.timeouts = services::run_store::RecoveryTimeouts::from(*state.timeouts);
  return ctx;
}

Task<Result<json>> chat_execution_recover_with(const RecoveryContext& ctx, const json& json_args) {
  auto in = CommandArgs("chat_execution_recover", json_args)
                .all<std::string, std::string, std::uint64_t, bool>(
                    "session_id", "run_id", "revision", "finish_incomplete");
  // A failed read ends the command here, so the recovery starts only with all four values present.
  if (!in) co_return std::move(in).error();
  auto& [session_id, run_id, revision, finish] = *in;

  RecoveryRequest req{std::move(session_id), std::move(run_id), revision, finish};
  auto view = co_await services::run_store::recover_execution(ctx, std::move(req));
  if (!view) co_return std::move(view).error();
  co_return to_sorted_json(services::run_store::serialize_execution_view_json(*view));
}

CommandTask chat_execution_recover(AppState& state, const CommandContext&, const json& args) {
  // The context is a local of this coroutine, whose frame lives until the awaited call finishes,
  // so the reference handed down stays valid.
  RecoveryContext ctx = recovery_context(state);
  co_return co_await chat_execution_recover_with(ctx, args);
}

}  // namespace corvane::commands
