#include "services/gateway/gateway_service.h"

#include "core/timer.h"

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
  return gateway_status_payload(record.connected, record.failed_attempts > 0, record.retry_in);
}

GatewayService::GatewayService()
    : shutdown_(make_watch<bool>(false).tx), access_(make_watch<bool>(false).tx) {
  auto queue = make_channel<nlohmann::json>(kOutboundCapacity);
  outbound_tx_ = std::move(queue.tx);
  outbound_rx_.emplace(std::move(queue.rx));
}

Result<Receiver<nlohmann::json>> GatewayService::spawn() {
  std::lock_guard lock(mu_);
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
    client_.reset();
  }
  if (!client) co_return;
  auto joined = co_await timeout(limit, client->join());
  if (!joined) client->abort();
}

}  // namespace corvane::services::gateway
