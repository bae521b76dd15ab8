#include "core/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

namespace asio = boost::asio;

namespace detail {

Executor task_strand(const Executor& ex) { return boost::asio::make_strand(ex); }

void report_detached_failure(std::exception_ptr e) {
  spdlog::error("detached task failed: {}", describe(e));
}

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& o)
      : work(asio::make_work_guard(io)), pool(o.blocking_threads == 0 ? 1 : o.blocking_threads) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;

  std::mutex mu;  // guards `closed` against posts racing shutdown
  bool closed = false;
  std::once_flag shut;
};

namespace {

void run_io(asio::io_context& io, std::size_t index) {
  std::string name = "corvane-io-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  // A handler that throws must not take the thread down: log it and keep serving.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      spdlog::error("io thread handler threw: {}", e.what());
    } catch (...) {
      spdlog::error("io thread handler threw an unknown exception");
    }
  }
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : impl_(std::make_unique<Impl>(options)), io_(impl_->io) {
  std::size_t n = options.io_threads == 0 ? 1 : options.io_threads;
  impl_->threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this, i] { run_io(impl_->io, i); });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return io_.get_executor(); }

asio::io_context& Runtime::io() { return io_; }

namespace {

Task<void> fulfil(std::shared_ptr<std::promise<void>> p, Task<void> task) {
  try {
    co_await std::move(task);
    p->set_value();
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

}  // namespace

void Runtime::run_void(Task<void> task) {
  if (is_shut_down()) detail::throw_aborted();
  auto p = std::make_shared<std::promise<void>>();
  auto fut = p->get_future();
  boost::asio::co_spawn(detail::task_strand(executor()), fulfil(p, std::move(task)),
                        [](std::exception_ptr) {});
  fut.get();
}

bool Runtime::post_blocking(detail::UniqueFunction fn) {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return false;
  asio::post(impl_->pool, std::move(fn));
  return true;
}

bool Runtime::is_shut_down() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

void Runtime::shutdown() {
  // Joining from one of our own threads would wait on itself.
  if (impl_->io.get_executor().running_in_this_thread()) {
    spdlog::error("Runtime::shutdown called from an io thread; ignored");
    return;
  }
  std::call_once(impl_->shut, [this] {
    {
      std::lock_guard lk(impl_->mu);
      impl_->closed = true;
    }
    // Closures already handed over finish first; their results still reach running tasks.
    impl_->pool.join();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
      if (t.joinable()) t.join();
    }
  });
}

}  // namespace corvane
