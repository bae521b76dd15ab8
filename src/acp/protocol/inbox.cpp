/*
 * Runs a byte-capped queue between a pushing and a taking side. push counts an item's bytes and
 * sends it under the mutex; try_pop and recv both take through took, which gives the bytes back.
 * close drops the sender, so what is queued drains before the end shows.
 */
#include "acp/protocol/inbox.h"

namespace corvane::acp::protocol {

SessionInbox::SessionInbox(std::size_t max_bytes, std::shared_ptr<Notify> wake)
    : max_bytes_(max_bytes), wake_(std::move(wake)) {
  auto [tx, rx] = make_unbounded_channel<Entry>();
  tx_.emplace(std::move(tx));
  rx_ = std::move(rx);
}

Status SessionInbox::push(InboxItem item, std::size_t bytes, bool wake_now) {
  {
    std::lock_guard lk(mu_);
    if (!tx_) return fail_plain(std::string(kSessionChannelClosed));
    const std::size_t queued = bytes_.load(std::memory_order_relaxed);
    if (queued + bytes > max_bytes_)
      return fail_plain("ACP session inbox holds more than " + std::to_string(max_bytes_) +
                        " bytes the session has not taken");
    // Counted before the send: the consumer takes without the mutex and could otherwise subtract
    // these bytes before they were added, wrapping the unsigned count.
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (!tx_->send(Entry{std::move(item), bytes})) {
      bytes_.fetch_sub(bytes, std::memory_order_relaxed);
      return fail_plain(std::string(kSessionChannelClosed));
    }
  }
  if (wake_now) wake();
  return ok_status();
}

void SessionInbox::wake() {
  ready_.notify_one();
  if (wake_) wake_->notify_one();
}

void SessionInbox::close() {
  {
    std::lock_guard lk(mu_);
    tx_.reset();
  }
  wake();
}

std::optional<InboxItem> SessionInbox::took(std::optional<Entry> e) {
  if (!e) return std::nullopt;
  bytes_.fetch_sub(e->bytes, std::memory_order_relaxed);
  return std::move(e->item);
}

std::optional<InboxItem> SessionInbox::try_pop() { return took(rx_.try_recv()); }

Task<std::optional<InboxItem>> SessionInbox::recv() {
  // Items pushed in a burst wait for the burst's one wake-up: poll, then sleep on it. A wake
  // that comes between the poll and the sleep is kept as the Notify's permit.
  for (;;) {
    if (auto e = rx_.try_recv()) co_return took(std::move(e));
    // An item and the close may both land after the poll above, so one more poll is due before the
    // end is reported.
    if (rx_.is_closed()) co_return took(rx_.try_recv());
    co_await ready_.notified();
  }
}

bool SessionInbox::ended() const { return rx_.is_closed() && rx_.size() == 0; }

std::size_t SessionInbox::size() const { return rx_.size(); }

}  // namespace corvane::acp::protocol
