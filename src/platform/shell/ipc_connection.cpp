#include "platform/shell/ipc_connection.h"

#include <spdlog/spdlog.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace corvane::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

IpcConnection::IpcConnection(IpcSocket ws, std::uint64_t id, std::string label,
                             std::size_t max_queue_bytes, std::size_t max_queue_frames,
                             std::chrono::milliseconds event_gap)
    : ws_(std::move(ws)),
      id_(id),
      label_(std::move(label)),
      max_queue_bytes_(max_queue_bytes),
      max_queue_frames_(max_queue_frames),
      event_gap_(event_gap),
      gap_timer_(ws_.get_executor()) {}

void IpcConnection::enqueue(std::shared_ptr<const std::string> frame, bool event) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The frames being written still count: they are not out of the process yet.
    if (queue_.size() + writing_frames_ >= max_queue_frames_ ||
        queued_bytes_ + writing_bytes_ + frame->size() > max_queue_bytes_) {
      // A page that stops reading must not make the native side wait or grow without bound.
      spdlog::warn("window connection {} fell behind ({} frames queued); closing it", id_,
                   queue_.size() + writing_frames_);
      close_queue();
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
      return;
    }
    queued_bytes_ += frame->size();
    queue_.push_back({std::move(frame), event});
    if (!event) ++answers_queued_;
    if (!writing_) {
      writing_ = true;
      start = true;
    } else if (waiting_gap_ && (!event || full_batch_waiting())) {
      // The writer waits out an event gap: an answer ends the wait, as does a full batch
      // (nothing more would join it).
      waiting_gap_ = false;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->gap_timer_.cancel(); });
    }
  }
  // On the network thread (an answer given inside the handler) the write starts at once; a
  // post would cost a turn of the event loop before it.
  if (start)
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->write_front(); });
}

void IpcConnection::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    close_queue();
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

bool IpcConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void IpcConnection::mark_closed() {
  std::lock_guard lock(mu_);
  close_queue();
}

// Under mu_: the connection takes nothing more, and what waits to be written is dropped.
void IpcConnection::close_queue() {
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  answers_queued_ = 0;
}

// Under mu_: enough is queued to fill a batch, so waiting would only hold it back.
bool IpcConnection::full_batch_waiting() const {
  return queue_.size() >= kMaxBatchFrames || queued_bytes_ >= kMaxBatchBytes;
}

// Under mu_, on the network thread. While events stream, an event message leaves at most once
// per gap (the options' event_gap): the first event after a quiet spell goes at once, the ones
// right behind it wait a few milliseconds and go together. A page pays per message (the
// browser wakes its thread and makes an event object for each), so a fast stream of small
// deltas arrives as a few arrays per frame instead of hundreds of messages. An answer waiting
// behind the events ends the wait (they go now, in their place before it), as does a full
// batch. True when the writer now waits on the gap timer.
bool IpcConnection::wait_event_gap() {
  if (!queue_.front().event || answers_queued_ != 0 || full_batch_waiting()) return false;
  if (std::chrono::steady_clock::now() >= next_event_write_) return false;
  waiting_gap_ = true;
  gap_timer_.expires_at(next_event_write_);
  gap_timer_.async_wait([self = shared_from_this()](beast::error_code) {
    {
      std::lock_guard lock(self->mu_);
      self->waiting_gap_ = false;
    }
    self->write_front();
  });
  return true;
}

// Under mu_: moves the next message's frames to `sending_` and returns their bytes. The front
// frame always goes; events right behind an event join it up to the caps.
std::size_t IpcConnection::take_batch() {
  std::size_t n = 1;
  std::size_t bytes = queue_.front().text->size();
  if (queue_.front().event) {
    next_event_write_ = std::chrono::steady_clock::now() + event_gap_;
    std::size_t array_bytes = bytes + 2;
    while (n < queue_.size() && n < kMaxBatchFrames && queue_[n].event &&
           array_bytes + 1 + queue_[n].text->size() <= kMaxBatchBytes) {
      array_bytes += 1 + queue_[n].text->size();
      bytes += queue_[n].text->size();
      ++n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!queue_[i].event) --answers_queued_;
    sending_.push_back(std::move(queue_[i].text));
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  queued_bytes_ -= bytes;
  writing_frames_ = n;
  writing_bytes_ = bytes;
  return bytes;
}

// Runs on the network thread only, as does on_written: `sending_` and `batch_` are the
// writer's own and need no lock.
void IpcConnection::write_front() {
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    if (wait_event_gap()) return;
    bytes = take_batch();
  }
  // The array is written outside the lock, so emitters never wait for the copy.
  asio::const_buffer out;
  if (sending_.size() == 1) {
    out = asio::buffer(*sending_.front());
  } else {
    batch_.clear();
    batch_.reserve(bytes + sending_.size() + 1);
    batch_ += '[';
    for (const auto& f : sending_) {
      if (batch_.size() > 1) batch_ += ',';
      batch_ += *f;
    }
    batch_ += ']';
    out = asio::buffer(batch_);
  }
  ws_.text(true);
  ws_.async_write(out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_written(ec);
  });
}

void IpcConnection::on_written(beast::error_code ec) {
  sending_.clear();
  {
    std::lock_guard lock(mu_);
    writing_frames_ = 0;
    writing_bytes_ = 0;
    if (ec) {
      close_queue();
      writing_ = false;
      return;
    }
  }
  write_front();
}

void IpcConnection::close_now() {
  gap_timer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

bool ConnectionHolds::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++held_;
  return true;
}

void ConnectionHolds::leave() {
  std::lock_guard lock(mu_);
  if (--held_ == 0) idle_.notify_all();
}

void ConnectionHolds::close_and_wait() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return held_ == 0; });
}

}  // namespace corvane::shell
