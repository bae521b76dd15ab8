// One /ipc WebSocket connection of the window server: its socket and its ordered, bounded write
// queue. Reads run in a coroutine on the network thread (ipc_session.cpp); writes are a pump on
// the same thread fed by a mutex-protected queue, so any thread may enqueue.
//
// Events that are already queued when the writer takes the next frame go out together, as one
// message holding a JSON array of their frames in order: one WebSocket write, and one message
// for the page to read, per batch instead of per event. Answers always go alone, in their place
// among the events, so a reader of answers sees the same frames as before.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::shell {

inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;
inline constexpr std::size_t kMaxBatchFrames = 512;

using IpcSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
 public:
  IpcConnection(IpcSocket ws, std::uint64_t id, std::string label, std::size_t max_queue_bytes,
                std::size_t max_queue_frames, std::chrono::milliseconds event_gap);

  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  IpcSocket& ws() { return ws_; }

  // `event`: the frame is a pushed event, which may share a message with its neighbours.
  void enqueue(std::shared_ptr<const std::string> frame, bool event = false);
  void close();
  bool closed() const;
  void mark_closed();

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool event = false;
  };

  void close_queue();
  bool full_batch_waiting() const;
  bool wait_event_gap();
  std::size_t take_batch();
  void write_front();
  void on_written(boost::beast::error_code ec);
  void close_now();

  IpcSocket ws_;
  std::uint64_t id_;
  std::string label_;
  std::size_t max_queue_bytes_;
  std::size_t max_queue_frames_;
  std::chrono::milliseconds event_gap_;

  std::vector<std::shared_ptr<const std::string>> sending_;  // the message being written
  std::string batch_;                                        // its text, when it is an array

  boost::asio::steady_timer gap_timer_;                       // the writer's, on the network thread
  std::chrono::steady_clock::time_point next_event_write_{};  // likewise

  mutable std::mutex mu_;
  std::deque<Outgoing> queue_;  // not yet taken by the writer
  std::size_t queued_bytes_ = 0;
  std::size_t answers_queued_ = 0;  // frames in queue_ that are not events
  bool waiting_gap_ = false;        // the writer waits on gap_timer_
  std::size_t writing_frames_ = 0;  // taken by the writer and not yet written
  std::size_t writing_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// The holds other threads take on connections. A connection's socket belongs to the server's
// io_context and must go before it, so a thread other than the network thread locks a
// connection only inside a hold, and a stopped server waits until no hold is left: the last
// reference to a connection is then dropped before the io_context goes, on whichever thread.
// Thread-safe.
class ConnectionHolds {
 public:
  // Runs fn inside a hold, unless the server has stopped: every connection fn locks is
  // released before fn returns. False when it did not run.
  template <class Fn>
  bool run(Fn&& fn) {
    if (!enter()) return false;
    struct Leave {
      ConnectionHolds* holds;
      ~Leave() { holds->leave(); }
    } leave{this};
    fn();
    return true;
  }
  // Refuses new holds and waits until the ones taken have ended.
  void close_and_wait();

 private:
  bool enter();
  void leave();

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t held_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::shell
