// One usage upload at a time: triggers during a round collapse into one more round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "core/sync.h"
#include "services/chat_dispatch/usage_upload.h"
#include "support/test_util.h"

namespace corvane::services::chat_dispatch {
namespace usage_upload_test {

using ::corvane::test::eventually;

TEST(UsageUploadFlight, TriggersDuringARoundRunExactlyOneMoreRoundAndNeverOverlap) {
  Runtime rt;
  auto release = std::make_shared<Notify>();
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  auto flight = UsageUploadFlight::create(rt.executor(), [&]() -> Task<void> {
    if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
    entered.fetch_add(1);
    co_await release->notified();
    running.fetch_sub(1);
  });

  flight->trigger();
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  for (int i = 0; i < 5; ++i) flight->trigger();  // all during the first round
  EXPECT_EQ(flight->rounds_started(), 1u);
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return !flight->in_flight(); }));
  EXPECT_EQ(flight->rounds_started(), 2u);
  EXPECT_EQ(overlaps.load(), 0);

  // Idle again: the next trigger starts a fresh round.
  flight->trigger();
  ASSERT_TRUE(eventually([&] { return entered.load() == 3; }));
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return !flight->in_flight(); }));
  EXPECT_EQ(flight->rounds_started(), 3u);
}

}  // namespace usage_upload_test
}  // namespace corvane::services::chat_dispatch
