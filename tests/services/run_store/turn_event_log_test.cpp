// The events of a running turn: the bound of the log, its listing by run id while its managed
// run lives, and the copy kept with the run in a real database.
#include "services/run_store/turn_event_log.h"

#include <thread>

#include "services/run_store/managed_run.h"
#include "services/run_store/run_test_util.h"

namespace corvane::services::run_store {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The JSON library writes object keys in sorted order, so equal arguments give equal strings and a
// test can compare a logged event with a freshly built one.
std::string event(int seq, const std::string& text = "x") {
  return json{{"connectionId", "s1"}, {"seq", seq}, {"text", text}, {"type", "content_delta"}}
      .dump();
}

TEST(TurnEventLog, KeepsTheNewestWithinItsBoundAndSaysWhenItLostTheStart) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::string> appended;
    std::vector<std::string> kept;
    bool complete;
  };
  // The limit counts the bytes of all kept events together. Two events of 4 bytes fill 8 exactly
  // and stay; one more byte makes 9, so aaaa goes and 5 bytes remain. An event of 9 bytes pushes
  // out aa and then cannot stay itself.
  const std::vector<Case> cases = {
      {"nothing yet", 8, {}, {}, true},
      {"within the bound", 8, {"aaaa", "bbbb"}, {"aaaa", "bbbb"}, true},
      {"one byte over drops the oldest", 8, {"aaaa", "bbbb", "c"}, {"bbbb", "c"}, false},
      {"an event larger than the bound leaves nothing", 8, {"aa", "123456789"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = TurnEventLog::create("r1", c.limit);
    for (const std::string& e : c.appended) log->append(e);
    const TurnEvents got = log->snapshot();
    EXPECT_EQ(got.events, c.kept);
    EXPECT_EQ(got.complete, c.complete);
    // This tells whether anything was ever appended, not whether anything is left: after the
    // oversized event the snapshot has no events, yet the log does not count as empty.
    EXPECT_EQ(log->empty(), c.appended.empty());
  }
}

TEST(TurnEventLog, ClosingFreesItAndEndsItsAppends) {
  auto log = TurnEventLog::create("r1");
  log->append(event(1));
  log->close();
  // An append after closing is dropped without an error. The empty snapshot thus shows two things:
  // event 1 was freed and event 2 never got in.
  log->append(event(2));
  EXPECT_TRUE(log->snapshot().events.empty());
}

TEST(TurnEventLog, IsListedByRunIdWhileItsManagedRunLives) {
  RunEventContext context;
  context.lease = {"run-listed", "leg-1", "7"};
  auto first = ManagedRun::create(context);
  first->turn_events().append(event(1));
  // A fatal check, because the next line dereferences the result.
  ASSERT_NE(find_turn_event_log("run-listed"), nullptr);
  EXPECT_EQ(find_turn_event_log("run-listed")->snapshot().events, std::vector{event(1)});

  // A later leg of the same run lists its own log; the first one going away leaves it listed.
  context.lease.leg_id = "leg-2";
  auto second = ManagedRun::create(context);
  second->turn_events().append(event(2));
  // The entry for this run id now belongs to the second log. If the first run removed it by id
  // alone when going away, the lookup below would find nothing.
  first.reset();
  ASSERT_NE(find_turn_event_log("run-listed"), nullptr);
  EXPECT_EQ(find_turn_event_log("run-listed")->snapshot().events, std::vector{event(2)});
  second.reset();
  EXPECT_EQ(find_turn_event_log("run-listed"), nullptr);
}

// Stores one running run, r1, and one closed run, r2, so that the tests can compare which of them
// takes a copy of its events.
class TurnEventStore : public RunDbTest {
 protected:
  void SetUp() override {
    RunDbTest::SetUp();
    if (HasFatalFailure()) return;
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    insert(run("r1", RunPhase::running));
    insert(run("r2", RunPhase::closed));
  }

  // The other ids derive from the run id, so r1 gets in-r1 and leg-r1 and two runs never clash. A
  // closed run also gets a terminal.
  static RunCheckpoint run(const std::string& id, RunPhase phase) {
    RunCheckpoint r;
    r.run_id = id;
    r.session_id = "s1";
    r.input_id = "in-" + id;
    r.endpoint_id = "e1";
    r.admission_model_id = "m1";
    r.model_id = "m1";
    r.phase = phase;
    RunLeg leg;
    leg.leg_id = "leg-" + id;
    leg.instance_id = "7";
    leg.model_id = "m1";
    leg.dispatched = true;
    r.legs.push_back(leg);
    if (phase == RunPhase::closed)
      r.terminal = RunTerminal{"t-" + id, RunTerminalReason::interrupted_incomplete};
    return r;
  }

  // Gives nullopt when no copy is stored. A failed load gives nullopt too but is reported as a
  // test failure, so an expected absence cannot hide an error.
  std::optional<TurnEvents> stored(const std::string& run_id) {
    auto r = await(db->run(
        [run_id](db::Connection& c) { return load_stored_turn_events(c, run_id); }));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::nullopt;
  }

  // Waits (at most ten seconds) until the stored copy holds `count` events.
  std::optional<TurnEvents> stored_when(const std::string& run_id, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto got = stored(run_id);
      // On a timeout the last read is returned as it is, perhaps with another count or with
      // nothing, so a caller still has to check the contents.
      if ((got && got->events.size() == count) || std::chrono::steady_clock::now() > deadline)
        return got;
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(TurnEventStore, TheKeptLogIsWrittenOnlyWhenSomethingNewArrived) {
  auto log = TurnEventLog::create("r1");
  log->append(event(1, "before the keeping"));
  // Keeping starts after the first append, and that event must still reach the stored copy.
  log->keep_in(db, rt.executor(), 20ms);
  auto first = stored_when("r1", 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events, std::vector{event(1, "before the keeping")});
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->started_at_ms, log->snapshot().started_at_ms);

  log->append(event(2));
  log->append(event(3));
  // The two appends may fall into one period or two; waiting for a count of three accepts either.
  auto second = stored_when("r1", 3);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->events, (std::vector{event(1, "before the keeping"), event(2), event(3)}));

  // Nothing new: the row taken away stays away over several periods.
  sql("DELETE FROM session_run_turn_events");
  // Spans about five periods of 20 ms, enough for a needless write to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stored("r1"));
  // Each write holds the whole log, so one new event brings all four back although the row had
  // been deleted.
  log->append(event(4));
  EXPECT_TRUE(stored_when("r1", 4));

  // A closed log writes no more.
  log->close();
  // Deleted only after the close, so that a row found later could only come from a write made
  // after closing.
  sql("DELETE FROM session_run_turn_events");
  log->append(event(5));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stored("r1"));
}

TEST_F(TurnEventStore, OnlyAnOpenRunTakesACopyWhichIsReadBackAndDeleted) {
  TurnEvents events;
  // Quotes and characters outside ASCII have to survive two layers of escaping, since the event is
  // itself JSON text held within a stored JSON list.
  events.events = {event(1, "ein \"Zitat\" und 中文")};
  events.complete = false;
  events.started_at_ms = 1234;
  auto write = [&](const std::string& run_id) {
    return await(db->run(
        [&events, run_id](db::Connection& c) { return store_turn_events(c, run_id, events); }));
  };
  ASSERT_TRUE(write("r1").ok());
  // A closed or unknown run is no error for the writer: the call succeeds and stores nothing, so
  // the status alone does not tell whether a copy was made.
  ASSERT_TRUE(write("r2").ok());
  ASSERT_TRUE(write("unknown").ok());
  auto kept = stored("r1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->events, events.events);
  EXPECT_FALSE(kept->complete);
  EXPECT_EQ(kept->started_at_ms, 1234);
  EXPECT_FALSE(stored("r2")) << "a closed run takes no copy";
  EXPECT_FALSE(stored("unknown"));

  // The copy stays when recovery closes the run, until it is deleted.
  sql("UPDATE session_run_checkpoints SET phase='closed' WHERE run_id='r1'");
  EXPECT_TRUE(stored("r1"));
  ASSERT_TRUE(await(db->run([](db::Connection& c) {
                return delete_stored_turn_events(c, "r1");
              })).ok());
  EXPECT_FALSE(stored("r1"));

  // Valid JSON but not a list. The row is inserted directly, since the writer takes nothing for
  // the closed r2, and loading it must fail instead of passing for an empty log.
  sql("INSERT INTO session_run_turn_events (run_id, events_json, complete, started_at_ms) "
      "VALUES ('r2', '{\"not\":\"a list\"}', 1, 0)");
  auto bad = await(db->run([](db::Connection& c) { return load_stored_turn_events(c, "r2"); }));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace corvane::services::run_store
