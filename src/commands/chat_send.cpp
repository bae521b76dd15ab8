/*
 * Turns the window's JSON arguments into a typed prompt or retry request, hands it to the dispatch
 * layer and answers the JSON view of the resulting run. Both handlers check in the same order:
 * arguments, database, then connection pool and launcher, so a malformed call gets its argument
 * error whatever state the application is in. The shared application state reaches the dispatch
 * layer as one bundle of services, built anew for each call. Errors from the lower layers pass
 * through unchanged.
 */
#include "commands/chat_send.h"

#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "commands/session_execution.h"
#include "core/runtime.h"
#include "chat/dispatch/auto_retry.h"
#include "chat/dispatch/chat_request.h"
#include "chat/dispatch/window_send.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/chat_dispatch/prompt_request.h"
#include "services/run_store/run_store.h"

namespace corvane::commands {
namespace {

namespace cd = services::chat_dispatch;
namespace dispatch = corvane::chat::dispatch;
using services::run_store::RunCheckpoint;

// The window's form of a send: the prompt and whether its input is a saved user message.
struct WindowSend {
  cd::PromptRequest prompt;
  bool managed = false;  // user_message_id given: that saved message is the input
};

// One argument into its field, as CommandArgs::get reads it.
template <class T>
Status take(const CommandArgs& args, std::string_view key, T& out) {
  // On a failed read `out` keeps its old value and the caller gets the argument's own error.
  auto v = args.get<T>(key);
  if (!v) return std::move(v).error();
  out = std::move(*v);
  return {};
}

Result<WindowSend> read_window_send(const nlohmann::json& json) {
  CommandArgs args("chat_send", json);
  WindowSend out;
  cd::PromptRequest& p = out.prompt;
  std::optional<std::string> auto_endpoint, user_message, input;
  // Once a step fails, the later ones are skipped, so the error answered is that of the first bad
  // argument in this order.
  Status read = take(args, "session_id", p.session_id);
  if (read) read = take(args, "project_path", p.project_path);
  if (read) read = take(args, "content", p.content);
  if (read) read = take(args, "blocks", p.blocks);
  // Absent or null blocks pass; an object or a string is refused here, before any dispatch work
  // begins.
  if (read && p.blocks && !p.blocks->is_array()) read = args.invalid("blocks", "expected an array or null");
  if (read) read = take(args, "model_id", p.selection.model_id);
  if (read) read = take(args, "endpoint_id", p.selection.endpoint_id);
  if (read) read = take(args, "auto_endpoint_id", auto_endpoint);
  if (read) read = take(args, "user_message_id", user_message);
  if (read) read = take(args, "input_id", input);
  if (!read) return std::move(read).error();
  // Auto is asked for by naming the endpoint it stays on, which can only be the send's own.
  p.selection.auto_model = auto_endpoint.has_value();
  // With endpoint_id "a", an auto_endpoint_id of "b" is refused and "a" turns Auto on. Without
  // auto_endpoint_id nothing is compared and Auto stays off.
  if (auto_endpoint && *auto_endpoint != p.selection.endpoint_id) return cd::text_error(cd::kAutoEndpointOutside);
  out.managed = user_message.has_value();
  // When both ids are given the saved message wins and input_id is dropped.
  p.input_id = out.managed ? std::move(user_message) : std::move(input);
  return out;
}

}  // namespace

Task<nlohmann::json> view_json(AppState& state, RunCheckpoint run) {
  auto view =
      co_await services::run_store::build_execution_view(execution_services(state), std::move(run));
  co_return nlohmann::json(services::run_store::serialize_execution_view_json(view));
}

dispatch::DispatchServices dispatch_services(AppState& state) {
  dispatch::DispatchServices s;
  s.db = state.db;
  s.runs = state.run_store;
  // Without a shared run store, a new one over the same database takes its place. With no database
  // either, `runs` stays null, which is why the handlers call require_db first.
  if (!s.runs && s.db) s.runs = std::make_shared<services::run_store::RunStore>(s.db);
  s.pool = state.acp_pool;
  s.launcher = state.acp_launcher;
  s.trace = state.trace_store;
  s.timeouts = state.timeouts;
  // A plain pointer, unlike the run store's shared one: the application state must outlive the
  // work that uses this bundle.
  s.events = state.events.get();
  s.runtime = state.runtime;
  // The flags are read when the bundle is built, so a later change reaches only later calls.
  s.queue_feature_on = FeatureFlags::get().queue;
  s.manual_compaction_on = FeatureFlags::get().manual_compaction;
  return s;
}

CommandTask chat_send(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto args = read_window_send(json);
  if (!args) co_return std::move(args).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.acp_pool || !state.acp_launcher) co_return Error::plain("connection pool is not ready");
  auto s = dispatch_services(state);

  if (!state.runtime) co_return Error::plain("runtime is not ready");
  auto run = co_await dispatch::send_window_input(std::move(s), std::move(args->prompt), args->managed);
  if (!run) co_return std::move(run).error();
  // An empty result is a success without a run record, so there is no view to build.
  if (!*run) co_return nlohmann::json(nullptr);
  co_return co_await view_json(state, std::move(**run));
}

CommandTask chat_run_retry(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_run_retry", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto lease = args.required<services::run_store::RunLease>("lease");
  if (!lease) co_return std::move(lease).error();
  auto model_id = args.optional<std::string>("model_id");
  if (!model_id) co_return std::move(model_id).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.acp_pool || !state.acp_launcher) co_return Error::plain("connection pool is not ready");
  auto run = co_await dispatch::retry_failed_run(dispatch_services(state), std::move(*session_id), std::move(*lease),
                                           std::move(*model_id));
  if (!run) co_return std::move(run).error();
  co_return co_await view_json(state, std::move(*run));
}

}  // namespace corvane::commands
