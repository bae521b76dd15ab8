// The gateway's state, one per process: the connection's status record, the shutdown signal
// that exit raises, the switch that turns remote access on and off, the outbound queue of frames
// that only the connection task drains, and the once-only start of that task.
//
// The shutdown signal is a watched boolean that starts false and has no listener until the
// gateway's connection task subscribes. At exit, signal_shutdown() sets it to true, but only
// when someone listens: a gateway that never started is left alone.
//
// Thread-safe. The status record's mutex is held only for a copy, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::services::gateway {

inline constexpr std::string_view kSpawnedTwice = "GatewayService::spawn() called more than once";
inline constexpr std::size_t kOutboundCapacity = 32;
inline constexpr std::string_view kGatewayStatusEvent = "gateway-status";
inline constexpr std::string_view kGatewayBindingEvent = "gateway-binding";
inline constexpr std::string_view kOwnedByAnotherProcess = "GATEWAY_PROFILE_OWNED_BY_ANOTHER_PROCESS";
inline constexpr std::string_view kConnectionLost = "connection lost";

struct GatewayStatusRecord {
  std::optional<std::uint64_t> retry_in;
  std::optional<std::string> last_error;
  std::uint32_t failed_attempts = 0;
  bool connected = false;
};

// {"status", "retry_in"}: connected wins, then disconnected, else connecting.
nlohmann::ordered_json gateway_status_payload(bool connected, bool disconnected,
                                              std::optional<std::uint64_t> seconds);
// What the window is told about the record: connecting while no attempt failed yet.
nlohmann::ordered_json gateway_status_reply(const GatewayStatusRecord& record);

class GatewayService {
 public:
  GatewayService();

  // A listener to the shutdown signal; it sees true once the application exits.
  WatchReceiver<bool> subscribe_shutdown() const { return shutdown_.subscribe(); }
  bool shutdown_signalled() const { return shutdown_.borrow().value; }

  // Sets the shutdown signal and wakes its listeners; nothing when nobody listens. True when
  // the signal was set.
  bool signal_shutdown() {
    if (shutdown_.receiver_count() == 0) return false;
    shutdown_.send(true);
    return true;
  }

  // Remote access: off until the user turns it on. The connection task follows the switch.
  void set_remote_access(bool on) {
    if (access_.borrow().value != on) access_.send(on);
  }
  bool remote_access() const { return access_.borrow().value; }
  WatchReceiver<bool> subscribe_remote_access() const { return access_.subscribe(); }

  // Marks the client as started, once in the life of the process; a second call fails with
  // kSpawnedTwice and starts nothing. The first call hands over the outbound receiver.
  Result<Receiver<nlohmann::json>> spawn();
  bool spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  // The running client's handle, so that exit can wait for its "offline" frame.
  void keep_client(JoinHandle<void> handle);
  // Waits up to `limit` for the client to end; then aborts it.
  Task<void> join_client(Duration limit);

  // Starts the bridge that forwards agent events to the remote device.
  void spawn_event_bridge() { bridges_.fetch_add(1); }
  std::uint64_t event_bridges_started() const { return bridges_.load(); }

  // The outbound queue: frames as JSON values, written in order by the connection task.
  Sender<nlohmann::json> outbound() const { return outbound_tx_; }

  GatewayStatusRecord status() const {
    std::lock_guard lock(status_mu_);
    return status_;
  }
  template <class F>
  GatewayStatusRecord update_status(F&& change) {
    std::lock_guard lock(status_mu_);
    change(status_);
    return status_;
  }

 private:
  WatchSender<bool> shutdown_;
  WatchSender<bool> access_;
  Sender<nlohmann::json> outbound_tx_;
  mutable std::mutex mu_;
  bool spawned_ = false;
  std::optional<Receiver<nlohmann::json>> outbound_rx_;
  std::optional<JoinHandle<void>> client_;
  mutable std::mutex status_mu_;
  GatewayStatusRecord status_;
  std::atomic<std::uint64_t> bridges_{0};
};

}  // namespace corvane::services::gateway
