// The window server's /ipc WebSocket side: the connection's read loop and its write pump.
#include "platform/shell/window_server_impl.h"

namespace corvane::shell {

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
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
      return;
    }
    queued_bytes_ += frame->size();
    queue_.push_back({std::move(frame), event});
    if (!writing_) {
      writing_ = true;
      start = true;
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
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
}

void IpcConnection::write_front() {
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    // The front frame always goes; events right behind an event join it up to the caps.
    std::size_t n = 1;
    bytes = queue_.front().text->size();
    if (queue_.front().event) {
      std::size_t array_bytes = bytes + 2;
      while (n < queue_.size() && n < kMaxBatchFrames && queue_[n].event &&
             array_bytes + 1 + queue_[n].text->size() <= kMaxBatchBytes) {
        array_bytes += 1 + queue_[n].text->size();
        bytes += queue_[n].text->size();
        ++n;
      }
    }
    for (std::size_t i = 0; i < n; ++i) sending_.push_back(std::move(queue_[i].text));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queued_bytes_ -= bytes;
    writing_frames_ = n;
    writing_bytes_ = bytes;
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
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      writing_ = false;
      return;
    }
  }
  write_front();
}

void IpcConnection::close_now() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

asio::awaitable<void> WindowServer::Impl::run_ipc(websocket::stream<beast::tcp_stream> ws,
                              http::request<http::string_body> req, std::string label) {
  auto id = next_connection++;
  auto conn = std::make_shared<IpcConnection>(weak_from_this(), std::move(ws), id, label,
                                              options.max_queue_bytes, options.max_queue_frames);
  auto& sock = conn->ws();
  sock.read_message_max(options.max_frame_bytes);
  // Each message goes out as one WebSocket frame: Beast would otherwise cut every message
  // above 4 KiB (a batch of events, a large answer) into frames of 4 KiB, one write each.
  sock.auto_fragment(false);
  // A time-out for the handshakes, none while open: the page runs on this machine, so a page
  // that goes away closes its socket, and Beast would re-arm an idle timer on every read.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  sock.set_option(timeouts);
  sock.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "corvane"); }));
  auto [aec] = co_await sock.async_accept(req, kNothrow);
  if (aec) co_return;
  {
    std::lock_guard lock(conn_mu);
    if (stopped) co_return;
    connections[id] = conn;
  }
  spdlog::debug("window connection {} opened for window \"{}\"", id, label);

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws().async_read(buffer, kNothrow);
    if (ec) {
      if (ec == websocket::error::message_too_big)
        spdlog::warn("window connection {} sent an oversized frame; closed", id);
      break;
    }
    if (!conn->ws().got_text()) {
      buffer.consume(buffer.size());
      answer_error(conn, json(nullptr), "invalid IPC request: binary frames are not accepted");
      continue;
    }
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    handle_frame(conn, text);
    buffer.consume(buffer.size());
    if (conn->closed()) break;
  }
  conn->mark_closed();
  {
    std::lock_guard lock(conn_mu);
    connections.erase(id);
  }
  spdlog::debug("window connection {} closed", id);
}

}  // namespace corvane::shell
