/*
 * Reads the arguments of the steering commands, checks the state they need and hands the work to
 * chat/steering or the steering store. Steering into a run goes through steer_services and gets
 * finished JSON text back. Listing queries the store through the database and serializes the views
 * here. Cancel and review share change_input, which publishes the new view once the store has
 * accepted the change.
 */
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

// The event sink is borrowed from the state as a raw pointer, so the result is meant for immediate
// use.
steering::SteeringServices publisher(const AppState& state) {
  return steering::SteeringServices{state.db, state.events.get(), state.trace_store};
}

// The same text the window receives on "chat://steering" (a stored draft with invalid UTF-8 is
// written with replacements there rather than failing the command).
JsonText view_text(const rs::SteeringView& view) { return JsonText{view.to_text()}; }

// Only the database and the connection pool are required here. The two feature flags are passed
// along, not tested, so a switched-off feature is not refused at this point.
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
  auto in = CommandArgs(name, json).all<std::string, std::string, std::string, std::uint64_t>(
      "session_id", "run_id", "input_id", "revision");
  if (!in) co_return std::move(in).error();
  if (!state.db) co_return Error::plain("database is not ready");
  // The arguments are copied into the closure, not moved, because the input id is read from them
  // again after the store has answered.
  auto view = co_await state.db->run([in = *in, op](services::db::Connection& c) {
    const auto& [session_id, run_id, input_id, revision] = in;
    // The store takes the run before the session, while the arguments name the session first. Both
    // are strings, so the compiler would not notice a swap: session "s1", run "r1", input "i1" and
    // revision 3 become op(c, "r1", "s1", "i1", 3).
    return op(c, run_id, session_id, input_id, revision);
  });
  if (!view) co_return std::move(view).error();
  // Index 2 is the input id, counted in the order of the keys read above.
  steering::publish_steering_view(publisher(state), *view, std::get<2>(*in));
  co_return view_text(*view);
}

}  // namespace steer_cmd
}  // namespace

TextCommandTask chat_steer(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("chat_steer", json).all<std::string, services::QueueRequest>("expected_run_id", "request");
  if (!in) co_return std::move(in).error();
  // Arguments are read first, so a malformed call gets its argument error even while the database
  // or pool is missing.
  auto s = steer_cmd::steer_services(state);
  if (!s) co_return std::move(s).error();
  auto& [run_id, request] = *in;
  auto view = co_await steering::steer_into_run(std::move(*s), std::nullopt, std::move(run_id), std::move(request));
  if (!view) co_return std::move(view).error();
  // The view arrives as finished JSON text and is wrapped unchanged, without being parsed or
  // dumped again.
  co_return JsonText{std::move(*view)};
}

TextCommandTask chat_steer_queued(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("chat_steer_queued", json)
                .all<std::string, std::string, std::string, std::uint64_t>("session_id", "expected_run_id",
                                                                           "input_id", "revision");
  if (!in) co_return std::move(in).error();
  auto s = steer_cmd::steer_services(state);
  if (!s) co_return std::move(s).error();
  auto& [session_id, run_id, input_id, revision] = *in;
  // The strings are moved out of in, which must not be read after this call; revision is a plain
  // number and is copied.
  auto view = co_await steering::steer_queued_input(std::move(*s), std::move(session_id), std::move(run_id),
                                                    std::move(input_id), revision);
  if (!view) co_return std::move(view).error();
  co_return JsonText{std::move(*view)};
}

TextCommandTask chat_steering_list(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto in = CommandArgs("chat_steering_list", json).all<std::string, std::string>("session_id", "run_id");
  if (!in) co_return std::move(in).error();
  // A missing database gives the same text as a failed query, so the window has one case to
  // handle.
  if (!state.db) co_return Error::from_text(kSteerQueryFailed);
  auto view = co_await state.db->run([in = std::move(*in)](services::db::Connection& c) {
    // Here the session goes first and the run second, the reverse of the order change_input uses.
    // The arguments can be moved into the closure because nothing reads them afterwards.
    return rs::list_run_steering(c, std::get<0>(in), std::get<1>(in));
  });
  // The store's own codes are not the window's business here: it lists again.
  if (!view) co_return Error::from_text(kSteerQueryFailed);
  co_return steer_cmd::view_text(*view);
}

TextCommandTask chat_steering_unresolved(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto session_id = CommandArgs("chat_steering_unresolved", json).required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  if (!state.db) co_return Error::from_text(kSteerUnresolvedFailed);
  auto views = co_await state.db->run(
      [session = *session_id](services::db::Connection& c) { return rs::list_unresolved_steering_runs(c, session); });
  if (!views) co_return Error::from_text(kSteerUnresolvedFailed);
  // Starting from an explicit array makes a session without unresolved runs answer [] and not
  // null. The ordered type keeps each view's keys in the order they were written.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const rs::SteeringView& v : *views) out.push_back(v.serialize());
  co_return JsonText{out.dump()};
}

TextCommandTask chat_steering_cancel(AppState& state, const CommandContext&, const nlohmann::json& json) {
  // The lambda passes on whatever change_input supplies. auto& binds the connection as mutable and
  // the arguments as const, so they reach the store call without a copy.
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
  // An argument of the wrong type and an absent one both answer false, which keeps the command
  // free of errors. The outer test covers the read itself, the inner one the optional value.
  if (!session_id || !*session_id) co_return JsonText{"false"};
  const bool supported =
      co_await steering::steering_supported(state.acp_pool, FeatureFlags::get().steering, std::move(**session_id));
  co_return JsonText{supported ? "true" : "false"};
}

}  // namespace corvane::commands
