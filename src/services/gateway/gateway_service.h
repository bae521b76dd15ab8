// The gateway service's state, as set-up builds it: the shutdown signal that exit raises, and
// the once-only start of the gateway client that the launch task asks for.
//
// The shutdown signal is a watched boolean that starts false and has no listener until the
// gateway's connection task subscribes. At exit, signal_shutdown() sets it to true, but only
// when someone listens: a gateway that never started is left alone.
//
// The remote gateway subsystem fills in the rest (the connection task, the outbound queue, the
// status record and its event, the bridge of agent events to the remote device). Until then the
// start only marks the client as started, and the event bridge forwards nothing.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"

namespace corvane::services::gateway {

inline constexpr std::string_view kSpawnedTwice = "GatewayService::spawn() called more than once";

class GatewayService {
 public:
  GatewayService() : shutdown_(make_watch<bool>(false).tx) {}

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

  // Starts the gateway client, once in the life of the process; a second call fails with
  // kSpawnedTwice and starts nothing.
  Status spawn() {
    std::lock_guard lock(mu_);
    if (spawned_) return Error::plain(std::string(kSpawnedTwice));
    spawned_ = true;
    return {};
  }
  bool spawned() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }

  // Starts the bridge that forwards agent events to the remote device.
  void spawn_event_bridge() { bridges_.fetch_add(1); }
  std::uint64_t event_bridges_started() const { return bridges_.load(); }

 private:
  WatchSender<bool> shutdown_;
  mutable std::mutex mu_;
  bool spawned_ = false;
  std::atomic<std::uint64_t> bridges_{0};
};

}  // namespace corvane::services::gateway
