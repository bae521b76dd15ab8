#include "core/serial_thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace corvane {

SerialThread::SerialThread(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { loop(); });
}

SerialThread::~SerialThread() { shutdown(); }

bool SerialThread::post(detail::UniqueFunction fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void SerialThread::shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (in_this_thread()) return;  // a closure stopping its own thread: the loop ends after the queue
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

bool SerialThread::in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialThread::loop() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    detail::UniqueFunction fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Closures from run() catch their own exceptions; one from post() must not end the thread.
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("{}: closure threw: {}", name_, e.what());
    } catch (...) {
      spdlog::error("{}: closure threw an unknown exception", name_);
    }
  }
}

}  // namespace corvane
