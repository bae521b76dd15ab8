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
#include <memory>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::services::gateway {

inline constexpr std::string_view kSpawnedTwice = "GatewayService::spawn() called more than once";
inline constexpr std::size_t kOutboundCapacity = 32;
// How often a line that relay frames repeat is written, at most, per kind.
inline constexpr std::chrono::seconds kRepeatedLineInterval{60};
inline constexpr std::string_view kGatewayStatusEvent = "gateway-status";
inline constexpr std::string_view kGatewayBindingEvent = "gateway-binding";
inline constexpr std::string_view kOwnedByAnotherProcess = "GATEWAY_PROFILE_OWNED_BY_ANOTHER_PROCESS";
inline constexpr std::string_view kConnectionLost = "connection lost";
inline constexpr std::string_view kChatAlreadyStreaming = "Gateway chat is already streaming";
inline constexpr std::string_view kChatBusyCode = "GATEWAY_CHAT_BUSY";
inline constexpr std::string_view kStreamInterrupted = "Gateway output queue is full; response was interrupted";
inline constexpr std::string_view kStreamConnectionClosed = "Gateway ACP connection closed";

// The remote chat whose turn streams to the device: its session, the agent process instance
// the prompt went to, and whether its last frame is already on its way.
struct ActiveRemoteStream {
  std::string session_id;
  std::uint64_t instance_id = 0;
  bool finishing = false;
};

// What became of one agent event offered to the remote stream. `final_frame` is set when the
// queue was full: that frame must still be queued, waiting for room, and the stream then ended
// with end_finished_stream.
struct StreamForward {
  bool forwarded = false;
  std::optional<nlohmann::json> final_frame;
};

// The remote-access switch as the connection task watches it. A watch keeps only its latest value,
// so an off followed at once by an on would look unchanged to a task that runs late: `offs`
// counts the switch-offs, and a connection opened under an older count has been switched off.
struct RemoteAccessSwitch {
  bool on = false;
  std::uint64_t offs = 0;
};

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
    std::lock_guard lock(access_mu_);
    const RemoteAccessSwitch now = access_.borrow().value;
    if (now.on != on) access_.send(RemoteAccessSwitch{on, now.offs + (on ? 0 : 1)});
  }
  bool remote_access() const { return access_.borrow().value.on; }
  WatchReceiver<RemoteAccessSwitch> subscribe_remote_access() const { return access_.subscribe(); }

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

  // ---- the remote-stream slot: at most one remote chat streams at a time ----
  // Fills the empty slot; kChatAlreadyStreaming (slot unchanged) when it holds a stream.
  Status begin_remote_stream(const std::string& session_id, std::uint64_t instance_id);
  // Empties the slot when it still holds this session and instance.
  void end_remote_stream(const std::string& session_id, std::uint64_t instance_id);
  // The answer to a failed chat message: while the slot holds that session, an error frame
  // kChatBusyCode that leaves its running stream open; otherwise the session's chat.stream
  // error with done true.
  nlohmann::json chat_error_frame(const std::string& session_id, const std::string& message) const;
  std::optional<ActiveRemoteStream> remote_stream() const {
    std::lock_guard lock(slot_mu_);
    return slot_;
  }
  // Whether an event of `session_id`'s instance `instance_id` would be forwarded now: the slot
  // holds that stream and it is not finishing.
  bool streams(std::string_view session_id, std::uint64_t instance_id) const {
    std::lock_guard lock(slot_mu_);
    return slot_ && !slot_->finishing && slot_->session_id == session_id && slot_->instance_id == instance_id;
  }
  // Offers one agent event (its value without envelope) of `session_id`'s instance
  // `instance_id` to the slot's stream without waiting; `done` ends the stream.
  StreamForward forward_stream_event(const std::string& session_id, std::uint64_t instance_id,
                                     nlohmann::json event, bool done);
  // The instance of the slot's stream left the pool: the stream ends with a final error frame,
  // queued when there is room. True when the slot held it.
  bool release_remote_stream(const std::string& session_id, std::uint64_t instance_id);

  // The outbound queue: frames as JSON values, written in order by the connection task.
  Sender<nlohmann::json> outbound() const { return outbound_tx_; }

  // The count of the log lines that relay frames repeat (chat/gateway/log.h).
  RepeatedLines& repeated_lines() { return repeated_lines_; }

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
  std::mutex access_mu_;  // one switch at a time: each off is counted once
  WatchSender<RemoteAccessSwitch> access_;
  Sender<nlohmann::json> outbound_tx_;
  mutable std::mutex mu_;
  bool spawned_ = false;
  std::optional<Receiver<nlohmann::json>> outbound_rx_;
  std::optional<JoinHandle<void>> client_;
  mutable std::mutex status_mu_;
  GatewayStatusRecord status_;
  std::atomic<std::uint64_t> bridges_{0};
  mutable std::mutex slot_mu_;
  std::optional<ActiveRemoteStream> slot_;
  RepeatedLines repeated_lines_{kRepeatedLineInterval};
};

// Queues a stream's last frame, waiting for room (dropped when the queue is closed), then
// empties the slot if it still holds that stream.
Task<void> send_final_stream_frame(std::shared_ptr<GatewayService> service, nlohmann::json frame,
                                   std::string session_id, std::uint64_t instance_id);

}  // namespace corvane::services::gateway
