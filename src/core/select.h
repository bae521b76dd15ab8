// Waiting for the first of several awaitables.
//
//   auto r = co_await select_biased(rx.recv(), sleep(50ms));
//   if (r.index() == 0) { std::optional<Msg> m = std::get<0>(std::move(r)); ... }
//
// The result is a std::variant with one alternative per branch, in the order listed (a void
// branch yields std::monostate); index() tells which branch completed first. All other branches
// are then cancelled and awaited until they have unwound, so when select returns nothing of the
// losers is still running.
//
// Order: select_biased starts the branches in the order listed, so of several branches that are
// ready at once the earliest listed wins. select_fair starts them in a random order, so no branch
// can starve the others.
//
// Losing branches: a branch that loses is cancelled; whatever it had not yet completed is
// lost. The receives of the channels in core/channel.h are cancel-safe: a receive that loses
// leaves its message in the channel. The same holds for the other primitives of src/core (a
// lost lock, permit or notification passes on). A branch built from several steps (receive,
// then process) is not cancel-safe as a whole: select only on single cancel-safe waits, and
// prefer one ordered inbox fed by all sources over selecting between two busy channels.
//
// Exceptions: when the first branch to end throws, select rethrows that exception once the
// others have unwound. Cancelling the task that awaits select cancels every branch.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "core/task.h"
#include "core/waiter.h"

namespace corvane {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Fills `order` with a random permutation of 0..n-1.
void shuffle_order(std::size_t* order, std::size_t n);

// Everything below is touched only on the select's own strand, except `value`/`error`, which the
// awaiting task reads after the last branch has ended (ordered by the Waiter's hand-over).
template <class V, std::size_t N>
struct SelectState {
  Executor strand;
  std::array<boost::asio::cancellation_signal, N> signals;
  std::array<bool, N> running{};
  std::size_t remaining = N;
  bool decided = false;
  std::optional<V> value;
  std::exception_ptr error;
  WaiterPtr parent;

  // Never emits on `except`: a branch that decides without having suspended would throw from
  // co_spawn's own epilogue and never report its end.
  void cancel_running(std::size_t except = N) {
    for (std::size_t i = 0; i < N; ++i) {
      if (running[i] && i != except) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
  }
  void decide(std::size_t i, std::optional<V> v, std::exception_ptr e) {
    if (decided) return;  // a loser that completed anyway: its value is dropped
    decided = true;
    value = std::move(v);
    error = e;
    cancel_running(i);
  }
  void branch_ended(std::size_t i) {
    running[i] = false;
    if (--remaining == 0) parent->complete();
  }
};

template <std::size_t I, class V, class T, class S>
Task<void> select_branch(std::shared_ptr<S> st, Task<T> branch) {
  if (st->decided) co_return;  // an earlier branch won before this one started
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(branch);
      st->decide(I, V(std::in_place_index<I>), nullptr);
    } else {
      T v = co_await std::move(branch);
      st->decide(I, V(std::in_place_index<I>, std::move(v)), nullptr);
    }
  } catch (...) {
    st->decide(I, std::nullopt, std::current_exception());
  }
}

template <class... Ts, std::size_t... Is>
Task<std::variant<SelectValue<Ts>...>> select_impl(bool fair, std::index_sequence<Is...>,
                                                    Task<Ts>... branches) {
  using V = std::variant<SelectValue<Ts>...>;
  constexpr std::size_t N = sizeof...(Ts);
  using State = SelectState<V, N>;

  co_await check_cancelled();  // nothing has started yet: a cancelled caller just unwinds
  auto st = std::make_shared<State>();
  st->strand = task_strand(co_await boost::asio::this_coro::executor);
  st->parent = std::make_shared<Waiter>();

  std::array<Task<void>, N> children{
      select_branch<Is, V, Ts, State>(st, std::move(branches))...};
  std::array<std::size_t, N> order{};
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (fair) shuffle_order(order.data(), N);

  // Start every branch in one step on the strand, so a branch that is ready at once decides
  // before the next one starts.
  boost::asio::post(st->strand, [st, order, children = std::move(children)]() mutable {
    for (std::size_t i : order) {
      st->running[i] = true;
      boost::asio::co_spawn(
          st->strand, std::move(children[i]),
          boost::asio::bind_cancellation_slot(st->signals[i].slot(),
                                              [st, i](std::exception_ptr) { st->branch_ended(i); }));
    }
  });

  // From here the branches run and are awaited whatever happens, so the wait below must not
  // throw on a cancellation that is already pending; such a cancellation is forwarded instead.
  const bool rethrow = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto forward = [st] { boost::asio::post(st->strand, [st] { st->cancel_running(); }); };
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) forward();
  st->parent->on_cancel(forward);
  co_await st->parent->wait();
  co_await boost::asio::this_coro::throw_if_cancelled(rethrow);

  if (st->value) co_return std::move(*st->value);
  if (st->error) std::rethrow_exception(st->error);
  throw_aborted();
}

}  // namespace detail

template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_biased(Task<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  return detail::select_impl<Ts...>(false, std::index_sequence_for<Ts...>{},
                                    std::move(branches)...);
}

template <class... Ts>
Task<std::variant<SelectValue<Ts>...>> select_fair(Task<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  return detail::select_impl<Ts...>(true, std::index_sequence_for<Ts...>{},
                                    std::move(branches)...);
}

}  // namespace corvane
