// The agent event bridge and the remote-stream slot over a real outbound queue: which events
// reach the remote device as status and chat.stream frames, how a stream ends, and what a
// full or closed queue does to it.
#include <gtest/gtest.h>

#include "acp/events/acp_event.h"
#include "support/agent_envelope.h"
#include "acp/ledger/pool.h"
#include "chat/gateway/bridge.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "services/gateway/gateway_service.h"
#include "support/pool_test_peer.h"

namespace corvane::chat::gateway {
namespace {

using acp::events::AcpEvent;
using nlohmann::json;
namespace gw = services::gateway;

// The event goes to the bridge as JSON text, so the bridge's own parsing is tested too. Nothing
// but session, instance and event is set here; the test of events with input and run builds its
// fuller envelope itself.
std::string envelope(const std::string& session, std::uint64_t instance, acp::events::AcpEvent event) {
  return corvane::test::agent_event_envelope(session, instance, std::move(event));
}
AcpEvent delta(std::string text) { return {AcpEvent::ContentDelta{std::move(text)}}; }
AcpEvent complete() { return AcpEvent::turn_complete(std::nullopt, acp::events::AcpStopReason::EndTurn); }

// Each test has its own runtime, service and queue. Members are destroyed in reverse order, so the
// receiver goes first and the runtime, whose executor the bridge is given, goes last.
class EventBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rx = service->spawn();
    ASSERT_TRUE(rx.ok());
    // The test keeps the receiving end and reads it only in drain() or try_recv(), so frames pile
    // up in the queue. That is what lets a test fill it on purpose.
    outbound.emplace(std::move(*rx));
  }
  void bridge(const std::string& session, std::uint64_t instance, AcpEvent event) {
    bridge_agent_event(service, rt.executor(), envelope(session, instance, std::move(event)));
  }
  // The frames queued so far, each as "type payload" without the time stamps.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // try_recv does not wait: the result is what is queued at this moment. A frame that a task of
    // the runtime sends later has to be polled for, as the full-queue tests do.
    while (auto f = outbound->try_recv()) {
      json p = (*f)["payload"];
      // Of a status frame only agent_status is kept. It is dumped as JSON, so the expected text
      // has its quotes, as in status.update "running"; object keys come out sorted, which is why
      // "done" stands before "event".
      if ((*f)["type"] == "status.update") p = p["agent_status"];
      out.push_back((*f)["type"].get<std::string>() + " " + p.dump());
    }
    return out;
  }

  Runtime rt;
  std::shared_ptr<gw::GatewayService> service = std::make_shared<gw::GatewayService>();
  std::optional<Receiver<json>> outbound;
};

TEST_F(EventBridgeTest, TheRemoteTurnStreamsUntilItsEndAndOnlyItsOwnEventsGo) {
  ASSERT_TRUE(service->begin_remote_stream("s1", 7));
  // There is one slot for the whole service, so another session is refused too while s1 streams.
  EXPECT_EQ(service->begin_remote_stream("s2", 3).error().text(), gw::kChatAlreadyStreaming);
  bridge("s1", 7, AcpEvent::status_changed("prompting"));
  bridge("s1", 7, delta("Hel"));
  // None of the next three events leaves a frame: s2 does not hold the slot, instance 6 is not the
  // 7 that began the stream, and the "disconnected" status of s2 brings no status.update either.
  bridge("s2", 3, delta("other session"));
  bridge("s1", 6, delta("older agent process"));
  bridge("s2", 3, AcpEvent::status_changed("disconnected"));
  // The end gives two frames, the "idle" status and then the stream frame with done set, and it
  // empties the slot. The delta after it therefore finds no stream to join.
  bridge("s1", 7, complete());
  bridge("s1", 7, delta("after the end"));
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(status.update "running")",
                         R"(chat.stream {"done":false,"event":{"status":"prompting","type":"status_changed"},"session_id":"s1"})",
                         R"(chat.stream {"done":false,"event":{"text":"Hel","type":"content_delta"},"session_id":"s1"})",
                         R"(status.update "idle")",
                         R"(chat.stream {"done":true,"event":{"stopReason":"end_turn","type":"turn_complete","usage":null},"session_id":"s1"})",
                     }));
  EXPECT_FALSE(service->remote_stream());
  EXPECT_TRUE(service->begin_remote_stream("s2", 3)) << "the next remote chat is accepted";
  // An error ends a stream just as a completed turn does, but the status becomes "error" instead
  // of "idle".
  bridge("s2", 3, AcpEvent::error("model failed"));
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(status.update "error")",
                         R"(chat.stream {"done":true,"event":{"error":"model failed","type":"error"},"session_id":"s2"})",
                     }));
  EXPECT_FALSE(service->remote_stream());
}

// The session worker's events carry their input and run, and a remote turn's its origin; a
// session id that the text must escape is read the long way. Only the remote turn's own events
// stream, and every session's status still goes.
TEST_F(EventBridgeTest, EventsWithTheirInputAndRunStreamAsTheBareOnesDo) {
  // In the JSON text this id reads s\"1, so comparing the raw text with the id would not find it.
  const std::string remote = "s\"1";
  auto full = [&](const std::string& session, std::uint64_t instance, AcpEvent event) {
    acp::events::EventEnvelope e;
    e.seq = 3;
    e.connection_id = session;
    e.instance_id = instance;
    e.input_id = "input-1";
    services::run_store::RunEventContext run;
    run.lease = {"run-1", "leg-1", std::to_string(instance)};
    run.input_id = "input-1";
    // The brace and the quote sit inside a string. A reader that looked for the end of the run
    // object by counting braces, without minding strings, would stop too early here.
    run.result_message_ids = {"m}\"1"};
    e.execution = run;
    // Events of s2 and of instance 6 get this origin as well, so the origin alone is not enough:
    // session and instance must also match the slot.
    e.origin = std::string(acp::events::kRemoteTurnOrigin);
    e.event = std::move(event);
    bridge_agent_event(service, rt.executor(), e.to_json());
  };
  ASSERT_TRUE(service->begin_remote_stream(remote, 7));
  full(remote, 7, delta("Hel"));
  full("s2", 7, delta("other session"));
  full(remote, 6, delta("older agent process"));
  full("s2", 7, AcpEvent::status_changed("prompting"));
  full(remote, 7, complete());
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(chat.stream {"done":false,"event":{"text":"Hel","type":"content_delta"},"session_id":"s\"1"})",
                         R"(status.update "running")",
                         R"(status.update "idle")",
                         R"(chat.stream {"done":true,"event":{"stopReason":"end_turn","type":"turn_complete","usage":null},"session_id":"s\"1"})",
                     }));
  EXPECT_FALSE(service->remote_stream());
}

TEST_F(EventBridgeTest, AFailedChatMessageLeavesTheRunningStreamOfItsSessionOpen) {
  ASSERT_TRUE(service->begin_remote_stream("s1", 7));
  // For the session that is streaming the answer is a plain "error" frame. A chat.stream frame
  // with done set would tell the device that the running turn had ended.
  json busy = service->chat_error_frame("s1", "Already streaming");
  EXPECT_EQ(busy["type"], "error");
  EXPECT_EQ(busy["payload"], json({{"code", "GATEWAY_CHAT_BUSY"}, {"message", "Already streaming"}}));
  // Session s2 has no stream to protect, so its failure does come as a final chat.stream frame.
  json other = service->chat_error_frame("s2", "Gateway chat is already streaming");
  EXPECT_EQ(other["type"], "chat.stream");
  EXPECT_EQ(other["payload"], json::parse(R"({"session_id":"s2","event":{"type":"error","error":"Gateway chat is already streaming"},"done":true})"));
  service->end_remote_stream("s1", 8);
  EXPECT_TRUE(service->remote_stream()) << "another instance does not end the stream";
  service->end_remote_stream("s1", 7);
  EXPECT_FALSE(service->remote_stream());
}

TEST_F(EventBridgeTest, AFullQueueEndsTheStreamWithTheInterruptionOnceThereIsRoom) {
  ASSERT_TRUE(service->begin_remote_stream("s1", 7));
  // Each send must succeed, so that the queue is exactly full and the next frame is the first
  // without room.
  for (std::size_t i = 0; i < gw::kOutboundCapacity; ++i) ASSERT_TRUE(service->outbound().try_send(json{{"type", "filler"}, {"payload", i}}).ok());
  // The delta cannot be queued. The slot stays taken but is marked finishing, and from then on the
  // turn's own events are dropped: neither "later" nor the completion below ends up in the queue.
  bridge("s1", 7, delta("lost"));
  ASSERT_TRUE(service->remote_stream());
  EXPECT_TRUE(service->remote_stream()->finishing);
  bridge("s1", 7, delta("later"));
  bridge("s1", 7, complete());
  // Room for one: the final frame goes in, and the slot empties.
  ASSERT_TRUE(outbound->try_recv());
  // The final frame is sent by a task on the runtime once there is room, so the test polls: 200
  // waits of 5 ms, about one second at most.
  const bool ended = rt.block_on([&]() -> Task<bool> {
    for (int i = 0; i < 200 && service->remote_stream(); ++i) co_await sleep(std::chrono::milliseconds(5));
    co_return !service->remote_stream();
  }());
  EXPECT_TRUE(ended);
  std::vector<std::string> frames = drain();
  // One filler was taken out and one final frame came in, which makes the count the full capacity
  // again. Any further frame from the lost events would show here.
  ASSERT_EQ(frames.size(), gw::kOutboundCapacity);
  EXPECT_EQ(frames.back(),
            R"(chat.stream {"done":true,"event":{"error":"Gateway output queue is full; response was interrupted","type":"error"},"session_id":"s1"})");
}

TEST_F(EventBridgeTest, AGoneAgentProcessFreesTheSlotAndExitSilencesTheBridge) {
  ASSERT_TRUE(service->begin_remote_stream("s1", 7));
  EXPECT_FALSE(service->release_remote_stream("s1", 8));
  // Unlike end_remote_stream, which queues nothing, a release sends the closing frame itself. Its
  // result tells whether this session and instance held the slot.
  EXPECT_TRUE(service->release_remote_stream("s1", 7));
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         R"(chat.stream {"done":true,"event":{"error":"Gateway ACP connection closed","type":"error"},"session_id":"s1"})"}));
  // Text that is no envelope must be ignored without a frame or an exception; the empty drain at
  // the end covers it.
  bridge_agent_event(service, rt.executor(), "not an agent event");
  auto shutdown = service->subscribe_shutdown();
  ASSERT_TRUE(service->signal_shutdown());
  // The slot can still be taken after the shutdown signal, so the silence below comes from the
  // signal and not from a missing stream.
  ASSERT_TRUE(service->begin_remote_stream("s1", 9));
  bridge("s1", 9, AcpEvent::status_changed("prompting"));
  bridge("s1", 9, delta("after exit"));
  EXPECT_TRUE(drain().empty());
}

// The pool tells the slot of every runtime that leaves it, under its lock: the remote turn of
// that very instance ends with its last frame, every other removal leaves the stream alone.
TEST_F(EventBridgeTest, ARuntimeLeavingThePoolEndsTheRemoteTurnItCarried) {
  auto pool = acp::AcpPool::create(rt.executor());
  // This works on the manager directly, so the caller must already hold the pool's lock, as both
  // users below do.
  auto store = [&](const std::string& session, std::uint64_t instance) {
    auto h = std::make_shared<acp::AcpRuntimeHandle>();
    h->kind = acp::AcpRuntimeHandle::Kind::mock;
    h->instance_id = instance;
    EXPECT_TRUE(AcpPoolTestPeer::manager(pool).store_connection(session, h));
  };
  using Remove = std::function<void(acp::AcpConnectionManager&)>;
  const std::string closed =
      R"(chat.stream {"done":true,"event":{"error":"Gateway ACP connection closed","type":"error"},"session_id":"s1"})";
  struct Case {
    const char* name;
    Remove remove;
    bool ends;
  };
  const Case cases[] = {
      {"the instance closes", [](auto& m) { (void)m.remove_matching_instance("s1", 7); }, true},
      {"the session is retired", [](auto& m) { (void)m.retire_session("s1"); }, true},
      {"an older instance's removal", [](auto& m) { (void)m.remove_matching_instance("s1", 6); }, false},
      {"another session's runtime goes", [](auto& m) { (void)m.remove_connection("s2"); }, false},
  };
  for (const auto& c : cases) {
    // This is awaited before the round takes the lock; the previous round's lock went with its
    // scope. The hook is set again each round, and an ending still gives exactly one closing
    // frame.
    rt.block_on(end_streams_of_removed_runtimes(pool, service));
    auto lock = rt.block_on(pool->lock());
    (void)AcpPoolTestPeer::manager(pool).remove_connection("s1");
    store("s1", 7);
    store("s2", 3);
    ASSERT_TRUE(service->begin_remote_stream("s1", 7));
    c.remove(AcpPoolTestPeer::manager(pool));
    // The frame is read at once, with the lock still held, so it must have been queued during the
    // removal itself and not by a later task.
    EXPECT_EQ(drain(), c.ends ? std::vector<std::string>{closed} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(!service->remote_stream(), c.ends) << c.name;
    // Where the removal left the stream alone, the slot is still taken and the next round's begin
    // would be refused. Ending it adds no frame that could leak into the next drain.
    service->end_remote_stream("s1", 7);
    (void)AcpPoolTestPeer::manager(pool).remove_connection("s2");
  }
  // A stream whose last frame is already on its way gets no second one.
  auto lock = rt.block_on(pool->lock());
  (void)AcpPoolTestPeer::manager(pool).remove_connection("s1");
  store("s1", 8);
  ASSERT_TRUE(service->begin_remote_stream("s1", 8));
  for (std::size_t i = 0; i < gw::kOutboundCapacity; ++i) ASSERT_TRUE(service->outbound().try_send(json{{"type", "filler"}}).ok());
  bridge("s1", 8, delta("lost"));
  ASSERT_TRUE(service->remote_stream()->finishing);
  (void)AcpPoolTestPeer::manager(pool).remove_connection("s1");
  // The slot empties at once although the queue is still full and the interruption frame still
  // waits for room.
  EXPECT_FALSE(service->remote_stream());
  std::vector<std::string> frames;
  // Each drain makes room for the waiting frame, and the frames are gathered over the rounds. The
  // pool's lock is held throughout, so that frame must get out without needing it.
  const bool interrupted = rt.block_on([&]() -> Task<bool> {
    for (int i = 0; i < 200; ++i) {
      for (auto& f : drain()) frames.push_back(std::move(f));
      if (!frames.empty() && frames.back().find("interrupted") != std::string::npos) co_return true;
      co_await sleep(std::chrono::milliseconds(5));
    }
    co_return false;
  }());
  EXPECT_TRUE(interrupted);
  for (const auto& f : frames) EXPECT_EQ(f.find("Gateway ACP connection closed"), std::string::npos) << f;
}

}  // namespace
}  // namespace corvane::chat::gateway
