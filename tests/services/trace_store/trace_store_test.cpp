/*
 * Drives the trace store against a test database and a recording sink, from record() to the stored
 * rows and the events announced for them. Records wait in a bounded inbox, are gathered into
 * batches by a recorder task, and are announced once written; flush() is how most tests wait for
 * that. Repair and closed-run requests pass through the same recorder, so they see the records
 * handed in before them. The later tests read the rows back as pages and as single details.
 */
#include "services/trace_store/trace_store.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "core/json_write.h"
#include "core/timer.h"
#include "services/db/db_test_util.h"
#include "services/run_store/run_inputs.h"
#include "services/run_store/run_store.h"
#include "services/trace_store/closed_run_projection.h"
#include "services/trace_store/input_trace.h"
#include "services/trace_store/trace_db.h"
#include "services/trace_store/trace_prepare.h"
#include "support/recording_sink.h"

namespace corvane::services {
namespace {

using corvane::test::RecordingSink;

using nlohmann::json;


// A record with the fixed time 1000 and no instance, turn or call. Tests that depend on those set
// them on the returned value.
TraceRecord rec(const std::string& session, const std::string& key,
                const std::string& type = "tool/progress") {
  return TraceRecord::native_observed(session, key, type, 1000);
}

// Fixture with two sessions and a store that each test creates through make(), so that options can
// differ per test.
class TraceStoreTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    add_session("s1", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
    add_session("s2", "2024-01-01 00:00:00", "2024-01-01 00:00:00");
  }
  void TearDown() override {
    if (store) {
      // The recorder handle has to be taken while the store still exists. Dropping the store is
      // what lets the recorder finish, and the join waits for its last write before the rest of
      // the fixture goes away.
      auto task = store->recorder();
      store.reset();
      (void)await(task.join());
    }
  }
  // Meant to be called once per test: TearDown joins the recorder of the latest store only.
  std::shared_ptr<TraceStore> make(TraceStoreOptions o = {}) {
    store = TraceStore::create(rt.executor(), db, sink, std::move(o));
    return store;
  }
  std::int64_t rows(const std::string& where = "1") {
    return sql_i64("SELECT COUNT(*) FROM session_trace_events WHERE " + where);
  }
  bool flush() { return await(store->flush()); }

  // Declared before the store, so it is destroyed after it.
  RecordingSink sink;
  std::shared_ptr<TraceStore> store;
};

TEST_F(TraceStoreTest, DeduplicatesBySessionAndSourceKey) {
  make();
  store->record(rec("s1", "k1"));
  store->record(rec("s1", "k1"));
  // The same key in another session is a different fact, so three records give two rows.
  store->record(rec("s2", "k1"));
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows(), 2);
  const auto events = sink.payloads(kTraceEventName);
  // The dropped duplicate is not announced either: one event for each row written.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["sessionId"], "s1");
  EXPECT_LT(events[0]["seq"].get<std::int64_t>(), events[1]["seq"].get<std::int64_t>());
  EXPECT_EQ(events[0]["timeSource"], "native_observed");
  EXPECT_TRUE(events[0]["runtimeInstanceId"].is_null());
  // The sql_text helper shows SQL NULL as this text, so a record without payload stores NULL and
  // not an empty JSON value.
  EXPECT_EQ(sql_text("SELECT payload_json FROM session_trace_events LIMIT 1"), "<null>");
  // Deleting the session deletes its rows.
  sql("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(rows(), 1);
}

TEST_F(TraceStoreTest, BatchesUntilTickOrFullOrFlushNow) {
  TraceStoreOptions o;
  // Much longer than the 60 ms sleep below, so the check for zero rows runs well before the tick.
  o.batch_interval = std::chrono::milliseconds(300);
  make(o);
  for (int i = 0; i < 31; ++i) store->record(rec("s1", "a" + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(rows(), 0);  // buffered until the tick
  store->record(rec("s1", "a31"));  // the 32nd writes all at once
  // Polls for up to half a second. A flush() here would write the buffer itself and hide whether
  // the 32nd record did.
  for (int i = 0; i < 100 && rows() < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rows(), 32);
  store->record(rec("s1", "b0"));
  // The urgent record takes the waiting b0 with it, so the count goes from 32 to 34.
  store->record(rec("s1", "b1", "turn/end"), /*flush_now=*/true);
  for (int i = 0; i < 100 && rows() < 34; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rows(), 34);
  store->record(rec("s1", "c0"));
  // Nothing urgent follows c0, so only the tick can write it; the wait of up to one second leaves
  // room for the 300 ms interval.
  for (int i = 0; i < 200 && rows() < 35; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rows(), 35);  // the tick wrote it
}

// close() ends the recorder although the store is still held: the buffer is written and
// announced first; what comes later is dropped and a flush says so at once.
TEST_F(TraceStoreTest, CloseEndsTheRecorderWhileTheStoreIsStillHeld) {
  TraceStoreOptions o;
  // With both times at an hour, neither the tick nor a flush timeout can be what ends the waits
  // below.
  o.batch_interval = std::chrono::hours(1);
  o.flush_timeout = std::chrono::hours(1);
  make(o);
  store->record(rec("s1", "k1"));
  store->close();
  // Bounded, so that a recorder which does not end fails the test instead of hanging it.
  auto ended = await(timeout(std::chrono::seconds(10), store->recorder().join()));
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(sink.payloads(kTraceEventName).size(), 1u);
  store->record(rec("s1", "k2"), true);
  EXPECT_FALSE(flush());
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(store->shed_records(), 0u) << "a record after close is not counted as shed";
}

TEST_F(TraceStoreTest, RowOfDeletedSessionDoesNotSinkTheBatch) {
  make();
  store->record(rec("s1", "k1"));
  // No session has this id, so the row is refused. The other two records of the batch are still
  // written, the flush still reports success, and no degraded event is sent.
  store->record(rec("gone", "k1"));
  store->record(rec("s2", "k1"));
  EXPECT_TRUE(flush());
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(sink.payloads(kTraceEventName).size(), 2u);
  EXPECT_TRUE(sink.payloads(kTraceDegradedEventName).empty());
}

TEST_F(TraceStoreTest, FailedBatchIsReportedAndNextFlushIsFalseOnce) {
  make();
  // The trigger makes each insert abort, which fails the batch as a whole, unlike the missing
  // session in the test above.
  sql("CREATE TRIGGER boom BEFORE INSERT ON session_trace_events BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END;");
  // Recorded with s2 first, while the degraded event is expected to list s1 first: the session ids
  // come out sorted, not in order of arrival.
  store->record(rec("s2", "k1"));
  store->record(rec("s1", "k2"));
  // The first flush carries the failure to its caller. The lost records are not kept for another
  // try, so the second flush has nothing to complain about.
  EXPECT_FALSE(flush());
  EXPECT_TRUE(flush());
  const auto degraded = sink.payloads(kTraceDegradedEventName);
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0]["sessionIds"], json::array({"s1", "s2"}));
  EXPECT_EQ(degraded[0]["message"], kTraceWriteDegradedMessage);
  EXPECT_TRUE(sink.payloads(kTraceEventName).empty());
}

// A batch commits without a sync of its own, and the connection's full sync is back after
// it, whether the batch was written or rolled back: every commit after it syncs as before.
// Inside a caller's transaction the batch leaves the setting alone.
TEST_F(TraceStoreTest, BatchLeavesTheConnectionsFullSyncAsItFoundIt) {
  const auto level = [this] { return sql_i64("PRAGMA synchronous"); };
  // In SQLite the value 2 means FULL. It is checked before the first batch so that the later
  // comparisons mean something.
  ASSERT_EQ(level(), 2);
  // Returns a database job that writes one row. With nested set, the job opens its own transaction
  // first, and the batch must then work inside it.
  auto batch = [](const std::string& key, bool nested) {
    return [key, nested](db::Connection& c) -> Result<std::size_t> {
      std::vector<PreparedTraceRow> rows;
      rows.push_back(prepare_trace_row(rec("s1", key)));
      std::optional<db::Transaction> outer;
      if (nested) {
        auto tx = db::Transaction::begin(c, db::TxKind::immediate);
        if (!tx) return std::move(tx).error();
        outer.emplace(std::move(*tx));
      }
      auto written = insert_trace_rows(c, std::move(rows));
      if (!written) return std::move(written).error();
      if (outer) {
        // Read after the insert but before the commit: this is the moment at which a lowered
        // setting would cost the outer transaction its sync.
        auto inside = c.query_i64("PRAGMA synchronous");
        if (!inside || *inside != 2) return Error::plain("the caller's transaction lost its full sync");
        if (Status s = outer->commit(); !s) return std::move(s).error();
      }
      return written->written.size();
    };
  };
  auto written = await(db->run(batch("k1", false)));
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(level(), 2);
  auto nested = await(db->run(batch("k2", true)));
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  EXPECT_EQ(level(), 2);
  sql("CREATE TRIGGER boom BEFORE INSERT ON session_trace_events BEGIN "
      "SELECT RAISE(ABORT, 'disk says no'); END;");
  // The trigger from the line above makes this batch roll back, the path on which restoring the
  // setting is easiest to miss.
  EXPECT_FALSE(await(db->run(batch("k3", false))).ok());
  EXPECT_EQ(level(), 2);
  // Only k1 and k2 remain; the failed k3 left nothing behind.
  EXPECT_EQ(rows(), 2);
}

TEST_F(TraceStoreTest, FullInboxShedsRecordsAndReportsThem) {
  TraceStoreOptions o;
  o.max_queued_records = 2;
  make(o);
  // Hold the database thread so the recorder cannot drain.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Blocks the database thread until the promise is fulfilled, so a batch handed to it cannot
  // finish.
  auto hold = [gate](db::Connection&) -> Status {
    gate.wait();
    return {};
  };
  spawn_detached(rt.executor(), db->run(hold));
  // Gives the blocking job time to reach the database thread before the first record is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Marked urgent so that the recorder takes it at once and then waits on the blocked database.
  // The sleep that follows lets it do so, which leaves the inbox empty for the loop.
  store->record(rec("s1", "first"), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 10; ++i) store->record(rec("s2", "x" + std::to_string(i)));
  release.set_value();
  // Ten records meet two places, which would shed eight. The bound of seven leaves room for the
  // recorder taking one more out meanwhile, so the checks below use the actual count.
  EXPECT_GE(store->shed_records(), 7u);
  ASSERT_TRUE(flush());
  const auto degraded = sink.payloads(kTraceDegradedEventName);
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0]["droppedRecords"], store->shed_records());
  // The s1 record had left the inbox before it filled, so only s2 lost anything.
  EXPECT_EQ(degraded[0]["sessionIds"], json::array({"s2"}));
  // Eleven records were offered, one for s1 and ten for s2. If eight were shed, three rows remain.
  EXPECT_EQ(rows(), static_cast<std::int64_t>(11 - store->shed_records()));
}

TEST_F(TraceStoreTest, RepairClosesOpenFactsOnceAndStartupRepairs) {
  make();
  // Gives a record an instance and places it in turn 3 of run-1. Repair works per instance, and
  // these numbers turn up again in the source keys it builds.
  auto with_instance = [](TraceRecord r, const char* instance) {
    r.runtime_instance_id = instance;
    r.turn_id = "run-1";
    r.turn_no = 3;
    return r;
  };
  TraceRecord turn = with_instance(rec("s1", "t", "turn/start"), "7");
  TraceRecord step = with_instance(rec("s1", "st", "step/start"), "7");
  step.step_no = 2;
  TraceRecord call = with_instance(rec("s1", "c", "tool/call"), "7");
  call.call_id = "call-9";
  TraceRecord perm = with_instance(rec("s1", "p", "permission"), "7");
  perm.status = "pending";
  perm.summary = {{"requestId", "req-1"}};
  // A pending permission without a request id. No closing row is made for it, so the five open
  // facts of instance 7 give four repair rows.
  TraceRecord no_request = with_instance(rec("s1", "p2", "permission"), "7");
  no_request.status = "pending";
  // Instance 8 has both a start and an end for run-2, so nothing of it is open and neither repair
  // may touch it.
  TraceRecord closed = with_instance(rec("s1", "t8", "turn/start"), "8");
  closed.turn_id = "run-2";
  TraceRecord end = with_instance(rec("s1", "t8e", "turn/end"), "8");
  end.turn_id = "run-2";
  for (TraceRecord* r : {&turn, &step, &call, &perm, &no_request, &closed, &end}) store->record(*r);

  // Queued behind the records above, so the repair sees them although nothing was flushed in
  // between.
  store->request_runtime_repair("s1", "7", "runtime_disposed", 5000);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("summary_json LIKE '%corvane_runtime_repair%'"), 4);
  // The key names the instance and then the fact: repair:7:tool:call-9 for the call,
  // repair:7:turn:3:step:2 for step 2 of turn 3. A call without a result is outcome_unknown, since
  // it may have taken effect.
  EXPECT_EQ(sql_text("SELECT status FROM session_trace_events WHERE source_key = 'repair:7:tool:call-9'"),
            "outcome_unknown");
  EXPECT_EQ(sql_text("SELECT status FROM session_trace_events WHERE source_key = 'repair:7:turn:3:step:2'"),
            "interrupted");
  EXPECT_EQ(sql_text("SELECT status FROM session_trace_events WHERE source_key = 'repair:7:permission:req-1'"),
            "cancelled");
  EXPECT_EQ(sql_text("SELECT json_extract(summary_json, '$.reason') FROM session_trace_events "
                     "WHERE source_key = 'repair:7:turn:3'"),
            "runtime_disposed");
  const std::size_t events_before = sink.payloads(kTraceEventName).size();
  // A later time but the same facts. The keys contain no time, so asking again neither writes nor
  // announces anything.
  store->request_runtime_repair("s1", "7", "runtime_disposed", 6000);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("summary_json LIKE '%corvane_runtime_repair%'"), 4);
  EXPECT_EQ(sink.payloads(kTraceEventName).size(), events_before);

  // Start-up repair: instance 9 has an open call; its closing row takes the last time seen.
  TraceRecord late = with_instance(rec("s2", "c9", "tool/call"), "9");
  late.occurred_at_ms = 777;
  store->record(late);
  store->start();
  ASSERT_TRUE(flush());
  // No one passes a time to the start-up repair, so it uses the last one observed for the
  // instance, here 777, and marks the time source accordingly.
  EXPECT_EQ(sql_text("SELECT time_source || ':' || occurred_at_ms FROM session_trace_events "
                     "WHERE source_key = 'repair:9:tool:unknown'"),
            "repair_last_observed:777");
  EXPECT_EQ(rows("source_key LIKE 'repair:8:%'"), 0);
}

TEST_F(TraceStoreTest, TurnOutcomeFromTheRunStore) {
  TraceStoreOptions o;
  // Stands for the run store's answer about a turn. A turn that is still open must be left alone;
  // for a closed one the answer supplies both the source key and the status of the closing row.
  o.turn_outcome = [](db::Connection&, const std::string&, const std::string& turn) -> Result<TurnOutcome> {
    if (turn == "open") return TurnOutcome{TurnOutcome::Kind::still_open, "", ""};
    return TurnOutcome{TurnOutcome::Kind::closed, "run:" + turn + ":end", "completed"};
  };
  make(o);
  TraceRecord a = rec("s1", "a", "turn/start");
  a.runtime_instance_id = "1";
  a.turn_id = "open";
  TraceRecord b = rec("s1", "b", "turn/start");
  b.runtime_instance_id = "1";
  b.turn_id = "done";
  store->record(a);
  store->record(b);
  // Both turns belong to instance 1 and have no end, so the callback alone decides that only the
  // second is closed.
  store->request_runtime_repair("s1", "1", "prompt_idle_timeout", 1);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("event_type = 'turn/end'"), 1);
  // The key comes from the callback, not from the repair:1 pattern, and so does the status:
  // completed, not interrupted.
  EXPECT_EQ(sql_text("SELECT status FROM session_trace_events WHERE source_key = 'run:done:end'"),
            "completed");
}

TEST_F(TraceStoreTest, ClosedRunRequestWritesAndAnnouncesTheClosingRows) {
  make();
  run_store::RunCheckpoint run;
  run.run_id = "r1";
  run.session_id = "s1";
  run.input_id = "in-1";
  run.endpoint_id = "e1";
  run.admission_model_id = "m1";
  run.model_id = "m1";
  run.phase = run_store::RunPhase::closed;
  run.recovery_pending = true;
  run.terminal = run_store::RunTerminal{"ev-1", run_store::RunTerminalReason::disconnected};
  Status inserted =
      await(db->run([run](db::Connection& c) { return run_store::insert_run_checkpoint(c, run); }));
  ASSERT_TRUE(inserted.ok()) << inserted.error().text();
  // The turn's start is still buffered when the request comes: it is written first.
  TraceRecord start = rec("s1", "start", "turn/start");
  start.turn_id = "r1";
  store->record(start);
  request_projection_if_recovered(store.get(), run);
  request_projection_if_recovered(store.get(), run);  // asked twice: written once
  ASSERT_TRUE(flush());
  EXPECT_EQ(sql_text("SELECT status FROM session_trace_events WHERE source_key = "
                     "'run:r1:terminal:ev-1'"),
            "outcome_unknown");
  EXPECT_EQ(rows("event_type = 'turn/end'"), 1);
  int ends = 0;
  for (const json& e : sink.payloads(kTraceEventName)) ends += e["eventType"] == "turn/end";
  // Counted in the sink as well as in the table, because a second request could leave the rows
  // alone and still announce the end again.
  EXPECT_EQ(ends, 1);

  // A run of another session is a failed projection: reported, nothing written.
  store->request_closed_run("s2", "r1");
  ASSERT_TRUE(flush());
  ASSERT_FALSE(sink.payloads(kTraceDegradedEventName).empty());
  EXPECT_EQ(sink.payloads(kTraceDegradedEventName).back()["message"], kClosedRunDegradedMessage);
  EXPECT_EQ(rows("event_type = 'turn/end'"), 1);
}

TEST_F(TraceStoreTest, ClosingTheStoreWritesTheBuffer) {
  TraceStoreOptions o;
  // Far longer than the test runs, so the row can only come from closing the store.
  o.batch_interval = std::chrono::seconds(30);
  make(o);
  store->record(rec("s1", "k"));
  // Taken before the reset, since the handle can be reached only through the store.
  auto task = store->recorder();
  store.reset();
  (void)await(task.join());
  EXPECT_EQ(rows(), 1);
}

TEST_F(TraceStoreTest, QueueAndSteeringInputRows) {
  using run_store::InputDelivery;
  make();
  run_store::QueueSnapshot empty;
  empty.session_id = "s1";
  record_queue_trace(*store, empty);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows(), 0);  // an empty queue at revision 0 writes nothing

  std::string text;
  // 200 characters in 400 bytes. The preview is expected to keep 160 characters, and SQLite's
  // length() counts characters in text, not bytes.
  for (int i = 0; i < 200; ++i) text += "é";
  run_store::QueuedInput in;
  in.input_id = "in-1";
  in.revision = 2;
  in.sequence = 1;
  in.status = InputDelivery::pending;
  in.draft = nlohmann::ordered_json{
      {"inputId", "in-1"},
      {"sessionId", "s1"},
      {"content", text},
      {"blocks",
       nlohmann::ordered_json::array(
           {{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(4000, 'd')}}, 5})},
      {"config",
       {{"projectPath", "/p"}, {"endpointId", "e1"}, {"modelId", "m-7"}, {"auto", true},
        {"fingerprint", "f"}}}};
  // One input at revision 2 in a queue at revision 3; the keys show which of the two revisions
  // each row uses.
  run_store::QueueSnapshot q;
  q.session_id = "s1";
  q.revision = 3;
  q.paused = true;
  q.pause_reason = "restart";
  q.inputs = {in};
  record_queue_trace(*store, q);
  record_queue_trace(*store, q);  // same keys: nothing new
  ASSERT_TRUE(flush());
  // One row for the queue, queue:3, and one for the input. The input's key is made of its id, its
  // revision and the unsettled flag.
  EXPECT_EQ(rows(), 2);
  const std::string input_row = "source_key = 'queue-input:in-1:2:false'";
  EXPECT_EQ(sql_i64("SELECT json_extract(summary_json, '$.pending') FROM session_trace_events "
                    "WHERE source_key = 'queue:3'"), 1);
  EXPECT_EQ(sql_i64("SELECT length(json_extract(summary_json, '$.preview')) FROM "
                    "session_trace_events WHERE " + input_row), 160);
  // SQLite returns a JSON true as 1, hence m-7:1.
  EXPECT_EQ(sql_text("SELECT json_extract(summary_json, '$.model') || ':' || "
                     "json_extract(summary_json, '$.auto') FROM session_trace_events WHERE " +
                     input_row),
            "m-7:1");
  // The 4000 characters of image data are represented by their length.
  EXPECT_EQ(sql_i64("SELECT json_extract(payload_json, '$.blocks[0].dataBytes') FROM "
                    "session_trace_events WHERE " + input_row), 4000);
  // The second block is the bare number 5. It has no type to report, so the field is null, and the
  // odd block does not stop the row from being written.
  EXPECT_EQ(sql_text("SELECT json_type(payload_json, '$.blocks[1].type') FROM "
                     "session_trace_events WHERE " + input_row), "null");
  // The settlement flag alone changing gives a second row.
  q.inputs[0].unsettled = true;
  record_queue_trace(*store, q);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("source_key LIKE 'queue-input:in-1:2:%'"), 2);

  run_store::SteeringView steer;
  steer.run.run_id = "run-1";
  steer.run.session_id = "s1";
  steer.run.revision = 4;
  run_store::RunLeg leg;
  leg.leg_id = "leg-1";
  // This id links the leg to the input; from the leg the steering row gets its instance 5, its
  // step and its leg id.
  leg.input_id = "in-1";
  leg.instance_id = "5";
  steer.run.legs = {leg};
  // The queue holds its own copy of this input, so the unsettled flag set above is not set here
  // and the steering keys end in false.
  in.status = InputDelivery::delivered;
  steer.inputs = {in};
  // Called twice: the rows are written once by their keys, but the steering event is pushed both
  // times, which gives the two payloads checked below.
  record_input_trace(*store, sink, steer);
  record_input_trace(*store, sink, steer);
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("source_key = 'steering-user:in-1'"), 1);
  EXPECT_EQ(sql_text("SELECT runtime_instance_id || ':' || step_no FROM session_trace_events "
                     "WHERE source_key = 'steering-user:in-1'"), "5:1");
  // The queueRevision field carries the run's revision, 4, while the 2 in the key is the input's
  // own revision.
  EXPECT_EQ(sql_text("SELECT json_extract(summary_json, '$.legId') || ':' || "
                     "json_extract(summary_json, '$.queueRevision') FROM session_trace_events "
                     "WHERE source_key = 'steering-input:in-1:2:false'"),
            "leg-1:4");
  // The user's message must come before the row about its delivery when the trace is read in
  // order.
  EXPECT_LT(sql_i64("SELECT seq FROM session_trace_events WHERE source_key = 'steering-user:in-1'"),
            sql_i64("SELECT seq FROM session_trace_events WHERE source_key = 'steering-input:in-1:2:false'"));
  const auto pushed = sink.payloads(kSteeringEventName);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0]["run"]["runId"], "run-1");
  EXPECT_EQ(pushed[0]["inputs"][0]["status"], "delivered");

  // No leg carried the input: no instance, no step, legId null.
  steer.run.legs.clear();
  steer.inputs[0].input_id = "in-2";
  // The id is held both in the input and in its draft, so a renamed input needs both changed.
  steer.inputs[0].draft["inputId"] = "in-2";
  record_input_trace(*store, sink, steer);
  ASSERT_TRUE(flush());
  EXPECT_EQ(sql_i64("SELECT runtime_instance_id IS NULL AND step_no IS NULL FROM "
                    "session_trace_events WHERE source_key = 'steering-user:in-2'"), 1);
  EXPECT_EQ(sql_text("SELECT json_type(summary_json, '$.legId') FROM session_trace_events "
                     "WHERE source_key = 'steering-input:in-2:2:false'"), "null");

  // After an operation on one input, only that input's rows are offered; the event still
  // carries every input of the run.
  QueuedInput other = steer.inputs[0];
  // The copy is made before the first input is renamed, so the run ends up with two distinct
  // inputs, in-3 and in-4.
  other.input_id = "in-4";
  other.draft["inputId"] = "in-4";
  steer.inputs[0].input_id = "in-3";
  steer.inputs[0].draft["inputId"] = "in-3";
  steer.inputs.push_back(other);
  // The last argument narrows the rows to in-3 but not the event, so a receiver still gets the
  // full list of inputs.
  record_input_trace(*store, sink, steer, "in-3");
  ASSERT_TRUE(flush());
  EXPECT_EQ(rows("source_key IN ('steering-input:in-3:2:false', 'steering-user:in-3')"), 2);
  EXPECT_EQ(rows("source_key LIKE '%in-4%'"), 0);
  const auto last = sink.payloads(kSteeringEventName).back();
  ASSERT_EQ(last["inputs"].size(), 2u);
  EXPECT_EQ(last["inputs"][1]["draft"]["inputId"], "in-4");
}

// ---- reading ------------------------------------------------------------------------------

class TraceReadTest : public TraceStoreTest {
 protected:
  // Pages through s1. A failed read is recorded as a test failure and then gives an empty page, so
  // the caller can go on without a check of its own.
  TracePage page(std::optional<std::int64_t> before, std::int64_t limit) {
    auto r = await(db->run([before, limit](db::Connection& c) {
      return list_trace_events(c, "s1", before, limit);
    }));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : TracePage{};
  }
  // An empty optional means that no such row exists; a failed read gives one too, but also fails
  // the test.
  std::optional<TraceEventDetail> detail(std::int64_t seq) {
    auto r = await(db->run([seq](db::Connection& c) { return get_trace_event_detail(c, "s1", seq); }));
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : std::nullopt;
  }
  std::int64_t seq_of(const std::string& key) {
    return sql_i64("SELECT seq FROM session_trace_events WHERE source_key = '" + key + "'");
  }
};

TEST_F(TraceReadTest, PagesBackwards) {
  make();
  for (int i = 0; i < 5; ++i) store->record(rec("s1", "k" + std::to_string(i)));
  ASSERT_TRUE(flush());
  TracePage all = page(std::nullopt, 5);
  ASSERT_EQ(all.events.size(), 5u);
  // The page is exactly full, yet nothing lies before it: a full page alone must not be taken as a
  // sign of more.
  EXPECT_FALSE(all.has_more_before);
  EXPECT_LT(all.events.front().seq, all.events.back().seq);
  TracePage four = page(std::nullopt, 4);
  EXPECT_TRUE(four.has_more_before);
  // With one row too many, the oldest is left out. The page holds the newest four, still in
  // ascending order, so it starts at the second row.
  EXPECT_EQ(four.events.front().seq, all.events[1].seq);
  // The bound is exclusive: asking for rows before the oldest one gives none, not that row again.
  TracePage none = page(all.events.front().seq, 5);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.has_more_before);
  // Damages the stored rows on purpose. A summary that does not parse reads as an empty object,
  // and any truncated value other than zero, here 2, reads as true, so one bad row does not fail
  // the page.
  sql("UPDATE session_trace_events SET summary_json = 'not json', truncated = 2");
  TracePage odd = page(std::nullopt, 1);
  EXPECT_EQ(odd.events[0].summary, json::object());
  EXPECT_TRUE(odd.events[0].truncated);
  // Compared as text because the order of the keys matters here, and a comparison of parsed JSON
  // would not show it.
  EXPECT_EQ(dump_compact(odd.to_json()).rfind("{\"events\":[{\"seq\":", 0), 0u);
}

TEST_F(TraceReadTest, DetailWithContextAndPartialOutput) {
  make();
  auto config = [](const char* key, const char* instance, json summary) {
    TraceRecord r = rec("s1", key, "session/config");
    if (instance) r.runtime_instance_id = instance;
    r.summary = std::move(summary);
    return r;
  };
  // Belongs to another instance, but is the only config with an endpoint protocol.
  store->record(config("cfg-other", "2", {{"modelName", "other-model"}, {"endpointProtocol", "anthropic"}}));
  store->record(config("cfg-old", "1", {{"model", "m1"}}));
  // The newest config of instance 1, with a blank model name and a null descriptor. Neither counts
  // as a value, so the search must go on to older rows.
  store->record(config("cfg-new", "1", {{"modelName", "   "}, {"descriptor", nullptr}}));
  auto tool = [](const char* key, const char* type, json payload) {
    TraceRecord r = rec("s1", key, type);
    r.runtime_instance_id = "1";
    r.turn_id = "run";
    r.call_id = "call-1";
    if (!payload.is_null()) r.payload = std::move(payload);
    return r;
  };
  store->record(tool("call", "tool/call", json{{"input", "x"}}));
  store->record(tool("p1", "tool/progress", json{{"output", "partial"}}));
  // Newer than p1 but with empty output, so p1 must still be chosen as the last partial output.
  store->record(tool("p2", "tool/progress", json{{"output", ""}}));
  ASSERT_TRUE(flush());
  // The call has no result, so the repair writes repair:1:tool:call-1, the row whose detail is
  // read next.
  store->request_runtime_repair("s1", "1", "runtime_disposed", 9);
  ASSERT_TRUE(flush());

  auto d = detail(seq_of("repair:1:tool:call-1"));
  ASSERT_TRUE(d.has_value());
  const json j = to_sorted_json(d->to_json());
  // The blank name in cfg-new is passed over and cfg-old of the same instance wins over
  // other-model from instance 2. The older config spells its key model, not modelName; both are
  // accepted.
  EXPECT_EQ(j["effectiveContext"]["model"]["value"], "m1");
  EXPECT_EQ(j["effectiveContext"]["model"]["scope"], "runtime");
  EXPECT_EQ(j["effectiveContext"]["model"]["sourceSeq"], seq_of("cfg-old"));
  // Instance 1 never recorded a protocol, so the value comes from instance 2, and the scope says
  // session to mark that it is not the runtime's own.
  EXPECT_EQ(j["effectiveContext"]["endpointProtocol"]["scope"], "session");
  EXPECT_TRUE(j["effectiveContext"]["descriptor"].is_null());
  EXPECT_EQ(j["previousPartialOutput"]["summary"]["seq"], seq_of("p1"));
  EXPECT_EQ(j["previousPartialOutput"]["payload"]["output"], "partial");
  EXPECT_TRUE(j["payload"].is_null());

  auto call = detail(seq_of("call"));
  ASSERT_TRUE(call.has_value());
  const json cj = to_sorted_json(call->to_json());
  // The partial output goes with the closing row of the call and is left out of the detail of the
  // call itself, as a missing key and not a null.
  EXPECT_FALSE(cj.contains("previousPartialOutput"));
  EXPECT_EQ(cj["payload"]["input"], "x");
  EXPECT_FALSE(detail(999999).has_value());

  auto located = await(db->run([](db::Connection& c) { return locate_trace_call(c, "s1", "call-1"); }));
  ASSERT_TRUE(located.ok());
  // Several rows carry call-1; the lookup must give the tool/call row and not its progress. The
  // two stars unwrap the result and then the optional.
  EXPECT_EQ(**located, seq_of("call"));
  auto nothing = await(db->run([](db::Connection& c) { return locate_trace_call(c, "s1", "none"); }));
  ASSERT_TRUE(nothing.ok());
  // An unknown call is a successful lookup without a value, not an error.
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace
}  // namespace corvane::services
