/*
 * Takes one frame from the relay through parsing, sorting and, for the three request types, the
 * signature check before anything is done. Unbound and error frames are finished before that
 * point, and other types are dropped. Metadata and control results return through send_answer,
 * while a chat message is given the queue itself and sends its own frames. Failures that can
 * repeat ask gateway_log_admits before they write a log line and a record.
 */
#include "chat/gateway/handler.h"

#include "chat/gateway/control.h"
#include "chat/gateway/log.h"
#include "chat/gateway/metadata.h"
#include "chat/gateway/remote_prompt.h"
#include "core/event_sink.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "services/db/database.h"
#include "services/diagnostics/operation_records.h"
#include "services/gateway/frames.h"
#include "services/gateway/gateway_secrets.h"
#include "services/gateway/gateway_service.h"
#include "services/redaction/redactor.h"

namespace corvane::chat::gateway {
namespace {

namespace gw = services::gateway;

// Offers an answer to the queue without waiting; one over the size limit is replaced by its
// error. The only reader of the queue is the connection task, which awaits this handler, so
// waiting for room here would never end: an answer that does not fit is lost.
void send_answer(FrameHandlerDeps& deps, gw::GatewayMessage frame, nlohmann::json too_large) {
  nlohmann::json value = frame.to_value();
  // The size is that of the serialized text in bytes: 4u << 20 is 4194304, and an answer of
  // exactly that size still goes out. The replacement keeps the request's id, so the device can
  // match it; frame types other than the two below are sent as they are.
  if (value.dump().size() > kMaxAnswerBytes) {
    if (auto* m = std::get_if<gw::MetadataResponse>(&frame.frame)) value = gw::GatewayMessage::metadata_response(m->id, std::move(too_large)).to_value();
    if (auto* c = std::get_if<gw::ControlResponse>(&frame.frame)) value = gw::GatewayMessage::control_response(c->id, std::move(too_large)).to_value();
  }
  (void)deps.outbound.try_send(std::move(value));
}

// The request's own answer frame carrying `error`.
gw::GatewayMessage refusal_frame(const gw::GatewayMessage& request, const std::string& error) {
  // The refusal takes the shape the device expects for its request: by id for a query or command,
  // by session for a chat.
  if (auto* q = std::get_if<gw::MetadataQuery>(&request.frame))
    return gw::GatewayMessage::metadata_response(q->id, nlohmann::json{{"query", q->payload.query}, {"error", error}});
  if (auto* c = std::get_if<gw::ControlCmd>(&request.frame))
    return gw::GatewayMessage::control_response(c->id, nlohmann::json{{"success", false}, {"error", error}});
  // std::get throws for any other type, so this may be called only with one of the three request
  // types.
  const auto& m = std::get<gw::ChatMessage>(request.frame);
  return gw::GatewayMessage::chat_stream(m.payload.session_id, nlohmann::json{{"type", "error"}, {"error", error}}, true);
}

// The device's first verified frame pairs it: the mark is stored and the window told.
Task<void> note_first_proof(FrameHandlerDeps& deps, const gw::PairingSecret& pairing, std::int64_t now_ms) {
  // A pairing that already carries its mark returns here, so the store and the window are not
  // bothered with each later frame.
  if (pairing.proven_at_ms || !deps.db) co_return;
  auto marked = co_await gw::mark_pairing_proven(deps.db, pairing.secret, now_ms);
  if (!marked) {
    services::record_operation_error({}, "gateway", "pairing_proven", marked.error().text());
    co_return;
  }
  // A false result without an error means that nothing was newly marked, and the window is not
  // told.
  if (*marked && deps.events)
    deps.events->emit(gw::kGatewayBindingEvent, nlohmann::json{{"paired", true}, {"pairedAt", now_ms}});
}

// Whether the request carries the paired device's signature; a refusal is answered here, but
// its log line and record only as the count of repeated lines allows.
Task<bool> authenticated(FrameHandlerDeps& deps, const std::string& text, const gw::GatewayMessage& request) {
  std::optional<gw::PairingSecret> pairing;
  if (deps.db) {
    auto stored = co_await gw::load_pairing_secret(deps.db);
    // A failed load and a missing secret both leave pairing empty, and the check below is then
    // made without one.
    if (stored && *stored) pairing = std::move(**stored);
  }
  auto raw = parse_json_strict(text);
  // Starts as a refusal, so a frame that fails the strict parse, or a missing authenticator, ends
  // as "not signed" without a branch of its own.
  Status checked = Error::plain("frame is not signed");
  const std::int64_t now_ms = gw::now_epoch_ms();
  if (raw && deps.auth) checked = deps.auth->check(*raw, pairing, now_ms);
  if (checked) {
    // The dereference relies on check() failing whenever it is given no pairing.
    co_await note_first_proof(deps, *pairing, now_ms);
    co_return true;
  }
  const std::string type(request.type());
  // The counted text holds both type and reason, so a flood of one kind does not silence the first
  // line of another.
  if (gateway_log_admits(deps.service.get(), "refused " + type + " frames (" + checked.error().text() + ")")) {
    services::record_operation_error({}, "gateway", "authenticate", checked.error().text(), nlohmann::json{{"type", type}});
    gateway_log("Refused an unauthenticated " + type + " frame: " + checked.error().text());
  }
  // Outside the condition above: each refused request is answered, even when its log line is held
  // back.
  send_answer(deps, refusal_frame(request, std::string(gw::kUnauthenticated)), nlohmann::json());
  co_return false;
}

}  // namespace

Task<void> handle_gateway_message(FrameHandlerDeps deps, std::string text) {
  auto frame = gw::GatewayMessage::parse(text);
  if (!frame) {
    // Redacted before any use, since a parse error may quote the frame. The record gets the full
    // text; only the key used for counting is cut to 120 bytes.
    const std::string why = services::redact_diagnostic_text(frame.error().text());
    // Told apart by their reason; the kinds a relay can make this way are bounded by the count.
    if (!gateway_log_admits(deps.service.get(), "frames that do not parse (" + std::string(cut_at_byte_limit(why, 120)) + ")")) co_return;
    services::record_operation_error({}, "gateway", "parse_message", why, nlohmann::json::object());
    gateway_log("Failed to parse message: " + why);
    co_return;
  }
  if (auto* unbound = std::get_if<gw::BindingUnbound>(&frame->frame)) {
    if (deps.db) {
      // The two removals are independent: when the binding cannot be deleted, the secret is still
      // forgotten, and each failure gets its own record.
      Status removed = co_await deps.db->delete_gateway_binding(unbound->payload.binding_id);
      if (!removed) services::record_operation_error({}, "gateway", "binding_unbound", removed.error().text());
      Status forgotten = co_await gw::forget_pairing_secret(deps.db);
      if (!forgotten) services::record_operation_error({}, "gateway", "binding_unbound", forgotten.error().text());
    }
    if (deps.events) deps.events->emit(gw::kGatewayBindingEvent, nlohmann::json{{"paired", false}});
    co_return;
  }
  if (auto* error = std::get_if<gw::ErrorFrame>(&frame->frame)) {
    // One key for all error frames, whatever their code, so different codes share a single count.
    if (!gateway_log_admits(deps.service.get(), "relay error frames")) co_return;
    const std::string message = services::redact_diagnostic_text(error->payload.message);
    services::record_operation_error({}, "gateway", "server_error", message,
                                     nlohmann::json{{"errorCode", error->payload.code}});
    gateway_log("Server error: " + error->payload.code + " (" + message + ")");
    co_return;
  }
  const bool request = std::holds_alternative<gw::MetadataQuery>(frame->frame) ||
                       std::holds_alternative<gw::ChatMessage>(frame->frame) ||
                       std::holds_alternative<gw::ControlCmd>(frame->frame);
  // Frames the desktop sends itself are ignored when they come back.
  if (!request) co_return;
  // Must stay after the type test, because a refusal can be built only for a request. On false the
  // answer has already been offered.
  if (!co_await authenticated(deps, text, *frame)) co_return;
  if (auto* query = std::get_if<gw::MetadataQuery>(&frame->frame)) {
    nlohmann::json too_large{{"query", query->payload.query}, {"error", std::string(kResponseTooLarge)}};
    nlohmann::json result = co_await handle_gateway_metadata_query(query->payload, deps.db);
    send_answer(deps, gw::GatewayMessage::metadata_response(query->id, std::move(result)), std::move(too_large));
    co_return;
  }
  if (auto* chat = std::get_if<gw::ChatMessage>(&frame->frame)) {
    RemotePromptDeps remote{deps.dispatch, deps.service, deps.outbound};
    // The dispatch services may come without a database; the handler's own is then used, as for
    // control commands below.
    if (!remote.dispatch.db) remote.dispatch.db = deps.db;
    co_await run_remote_prompt(std::move(remote), std::move(*chat));
    co_return;
  }
  // Cannot throw: the type test left three possibilities, and the other two have returned.
  auto& command = std::get<gw::ControlCmd>(frame->frame);
  chat::dispatch::DispatchServices services = deps.dispatch;
  if (!services.db) services.db = deps.db;
  if (!services.events) services.events = deps.events;
  // Built before the payload is moved into the handler two statements on, because the action name
  // is gone from the command after that. Only the payload is moved, so command.id is still good
  // for the answer.
  nlohmann::json too_large{{"action", command.payload.action}, {"success", false}, {"data", nullptr},
                           {"error", std::string(kResponseTooLarge)}};
  nlohmann::json result = co_await handle_gateway_control(std::move(command.payload), std::move(services));
  send_answer(deps, gw::GatewayMessage::control_response(command.id, std::move(result)), std::move(too_large));
}

}  // namespace corvane::chat::gateway
