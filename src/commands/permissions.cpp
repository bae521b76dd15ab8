/*
 * Passes the window's answers, mode changes, rules and acknowledgements on to the parts that act
 * on them. The two session commands first find the session's runtime control through the ledger
 * over the shared pool, then await that control after the ledger read has ended. Rules and host
 * actions go straight to objects held by the application state. Arguments are read in full before
 * any of these is touched, so a malformed call changes nothing.
 */
#include "commands/permissions.h"

#include "acp/ledger/pool.h"
#include "acp/ledger/session_ledger.h"
#include "commands/context/app_state.h"
#include "commands/context/command_args.h"
#include "chat/host_actions/host_action_broker.h"
#include "chat/permissions/permission_rules.h"
#include "chat/permissions/question_permission.h"

namespace corvane::commands {

namespace perm = chat::permissions;
namespace ha = chat::host_actions;

CommandTask chat_respond_permission(AppState& state, const CommandContext&,
                                         const nlohmann::json& json) {
  CommandArgs args("chat_respond_permission", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto project_path = args.required<std::string>("project_path");
  if (!project_path) co_return std::move(project_path).error();
  auto request_id = args.required<std::string>("request_id");
  if (!request_id) co_return std::move(request_id).error();
  auto option_id = args.required<std::string>("option_id");
  if (!option_id) co_return std::move(option_id).error();
  // Read as texts only to refuse any other value; passed on as given.
  auto answers = args.optional<perm::QuestionAnswers>("answers");
  if (!answers) co_return std::move(answers).error();
  std::optional<nlohmann::json> given;
  // Stays empty when no answers were sent, which keeps that case apart from an empty object of
  // answers.
  if (*answers) given = *args.find("answers");

  if (!state.acp_pool) co_return Error::plain("No ACP connection for session: " + *session_id);
  using Control = std::optional<std::shared_ptr<acp::RuntimeControl>>;
  // Three outcomes come back in one value: nullopt for no runtime, a null pointer for one that is
  // not live, and otherwise the control itself. The shared pointer keeps the control alive after
  // the read ends, even if the session drops its runtime while the answer is awaited.
  Control live = co_await acp::SessionLedger(state.acp_pool, *session_id)
                     .read_runtime([](const acp::AcpRuntimeHandle* handle, const auto&) -> Control {
                       if (!handle) return std::nullopt;
                       // nullptr here fills the optional, so the test of live passes and the null
                       // check after it picks the mock error.
                       if (handle->kind != acp::AcpRuntimeHandle::Kind::live) return nullptr;
                       return handle->control;
                     });
  if (!live) co_return Error::plain("No ACP connection for session: " + *session_id);
  std::shared_ptr<acp::RuntimeControl> control = std::move(*live);
  if (!control) co_return Error::plain("Mock connection does not support permissions");
  Status answered =
      co_await control->respond_permission(std::move(*request_id), std::move(*option_id), std::move(given));
  if (!answered) co_return std::move(answered).error();
  co_return nlohmann::json(nullptr);
}

CommandTask chat_set_mode(AppState& state, const CommandContext&, const nlohmann::json& json) {
  CommandArgs args("chat_set_mode", json);
  auto session_id = args.required<std::string>("session_id");
  if (!session_id) co_return std::move(session_id).error();
  auto mode_id = args.required<std::string>("mode_id");
  if (!mode_id) co_return std::move(mode_id).error();
  // Refused before the session is looked up, so an empty mode gets this error even for an unknown
  // session.
  if (mode_id->empty()) co_return Error::plain("mode_id is empty");

  if (!state.acp_pool) co_return Error::plain("No ACP connection for session: " + *session_id);
  using Control = std::optional<std::shared_ptr<acp::RuntimeControl>>;
  Control pooled = co_await acp::SessionLedger(state.acp_pool, *session_id)
                       .read_runtime([](const acp::AcpRuntimeHandle* handle, const auto&) -> Control {
                         // The kind is not looked at here, unlike in chat_respond_permission: any
                         // runtime without a control ends as kModeUnsupported, and one with a
                         // control gets the request.
                         if (!handle) return std::nullopt;
                         return handle->control;
                       });
  if (!pooled) co_return Error::plain("No ACP connection for session: " + *session_id);
  std::shared_ptr<acp::RuntimeControl> control = std::move(*pooled);
  if (!control) co_return Error::from_text(acp::kModeUnsupported);
  Status switched = co_await control->set_mode(std::move(*mode_id));
  if (!switched) co_return std::move(switched).error();
  co_return nlohmann::json(nullptr);
}

CommandTask chat_sync_permission_rules(AppState& state, const CommandContext&,
                                            const nlohmann::json& json) {
  CommandArgs args("chat_sync_permission_rules", json);
  auto global_allow = args.required<bool>("global_allow");
  if (!global_allow) co_return std::move(global_allow).error();
  auto rules = args.required<std::vector<perm::PermissionRule>>("rules");
  if (!rules) co_return std::move(rules).error();
  if (state.permission_rules) {
    // An empty list is a valid call: it drops the former rules and leaves just global_allow.
    state.permission_rules->replace(perm::PermissionRules{std::move(*rules), *global_allow});
  }
  co_return nlohmann::json(nullptr);
}

CommandTask host_action_ack(AppState& state, const CommandContext&,
                                 const nlohmann::json& json) {
  CommandArgs args("host_action_ack", json);
  auto request = args.required<ha::HostActionAck>("request");
  if (!request) co_return std::move(request).error();
  // Without a broker there is no request to match, so the answer is the same as for a stale one.
  if (!state.host_actions) co_return Error::plain(ha::kAckStale);
  switch (state.host_actions->acknowledge(*request)) {
    case ha::AckOutcome::Accepted:
      co_return nlohmann::json(nullptr);
    case ha::AckOutcome::InvalidStatus:
      co_return Error::plain(ha::kAckStatusInvalid);
    case ha::AckOutcome::Stale:
      break;
  }
  co_return Error::plain(ha::kAckStale);
}

}  // namespace corvane::commands
