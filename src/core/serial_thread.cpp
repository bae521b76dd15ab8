#include "core/serial_thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace corvane {

SerialThread::SerialThread(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  thread_ = std::thread([state = state_] { loop(state); });
}

SerialThread::~SerialThread() {
  shutdown();
  // Destroyed from one of its own closures: the loop runs on with its own reference to the
  // state and ends once the queue is empty.
  if (thread_.joinable()) thread_.detach();
}

bool SerialThread::post(detail::UniqueFunction fn) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

void SerialThread::shutdown() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_one();
  if (in_this_thread()) return;  // a closure stopping its own thread: the loop ends after the queue
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

bool SerialThread::in_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialThread::loop(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
  for (;;) {
    detail::UniqueFunction fn;
    {
      std::unique_lock lk(state->mu);
      state->cv.wait(lk, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;  // stopping and drained
      fn = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Closures from run() catch their own exceptions; one from post() must not end the thread.
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("{}: closure threw: {}", state->name, e.what());
    } catch (...) {
      spdlog::error("{}: closure threw an unknown exception", state->name);
    }
  }
}

}  // namespace corvane
