// SerialThread, Timeouts and the clocks.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/serial_thread.h"
#include "core/timeouts.h"
#include "core/timer.h"
#include "runtime_support.h"

namespace corvane::testing {
namespace {

TEST_F(RuntimeTest, SerialThreadRunsClosuresInOrderOnOneThread) {
  SerialThread st("test-serial");
  std::vector<int> order;  // touched only on the serial thread until the final run()
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(st.post([&, i] {
      order.push_back(i);
      ids.push_back(std::this_thread::get_id());
    }));
  }
  bool inside = run(st.run([&st] { return st.in_this_thread(); }));
  EXPECT_TRUE(inside);
  EXPECT_FALSE(st.in_this_thread());
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (auto id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_NE(ids.front(), std::this_thread::get_id());
}

TEST_F(RuntimeTest, SerialThreadClosureFinishesAfterItsCallerGaveUp) {
  SerialThread st;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto finished = make_flag();
  Result<int> r = run(timeout(3ms, st.run([opened, finished] {
    opened.wait();
    finished->store(true);
    return 1;
  })));
  EXPECT_EQ(r.error(), Error::plain(kDeadlineElapsed, kDeadlineReason));
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
  EXPECT_EQ(run(st.run([] { return 2; })), 2) << "the thread goes on after an abandoned closure";
}

TEST_F(RuntimeTest, SerialThreadExceptionsBecomeErrorsOrAreRethrown) {
  SerialThread st;
  Result<int> as_error = run(st.run([]() -> Result<int> { throw std::runtime_error("locked"); }));
  EXPECT_EQ(as_error.error(), Error::plain("locked"));
  EXPECT_THROW(run(st.run([]() -> int { throw std::logic_error("bug"); })), std::logic_error);
}

TEST_F(RuntimeTest, SerialThreadShutdownDrainsTheQueueThenRefuses) {
  SerialThread st;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(st.post([&] {
      std::this_thread::sleep_for(200us);
      ++ran;
    }));
  }
  st.shutdown();
  EXPECT_EQ(ran.load(), 10);
  st.shutdown();
  EXPECT_FALSE(st.post([] {}));
  Result<int> refused = run(st.run([]() -> Result<int> { return 1; }));
  EXPECT_EQ(refused.error(), Error::plain(kSerialThreadStopped));
  EXPECT_THROW(run(st.run([] { return 1; })), boost::system::system_error);
}

// The last owner can let go from a closure of the thread itself (a completion handler holding
// the last reference, destroyed there once its executor was shut down). That used to end the
// process in std::terminate (a joinable thread destroyed) or in a use after free.
TEST_F(RuntimeTest, SerialThreadDestroyedByItsOwnClosureFinishesTheQueue) {
  auto owned = std::make_shared<SerialThread>("self-release");
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // Shared: the thread may still be inside set_value when the test's frame goes.
  auto later = std::make_shared<std::promise<std::thread::id>>();
  auto later_ran = later->get_future();
  std::weak_ptr<SerialThread> seen = owned;
  // The first closure takes the only reference, so the second is queued before it lets go.
  ASSERT_TRUE(owned->post([opened, keep = owned]() mutable {
    opened.wait();
    keep.reset();  // the destructor runs here, on the serial thread
  }));
  ASSERT_TRUE(owned->post([later] { later->set_value(std::this_thread::get_id()); }));
  owned.reset();
  gate.set_value();
  ASSERT_EQ(later_ran.wait_for(10s), std::future_status::ready);
  EXPECT_NE(later_ran.get(), std::this_thread::get_id());
  EXPECT_TRUE(seen.expired());
}

// ---- Timeouts -------------------------------------------------------------------------------

TEST_F(RuntimeTest, SerialThreadStartedJobsKeepTheirOrderAndAreTakenLater) {
  SerialThread st;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::vector<int> order;  // touched only on the serial thread
  // The first job holds the thread, so the others are all queued before any runs.
  auto first = st.start([opened, &order] {
    opened.wait();
    order.push_back(0);
    return Result<int>(0);
  });
  std::vector<StartedJob<Result<int>>> rest;
  for (int i = 1; i < 5; ++i)
    rest.push_back(st.start([i, &order] {
      order.push_back(i);
      return Result<int>(i * 10);
    }));
  gate.set_value();
  // Taken out of order: each gives its own result, and they ran in the order started.
  for (int i = 4; i >= 1; --i) EXPECT_EQ(run(rest[i - 1].take()).value(), i * 10);
  EXPECT_EQ(run(first.take()).value(), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  st.shutdown();
  auto refused = st.start([] { return Result<int>(1); });
  EXPECT_EQ(run(refused.take()).error(), Error::plain(kSerialThreadStopped));
}

TEST(Timeouts, ScalesDefaultsAndReturnsOverridesAsGiven) {
  struct Case {
    const char* what;
    double scale;
    Duration dflt;
    Duration want;
  };
  const Case cases[] = {
      {"unscaled", 1.0, 5s, 5s},
      {"shrunk", 0.001, 5s, 5ms},
      {"floor of one millisecond", 0.001, 100us, 1ms},
      {"zero stays zero", 0.001, 0ms, 0ms},
      {"bad scale counts as 1", -2.0, 7ms, 7ms},
  };
  for (const Case& c : cases) {
    Timeouts t(c.scale);
    EXPECT_EQ(t.get("any.wait", c.dflt), c.want) << c.what;
  }

  Timeouts t(0.001);
  t.set("prompt.idle", 40ms);
  EXPECT_EQ(t.get("prompt.idle", 5min), 40ms);
  EXPECT_EQ(t.get("other", 2s), 2ms);
  t.clear("prompt.idle");
  EXPECT_EQ(t.get("prompt.idle", 5min), 300ms);
}

TEST(Timeouts, ReadsAndWritesFromManyThreads) {
  Timeouts t(0.5);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        Duration d = t.get("x", 10ms);
        EXPECT_TRUE(d == 5ms || d == 1ms || d == 10ms);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    t.set("x", 1ms);
    t.clear("x");
    t.set_scale(i % 2 ? 0.5 : 1.0);
  }
  stop = true;
  for (auto& r : readers) r.join();
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock c;
  auto sys = c.system_now();
  auto st = c.steady_now();
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.system_now(), sys);
  EXPECT_EQ(c.steady_now(), st);
  c.advance(90s);
  EXPECT_EQ(c.steady_now() - st, 90s);
  EXPECT_EQ(c.system_now() - sys, 90s);
  c.set_system(sys - 1h);
  EXPECT_EQ(c.system_now(), sys - 1h);
  EXPECT_EQ(c.steady_now() - st, 90s) << "the wall clock jumps alone";

  RealClock real;
  const Clock& any = real;
  auto a = any.steady_now();
  EXPECT_LE(a, any.steady_now());
}

}  // namespace
}  // namespace corvane::testing
