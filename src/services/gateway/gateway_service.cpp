/*
 * Hands the queue's receiver to the connection task once and tracks the one remote chat that may
 * stream. A turn takes the slot in begin_remote_stream, and its events then pass through
 * forward_stream_event into the bounded queue. When the queue is full, the caller gets a last
 * frame back for send_final_stream_frame, which waits for room and then frees the slot. The start
 * state and the slot have separate mutexes, and neither is held across a co_await.
 */
#include "services/gateway/gateway_service.h"

#include "core/timer.h"
#include "services/gateway/frames.h"

namespace corvane::services::gateway {

nlohmann::ordered_json gateway_status_payload(bool connected, bool disconnected,
                                              std::optional<std::uint64_t> seconds) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (connected) {
    o["status"] = "connected";
    o["retry_in"] = nullptr;
    return o;
  }
  o["status"] = disconnected ? "disconnected" : "connecting";
  o["retry_in"] = seconds ? nlohmann::ordered_json(*seconds) : nlohmann::ordered_json(nullptr);
  return o;
}

nlohmann::ordered_json gateway_status_reply(const GatewayStatusRecord& record) {
  // Two failed attempts and a retry in 8 seconds give "disconnected" with 8; no failures give
  // "connecting".
  return gateway_status_payload(record.connected, record.failed_attempts > 0, record.retry_in);
}

GatewayService::GatewayService()
    : shutdown_(make_watch<bool>(false).tx), access_(make_watch<RemoteAccessSwitch>(RemoteAccessSwitch{}).tx) {
  auto queue = make_channel<nlohmann::json>(kOutboundCapacity);
  outbound_tx_ = std::move(queue.tx);
  outbound_rx_.emplace(std::move(queue.rx));
}

Result<Receiver<nlohmann::json>> GatewayService::spawn() {
  std::lock_guard lock(mu_);
  // Test and mark share one lock, so two simultaneous callers cannot both get the receiver.
  if (spawned_ || !outbound_rx_) return Error::plain(std::string(kSpawnedTwice));
  spawned_ = true;
  Receiver<nlohmann::json> rx = std::move(*outbound_rx_);
  outbound_rx_.reset();
  return rx;
}

void GatewayService::keep_client(JoinHandle<void> handle) {
  std::lock_guard lock(mu_);
  client_.emplace(std::move(handle));
}

Task<void> GatewayService::join_client(Duration limit) {
  std::optional<JoinHandle<void>> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
    // A moved-from optional still counts as filled; without the reset a second call would join an
    // empty handle instead of returning at once.
    client_.reset();
  }
  if (!client) co_return;
  auto joined = co_await timeout(limit, client->join());
  if (!joined) client->abort();
}

Status GatewayService::begin_remote_stream(const std::string& session_id, std::uint64_t instance_id) {
  std::lock_guard lock(slot_mu_);
  if (slot_) return Error::plain(std::string(kChatAlreadyStreaming));
  slot_ = ActiveRemoteStream{session_id, instance_id, false};
  return {};
}

void GatewayService::end_remote_stream(const std::string& session_id, std::uint64_t instance_id) {
  std::lock_guard lock(slot_mu_);
  // Comparing the instance too keeps a late end from instance 1 from emptying a slot that the same
  // session now holds with instance 2.
  if (slot_ && slot_->session_id == session_id && slot_->instance_id == instance_id) slot_.reset();
}

nlohmann::json GatewayService::chat_error_frame(const std::string& session_id, const std::string& message) const {
  bool streaming = false;
  {
    std::lock_guard lock(slot_mu_);
    streaming = slot_ && slot_->session_id == session_id;
  }
  if (streaming) return GatewayMessage::error(std::string(kChatBusyCode), message).to_value();
  return GatewayMessage::chat_stream(session_id, nlohmann::json{{"type", "error"}, {"error", message}}, true).to_value();
}

StreamForward GatewayService::forward_stream_event(const std::string& session_id, std::uint64_t instance_id,
                                                   nlohmann::json event, bool done) {
  // The lock covers both the check and the queueing, so a release cannot slip its closing frame in
  // between. That is acceptable because try_send does not wait.
  std::lock_guard lock(slot_mu_);
  if (!slot_ || slot_->finishing || slot_->session_id != session_id || slot_->instance_id != instance_id) return {};
  nlohmann::json frame = GatewayMessage::chat_stream(session_id, std::move(event), done).to_value();
  auto sent = outbound_tx_.try_send(std::move(frame));
  if (sent.ok()) {
    if (done) slot_.reset();
    return {true, std::nullopt};
  }
  if (sent.outcome == SendOutcome::Closed) {
    slot_.reset();
    return {};
  }
  // The first frame that does not fit ends the stream, so the device learns output was lost.
  slot_->finishing = true;
  // A last event that did not fit is handed back itself; any other is dropped for an error frame.
  // Either way the slot stays taken, which refuses later events and new chats until the final
  // frame is dealt with.
  if (done) return {true, std::move(sent.rejected)};
  return {false, GatewayMessage::chat_stream(session_id,
                                             nlohmann::json{{"type", "error"}, {"error", std::string(kStreamInterrupted)}},
                                             true)
                     .to_value()};
}

bool GatewayService::release_remote_stream(const std::string& session_id, std::uint64_t instance_id) {
  std::lock_guard lock(slot_mu_);
  if (!slot_ || slot_->session_id != session_id || slot_->instance_id != instance_id) return false;
  const bool finishing = slot_->finishing;
  slot_.reset();
  // A stream already finishing has its last frame on the way.
  if (!finishing) {
    auto frame = GatewayMessage::chat_stream(
        session_id, nlohmann::json{{"type", "error"}, {"error", std::string(kStreamConnectionClosed)}}, true);
    (void)outbound_tx_.try_send(frame.to_value());
  }
  // True means the slot was freed, even if the error frame found no room.
  return true;
}

Task<void> send_final_stream_frame(std::shared_ptr<GatewayService> service, nlohmann::json frame,
                                   std::string session_id, std::uint64_t instance_id) {
  // The arguments are held by value, so the service and the ids stay alive while this waits for
  // room.
  auto sent = co_await service->outbound().send(std::move(frame));
  (void)sent;
  service->end_remote_stream(session_id, instance_id);
}

}  // namespace corvane::services::gateway
