// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: one thread per
// connection, one request per connection, and the handler writes whatever bytes the case needs.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_client.h"

namespace corvane::test {

// Answers each connection on a thread of its own: the acceptor thread takes it from a loopback
// listener, and its thread parses one request, logs it, runs the handler on the socket and closes
// it. The accept, read and wait loops share one stop flag and look at it about every 10 ms, so
// destruction need not sit out their time limits. Handlers may run at the same time and without
// the lock, so state they share with the test needs its own guard.
class MockServer {
 public:
  struct Request {
    std::string method, target;
    HttpHeaders headers;  // names lower-case
    std::string body;
    // Compares exactly, so `name` must be lower-case; of repeated headers the first wins.
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return std::nullopt;
    }
  };

  class Conn {
   public:
    // Borrows the socket and the stop flag: serve() closes the socket once the handler returns, so
    // a Conn must not be kept beyond that.
    Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // False once the peer is gone.
    bool send(std::string_view data) {
      while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would by default end
        // the whole test program.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // The kernel may take only part: with 10 bytes left and n = 4, the next round sends the
        // other 6.
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Waits until the client closes its end; false when it did not within `max`.
    bool wait_closed(std::chrono::milliseconds max) {
      auto deadline = std::chrono::steady_clock::now() + max;
      while (std::chrono::steady_clock::now() < deadline && !stop_) {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        // Bytes that still arrive are read and dropped, since the end of the stream shows only
        // behind them.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      }
      return false;
    }
    // What the client sends within `max` (less if it closes its end first).
    std::string receive(std::chrono::milliseconds max) {
      std::string out;
      auto deadline = std::chrono::steady_clock::now() + max;
      while (std::chrono::steady_clock::now() < deadline && !stop_) {
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        // The end of the stream or a real error stops the wait; what came before it is still
        // returned.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      return out;
    }
    // Sleeps in small steps so that a stopping server never waits long.
    void pause(std::chrono::milliseconds d) {
      auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool stopping() const { return stop_; }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };

  using Handler = std::function<void(const Request&, Conn&)>;

  explicit MockServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers running side by side don't collide;
    // getsockname then tells which.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, as the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~MockServer() {
    stop_ = true;
    // The acceptor goes first: after this no thread can be added to the list taken below. Joining
    // the connections then waits for running handlers, so a long one should watch stopping().
    acceptor_.join();
    // Joined outside the lock: a connection still on its way records its request under it.
    std::list<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int max_concurrent() const { return max_concurrent_; }

  // Content-Length states the size of `body` even when it is omitted: "hello" with `omit_body`
  // announces 5 bytes and sends none.
  static std::string response(int status, std::string_view body, const HttpHeaders& headers = {},
                              bool omit_body = false) {
    std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
    for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    if (!omit_body) out += body;
    return out;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // Finished threads stay in the list until the destructor joins them.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Request req;
    if (read_request(fd, req)) {
      {
        std::lock_guard lock(mu_);
        // Logged before the handler runs, so a client that has its answer finds the request in
        // requests().
        requests_.push_back(req);
      }
      int now = ++concurrent_;
      int seen = max_concurrent_;
      // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3, if
      // another thread has just stored 4, the loop ends and 4 stays.
      while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
      }
      Conn conn(fd, stop_);
      handler_(req, conn);
      --concurrent_;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  bool read_request(int fd, Request& req) {
    std::string data;
    // One limit for the whole request, head and body together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto fill = [&] {
      while (std::chrono::steady_clock::now() < deadline && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
      }
      return false;
    };
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    std::string_view head(data.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // The target lies between the first and last space: in "GET /a HTTP/1.1" these are 3 and 6,
    // giving 2 characters, "/a".
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t length = 0;
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      // The cast matters: tolower is undefined for negative char values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") length = std::stoul(std::string(value));
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    // The 4 is the blank line's "\r\n\r\n": a head of 50 bytes and a length of 10 need 64 bytes.
    // Without Content-Length the body stays empty.
    while (data.size() < end + 4 + length)
      if (!fill()) return false;
    req.body = data.substr(end + 4, length);
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Guards the thread list and the request log.
  std::mutex mu_;
  std::list<std::thread> connections_;
  std::vector<Request> requests_;
  std::atomic<int> concurrent_{0};
  std::atomic<int> max_concurrent_{0};
};

}  // namespace corvane::test
