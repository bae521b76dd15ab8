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

// An io_context whose services can be shut down ahead of its destruction (see ~Impl).
struct IoContext : asio::io_context {
  using asio::io_context::io_context;
  void shut_down_services() { shutdown(); }
};

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& o)
      : lone(1), work(asio::make_work_guard(io)), pool(o.blocking_threads == 0 ? 1 : o.blocking_threads) {}

  // A task parked on one context may be owned by an operation of the other (a Waiter holds the
  // parked coroutine), and its frames post to their own context while they unwind. Shutting
  // both down before either is destroyed makes such a late post land on a context that drops
  // it instead of on freed memory.
  ~Impl() {
    io.shut_down_services();
    lone.shut_down_services();
  }

  IoContext io;
  IoContext lone;  // concurrency hint 1: no reactor hand-over, and its strands never contend
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool pool;
  std::vector<std::thread> threads;

  std::mutex mu;  // guards `closed` and the lone thread's start against shutdown
  bool closed = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lone_work;
  std::thread lone_thread;
  std::once_flag shut;
};

namespace {

void run_io(asio::io_context& io, const std::string& name) {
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
    impl_->threads.emplace_back([this, i] { run_io(impl_->io, "corvane-io-" + std::to_string(i)); });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return io_.get_executor(); }

asio::io_context& Runtime::io() { return io_; }

Executor Runtime::lone_executor() {
  std::lock_guard lk(impl_->mu);
  // After shutdown the executor still names the stopped context: work handed to it is dropped,
  // as on the main one.
  if (!impl_->closed && !impl_->lone_thread.joinable()) {
    impl_->lone_work.emplace(asio::make_work_guard(impl_->lone));
    impl_->lone_thread = std::thread([this] { run_io(impl_->lone, "corvane-io-lone"); });
  }
  return impl_->lone.get_executor();
}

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
  if (impl_->io.get_executor().running_in_this_thread() || impl_->lone.get_executor().running_in_this_thread()) {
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
    impl_->lone_work.reset();
    impl_->lone.stop();
    for (auto& t : impl_->threads) {
      if (t.joinable()) t.join();
    }
    // `closed` is set: nobody starts the lone thread any more.
    if (impl_->lone_thread.joinable()) impl_->lone_thread.join();
  });
}

}  // namespace corvane
