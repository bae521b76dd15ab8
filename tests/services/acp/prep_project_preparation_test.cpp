// Project preparations: one work per project and request, joined by concurrent waiters; a
// differing request cancels the running work and is refused; a work without filesystem
// progress makes its waiters give up; the last waiter leaving early cancels the work.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "acp/runtime_prep/project_preparation.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/diagnostics/diagnostic_records.h"
#include "support/test_util.h"

namespace corvane::acp {
namespace prep_project_preparation_test {

namespace fs = std::filesystem;
using Outcome = Result<std::optional<fs::path>>;

// A consumer the test drives: it keeps every publisher, and raises its counters while `busy`.
class HeldConsumer final : public ProjectPreparationConsumer {
 public:
  // Returns at once without a result. The work stays open because its publisher is kept in `held`,
  // and it ends when the test publishes or drops that publisher.
  Task<void> run(ProjectPreparationPublisher publisher) override {
    // The table runs consumers on its executor while the test's own code reads the same list
    // through last().
    std::lock_guard lk(mu);
    started += 1;
    held.push_back(std::make_shared<ProjectPreparationPublisher>(std::move(publisher)));
    co_return;
  }
  // Hands out shared ownership of the newest publisher, or null before the first start. Tests call
  // until_started() first, so that the publisher they want is already there.
  std::shared_ptr<ProjectPreparationPublisher> last() {
    std::lock_guard lk(mu);
    return held.empty() ? nullptr : held.back();
  }
  std::mutex mu;
  int started = 0;
  // In order of start, oldest first. The capacity test relies on this when it drops the first one.
  std::vector<std::shared_ptr<ProjectPreparationPublisher>> held;
};

// Folds the three outcomes into one string, so a single comparison checks both kind and content:
// "error: ..." for a failure, "none" for success without a view, "view /v" for a path.
std::string describe(const Outcome& r) {
  if (!r) return "error: " + r.error().text();
  return *r ? "view " + (*r)->string() : "none";
}

class ProjectPreparationTest : public ::testing::Test {
 protected:
  ProjectPreparationTest() {
    auto t = std::make_shared<Timeouts>();
    t->set(kPreparationTickName, std::chrono::milliseconds(10));
    // The stall limit spans twelve ticks of 10 ms, so a waiter looks at the work many times before
    // it may give up.
    t->set(kResourceStallName, std::chrono::milliseconds(120));
    timeouts = t;
    // The null stands where the stalled-join test passes its manual clock. The last argument is
    // the number of works that may run at once, which the capacity test fills with /a and /b.
    table = std::make_shared<ProjectPreparations>(rt.executor(), consumer, timeouts, nullptr, 2);
  }
  // The project path selects the work. Another `general` under the same project makes the request
  // a differing one.
  ProjectPreparationRequest request(const std::string& project,
                                    const std::string& general = "/views/general") {
    return {project, general, "/views/projects"};
  }
  // Waits until the consumer holds `n` publishers.
  Task<void> until_started(int n) {
    // Gives up silently after 500 rounds of 2 ms, about a second, so a consumer that never starts
    // shows up as a failed check later and not as a hang.
    for (int i = 0; i < 500 && consumer->started < n; ++i)
      co_await sleep(std::chrono::milliseconds(2));
  }
  Runtime rt;
  std::shared_ptr<HeldConsumer> consumer = std::make_shared<HeldConsumer>();
  std::shared_ptr<const Timeouts> timeouts;
  std::shared_ptr<ProjectPreparations> table;
};

TEST_F(ProjectPreparationTest, EqualRequestsJoinOneWorkAndShareItsResult) {
  auto both = [this]() -> Task<std::pair<Outcome, Outcome>> {
    auto first = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    // The second request is sent only once the work exists, so it joins that work.
    co_await until_started(1);
    auto second = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    // Publishing before the second waiter has joined could finish the work early; its request
    // would then start a new one, and the count of one start below would fail.
    for (int i = 0; i < 500 && table->current_work("/p")->waiters() < 2; ++i)
      co_await sleep(std::chrono::milliseconds(2));
    EXPECT_EQ(table->current_work("/p")->waiters(), 2u)
        << "the diagnostic of the second shows consumers 2";
    consumer->last()->publish(fs::path("/views/projects/p"));
    Outcome a = co_await first.join();
    Outcome b = co_await second.join();
    co_return std::make_pair(std::move(a), std::move(b));
  };
  auto [a, b] = rt.block_on(both());
  EXPECT_EQ(describe(a), "view /views/projects/p");
  EXPECT_EQ(describe(b), "view /views/projects/p");
  EXPECT_EQ(consumer->started, 1);

  // A finished work is replaced on the next request, even an equal one.
  auto again = [this]() -> Task<Outcome> {
    auto w = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    // Waiting for the second start makes sure that last() is the new work's publisher and not the
    // finished one's.
    co_await until_started(2);
    consumer->last()->publish(ProjectPreparationNoView{});
    co_return co_await w.join();
  };
  EXPECT_EQ(describe(rt.block_on(again())), "none");
  EXPECT_EQ(consumer->started, 2);
}

// The "preparation_consumer" records of one work name its creator and the waiters at each join.
TEST_F(ProjectPreparationTest, EachJoinRecordsTheProducerAndTheConsumerCount) {
  test::TempDir runtime_dir;
  ::chmod(runtime_dir.path().c_str(), 0700);
  // The log is read back from below this folder, so the variable must point there before the first
  // join writes a record. The XDG rules ask for a folder only its owner can enter, hence the mode
  // set above.
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_dir.path().string());
  // The first number is the batch, which the filter below uses to pick out this test's records.
  const services::DiagnosticContext creator{987651, 42, 3};
  auto run = [&]() -> Task<void> {
    auto first = spawn(rt.executor(), table->await_project_preparation(creator, request("/p")));
    co_await until_started(1);
    // The joiner carries its own batch, 987652, yet its record must still name 987651, the creator
    // of the work, as producer.
    auto second =
        spawn(rt.executor(), table->await_project_preparation(
                                 services::DiagnosticContext{987652, 43, 3}, request("/p")));
    for (int i = 0; i < 500 && table->current_work("/p")->waiters() < 2; ++i)
      co_await sleep(std::chrono::milliseconds(2));
    consumer->last()->publish(ProjectPreparationNoView{});
    (void)co_await first.join();
    (void)co_await second.join();
  };
  rt.block_on(run());
  // The records have to be in the file before it is opened for reading.
  ASSERT_TRUE(services::flush_diagnostics_timeline());
  std::ifstream in(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
  std::vector<nlohmann::json> mine;
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is_object() then
    // filters out. The kind is tested before the nested fields, so these are looked up only in
    // records that should have them.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("kind", "") == "preparation_consumer" &&
        j["fields"]["producer"].value("batch", std::uint64_t{0}) == 987651)
      mine.push_back(j["fields"]);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]["producer"], creator.to_json());
  EXPECT_EQ(mine[0]["consumers"], 1);
  EXPECT_EQ(mine[1]["consumers"], 2);
}

TEST_F(ProjectPreparationTest, DifferingRequestCancelsTheRunningWorkAndIsRefused) {
  auto run = [this]() -> Task<std::pair<Outcome, Outcome>> {
    auto first = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    co_await until_started(1);
    // Awaited directly and not spawned: the refusal comes back without the running work having to
    // end.
    Outcome refused = co_await table->await_project_preparation({}, request("/p", "/views/other"));
    // The cancelled work still holds the project's place, because its consumer has not published
    // yet. That is why even the equal request below is refused.
    auto work = table->current_work("/p");
    EXPECT_TRUE(work->cancelled());
    Outcome again = co_await table->await_project_preparation({}, request("/p"));
    EXPECT_EQ(describe(again), "error: " + std::string(kResourceWorkCancelling))
        << "until the cancelled work returns";
    // The test plays the consumer that has noticed the cancellation and returns.
    consumer->last()->publish(Error::from_text(services::extensions::kWorkCancelled));
    Outcome a = co_await first.join();
    co_return std::make_pair(std::move(refused), std::move(a));
  };
  auto [refused, first] = rt.block_on(run());
  EXPECT_EQ(describe(refused), "error: " + std::string(kResourceWorkCancelling));
  EXPECT_EQ(describe(first), "error: " + std::string(services::extensions::kWorkCancelled))
      << "the first waiter gets what the cancelled work published";
}

TEST_F(ProjectPreparationTest, WorkWithoutProgressStallsItsWaitersAndTheLastOneCancelsIt) {
  auto run = [this]() -> Task<Outcome> {
    auto w = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    co_await until_started(1);
    // The counters advance for a while, then stop.
    auto counters = consumer->last()->work()->runtime_work();
    // Ten steps of 20 ms keep the work alive for 200 ms, longer than the 120 ms limit, while no
    // single gap comes near it. The limit therefore measures time since the last progress, not the
    // total run time.
    for (int i = 0; i < 10; ++i) {
      counters->add_nodes(1);
      counters->mark_progress();
      co_await sleep(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(w.is_finished())
        << "a work that keeps advancing runs as long as it needs (200 ms > 120 ms)";
    co_return co_await w.join();
  };
  const auto start = SteadyClock::now();
  EXPECT_EQ(describe(rt.block_on(run())), "error: " + std::string(kResourcePreparationStalled));
  // 200 ms of progress and then 120 ms of silence make about 320 ms; the bound of 300 leaves some
  // slack.
  EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(300));
  // The work can still be looked up because the consumer keeps its publisher; only the cancel mark
  // was set when its single waiter gave up.
  EXPECT_TRUE(table->current_work("/p")->cancelled()) << "no waiter is left";
}

TEST_F(ProjectPreparationTest, JoiningAStalledWorkFailsAtTheImmediateFirstTick) {
  // Ticks so slow that only the first, immediate one can catch the stall. The work's clock
  // stands still until the test moves it, and one thread runs everything: the first waiter's
  // own immediate tick (before its consumer even starts) finds the work fresh however slow the
  // machine, and only the second waiter's finds it stalled.
  Runtime one(RuntimeOptions{1, 1});
  // Declared before the table that holds its address, so it outlives the table.
  ManualClock clock;
  auto t = std::make_shared<Timeouts>();
  t->set(kPreparationTickName, std::chrono::seconds(30));
  t->set(kResourceStallName, std::chrono::milliseconds(50));
  auto slow_table = std::make_shared<ProjectPreparations>(one.executor(), consumer, t, &clock, 2);
  auto join_stalled = [&]() -> Task<Outcome> {
    auto first = spawn(one.executor(), slow_table->await_project_preparation({}, request("/q")));
    co_await until_started(1);
    EXPECT_FALSE(first.is_finished()) << "the first waiter's tick found a work that had just started";
    // 60 ms is past the 50 ms limit, so the work counts as stalled although almost no real time
    // has gone by.
    clock.advance(std::chrono::milliseconds(60));
    const auto start = SteadyClock::now();
    Outcome second = co_await slow_table->await_project_preparation({}, request("/q"));
    // Measured on the real clock: a second tick would come only after 30 s, so an answer within a
    // second must stem from the first one.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
    // The first waiter would otherwise sleep until its next tick, up to 30 s away.
    first.abort();
    (void)co_await first.join();
    co_return second;
  };
  EXPECT_EQ(describe(one.block_on(join_stalled())), "error: " + std::string(kResourcePreparationStalled));
  std::lock_guard lk(consumer->mu);
  // The consumer belongs to the fixture and outlives this test's runtime and clock, so its
  // publisher is dropped while both still exist.
  consumer->held.clear();
}

TEST_F(ProjectPreparationTest, DroppedWaiterLeavesTheWorkToTheOthers) {
  // No stall may end the work while the two waiters gather, however slow the machine.
  auto t = std::make_shared<Timeouts>();
  t->set(kPreparationTickName, std::chrono::milliseconds(10));
  t->set(kResourceStallName, std::chrono::seconds(30));
  table = std::make_shared<ProjectPreparations>(rt.executor(), consumer, t, nullptr, 2);
  auto run = [this]() -> Task<Outcome> {
    auto kept = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    co_await until_started(1);
    auto dropped = spawn(rt.executor(), table->await_project_preparation({}, request("/p")));
    for (int i = 0; i < 500 && table->current_work("/p")->waiters() < 2; ++i)
      co_await sleep(std::chrono::milliseconds(2));
    // Aborting stands for a caller that goes away. The join after it makes sure the waiter is gone
    // before the count is read.
    dropped.abort();
    (void)co_await dropped.join();
    EXPECT_EQ(table->current_work("/p")->waiters(), 1u);
    // Cancelling is left to the last waiter; with one remaining, the work must go on and deliver
    // its result.
    EXPECT_FALSE(table->current_work("/p")->cancelled());
    consumer->last()->publish(fs::path("/v"));
    co_return co_await kept.join();
  };
  EXPECT_EQ(describe(rt.block_on(run())), "view /v");
}

TEST_F(ProjectPreparationTest, ClosedResultAndSlotCapacity) {
  auto run = [this]() -> Task<std::vector<Outcome>> {
    std::vector<Outcome> out;
    auto a = spawn(rt.executor(), table->await_project_preparation({}, request("/a")));
    co_await until_started(1);
    auto b = spawn(rt.executor(), table->await_project_preparation({}, request("/b")));
    co_await until_started(2);
    // Two works hold both slots, so a third project is refused at once and does not queue.
    out.push_back(co_await table->await_project_preparation({}, request("/c")));
    // The consumer of /a drops its publisher without a result.
    {
      // The block ends the lock before the next co_await, so it is not held while the coroutine is
      // suspended.
      std::lock_guard lk(consumer->mu);
      // The first entry is /a's, since /b was requested only after /a had started. Destroying the
      // publisher without a result is what /a's waiter sees as a closed task.
      consumer->held.erase(consumer->held.begin());
    }
    out.push_back(co_await a.join());
    consumer->last()->publish(ProjectPreparationNoView{});
    out.push_back(co_await b.join());
    co_return out;
  };
  auto r = rt.block_on(run());
  // Results are stored in the order they were awaited: /c, then /a, then /b.
  EXPECT_EQ(describe(r[0]), "error: " + std::string(kResourceCapacity)) << "both slots run a work";
  EXPECT_EQ(describe(r[1]), "error: " + std::string(kResourceTaskClosed));
  EXPECT_EQ(describe(r[2]), "none");
}

}  // namespace prep_project_preparation_test
}  // namespace corvane::acp
