// Bounded and unbounded MPSC channels, one-shot and watch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/timer.h"
#include "runtime_support.h"

namespace corvane::testing {
namespace {

// Capacity 2 holds 1 and 2, so 3 is refused and handed back in `rejected`. Each receive then frees
// one slot, which is why the second attempt with 3 succeeds.
TEST_F(RuntimeTest, BoundedChannelKeepsOrderAndReportsFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  SendResult<int> full = tx.try_send(3);
  EXPECT_EQ(full.outcome, SendOutcome::Full);
  EXPECT_EQ(full.rejected, 3);
  EXPECT_EQ(full.status().error(), Error::plain(kChannelFull));
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_TRUE(tx.try_send(3).ok());
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(run(rx.recv()), 3);
  // An empty channel with a live sender gives nullopt from try_recv() at once, where recv() would
  // wait.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Capacity 1 is taken by the value 0, so the three spawned senders all have to queue, and the
// order in which they are let in shows in the order of the values received.
TEST_F(RuntimeTest, SendWaitsForRoomAndWaitingSendersAreServedInOrder) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).ok());
  // Tasks spawned on one strand start in spawn order, each running until it parks in send().
  Executor serial = boost::asio::make_strand(ex());
  std::vector<JoinHandle<SendOutcome>> senders;
  for (int i = 1; i <= 3; ++i) {
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda object and be gone by the time
    // the task resumes.
    senders.push_back(spawn(serial, [](Sender<int> tx, int v) -> Task<SendOutcome> {
      auto r = co_await tx.send(v);
      co_return r.outcome;
    }(tx, i)));
  }
  // Runs on the same strand after the three senders, so once it is joined each of them has reached
  // its wait. Without it the try_send below could race with them.
  auto marker = spawn(serial, []() -> Task<void> { co_return; }());
  ASSERT_TRUE(join(marker).ok());

  EXPECT_EQ(tx.try_send(99).outcome, SendOutcome::Full) << "try_send does not overtake waiters";
  EXPECT_EQ(run(rx.recv()), 0);
  // Taking 0 makes room, but the room passes straight to the sender of 1, so an outside try_send
  // still finds the channel full.
  EXPECT_EQ(tx.try_send(99).outcome, SendOutcome::Full) << "the freed slot is the first waiter's";
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(run(rx.recv()), want);
  for (auto& s : senders) EXPECT_EQ(*join(s), SendOutcome::Ok);
}

// An end is dropped here, and in the tests below, by moving it into a local that dies at the
// closing brace of its block.
TEST_F(RuntimeTest, DroppedReceiverFailsSendsAndHandsValuesBack) {
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("kept").ok());
  auto blocked = spawn(ex(), [](Sender<std::string> tx) -> Task<SendResult<std::string>> {
    co_return co_await tx.send("waiting");
  }(tx));
  // Gives the task time to park in send(), so that the drop has to wake it. Should the task start
  // later, it meets a closed channel and reports the same outcome.
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(rx); }

  SendResult<std::string> woken = *join(blocked);
  EXPECT_EQ(woken.outcome, SendOutcome::Closed);
  EXPECT_EQ(woken.rejected, "waiting");
  EXPECT_TRUE(tx.is_closed());
  SendResult<std::string> later = run(tx.send("late"));
  EXPECT_EQ(later.outcome, SendOutcome::Closed);
  EXPECT_EQ(later.rejected, "late");
  EXPECT_EQ(later.status().error(), Error::plain(kChannelClosed));
  EXPECT_EQ(tx.try_send("x").outcome, SendOutcome::Closed);
}

// The channel ends for the receiver only when two things hold: the buffer is empty and no copy of
// the sender is left.
TEST_F(RuntimeTest, RecvDrainsTheBufferThenEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.try_send(1).ok());
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_FALSE(rx.is_closed()) << "one copy is still alive";
  // The buffer is empty but `copy` could still send, so recv() waits and the timeout cuts it off.
  EXPECT_FALSE(run(timeout(3ms, rx.recv())).ok());
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

// Closing stops new values without throwing away accepted ones: 1 and 2 still arrive, and only
// then does recv() report the end, although tx is still alive.
TEST_F(RuntimeTest, CloseRefusesSendsButKeepsBufferedMessages) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).outcome, SendOutcome::Closed);
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

// Covers two ways of cutting off a waiting recv(), a timeout and an abort. A waiter left
// registered by either could swallow the 9 sent afterwards.
TEST_F(RuntimeTest, CancelledRecvLosesNoMessage) {
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_FALSE(run(timeout(3ms, rx.recv())).ok());

  // The receiver goes in by reference, so it outlives the aborted task and can be used again.
  auto h = spawn(ex(), [](Receiver<int>& rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx));
  std::this_thread::sleep_for(2ms);
  h.abort();
  // Waits until the aborted task has ended, so that it no longer uses rx when the next recv()
  // starts.
  EXPECT_FALSE(join(h).ok());

  ASSERT_TRUE(tx.try_send(9).ok());
  EXPECT_EQ(run(rx.recv()), 9);
}

TEST_F(RuntimeTest, CancelledSendDoesNotEnqueueAndFreesItsTurn) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).ok());
  // Two layers of result: the outer one belongs to the timeout and fails here, so there is no
  // inner SendResult to look at.
  Result<SendResult<int>> cut = run(timeout(3ms, tx.send(2)));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled value was not enqueued";
  // try_send() does not overtake waiting senders, so it would report Full if the cancelled send
  // still had its place in the queue.
  EXPECT_TRUE(tx.try_send(3).ok()) << "nobody holds the slot";
  EXPECT_EQ(run(rx.recv()), 3);
}

// Each value encodes its producer and its position: 1203 is thread 2, item 203, since 1203 / 500 =
// 2. That lets the check below sort out the interleaved values by sender.
TEST_F(RuntimeTest, UnboundedChannelTakesSendsFromPlainThreadsInOrder) {
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread owns a copy of the sender, and the original is dropped after the loop. The
    // channel therefore ends when the last thread is done, which is what lets the receive loop
    // finish.
    producers.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send(t * kEach + i).ok());
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> got = run([](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(rx));
  // Joined before the ASSERT below, which returns on failure; destroying a std::thread that is
  // still joinable would terminate the process.
  for (auto& p : producers) p.join();

  ASSERT_EQ(got.size(), std::size_t{kThreads * kEach});
  // Order is promised per sender only, so each value is compared with the last one of its own
  // thread and not with its neighbour.
  std::map<int, int> last;
  for (int v : got) {
    int t = v / kEach;
    if (last.count(t)) {
      EXPECT_LT(last[t], v) << "messages of one sender keep their order";
    }
    last[t] = v;
  }
}

TEST_F(RuntimeTest, UnboundedSendAfterReceiverDropIsRefused) {
  auto [tx, rx] = make_unbounded_channel<int>();
  { auto gone = std::move(rx); }
  SendResult<int> r = tx.send(5);
  EXPECT_EQ(r.outcome, SendOutcome::Closed);
  EXPECT_EQ(r.rejected, 5);
}

// ---- one-shot -------------------------------------------------------------------------------

TEST_F(RuntimeTest, OneshotDeliversOnceOrReportsADroppedSender) {
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(4));
    EXPECT_FALSE(tx.send(5)) << "a sender sends once";
    EXPECT_EQ(*run(rx.recv()), 4);
    // Once the value is taken, another recv() fails with an error of its own instead of waiting
    // for a value that cannot come.
    Result<int> again = run(rx.recv());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), Error::plain(kOneshotTaken));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The receiver moves into the task's frame and waits there while the sender is dropped without
    // having sent.
    auto waiting = spawn(ex(), [](OneshotReceiver<int> rx) -> Task<Result<int>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(tx); }
    Result<int> r = join(waiting);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error::plain(kOneshotDropped));
  }
}

TEST_F(RuntimeTest, OneshotSenderSeesADroppedReceiver) {
  auto [tx, rx] = make_oneshot<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("nobody"));
}

TEST_F(RuntimeTest, OneshotValueSentFromAThreadWakesTheReceiver) {
  auto [tx, rx] = make_oneshot<int>();
  // The sender is moved into the thread, and the lambda is mutable because a captured object is
  // otherwise const.
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(2ms);
    tx.send(8);
  });
  Result<int> r = run(rx.recv());
  // Comes before the ASSERT, whose early return would otherwise destroy a joinable thread.
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
}

// The timeout ends one wait, not the receiver: the value sent afterwards is still delivered to the
// next recv().
TEST_F(RuntimeTest, CancelledOneshotRecvKeepsTheValue) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(run(timeout(3ms, rx.recv())).ok());
  EXPECT_TRUE(tx.send(6));
  EXPECT_EQ(*run(rx.recv()), 6);
}

// ---- watch ----------------------------------------------------------------------------------

TEST_F(RuntimeTest, WatchReceiverSkipsToTheNewestVersion) {
  // The initial value counts as version 0 and as seen. Three sends bring the version to 3, but one
  // changed() covers them all and the values 1 and 2 are never observed.
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_EQ(rx.borrow().version, 0u);
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(run(rx.changed()));
  Versioned<int> now = rx.borrow();
  EXPECT_EQ(now.value, 3);
  EXPECT_EQ(now.version, 3u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(run(timeout(3ms, rx.changed())).ok()) << "nothing newer: changed() waits";
}

TEST_F(RuntimeTest, WatchWakesWaitersAndEachCopyTracksItsOwnVersion) {
  auto [tx, rx] = make_watch<std::string>("idle");
  // Copied before the send, so it has its own record of what was seen; the waiter catching up on
  // "busy" must not mark it seen here.
  WatchReceiver<std::string> other = rx;
  auto waiter = spawn(ex(), [](WatchReceiver<std::string> rx) -> Task<std::string> {
    if (!co_await rx.changed()) co_return "sender gone";
    co_return rx.borrow().value;
  }(rx));
  std::this_thread::sleep_for(2ms);
  tx.send("busy");
  EXPECT_EQ(*join(waiter), "busy");
  EXPECT_TRUE(other.has_changed());
  // Reads the value and marks its version as seen in one step, so has_changed() turns false
  // without a call to changed().
  EXPECT_EQ(other.borrow_and_update().value, "busy");
  EXPECT_FALSE(other.has_changed());
  EXPECT_FALSE(tx.subscribe().has_changed()) << "a new subscriber has seen the current value";
  // Counts rx and `other`: the waiter's copy went with its task, and the subscriber on the line
  // above was a temporary.
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST_F(RuntimeTest, WatchChangedReportsTheSenderGoneAfterTheLastVersion) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(1);
  { auto gone = std::move(tx); }
  // The order matters: version 1 was sent before the drop and is reported first; only with nothing
  // unseen left does changed() return false.
  EXPECT_TRUE(run(rx.changed())) << "the unseen version still counts";
  EXPECT_FALSE(run(rx.changed()));
}

// ---- handles dropped while the io_context shuts down ------------------------------------

// A task parks on one end of a channel (its frame owns that end); the other end sits in a
// handler queued on another strand that never runs. Destroying the io_context then drops the
// other end after every strand is shut down: its wake-up of the parked task is refused and
// destroys that task on the spot, whose end takes the channel's lock on its way out. The waker
// must not be holding that lock then.
struct ShutdownCase {
  const char* what;
  // Starts the parked task (setting `unwound` when its frame is gone) and hands back the other
  // end, type-erased.
  std::function<std::shared_ptr<void>(boost::asio::io_context&, std::shared_ptr<std::atomic<bool>>)> park;
};

// Hides the type of the end behind shared_ptr<void>. The control block made by make_shared still
// runs End's own destructor, which is the drop under test.
template <class End>
std::shared_ptr<void> keep(End end) {
  return std::make_shared<End>(std::move(end));
}

void start_parked(boost::asio::io_context& io, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::detached);
  io.poll();  // until the task waits
}

// Runs `f` on a thread of its own; false when it has not ended within `bound` (then it is left
// behind, stuck).
bool ends_within(std::function<void()> f, std::chrono::seconds bound) {
  // Shared with the thread, because a thread that is left behind may outlive this call and the
  // promise must live as long as it does.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread t([f = std::move(f), done] {
    // The promise is set only after f() has returned, so everything f destroys on its way out
    // counts towards the bound.
    f();
    done->set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// Each case runs a whole io_context life on a separate thread, so that a deadlock in its
// destructor shows as a failed expectation after five seconds instead of hanging the test run.
TEST(ChannelShutdown, AnEndDroppedDuringShutdownLetsTheParkedTaskGo) {
  const ShutdownCase cases[] = {
      {"one-shot: the sender goes, the receiver waits",
       [](boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> unwound) {
         auto [tx, rx] = make_oneshot<int>();
         start_parked(io, [](OneshotReceiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
           UnwindFlag guard{std::move(flag)};
           (void)co_await rx.recv();
         }(std::move(rx), unwound));
         return keep(std::move(tx));
       }},
      {"unbounded: the last sender goes, the receiver waits",
       [](boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> unwound) {
         auto [tx, rx] = make_unbounded_channel<int>();
         start_parked(io, [](Receiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
           UnwindFlag guard{std::move(flag)};
           (void)co_await rx.recv();
         }(std::move(rx), unwound));
         return keep(std::move(tx));
       }},
      {"bounded: the receiver goes, a sender waits for room",
       [](boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> unwound) {
         auto [tx, rx] = make_channel<int>(1);
         // Fills the only slot, so that the send(2) in the task has to wait.
         EXPECT_TRUE(tx.try_send(1).ok());
         // The only sender moves into the task, leaving the receiver as the end that is handed
         // back.
         start_parked(io, [](Sender<int> tx, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
           UnwindFlag guard{std::move(flag)};
           (void)co_await tx.send(2);
         }(std::move(tx), unwound));
         return keep(std::move(rx));
       }},
      {"watch: the sender goes, a receiver waits for a change",
       [](boost::asio::io_context& io, std::shared_ptr<std::atomic<bool>> unwound) {
         auto [tx, rx] = make_watch<int>(0);
         start_parked(io, [](WatchReceiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
           UnwindFlag guard{std::move(flag)};
           (void)co_await rx.changed();
         }(std::move(rx), unwound));
         return keep(std::move(tx));
       }},
  };
  for (const auto& c : cases) {
    auto unwound = make_flag();
    const bool ended = ends_within(
        [&c, unwound] {
          boost::asio::io_context io;
          std::shared_ptr<void> other_end = c.park(io, unwound);
          // Checks that the task is still parked; were it already over, the drop would have nobody
          // to wake and the case would prove nothing. A failed ASSERT returns from this lambda
          // only.
          ASSERT_FALSE(unwound->load()) << c.what << ": the task did not wait";
          // Nothing runs the io_context after this, so the handler stays queued. It is destroyed
          // with the end it holds when `io` goes out of scope at the end of the lambda.
          boost::asio::post(boost::asio::make_strand(io), [end = std::move(other_end)] {});
        },
        5s);
    EXPECT_TRUE(ended) << c.what << ": the shut-down deadlocked";
    // Looked at only when the thread has ended, since a stuck one says nothing final about the
    // flag.
    if (ended) EXPECT_TRUE(unwound->load()) << c.what << ": the parked task was not destroyed";
  }
}

}  // namespace
}  // namespace corvane::testing
