#include "core/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "core/select.h"

namespace corvane::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> check_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

namespace {

// Lives in the task's cancellation slot while the Waiter is parked. Holding the Waiter keeps it
// alive until Asio clears the slot on resumption.
struct Canceller {
  std::shared_ptr<Waiter> waiter;
  void (*fire)(Waiter&);
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      fire(*waiter);
    }
  }
};

}  // namespace

asio::awaitable<void> Waiter::wait() {
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [self](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        self->park(Handler(std::move(handler)), asio::any_io_executor(ex));
      },
      asio::use_awaitable);
}

void Waiter::park(Handler handler, asio::any_io_executor ex) {
  asio::cancellation_slot slot = handler.get_cancellation_slot();
  std::unique_lock lk(mu_);
  if (done_) {
    error_code ec = ec_;
    lk.unlock();
    deliver(std::move(handler), ex, ec);
    return;
  }
  // swap, not move-assignment: Asio 1.81's any_completion_handler::operator=(&&) wraps the
  // source in a new handler instead of moving it (and recurses without end).
  handler_.swap(handler);
  ex_ = std::move(ex);
  if (slot.is_connected()) {
    slot.template emplace<Canceller>(
        Canceller{shared_from_this(), [](Waiter& w) { w.cancelled(); }});
  }
}

void Waiter::cancelled() {
  // hook_ is set before the slot handler is installed and cleared only on this executor.
  if (hook_) hook_();
}

void Waiter::complete(error_code ec) { finish(ec, false); }

void Waiter::complete_here(error_code ec) { finish(ec, true); }

void Waiter::finish(error_code ec, bool here) {
  Handler h;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    ec_ = ec;
    h.swap(handler_);
    ex = std::move(ex_);
  }
  if (h) deliver(std::move(h), ex, ec, here);
}

void Waiter::deliver(Handler handler, const asio::any_io_executor& ex, error_code ec, bool here) {
  auto resume = [self = shared_from_this(), h = std::move(handler), ec]() mutable {
    // On the task's executor, where cancellation is also emitted: nothing can be running the
    // hook now. Dropping it breaks the cycle hook -> owner -> queue -> waiter.
    self->hook_ = nullptr;
    std::move(h)(ec);
  };
  // A dispatch runs the task inline only while this thread is inside its executor (its strand
  // is then marked as running here), so the hook rule above holds for it too.
  if (here) {
    asio::dispatch(ex, std::move(resume));
  } else {
    asio::post(ex, std::move(resume));
  }
}

void shuffle_order(std::size_t* order, std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::shuffle(order, order + n, rng);
}

}  // namespace corvane::detail
