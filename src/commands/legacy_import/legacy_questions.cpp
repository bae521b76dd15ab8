#include "commands/legacy_import/legacy_questions.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "chat/dispatch/chat_request.h"
#include "chat/dispatch/input_dispatch.h"
#include "commands/chat_send.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "core/runtime.h"
#include "core/text.h"
#include "services/run_store/admission.h"
#include "services/run_store/execution_pool.h"
#include "services/run_store/legacy.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"

namespace corvane::commands {
namespace {

namespace rs = services::run_store;
namespace dispatch = corvane::chat::dispatch;

struct AnswerArgs {
  std::string session_id;
  std::string project_path;
  std::string input_id;
  rs::LegacyQuestionRef question;
};

Result<AnswerArgs> read_answer_args(const nlohmann::json& json) {
  auto in = CommandArgs("chat_legacy_answer", json)
                .all<std::string, std::string, std::string, rs::LegacyQuestionRef>("session_id", "project_path",
                                                                                   "input_id", "question");
  if (!in) return std::move(in).error();
  auto& [session_id, project_path, input_id, question] = *in;
  return AnswerArgs{std::move(session_id), std::move(project_path), std::move(input_id), std::move(question)};
}

// The session's model for the answer: the one the pool selected for it, else its binding's.
Task<Result<std::pair<std::string, std::string>>> answer_selection(const dispatch::DispatchServices& s,
                                                                 const AnswerArgs& a) {
  auto binding = co_await dispatch::resolve_session_expert(s, a.session_id, a.project_path);
  if (!binding) co_return std::move(binding).error();
  auto endpoint = co_await dispatch::resolve_endpoint_binding(s, a.session_id);
  if (!endpoint) co_return std::move(endpoint).error();
  std::optional<std::string> model = co_await acp::SessionLedger(s.pool, a.session_id).model();
  if (!model || trim(*model).empty()) model = binding->model_id;
  if (!model || trim(*model).empty()) co_return Error::plain(std::string(kLegacyModelRequired));
  co_return std::pair<std::string, std::string>(std::move(*endpoint), std::move(*model));
}

// Under the session's gate, held by the caller.
Task<Result<std::optional<rs::RunCheckpoint>>> dispatch_answer(dispatch::DispatchServices s, AnswerArgs a) {
  auto selection = co_await answer_selection(s, a);
  if (!selection) co_return std::move(selection).error();
  services::chat_dispatch::PromptRequest request;
  request.session_id = a.session_id;
  request.project_path = a.project_path;
  request.input_id = a.input_id;
  request.selection.endpoint_id = std::move(selection->first);
  request.selection.model_id = std::move(selection->second);
  co_return co_await dispatch::dispatch_chat_input(std::move(s), std::move(request), a.question);
}

}  // namespace

CommandTask chat_legacy_questions(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::optional<std::string>>(state, "chat_legacy_questions", json, "session_id");
  if (!call) co_return std::move(call).error();
  auto& [session_id, db] = *call;
  auto listed = co_await rs::list_legacy_questions(db, std::move(session_id));
  if (!listed) co_return std::move(listed).error();
  nlohmann::json out = nlohmann::json::array();
  for (const rs::RunCheckpoint& run : *listed) out.push_back(nlohmann::json(run.serialize()));
  co_return out;
}

CommandTask chat_legacy_answer(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto args = read_answer_args(json);
  if (!args) co_return std::move(args).error();
  auto db = require_db(state);
  if (!db) co_return std::move(db).error();
  if (!state.acp_pool || !state.acp_launcher || !state.runtime) co_return Error::plain("connection pool is not ready");
  auto s = dispatch_services(state);

  // A repeat of an answer already under way or done is answered from its run.
  auto found = co_await rs::resolve_run_for_input(*db, args->input_id, args->session_id);
  if (!found) co_return std::move(found).error();
  if (*found) {
    if ((*found)->legacy_parent != args->question) co_return Error::bare("LEGACY_ANSWER_CONFLICT");
    co_return co_await view_json(state, std::move(**found));
  }

  if (Status gate = co_await acp::SessionLedger(state.acp_pool, args->session_id).admit_work(); !gate)
    co_return std::move(gate).error();
  // Given back on every road, also when the window abandons the call.
  rs::PoolMarkGuard gate(state.runtime->executor(), state.acp_pool, rs::PoolMarkGuard::session_gate(args->session_id));
  auto dispatched = co_await dispatch_answer(std::move(s), std::move(*args));
  co_await gate.release();
  if (!dispatched) co_return std::move(dispatched).error();
  if (!*dispatched) co_return nlohmann::json(nullptr);
  co_return co_await view_json(state, std::move(**dispatched));
}

CommandTask chat_legacy_cancel(AppState& state, const CommandContext&, const nlohmann::json& json) {
  auto call = read_db_command<std::string, rs::LegacyQuestionRef>(
      state, "chat_legacy_cancel", json, "session_id", "question");
  if (!call) co_return std::move(call).error();
  auto& [session_id, question, db] = *call;

  rs::RunStore runs(db);
  auto asking = co_await runs.load(question.run_id);
  if (!asking) co_return std::move(asking).error();
  if (asking->session_id != session_id) co_return Error::bare("RUN_OWNER_MISMATCH");
  auto cancelled = co_await rs::cancel_legacy_question(db, std::move(question));
  if (!cancelled) co_return std::move(cancelled).error();
  if (state.events) co_await rs::publish_queue_state(*state.events, db, session_id, state.trace_store);
  co_return nlohmann::json(nullptr);
}

}  // namespace corvane::commands
