#include "commands/chat_send.h"

#include "acp/ledger/send_ticket.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "commands/context/feature_flags.h"
#include "commands/session_execution.h"
#include "core/runtime.h"
#include "chat/dispatch/auto_retry.h"
#include "chat/dispatch/chat_request.h"
#include "chat/dispatch/input_dispatch.h"
#include "services/chat_dispatch/dispatch_support.h"
#include "services/chat_dispatch/prompt_request.h"
#include "services/db/database.h"
#include "services/run_store/admission.h"
#include "services/run_store/run_store.h"

namespace corvane::commands {
namespace {

namespace cd = services::chat_dispatch;
namespace dispatch = corvane::chat::dispatch;
using services::run_store::RunCheckpoint;

constexpr std::string_view kUnmanagedLookupFailed = "RUN_INPUT_LOOKUP_FAILED: 无法核对输入记录";
constexpr std::string_view kSavedInputUnmanaged = "RUN_INPUT_CONFLICT: 已保存的用户输入不能改为非受管派发";
constexpr std::string_view kReservationOtherSelection = "RUN_INPUT_CONFLICT: 输入身份已绑定其他配置";
constexpr std::string_view kInputRecordFailed = "RUN_INPUT_RECORD_FAILED: 无法保存本次输入状态，请核对后重试";
constexpr std::string_view kReloadingPrefix = "ACP_RUNTIME_RELOADING:";
constexpr std::string_view kReloadFailedPrefix = "ACP_RUNTIME_RELOAD_FAILED:";

Error text_error(std::string_view text) { return Error::plain(std::string(text)); }

// The window's form of a send: the prompt and whether its input is a saved user message.
struct WindowSend {
  cd::PromptRequest prompt;
  bool managed = false;  // user_message_id given: that saved message is the input
};

template <class T>
Status take(const CommandArgs& args, std::string_view key, T& out) {
  auto v = args.required<T>(key);
  if (!v) return std::move(v).error();
  out = std::move(*v);
  return {};
}

template <class T>
Status take(const CommandArgs& args, std::string_view key, std::optional<T>& out) {
  auto v = args.optional<T>(key);
  if (!v) return std::move(v).error();
  out = std::move(*v);
  return {};
}

// The window's keys, read in this order; the first that fails is the answer.
Result<WindowSend> read_window_send(const nlohmann::json& json) {
  CommandArgs args("chat_send", json);
  WindowSend out;
  cd::PromptRequest& p = out.prompt;
  std::optional<std::string> auto_endpoint, user_message, input;
  Status read = take(args, "session_id", p.session_id);
  if (read) read = take(args, "project_path", p.project_path);
  if (read) read = take(args, "content", p.content);
  if (read) read = take(args, "blocks", p.blocks);
  if (read && p.blocks && !p.blocks->is_array()) read = args.invalid("blocks", "expected an array or null");
  if (read) read = take(args, "model_id", p.selection.model_id);
  if (read) read = take(args, "endpoint_id", p.selection.endpoint_id);
  if (read) read = take(args, "auto_endpoint_id", auto_endpoint);
  if (read) read = take(args, "user_message_id", user_message);
  if (read) read = take(args, "input_id", input);
  if (!read) return std::move(read).error();
  // Auto is asked for by naming the endpoint it stays on, which can only be the send's own.
  p.selection.auto_model = auto_endpoint.has_value();
  if (auto_endpoint && *auto_endpoint != p.selection.endpoint_id) return text_error(cd::kAutoEndpointOutside);
  out.managed = user_message.has_value();
  p.input_id = out.managed ? std::move(user_message) : std::move(input);
  return out;
}

using acp::SendTicket;

// Without a run record: the window's automatic re-send of an Auto turn.
Task<Result<nlohmann::json>> send_unmanaged(dispatch::DispatchServices s, cd::PromptRequest a, SendTicket& ticket) {
  auto work = [&]() -> Task<Status> {
    if (a.input_id) {
      auto job = [id = *a.input_id, session = a.session_id](services::db::Connection& c) {
        return services::run_store::user_message_saved(c, id, session);
      };
      auto saved = co_await s.db->run(std::move(job));
      if (!saved) co_return text_error(kUnmanagedLookupFailed);
      if (*saved) co_return text_error(kSavedInputUnmanaged);
    }
    if (Status st = co_await services::run_store::check_prompt_admission(s.db, a.session_id, s.queue_feature_on); !st)
      co_return st;
    co_return co_await dispatch::dispatch_chat_request(s, a);
  };
  Status sent = co_await work();
  co_await ticket.release();
  if (!sent) co_return std::move(sent).error();
  co_return nlohmann::json(nullptr);
}

// A managed repeat that a runtime reload kept from going out: recorded as a closed, not-sent
// run, so the input's fate is durable and a later repeat answers that run.
Task<Result<nlohmann::json>> record_reload_refusal(AppState& state, dispatch::DispatchServices s,
                                                   const cd::PromptRequest& a, const Error& refusal) {
  const std::string& input = *a.input_id;
  SendTicket ticket(s.pool, a.session_id);
  auto same_selection = [&](const services::run_store::RunAdmission& r) -> Status {
    if (r.model_id != a.selection.model_id || r.endpoint_id != a.selection.endpoint_id ||
        r.auto_model != a.selection.auto_model)
      return text_error(kReservationOtherSelection);
    return {};
  };
  auto reservation = co_await ticket.admit_reserved_input(input, same_selection);
  if (!reservation) co_return std::move(reservation).error();
  if (!*reservation) co_return refusal;
  auto ensured = co_await services::run_store::ensure_run_for_input(s.db, **reservation, s.queue_feature_on);
  if (ensured) ticket.give_back_input(input);
  co_await ticket.release();
  if (!ensured) co_return text_error(kInputRecordFailed);
  if (ensured->created) co_return Error::plain(std::string(dispatch::kNotSentPrefix) + refusal.text());
  co_return co_await view_json(state, std::move(ensured->run));
}

Task<Result<nlohmann::json>> send_managed(AppState& state, dispatch::DispatchServices s, cd::PromptRequest a,
                                          SendTicket& ticket, Status gate) {
  const std::string input = *a.input_id;
  if (gate) {
    auto dispatched = co_await dispatch::dispatch_chat_input(s, a);
    bool has_run = false;
    if (!dispatched) {
      auto found = co_await services::run_store::resolve_run_for_input(s.db, input, a.session_id);
      has_run = found && found->has_value();
    }
    if (dispatched || has_run) ticket.give_back_input(input);
    co_await ticket.release();
    if (!dispatched) co_return std::move(dispatched).error();
    if (!*dispatched) co_return nlohmann::json(nullptr);
    co_return co_await view_json(state, std::move(**dispatched));
  }

  // The gate is held by someone else, typically the first send of this same input.
  auto existing = co_await dispatch::load_dispatch_state(s.db, a.session_id, input, a.selection.model_id,
                                                         a.selection.endpoint_id, a.selection.auto_model);
  if (!existing) co_return std::move(existing).error();
  if (*existing) {
    co_await ticket.release_input(input);
    co_return co_await view_json(state, std::move(**existing));
  }
  const std::string refusal = gate.error().text();
  if (refusal.starts_with(kReloadingPrefix) || refusal.starts_with(kReloadFailedPrefix))
    co_return co_await record_reload_refusal(state, std::move(s), a, gate.error());
  co_return std::move(gate).error();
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
  if (!s.runs && s.db) s.runs = std::make_shared<services::run_store::RunStore>(s.db);
  s.pool = state.acp_pool;
  s.launcher = state.acp_launcher;
  s.trace = state.trace_store;
  s.timeouts = state.timeouts;
  s.events = state.events.get();
  s.runtime = state.runtime;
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
  SendTicket ticket(s.pool, args->prompt.session_id);
  Status gate = co_await ticket.admit();
  if (!args->managed) {
    if (!gate) co_return std::move(gate).error();
    co_return co_await send_unmanaged(std::move(s), std::move(args->prompt), ticket);
  }
  co_return co_await send_managed(state, std::move(s), std::move(args->prompt), ticket, std::move(gate));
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
