#include "commands/steering.h"

#include <utility>

#include "chat/steering/steer_into_run.h"
#include "chat/steering/steering_seams.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "services/db/database.h"
#include "services/session_queue/steering_store.h"

namespace corvane::commands {
namespace {
namespace rs = services::run_store;
namespace steering = corvane::chat::steering;
namespace steer_cmd {

steering::SteeringServices publisher(const AppState& state) {
  return steering::SteeringServices{state.db, state.events.get(), state.trace_store};
}

JsonText view_text(const rs::SteeringView& view) { return JsonText{view.serialize().dump()}; }

struct InputArgs {
  std::string session_id;
  std::string run_id;
  std::string input_id;
  std::uint64_t revision = 0;
};

Result<InputArgs> read_input_args(const CommandArgs& args) {
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) return std::move(session_id).error();
  auto run_id = args.required<std::string>("run_id");
  if (!run_id) return std::move(run_id).error();
  auto input_id = args.required<std::string>("input_id");
  if (!input_id) return std::move(input_id).error();
  auto revision = args.required<std::uint64_t>("revision");
  if (!revision) return std::move(revision).error();
  return InputArgs{std::move(*session_id), std::move(*run_id), std::move(*input_id), *revision};
}

Result<steering::SteerServices> steer_services(AppState& state) {
  if (!state.db) return Error::plain("database is not ready");
  if (!state.acp_pool) return Error::plain("connection pool is not ready");
  const FeatureFlags& flags = FeatureFlags::get();
  return steering::SteerServices{state.db,         state.acp_pool, state.runtime, state.events.get(),
                                 state.trace_store, flags.steering, flags.queue};
}

// A change of one input: the store decides; the committed view is published, a refusal is not.
template <class Op>
Task<Result<JsonText>> change_input(AppState& state, const char* name, const nlohmann::json& json, Op op) {
  CommandArgs args(name, json);
  auto in = read_input_args(args);
  if (!in) co_return std::move(in).error();
  if (!state.db) co_return Error::plain("database is not ready");
  auto view = co_await state.db->run([in = *in, op](services::db::Connection& c) {
    return op(c, in.run_id, in.session_id, in.input_id, in.revision);
  });
  if (!view) co_return std::move(view).error();
  steering::publish_steering_view(publisher(state), *view);
  co_return view_text(*view);
}

}  // namespace steer_cmd
}  // namespace

TextCommandTask chat_steer(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_steer", json);
  auto run_id = args.required<std::string>("expected_run_id");
  if (!run_id) co_return std::move(run_id).error();
  auto request = args.required<services::QueueRequest>("request");
  if (!request) co_return std::move(request).error();
  auto s = steer_cmd::steer_services(state);
  if (!s) co_return std::move(s).error();
  auto view = co_await steering::steer_into_run(std::move(*s), std::nullopt, std::move(*run_id), std::move(*request));
  if (!view) co_return std::move(view).error();
  co_return steer_cmd::view_text(*view);
}

TextCommandTask chat_steer_queued(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_steer_queued", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto run_id = args.required<std::string>("expected_run_id");
  if (!run_id) co_return std::move(run_id).error();
  auto input_id = args.required<std::string>("input_id");
  if (!input_id) co_return std::move(input_id).error();
  auto revision = args.required<std::uint64_t>("revision");
  if (!revision) co_return std::move(revision).error();
  auto s = steer_cmd::steer_services(state);
  if (!s) co_return std::move(s).error();
  auto view = co_await steering::steer_queued_input(std::move(*s), std::move(*session_id), std::move(*run_id),
                                                    std::move(*input_id), *revision);
  if (!view) co_return std::move(view).error();
  co_return steer_cmd::view_text(*view);
}

TextCommandTask chat_steering_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_steering_list", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto run_id = args.required<std::string>("run_id");
  if (!run_id) co_return std::move(run_id).error();
  if (!state.db) co_return Error::from_text(kSteerQueryFailed);
  auto view = co_await state.db->run([session = *session_id, run = *run_id](services::db::Connection& c) {
    return rs::list_run_steering(c, session, run);
  });
  // The store's own codes are not the window's business here: it lists again.
  if (!view) co_return Error::from_text(kSteerQueryFailed);
  co_return steer_cmd::view_text(*view);
}

TextCommandTask chat_steering_unresolved(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_steering_unresolved", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.db) co_return Error::from_text(kSteerUnresolvedFailed);
  auto views = co_await state.db->run(
      [session = *session_id](services::db::Connection& c) { return rs::list_unresolved_steering_runs(c, session); });
  if (!views) co_return Error::from_text(kSteerUnresolvedFailed);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const rs::SteeringView& v : *views) out.push_back(v.serialize());
  co_return JsonText{out.dump()};
}

TextCommandTask chat_steering_cancel(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await steer_cmd::change_input(state, "chat_steering_cancel", json, [](auto&... a) {
    return rs::cancel_steering_input(a...);
  });
}

TextCommandTask chat_steering_review(AppState& state, const CommandContext&, const nlohmann::json& json) {
  co_return co_await steer_cmd::change_input(state, "chat_steering_review", json, [](auto&... a) {
    return rs::review_steering_input(a...);
  });
}

TextCommandTask chat_steering_supported(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_steering_supported", json);
  auto session_id = args.optional<std::string>("session_id");
  if (!session_id || !*session_id) co_return JsonText{"false"};
  const bool supported =
      co_await steering::steering_supported(state.acp_pool, FeatureFlags::get().steering, std::move(**session_id));
  co_return JsonText{supported ? "true" : "false"};
}

}  // namespace corvane::commands
