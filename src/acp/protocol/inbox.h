// The one ordered inbox of an agent connection: every notification the agent sends and every
// error of the stream, in the order the lines arrived, for the session's worker to take.
//
// The connection's reader pushes without ever waiting (the queue has no slot limit), so a
// worker that is busy, or waiting for an answer inline, never holds up the reader. What is
// queued is capped in bytes: past the cap a push fails and the connection ends with that
// error instead of exhausting memory. The reader may push a burst of items and wake the
// consumer once at its end (push with wake_now false, then wake()).
//
// After the connection has ended the inbox is closed: what was queued can still be taken,
// then every take reports the end (kSessionChannelClosed is the text for it).
//
// Thread safety: one producer (the reader) and one consumer task; the wake-up and the counts
// may be used from anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "acp/protocol/inbox_item.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"

namespace corvane::acp::protocol {

inline constexpr std::size_t kDefaultInboxBytes = 256u << 20;

class SessionInbox {
 public:
  // `wake`, when given, is notified after every push and at the close.
  explicit SessionInbox(std::size_t max_bytes = kDefaultInboxBytes,
                        std::shared_ptr<Notify> wake = nullptr);

  // ---- the reader's side
  // Fails (and queues nothing) when `bytes` more would pass the cap or the inbox is closed.
  Status push(InboxItem item, std::size_t bytes, bool wake_now = true);
  // Wakes the consumer (and the external wake-up) for what was pushed without waking.
  void wake();
  void close();

  // ---- the consumer's side
  // The next item, if one is queued.
  std::optional<InboxItem> try_pop();
  // Waits for the next item; nothing once the inbox is closed and empty. Cancel-safe.
  Task<std::optional<InboxItem>> recv();
  // Closed and nothing left to take.
  bool ended() const;

  std::size_t queued_bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t size() const;
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    InboxItem item;
    std::size_t bytes = 0;
  };
  std::optional<InboxItem> took(std::optional<Entry> e);

  const std::size_t max_bytes_;
  std::shared_ptr<Notify> wake_;
  Notify ready_;  // the consumer's own wake-up for recv()
  std::atomic<std::size_t> bytes_{0};
  std::mutex mu_;  // guards the sender against close
  std::optional<UnboundedSender<Entry>> tx_;
  Receiver<Entry> rx_;
};

}  // namespace corvane::acp::protocol
