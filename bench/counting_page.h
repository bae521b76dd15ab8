// A page of the window server for the benchmarks: one WebSocket connection on /ipc that reads
// every message in a thread of its own and counts the event frames in it (events that waited
// together come as one array message), so a row can stop its clock when the last frame is in.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::bench {

// The frames in one message of the window server: an array of frames is several, in order.
// Every frame begins with {"event":" and the payloads the benchmarks push hold no "event" key
// (in a JSON string the quote would be escaped), so counting that text counts the frames, at
// the cost of a memchr instead of a parse.
inline std::uint64_t frames_in(std::string_view message) {
  if (message.empty() || message.front() != '[') return 1;
  constexpr std::string_view kFrameStart = R"({"event":")";
  std::uint64_t frames = 0;
  for (std::size_t at = message.find(kFrameStart); at != std::string_view::npos;
       at = message.find(kFrameStart, at + kFrameStart.size()))
    ++frames;
  return frames;
}

class CountingPage {
 public:
  CountingPage(std::uint16_t port, const std::string& token) {
    namespace websocket = boost::beast::websocket;
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ipc");
    reader_ = std::thread([this] { read_all(); });
  }
  ~CountingPage() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  // Waits until `n` frames arrived since the last reset; false after 60 s.
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(mu_);
    target_ = n;
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_ >= n || closed_; }) &&
           frames_ >= n;
  }
  void reset() {
    std::lock_guard lock(mu_);
    frames_ = 0;
    messages_ = 0;
  }
  // Frames per WebSocket message since the last reset: how much the server could batch.
  double frames_per_message() {
    std::lock_guard lock(mu_);
    return messages_ ? static_cast<double>(frames_) / static_cast<double>(messages_) : 0;
  }

 private:
  void read_all() {
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) break;
      const std::uint64_t n = frames_in(
          {static_cast<const char*>(buf.data().data()), buf.size()});
      buf.consume(buf.size());
      std::lock_guard lock(mu_);
      const std::uint64_t before = frames_;
      frames_ += n;
      ++messages_;
      if (frames_ / 1024 != before / 1024 || (target_ && frames_ >= target_)) cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ctx_};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t frames_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t target_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::bench
