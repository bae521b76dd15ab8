// The refusal texts of the pool's admission gates and the two wake-ups the pool signals.
//
// Gate notification. Several different tasks wait for an admission to change (callers waiting
// to admit work, the reload worker, the queue), so one signal wakes every waiter and none is
// ever lost: the notification is an epoch counter. A waiter subscribes *before* it inspects the
// pool under the lock, releases the lock and then awaits changed(); a signal given anywhere
// between the subscription and the wait is seen as a newer epoch and the wait returns at once.
// Woken waiters re-check under the pool lock, so extra wake-ups are harmless.
//
// Queue notification: wakes the one task waiting longest, or keeps a single pending wake-up for
// the next waiter (its one consumer is the queue dispatcher).
//
// Thread safety: both notifications may be signalled from any thread, with or without the pool
// lock (preparation guards signal them from their destructors); signalling never blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/channel.h"
#include "core/sync.h"
#include "services/endpoints/session_selection.h"
#include "services/run_store/execution_pool.h"

namespace corvane::acp {

// The texts the run store's seam already names are the same constants.
inline constexpr std::string_view kStartupRecoveryPending = services::run_store::kStartupRecoveryPending;
inline constexpr std::string_view kPreparationInvalidated = services::endpoints::kPreparationInvalidated;
inline constexpr std::string_view kRuntimeReloading =
    "ACP_RUNTIME_RELOADING: 当前会话正在等待本任务结束或更新配置；其他会话可继续使用。本次输入不会自动重发。";
inline constexpr std::string_view kRuntimeReloadFailed =
    "ACP_RUNTIME_RELOAD_FAILED: 当前会话配置更新失败，请重试此会话；其他会话可继续使用。本次输入不会自动重发。";
inline constexpr std::string_view kInputPending = services::run_store::kInputPending;
inline constexpr std::string_view kReservationMismatch = "RUN_RESERVATION_MISMATCH: 发送预留已变更";
inline constexpr std::string_view kReservationMismatchBare = services::run_store::kReservationMismatch;
inline constexpr std::string_view kRecoveryOwnerUnknown = services::run_store::kRecoveryOwnerUnverified;
inline constexpr std::string_view kRecoveryOtherInstance = services::run_store::kRecoveryInstanceChanged;
inline constexpr std::string_view kRecoveryOtherSend = services::run_store::kRecoveryOtherSend;
inline constexpr std::string_view kRunInstanceRequired = "RUN_INSTANCE_REQUIRED";
inline constexpr std::string_view kQueueWritePending = "QUEUE_WRITE_PENDING: 输入正在保存，请稍后重试";
// A recovery claim refused because the session is being saved or recovered already.
inline constexpr std::string_view kRecoveryClaimPending = services::run_store::kQueueWritePending;
inline constexpr std::string_view kQueueUnownedSend =
    "QUEUE_UNOWNED_SEND: 发送正在准备或外部会话忙，请稍后入队";
inline constexpr std::string_view kQueueWriteIdExhausted = "QUEUE_WRITE_ID_EXHAUSTED";
inline constexpr std::string_view kQueueWriteRetired =
    "QUEUE_WRITE_RETIRED: 本次操作已被结束，请刷新队列后重试";

// The prefix of a reservation key held by a compaction or a context transition.
inline constexpr std::string_view kCompactionKeyPrefix = "compaction:";

// Wake-all notification that never loses a wake-up (see the file comment).
class GateNotify {
 public:
  GateNotify() : watch_(make_watch<std::uint64_t>(0)) {}
  GateNotify(const GateNotify&) = delete;
  GateNotify& operator=(const GateNotify&) = delete;

  // Bumps the epoch and wakes every waiter. Without a subscriber beyond the cell's own receiver
  // nothing is sent: a later subscriber takes the current version as seen and then inspects the
  // pool, which already shows what this signal was about.
  void signal() {
    const std::uint64_t epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (watch_.tx.receiver_count() > 1) watch_.tx.send(epoch);
  }
  // A receiver that has seen the current epoch; take it before looking at the pool.
  WatchReceiver<std::uint64_t> subscribe() const { return watch_.tx.subscribe(); }
  // Signals so far.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }

 private:
  Watch<std::uint64_t> watch_;
  std::atomic<std::uint64_t> epoch_{0};
};

// The pool's two wake-ups, shared with preparation guards and waiting tasks.
struct PoolNotifications {
  GateNotify gate;
  Notify queue;
  std::atomic<std::uint64_t> queue_signals{0};

  void signal_queue() {
    queue_signals.fetch_add(1, std::memory_order_relaxed);
    queue.notify_one();
  }
};
using PoolNotificationsPtr = std::shared_ptr<PoolNotifications>;

// Waits for the next gate signal after `rx` was taken (at once when one came in meanwhile).
// False when the notification is gone.
inline Task<bool> gate_changed(WatchReceiver<std::uint64_t>& rx) { co_return co_await rx.changed(); }

}  // namespace corvane::acp
