// Notify, AsyncMutex, AsyncRwLock, Semaphore, OnceCell, SharedFuture.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "core/timer.h"
#include "runtime_support.h"

namespace corvane::testing {
namespace {

// ---- Notify ---------------------------------------------------------------------------------

TEST_F(RuntimeTest, NotifyOneStoresASinglePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();  // adds nothing: at most one permit
  // The timeouts turn a missing permit into a failed check instead of a hang.
  EXPECT_TRUE(run(timeout(1s, n.notified())).ok()) << "the stored permit is consumed at once";
  EXPECT_FALSE(run(timeout(3ms, n.notified())).ok()) << "only one permit was stored";
}

TEST_F(RuntimeTest, NotifyWaitersWakesAllCurrentWaitersAndStoresNothing) {
  Notify n;
  n.notify_waiters();
  EXPECT_FALSE(run(timeout(3ms, n.notified())).ok()) << "notify_waiters stores no permit";

  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(spawn(ex(), n.notified()));
  // Nothing is stored by notify_waiters, so a task that registered after the call would miss it
  // and wait on. All three must be in the queue first.
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 3; }));
  n.notify_waiters();
  for (auto& w : waiters) EXPECT_TRUE(join(w).ok());
  EXPECT_FALSE(run(timeout(3ms, n.notified())).ok());
}

TEST_F(RuntimeTest, NotifyOneWakesTheLongestWaiter) {
  Notify n;
  auto first = spawn(ex(), n.notified());
  // Waiting for each task to register before the next is spawned fixes the arrival order. The two
  // io threads could otherwise queue them either way round.
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
  auto second = spawn(ex(), n.notified());
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 2; }));
  n.notify_one();
  EXPECT_TRUE(join(first).ok());
  EXPECT_FALSE(second.is_finished());
  EXPECT_EQ(n.waiter_count(), 1u);
  n.notify_one();
  EXPECT_TRUE(join(second).ok());
}

TEST_F(RuntimeTest, CancelledNotifiedLeavesThePermitForOthers) {
  Notify n;
  auto waiter = spawn(ex(), n.notified());
  ASSERT_TRUE(eventually([&] { return n.waiter_count() == 1; }));
  waiter.abort();
  EXPECT_EQ(join(waiter).error().message, kTaskCancelled);
  // The cancelled task has left the queue, so the next notify_one cannot be spent on a waiter that
  // no longer exists.
  EXPECT_EQ(n.waiter_count(), 0u);
  n.notify_one();  // nobody waits any more: stored
  EXPECT_TRUE(run(timeout(1s, n.notified())).ok());
}

// ---- AsyncMutex -----------------------------------------------------------------------------

Task<void> lock_and_record(AsyncMutex& m, std::mutex& om, std::vector<int>& order, int id) {
  // The guard lives until the coroutine ends, so the mutex stays locked through the sleep below
  // and the next waiter must wait for this whole task.
  auto g = co_await m.lock();
  {
    // A std::mutex belongs to the thread that locked it, while the coroutine may resume on another
    // io thread. The inner block releases it before the co_await.
    std::lock_guard lk(om);
    order.push_back(id);
  }
  co_await sleep(1ms);  // held across an await
}

TEST_F(RuntimeTest, MutexGrantsTheLockInArrivalOrder) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::mutex om;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(spawn(ex(), lock_and_record(m, om, order, i)));
    // For i = 2 this waits for three waiters. The next task is spawned only then, so the queue
    // order is the order of the ids.
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == std::size_t(i) + 1; }));
  }
  held.reset();
  for (auto& t : tasks) EXPECT_TRUE(join(t).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(m.try_lock());
}

TEST_F(RuntimeTest, MutexExcludesAcrossAwaits) {
  AsyncMutex m;
  int counter = 0;  // deliberately not atomic: the mutex is the only protection
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.push_back(spawn(ex(), [](AsyncMutex& m, int& counter) -> Task<void> {
      for (int i = 0; i < 40; ++i) {
        auto g = co_await m.lock();
        int v = counter;
        // Suspends between reading and writing the counter. If the mutex let a second task in
        // here, both would read the same value and one increment would be lost.
        co_await sleep(0ms);
        counter = v + 1;
      }
    }(m, counter)));
  }
  for (auto& t : tasks) EXPECT_TRUE(join(t).ok());
  // Six tasks with 40 rounds each make 240, provided that no increment was overwritten.
  EXPECT_EQ(counter, 240);
}

TEST_F(RuntimeTest, CancelledLockWaiterIsSkipped) {
  AsyncMutex m;
  auto held = m.try_lock();
  auto got_a = make_flag();
  auto a = spawn(ex(), [](AsyncMutex& m, auto got) -> Task<void> {
    auto g = co_await m.lock();
    got->store(true);
  }(m, got_a));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  auto b = spawn(ex(), [](AsyncMutex& m) -> Task<void> { auto g = co_await m.lock(); }(m));
  ASSERT_TRUE(eventually([&] { return m.waiter_count() == 2; }));
  a.abort();
  EXPECT_FALSE(join(a).ok());
  // Only b is left in the queue. When the held lock is released it must go straight to b and not
  // be lost on the aborted a.
  EXPECT_EQ(m.waiter_count(), 1u);
  held.reset();
  EXPECT_TRUE(join(b).ok());
  EXPECT_FALSE(got_a->load());
  EXPECT_TRUE(m.try_lock()) << "the lock is free again";
}

// ---- AsyncRwLock ----------------------------------------------------------------------------

TEST_F(RuntimeTest, RwLockReadersShareAndAWaitingWriterHoldsNewReadersBack) {
  AsyncRwLock l;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2) << "readers share";
  EXPECT_FALSE(l.try_write());

  std::mutex om;
  std::vector<std::string> order;
  // The lambda refers to om and order in the test's frame. Copies of it go into both tasks, which
  // are joined before those locals go away.
  auto record = [&](std::string what) {
    std::lock_guard lk(om);
    order.push_back(std::move(what));
  };
  auto writer = spawn(ex(), [](AsyncRwLock& l, auto record) -> Task<void> {
    auto g = co_await l.write();
    record("writer");
  }(l, record));
  // Polls until the writer has queued, since try_read keeps succeeding before that. Each guard
  // obtained on the way is a temporary that is dropped at once, so the polling does not hold the
  // writer up.
  ASSERT_TRUE(eventually([&] { return !l.try_read().has_value(); }))
      << "a queued writer stops new readers";
  auto reader = spawn(ex(), [](AsyncRwLock& l, auto record) -> Task<void> {
    auto g = co_await l.read();
    record("reader");
  }(l, record));
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(writer.is_finished());
  EXPECT_FALSE(reader.is_finished());

  // The writer needs both read guards gone. It then runs first, and the reader that came after it
  // follows.
  r1.reset();
  r2.reset();
  EXPECT_TRUE(join(writer).ok());
  EXPECT_TRUE(join(reader).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(RuntimeTest, RwLockLetsQueuedReadersInTogether) {
  AsyncRwLock l;
  auto w = l.try_write();
  ASSERT_TRUE(w);
  // Starts with no permits and serves as a gate that keeps the readers inside their lock.
  Semaphore go(0);
  auto inside = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<void>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(spawn(ex(), [](AsyncRwLock& l, Semaphore& go, auto inside) -> Task<void> {
      auto g = co_await l.read();
      ++*inside;
      auto p = co_await go.acquire();  // keep the read lock until the test lets go
    }(l, go, inside)));
  }
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(inside->load(), 0);
  w.reset();
  // No reader can leave before the gate opens, so a count of 2 means both hold the lock together.
  // If they were let in one by one, the count would stay at 1.
  EXPECT_TRUE(eventually([&] { return inside->load() == 2; })) << "both hold the read lock at once";
  go.add_permits(2);
  for (auto& r : readers) EXPECT_TRUE(join(r).ok());
  EXPECT_TRUE(l.try_write());
}

// ---- Semaphore ------------------------------------------------------------------------------

Task<Status> acquire_and_record(Semaphore& s, std::size_t k, std::mutex& om,
                                std::vector<std::size_t>& order) {
  // The permits are held until the coroutine ends and then go back, so one finished task can let
  // the next one in.
  auto p = co_await s.acquire(k);
  if (!p) co_return p.error();
  std::lock_guard lk(om);
  order.push_back(k);
  co_return Status{};
}

TEST_F(RuntimeTest, SemaphoreServesRequestsStrictlyInOrder) {
  Semaphore s(0);
  std::mutex om;
  std::vector<std::size_t> order;
  auto big = spawn(ex(), acquire_and_record(s, 2, om, order));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 1; }));
  auto small = spawn(ex(), acquire_and_record(s, 1, om, order));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 2; }));

  // One permit would satisfy the small request, but the big one is ahead and needs two. The permit
  // therefore stays available while both keep waiting.
  s.add_permits(1);
  EXPECT_EQ(s.waiter_count(), 2u) << "the small request does not overtake the big one";
  EXPECT_EQ(s.available(), 1u);
  s.add_permits(1);  // now the big one goes first; it gives both back when it ends
  EXPECT_TRUE(join(big).ok());
  EXPECT_TRUE(join(small).ok());  // got one of the two permits the big one gave back
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(s.available(), 2u);
}

TEST_F(RuntimeTest, CancelledAcquireLetsTheNextWaiterIn) {
  Semaphore s(1);
  std::mutex om;
  std::vector<std::size_t> order;
  // The request for 2 cannot be met by the single permit, yet it blocks the request for 1 queued
  // behind it. Aborting the big one must make the semaphore look at its queue again, as no permit
  // is added to trigger that.
  auto big = spawn(ex(), acquire_and_record(s, 2, om, order));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 1; }));
  auto small = spawn(ex(), acquire_and_record(s, 1, om, order));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 2; }));
  big.abort();
  EXPECT_EQ(join(big).error().message, kTaskCancelled);
  EXPECT_TRUE(join(small).ok());
  EXPECT_EQ(order, (std::vector<std::size_t>{1}));
}

TEST_F(RuntimeTest, ClosedSemaphoreFailsWaitersAndLaterAcquires) {
  Semaphore s(0);
  auto waiter = spawn(ex(), [](Semaphore& s) -> Task<Status> {
    auto p = co_await s.acquire();
    // Closing does not unwind the waiter: acquire returns an error, and the task passes it on as
    // its own result.
    if (!p) co_return p.error();
    co_return Status{};
  }(s));
  ASSERT_TRUE(eventually([&] { return s.waiter_count() == 1; }));
  s.close();
  EXPECT_EQ(join(waiter).error(), Error::plain(kSemaphoreClosed));
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(s.try_acquire().error(), Error::plain(kSemaphoreClosed));
  EXPECT_EQ(run(s.acquire()).error(), Error::plain(kSemaphoreClosed));
}

TEST_F(RuntimeTest, PermitsReturnOnDropUnlessForgotten) {
  Semaphore s(3);
  {
    auto p = s.try_acquire(2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 2u);
    EXPECT_EQ(s.available(), 1u);
    // Two of the three permits are out, so a second request for 2 finds only 1. try_acquire
    // reports that as an error and does not wait.
    EXPECT_EQ(s.try_acquire(2).error(), Error::plain(kNoPermits));
  }
  EXPECT_EQ(s.available(), 3u);
  {
    auto p = s.try_acquire(1);
    ASSERT_TRUE(p);
    // A forgotten permit is not given back when p is destroyed, so the total shrinks from 3 to 2
    // for good.
    p->forget();
  }
  EXPECT_EQ(s.available(), 2u);
}

// ---- OnceCell -------------------------------------------------------------------------------

TEST_F(RuntimeTest, OnceCellRunsOneInitializerForConcurrentCallers) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<JoinHandle<int>> callers;
  for (int i = 0; i < 5; ++i) {
    callers.push_back(spawn(ex(), [](OnceCell<int>& cell, auto calls) -> Task<int> {
      auto init = [calls]() -> Task<Result<int>> {
        ++*calls;
        // Keeps the initializer busy for a while, so that other callers can arrive while the cell
        // is still being filled.
        co_await sleep(3ms);
        co_return 11;
      };
      auto r = co_await cell.get_or_init(init);
      // The first star opens the Result and the second follows the pointer to the value inside the
      // cell. A failure becomes -1, which the check for 11 would catch.
      co_return r ? **r : -1;
    }(cell, calls)));
  }
  for (auto& c : callers) EXPECT_EQ(*join(c), 11);
  EXPECT_EQ(calls->load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 11);
  // A cell that holds a value refuses another one.
  EXPECT_FALSE(cell.set(12));
}

TEST_F(RuntimeTest, OnceCellStaysEmptyAfterAFailedInitializerAndRetries) {
  OnceCell<std::string> cell;
  Result<const std::string*> failed = run(cell.get_or_init(
      []() -> Task<Result<std::string>> { co_return fail_plain("offline"); }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::plain("offline"));
  // The failure went to the caller alone. Nothing was stored, so the next call may run a new
  // initializer.
  EXPECT_EQ(cell.get(), nullptr);

  Result<const std::string*> ok =
      run(cell.get_or_init([]() -> Task<std::string> { co_return std::string("online"); }));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, "online");
}

TEST_F(RuntimeTest, OnceCellWaiterTakesOverWhenTheInitializerIsCancelled) {
  OnceCell<int> cell;
  // The second caller must come while the first one's initializer runs, however loaded the
  // machine is: it waits until that initializer has started.
  static std::atomic<bool> init_started{false};
  // The flag is static so that the captureless lambda can reach it, which also means it survives a
  // repeated run of this test and must be reset.
  init_started = false;
  auto stuck = spawn(ex(), [](OnceCell<int>& cell) -> Task<Result<const int*>> {
    auto init = []() -> Task<Result<int>> {
      init_started = true;
      co_await sleep(std::chrono::hours(1));
      co_return 1;
    };
    co_return co_await cell.get_or_init(init);
  }(cell));
  // Bounds the wait to 5000 pauses of at least 1ms, so an initializer that never starts fails the
  // check below instead of hanging the test.
  for (int i = 0; i < 5000 && !init_started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(init_started);
  auto next = spawn(ex(), [](OnceCell<int>& cell) -> Task<Result<const int*>> {
    auto init = []() -> Task<Result<int>> { co_return 2; };
    co_return co_await cell.get_or_init(init);
  }(cell));
  std::this_thread::sleep_for(2ms);
  // The second caller's initializer would return at once, so a task that is still unfinished shows
  // it is waiting for the first one.
  EXPECT_FALSE(next.is_finished());
  stuck.abort();
  EXPECT_FALSE(join(stuck).ok());
  auto r = join(next);
  ASSERT_TRUE(r.ok());
  // The value 2 comes from the second caller's own initializer; the cancelled one would have given
  // 1.
  EXPECT_EQ(**r, 2);
}

// ---- SharedFuture ---------------------------------------------------------------------------

// The disposal pattern: the first caller starts the disposal, everyone awaits the same end.
struct Disposable {
  Executor ex;
  std::mutex mu;
  std::optional<SharedFuture<Status>> disposing;
  std::atomic<int> runs{0};

  Task<Status> dispose() {
    SharedFuture<Status> f;
    {
      // The lock makes checking and starting one step, so two callers at the same moment cannot
      // both start a disposal.
      std::lock_guard lk(mu);
      if (!disposing) disposing = share(ex, run_disposal());
      // Takes a copy under the lock and awaits it after the lock is released, so no std::mutex is
      // held across a suspension. The member is never reset, which is why late callers get the
      // finished result.
      f = *disposing;
    }
    co_return co_await f.wait();
  }
  Task<Status> run_disposal() {
    ++runs;
    co_await sleep(3ms);
    co_return Status{};
  }
};

TEST_F(RuntimeTest, SharedFutureDisposesOnceForEveryCaller) {
  Disposable d{ex()};
  std::vector<JoinHandle<Status>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(spawn(ex(), d.dispose()));
  for (auto& c : callers) EXPECT_TRUE(join(c).ok());
  EXPECT_EQ(d.runs.load(), 1);
  EXPECT_TRUE(run(d.dispose()).ok()) << "a late caller sees the finished disposal";
  EXPECT_EQ(d.runs.load(), 1);
}

TEST_F(RuntimeTest, SharedFutureReportsADroppedPromise) {
  SharedFuture<int> f;
  {
    // The promise is destroyed at the end of this block without a value. The future must then
    // become ready with an error, or its waiters would wait forever.
    SharedPromise<int> p;
    f = p.future();
  }
  EXPECT_TRUE(f.is_ready());
  EXPECT_EQ(run(f.wait()).error(), Error::plain(kPromiseDropped));
}

TEST_F(RuntimeTest, CancellingOneSharedWaiterLeavesTheOthers) {
  SharedPromise<int> p;
  auto a = spawn(ex(), p.future().wait());
  auto b = spawn(ex(), p.future().wait());
  std::this_thread::sleep_for(2ms);
  a.abort();
  EXPECT_EQ(join(a).error().message, kTaskCancelled);
  EXPECT_TRUE(p.set(5));
  // The first value stands: a second set is refused, and b below still reads 5.
  EXPECT_FALSE(p.set(6));
  EXPECT_EQ(*join(b), 5);
}

}  // namespace
}  // namespace corvane::testing
