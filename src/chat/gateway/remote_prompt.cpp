#include "chat/gateway/remote_prompt.h"

#include <chrono>

#include "acp/connection/connection_task.h"
#include "acp/ledger/pool.h"
#include "acp/ledger/send_ticket.h"
#include "acp/ledger/session_ledger.h"
#include "acp/startup/readiness_wait.h"
#include "acp/worker/commands.h"
#include "chat/dispatch/chat_request.h"
#include "chat/gateway/log.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/endpoints/session_identity.h"
#include "services/gateway/gateway_service.h"
#include "services/run_store/admission.h"

namespace corvane::chat::gateway {
namespace {

namespace gw = services::gateway;
using namespace std::chrono_literals;

// A refusal and the phase it is recorded under.
struct Refusal {
  std::string phase;
  std::string text;
};

Refusal send_refusal(const Error& e) { return {"chat_send", e.text()}; }
Refusal send_refusal(std::string_view text) { return {"chat_send", std::string(text)}; }

// What the session row says for a remote prompt; none when the session does not exist.
struct RemoteSession {
  bool expert = false;
  std::optional<std::string> project_path;
};

Task<Result<std::optional<RemoteSession>>> read_remote_session(services::Database& db, std::string session_id) {
  co_return co_await db.run([sid = std::move(session_id)](services::db::Connection& c) {
    return c.query_row<RemoteSession>(
        "SELECT expert_profile_id IS NOT NULL OR expert_snapshot_json IS NOT NULL, project_path FROM sessions "
        "WHERE id = ?1",
        {sid}, [](const services::db::Row& row) -> Result<RemoteSession> {
          services::db::RowReader r(row);
          RemoteSession s;
          s.expert = r.flag(0);
          s.project_path = r.opt_text(1);
          return r.finish(std::move(s));
        });
  });
}

// The session must be an ordinary one whose stored project is the frame's: the agent runs in
// the session's own folder, never in one a remote device names.
std::optional<Refusal> check_session(const Result<std::optional<RemoteSession>>& read, const std::string& project,
                                     std::string_view phase, bool check_project) {
  if (!read) return Refusal{std::string(phase), read.error().text()};
  if (!*read) return std::nullopt;  // a missing session is refused by the prompt admission
  if ((*read)->expert) return Refusal{std::string(phase), std::string(kExpertSessionRefused)};
  if (!check_project) return std::nullopt;
  const std::optional<std::string>& stored = (*read)->project_path;
  if (project.empty() || !stored || acp::normalize_path_key(*stored) != acp::normalize_path_key(project))
    return send_refusal(kProjectMismatch);
  return std::nullopt;
}

// Steps past the admission: the connection, its readiness, the stored agent session, then the
// checks and the hand-off in one section under the pool lock.
Task<std::optional<Refusal>> hand_to_agent(const RemotePromptDeps& d, acp::SendTicket& ticket,
                                           const gw::ChatMessagePayload& m) {
  const auto& s = d.dispatch;
  if (Status admitted = co_await services::run_store::check_prompt_admission(s.db, m.session_id, s.queue_feature_on);
      !admitted)
    co_return send_refusal(admitted.error());
  if (auto refused = check_session(co_await read_remote_session(*s.db, m.session_id), m.project_path, "chat_send", true))
    co_return refused;
  auto endpoint = co_await chat::dispatch::resolve_endpoint_binding(s, m.session_id);
  if (!endpoint) co_return send_refusal(endpoint.error());
  const acp::ProjectPath project{m.project_path, false};
  if (Status opened = co_await ticket.open_preparation(project, *endpoint); !opened) co_return send_refusal(opened.error());
  auto stored = co_await s.db->get_acp_session_id(m.session_id);
  if (!stored) co_return send_refusal(stored.error());
  if (auto view = co_await ticket.view(); !view.reload) co_return send_refusal(view.reload.error());
  auto handle = co_await s.launcher->create_connection(m.session_id, project, *stored);
  if (!handle) co_return send_refusal(handle.error());
  const std::uint64_t instance = (*handle)->instance_id;
  if ((co_await ticket.view()).instance_id != instance) co_return send_refusal(kChangedBeforeSend);

  if ((*handle)->kind == acp::AcpRuntimeHandle::Kind::live) {
    if (!(*handle)->ready) co_return send_refusal(kClosedBeforeReady);
    acp::ReadyReceiver ready = *(*handle)->ready;
    const Duration limit = s.timeouts ? s.timeouts->get(kRemoteReadyName, 30s) : Duration(30s);
    Status waited = co_await timeout(limit, acp::wait_for_ready_flag(ready));
    if (!waited)
      co_return send_refusal(waited.error().is(kDeadlineReason) ? kReadinessTimedOut : kClosedBeforeReady);
  }
  auto persisted = co_await services::endpoints::persist_dispatch_session_id(*s.pool, *s.db, m.session_id, instance, *stored);
  if (!persisted) co_return send_refusal(persisted.error());

  auto same = [](const std::optional<std::string>&, bool same_instance) -> Status {
    if (!same_instance) return Error::plain(std::string(kChangedBeforeSend));
    return {};
  };
  auto checked = co_await ticket.check_hand_off(instance, std::nullopt, same, Error::plain(std::string(kChangedBeforeSend)));
  if (!checked) co_return send_refusal(checked.error());

  // The turn is taken when the send is called, under the lock, so no window prompt slips in.
  auto sent = co_await acp::SessionLedger(s.pool, m.session_id)
                  .read_runtime_unless_reloading([&](const acp::AcpRuntimeHandle* entry) -> Result<Task<Status>> {
                    if (!entry) return Error::plain(std::string(kConnectionMissing));
                    if (entry->instance_id != instance) return Error::plain(std::string(kChangedBeforeSend));
                    if (entry->turn()) return Error::plain(std::string(acp::worker::kAlreadyStreaming));
                    if (!entry->control) return Error::plain(std::string(kConnectionMissing));
                    if (Status begun = d.service->begin_remote_stream(m.session_id, instance); !begun)
                      return std::move(begun).error();
                    return entry->control->send_gateway_prompt(m.content);
                  });
  if (!sent) co_return send_refusal(sent.error());
  if (!*sent) co_return send_refusal(sent->error());
  Status result = co_await std::move(**sent);
  if (!result) {
    d.service->end_remote_stream(m.session_id, instance);
    co_return send_refusal(result.error());
  }
  co_return std::nullopt;
}

Task<std::optional<Refusal>> remote_road(const RemotePromptDeps& d, const gw::ChatMessagePayload& m) {
  const auto& s = d.dispatch;
  if (!s.db || !s.pool || !s.launcher || !d.service) co_return send_refusal("remote chat is not ready");
  if (auto refused = check_session(co_await read_remote_session(*s.db, m.session_id), m.project_path, "chat_admission", false))
    co_return refused;
  acp::SendTicket ticket(s.pool, m.session_id);
  if (Status admitted = co_await ticket.admit(); !admitted) co_return send_refusal(admitted.error());
  auto refused = co_await hand_to_agent(d, ticket, m);
  // The busy mark is only held until the prompt is with the worker, never for the turn.
  ticket.end_preparation();
  co_await ticket.release();
  co_return refused;
}

}  // namespace

Task<void> run_remote_prompt(RemotePromptDeps deps, gw::ChatMessage message) {
  const auto started = std::chrono::steady_clock::now();
  auto refused = co_await remote_road(deps, message.payload);
  if (!refused) co_return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  nlohmann::json details{{"requestId", message.id},
                         {"sessionId", message.payload.session_id},
                         {"elapsedMs", static_cast<std::uint64_t>(elapsed.count())}};
  services::record_operation_error({}, "gateway", refused->phase, refused->text, std::move(details));
  if (refused->phase == "chat_send") {
    gateway_log("chat_send failed: " + refused->text);
  }
  nlohmann::json frame = deps.service ? deps.service->chat_error_frame(message.payload.session_id, refused->text)
                                      : gw::GatewayMessage::chat_stream(message.payload.session_id,
                                                                        {{"type", "error"}, {"error", refused->text}}, true)
                                            .to_value();
  (void)deps.outbound.try_send(std::move(frame));
}

}  // namespace corvane::chat::gateway
