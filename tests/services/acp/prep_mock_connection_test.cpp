// The mock connection, only behind its test switch: refused while the switch is off, Active at
// once without an agent process, the fixed reply streamed word by word, stop, a second prompt
// during a reply, and the cleanup when its scope is disposed.
#include <gtest/gtest.h>

#include "acp/connection/mock_connection.h"
#include "core/runtime.h"
#include "core/timer.h"
#include "runtime_lifecycle/scope.h"
#include "support/recording_sink.h"
#include "support/pool_test_peer.h"

namespace corvane::acp {
namespace prep_mock_connection_test {

using runtime_lifecycle::LifecycleHandle;
using runtime_lifecycle::LifecycleState;
using runtime_lifecycle::RuntimeScope;

// Every instance made here hangs under one root scope and sends to one recording sink, so a test
// reads the events of all its mocks as a single list.
class MockConnectionTest : public ::testing::Test {
 protected:
  MockConnectionTest() {
    pool = AcpPool::create(rt.executor(), AcpPoolConfig{});
    auto t = std::make_shared<Timeouts>();
    // At 2 ms a word, a whole reply lasts some milliseconds. Tests that must act in the middle of
    // a reply install a longer delay before they call make().
    t->set(kMockWordName, std::chrono::milliseconds(2));
    pool->set_timeouts(t);
  }
  // The switch lives outside the fixture and make() turns it on, so it is put back here even when
  // a failed ASSERT ends the test early.
  ~MockConnectionTest() override { set_mock_connections_enabled(false); }

  // Returns a scope already moved to Loading, the state from which create() takes it to Active.
  // Each call uses the same scope name; the one test that makes two mocks disposes the first scope
  // before it asks for the second.
  LifecycleHandle fresh_instance() {
    auto scope = RuntimeScope::child(root, "acp-instance:1:g0");
    EXPECT_TRUE(scope.ok());
    EXPECT_TRUE(runtime_lifecycle::lifecycle_transition(**scope, LifecycleState::Loading).ok());
    return LifecycleHandle{*scope, runtime_lifecycle::RuntimeReadiness::for_connection()};
  }
  // On failure the error text is recorded and null is returned, so callers check the pointer with
  // ASSERT_TRUE before they use it.
  std::shared_ptr<MockAcpConnection> make() {
    set_mock_connections_enabled(true);
    auto mock = MockAcpConnection::create(pool, sink, fresh_instance(), 1);
    EXPECT_TRUE(mock.ok()) << (mock.ok() ? "" : mock.error().text());
    return mock.ok() ? *mock : nullptr;
  }
  // The acp://event payloads so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    // Other event names are dropped, so positions in the result count only the connection's own
    // events. The result is a copy and does not grow while a reply goes on.
    for (auto& [name, payload] : sink->events())
      if (name == "acp://event") out.push_back(payload);
    return out;
  }
  // Waits in two bounded steps: first for the streaming flag to fall, then for turn_complete to
  // reach the sink, because the flag alone does not show that the closing event has arrived.
  void wait_for_turn_end(const MockAcpConnection& mock) {
    rt.block_on([&]() -> Task<void> {
      for (int i = 0; i < 2000 && mock.streaming(); ++i)
        co_await sleep(std::chrono::milliseconds(1));
    }());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(mock.streaming());
    rt.block_on([&]() -> Task<void> {
      for (int i = 0;
           i < 200 && (events().empty() || events().back().at("type") != "turn_complete"); ++i)
        co_await sleep(std::chrono::milliseconds(1));
    }());
  }

  // Declared first and so destroyed last: the pool below is built on its executor.
  Runtime rt;
  std::shared_ptr<AcpPool> pool;
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  RuntimeScope::Ptr root = RuntimeScope::new_root("claude-acp-root");
};

TEST_F(MockConnectionTest, SwitchOffRefusesWithTheAgentNotFoundTextAndRegistersNothing) {
  set_mock_connections_enabled(false);
  LifecycleHandle instance = fresh_instance();
  auto mock = MockAcpConnection::create(pool, sink, instance, 1);
  ASSERT_FALSE(mock.ok());
  EXPECT_EQ(mock.error().text(), kAgentNotFound);
  // A refused create must leave the caller's scope as it was. The disposal count of 0 below shows
  // that no cleanup was registered either, while a created mock accounts for one.
  EXPECT_EQ(instance.scope->state(), LifecycleState::Loading);
  auto report = rt.block_on(instance.scope->dispose());
  EXPECT_EQ(report->disposed_effects, 0u);
}

TEST_F(MockConnectionTest, ReplyWordsTable) {
  // The text is cut after each space and each line feed, and the separator stays with the piece
  // before it. "hello" gives nine pieces: three for the echo and six for the fixed sentence, whose
  // Chinese runs hold no spaces.
  const std::vector<std::string> words = mock_reply_words("hello");
  // Guards the fixed indexes 0 to 3 used below.
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words[0], "收到消息: ");
  EXPECT_EQ(words[1], "hello\n");
  EXPECT_EQ(words[2], "\n");
  std::string joined;
  for (const auto& w : words) joined += w;
  EXPECT_EQ(joined,
            "收到消息: hello\n\n这是一个模拟回复。当你配置好 ACP agent 后，这里会显示真实的 Claude "
            "回复。");
  EXPECT_EQ(words[3], "这是一个模拟回复。当你配置好 ");
  EXPECT_EQ(words[words.size() - 2], "Claude ");
  EXPECT_EQ(words.back(), "回复。") << "the last word takes the rest";
  EXPECT_EQ(mock_reply_words("a\tb")[1], "a\tb\n") << "other white space does not cut";
}

TEST_F(MockConnectionTest, ActiveAtOnceAndStreamsTheReplyThenTurnComplete) {
  auto mock = make();
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->lifecycle().scope->state(), LifecycleState::Active);
  // Both counters are read before the prompt, so that a rise can be put down to this turn.
  const auto gate_before = AcpPoolTestPeer::manager(pool).notifications()->gate.epoch();
  const auto queue_before = AcpPoolTestPeer::manager(pool).notifications()->queue_signals.load();
  ASSERT_TRUE(mock->send_chat_prompt(std::string("in-1"), "hello").ok());
  wait_for_turn_end(*mock);
  const auto ev = events();
  std::string text;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].at("seq"), i) << "consecutive from 0";
    EXPECT_EQ(ev[i].at("connectionId"), "mock");
    EXPECT_EQ(ev[i].at("instanceId"), 1);
    EXPECT_EQ(ev[i].at("inputId"), "in-1");
    // Each event but the last must be a piece of text; the last one is checked after the loop.
    if (i + 1 < ev.size()) {
      EXPECT_EQ(ev[i].at("type"), "content_delta");
      text += ev[i].at("text").get<std::string>();
    }
  }
  // Nine pieces for "hello" plus the closing event make ten.
  EXPECT_EQ(ev.size(), mock_reply_words("hello").size() + 1);
  EXPECT_EQ(text,
            "收到消息: hello\n\n这是一个模拟回复。当你配置好 ACP agent 后，这里会显示真实的 Claude "
            "回复。");
  EXPECT_EQ(ev.back().at("type"), "turn_complete");
  EXPECT_EQ(ev.back().at("stopReason"), "end_turn");
  EXPECT_TRUE(ev.back().at("usage").is_null());
  EXPECT_GT(AcpPoolTestPeer::manager(pool).notifications()->gate.epoch(), gate_before)
      << "the turn end wakes the gate";
  EXPECT_GT(AcpPoolTestPeer::manager(pool).notifications()->queue_signals.load(), queue_before) << "and the queue";

  ASSERT_TRUE(rt.block_on(mock->send_gateway_prompt("again")).ok()) << "accepted after turn_complete";
  // This turn's text pieces follow the first turn's turn_complete in the sink, so the wait cannot
  // be satisfied by the old closing event.
  wait_for_turn_end(*mock);
  EXPECT_FALSE(events().back().contains("inputId")) << "a gateway prompt has no input id";
}

TEST_F(MockConnectionTest, SecondPromptDuringAReplyAndStop) {
  auto t = std::make_shared<Timeouts>();
  // The prompt below yields twelve pieces, about a third of a second at 30 ms each, so the stop
  // after 45 ms falls well inside the reply.
  t->set(kMockWordName, std::chrono::milliseconds(30));
  pool->set_timeouts(t);
  auto mock = make();
  ASSERT_TRUE(mock);
  ASSERT_TRUE(mock->send_chat_prompt(std::nullopt, "one two three four").ok());
  EXPECT_EQ(mock->send_chat_prompt(std::nullopt, "x").error().text(), kAlreadyStreaming);
  rt.block_on(sleep(std::chrono::milliseconds(45)));
  // The session stop through the pool's control side: it ends the reply.
  std::shared_ptr<RuntimeControl> control = mock->handle(0)->control;
  ASSERT_TRUE(rt.block_on(control->send_stop()).ok());
  // Counted after the stop has returned. A word already on its way may still arrive, hence the
  // allowance of two: that word and turn_complete.
  const std::size_t at_stop = events().size();
  wait_for_turn_end(*mock);
  const auto ev = events();
  EXPECT_LE(ev.size(), at_stop + 2) << "at most one more word, then turn_complete";
  EXPECT_EQ(ev.back().at("type"), "turn_complete");
  // A stopped reply closes with the same stop reason as one that ran to its end.
  EXPECT_EQ(ev.back().at("stopReason"), "end_turn");
}

TEST_F(MockConnectionTest, RefusalsOfWhatNeedsARealAgent) {
  auto mock = make();
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->send_managed_prompt().error().text(), kMockManagedRefused);
  EXPECT_EQ(mock->check_steering(), std::string(kMockSteerUnsupported));
  EXPECT_EQ(mock->native_compaction().error().text(), kMockCompactionUnsupported);
  EXPECT_EQ(mock->answer_permission().error().text(), kMockPermissionsUnsupported);
  // Unlike send_stop() on the control side, which ends a reply, this stop is refused with the text
  // used for managed prompts.
  EXPECT_EQ(mock->try_send_stop().error().text(), kMockManagedRefused) << "a run-bound stop";
  EXPECT_TRUE(rt.block_on(mock->set_model("anything")).ok());
  EXPECT_EQ(rt.block_on(mock->read_agent_session_id()), "");
  auto handle = mock->handle(3);
  EXPECT_EQ(handle->kind, AcpRuntimeHandle::Kind::mock);
  EXPECT_TRUE(handle->is_ready());
}

TEST_F(MockConnectionTest, DisposalStopsTheReplyAndJoinsItsTask) {
  auto t = std::make_shared<Timeouts>();
  t->set(kMockWordName, std::chrono::milliseconds(20));
  pool->set_timeouts(t);
  auto idle = make();
  ASSERT_TRUE(idle);
  auto idle_report = rt.block_on(idle->lifecycle().scope->dispose());
  EXPECT_TRUE(idle_report->errors.empty());
  // One effect is disposed although no prompt was sent, so the cleanup is registered at creation.
  // The same count after a reply below shows that a prompt adds none.
  EXPECT_EQ(idle_report->disposed_effects, 1u);

  auto mock = make();
  ASSERT_TRUE(mock);
  // Fifteen pieces at 20 ms need about 300 ms, so the disposal that follows at once meets a
  // running reply.
  ASSERT_TRUE(mock->send_chat_prompt(std::nullopt, "a b c d e f g").ok());
  auto report = rt.block_on(mock->lifecycle().scope->dispose());
  EXPECT_TRUE(report->errors.empty());
  EXPECT_EQ(report->disposed_effects, 1u);
  // No wait is needed here: disposal returns only after the reply's task has been joined.
  EXPECT_FALSE(mock->streaming());
  EXPECT_EQ(events().back().at("type"), "turn_complete")
      << "the joined task sent its closing event";
}

}  // namespace prep_mock_connection_test
}  // namespace corvane::acp
