// The connection's command interface without a worker: the turn taken by compare-and-swap,
// a full or closed channel, the texts of every refusal, and a prompt task dropped unsent.
#include <gtest/gtest.h>

#include <chrono>

#include "acp/events/shared_state.h"
#include "acp/worker/commands.h"
#include "core/runtime.h"
#include "core/timer.h"

namespace corvane::acp::worker {
namespace worker_commands_test {

using namespace std::chrono_literals;
using services::endpoints::ChannelReply;

// The test stands in for the worker: it keeps the receiving end, takes commands from it by hand,
// and destroys it to close the channel. Whatever a worker would set or clear in cells has to be
// done by the test itself.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    auto ch = make_command_channel(wake);
    rx = std::move(ch.rx);
    connection.emplace(ch.tx, shared, cells);
  }

  template <class T>
  T await(Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Both capability flags move together, so make_ready(false) is a ready connection whose agent
  // offers no steering.
  void make_ready(bool steering) {
    cells->set_ready();
    shared.flags->steering_supported.store(steering);
    shared.flags->input_ack_supported.store(steering);
  }
  std::size_t queued() const { return rx.size(); }

  Runtime rt;
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
  events::AcpSharedState shared = events::AcpSharedState::create(3);
  std::shared_ptr<ConnectionCells> cells = std::make_shared<ConnectionCells>();
  Receiver<AcpCommand> rx;
  std::optional<AcpConnection> connection;
};

TEST_F(CommandsTest, OnePromptTakesTheTurn) {
  shared.flags->cancel_requested.store(true);
  // The call takes the turn, not the await, so the second prompt is made while the first already
  // holds it.
  auto first = connection->send_chat_prompt("a", std::nullopt, std::string("in-a"));
  auto second = connection->send_chat_prompt("b", std::nullopt, std::nullopt);
  EXPECT_TRUE(await(std::move(first)).ok());
  Status refused = await(std::move(second));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kAlreadyStreaming);
  EXPECT_TRUE(cells->turn_active.load());
  EXPECT_TRUE(cells->prompted.load());
  EXPECT_FALSE(shared.flags->cancel_requested.load());  // an accepted prompt clears the stop
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  auto* p = std::get_if<PromptCommand>(&*got);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->text, "a");
  EXPECT_EQ(p->input_id, "in-a");
  EXPECT_EQ(p->origin, 1);
  // The refused prompt left nothing in the channel.
  EXPECT_EQ(queued(), 0u);
}

TEST_F(CommandsTest, RunContextInputIdWins) {
  services::run_store::RunEventContext context;
  context.input_id = "from-run";
  ASSERT_TRUE(
      await(connection->send_prompt("x", std::nullopt, 1, context, std::string("caller"))).ok());
  auto got = rx.try_recv();
  EXPECT_EQ(std::get<PromptCommand>(*got).input_id, "from-run");
  // No worker runs to end the first turn, so without this the second send would be refused as
  // already streaming.
  cells->turn_active.store(false);
  // An empty id in the run context counts as none, and the caller's id is used.
  context.input_id.clear();
  ASSERT_TRUE(
      await(connection->send_prompt("x", std::nullopt, 2, context, std::string("caller"))).ok());
  got = rx.try_recv();
  EXPECT_EQ(std::get<PromptCommand>(*got).input_id, "caller");
  EXPECT_EQ(std::get<PromptCommand>(*got).origin, 2);
}

TEST_F(CommandsTest, PromptTaskDroppedUnsentGivesTheTurnBack) {
  {
    auto never_awaited = connection->send_chat_prompt("a", std::nullopt, std::nullopt);
    EXPECT_TRUE(cells->turn_active.load());
  }
  // Destroying the task unsent releases the turn; otherwise later prompts would be refused as
  // already streaming.
  EXPECT_FALSE(cells->turn_active.load());
  EXPECT_EQ(queued(), 0u);
}

TEST_F(CommandsTest, FullChannel) {
  while (queued() < kCommandCapacity) ASSERT_TRUE(await(connection->stop()).ok());
  // A full channel makes try_stop fail at once instead of waiting for room.
  Status stop = connection->try_stop();
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().text(), kStopNotEnqueued);
  connection->try_disconnect();  // dropped without a word
  EXPECT_EQ(queued(), kCommandCapacity);
  // The capacity check does not wait for room either: a full channel gives queue_refused, with the
  // busy text in the reply's value.
  auto capacity = await(connection->check_context_capacity(1000));
  EXPECT_EQ(capacity.kind, ChannelReply<std::monostate>::Kind::queue_refused);
  EXPECT_EQ(capacity.value.error().text(), services::endpoints::kControlBusy);

  // An awaited send waits for room: it completes once the worker takes one.
  auto waiting = spawn(rt.executor(), connection->set_model("m"));
  rt.block_on(sleep(20ms));
  EXPECT_FALSE(waiting.is_finished());
  (void)rx.try_recv();
  // The freed slot is taken by the waiting set_model, so the count goes from kCommandCapacity - 1
  // back to kCommandCapacity.
  rt.block_on(sleep(20ms));
  EXPECT_EQ(queued(), kCommandCapacity);
  rx = Receiver<AcpCommand>();  // the worker ends: queued commands go with their replies
  Status result = rt.block_on(waiting.join());
  ASSERT_FALSE(result.ok());
  // The command was already queued when the receiver went, so the text speaks of a lost
  // acknowledgement and not of a failed send as in ClosedChannelTexts.
  EXPECT_EQ(result.error().text(), "Model switch acknowledgement lost: channel closed");
}

TEST_F(CommandsTest, ClosedChannelTexts) {
  make_ready(true);
  rx = Receiver<AcpCommand>();  // the worker has ended
  Status p = await(connection->send_chat_prompt("a", std::nullopt, std::nullopt));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(is_prompt_not_dispatched(p.error()));
  // text() puts the code in front of the message, while message alone holds the plain sentence.
  EXPECT_EQ(p.error().text(), std::string("PROMPT_NOT_DISPATCHED: ") + kPromptNotDispatchedText);
  EXPECT_EQ(p.error().message, kPromptNotDispatchedText);
  EXPECT_FALSE(cells->turn_active.load());  // the turn is given back
  EXPECT_EQ(await(connection->stop()).error().text(), "Failed to stop: channel closed");
  // The stop request is recorded in the flag even though its command could not be queued.
  EXPECT_TRUE(shared.flags->cancel_requested.load());
  EXPECT_EQ(await(connection->set_model("m")).error().text(),
            "Failed to send set_model: channel closed");
  EXPECT_EQ(connection->try_stop().error().text(), kStopNotEnqueued);
  auto inspect = await(connection->inspect_context());
  EXPECT_EQ(inspect.kind, ChannelReply<nlohmann::json>::Kind::queue_refused);
}

// The conditions are met one after another, which shows the order of the checks: with no turn
// active, the missing capability is still what gets reported.
TEST_F(CommandsTest, SteeringAndCompactionChecks) {
  EXPECT_EQ(connection->check_steering(), std::string(kSteerUnsupported));  // not ready
  make_ready(false);
  EXPECT_EQ(connection->check_steering(), std::string(kSteerUnsupported));  // no capability
  make_ready(true);
  EXPECT_EQ(connection->check_steering(), std::string(kSteerRunEnded));  // no turn
  cells->turn_active.store(true);
  EXPECT_EQ(connection->check_steering(), std::nullopt);
  ASSERT_TRUE(await(connection->send_steer("r1", "i1")).ok());
  EXPECT_TRUE(std::holds_alternative<SteerCommand>(*rx.try_recv()));
  // A stop is visible at once, before its command is taken.
  auto stop = connection->stop();
  // turn_active is still true here; the pending stop alone is enough to refuse steering.
  EXPECT_EQ(connection->check_steering(), std::string(kSteerRunEnded));
  EXPECT_TRUE(await(std::move(stop)).ok());

  // The turn is active here too, so support is checked before the turn.
  EXPECT_EQ(await(connection->start_native_compaction("op", "/compact")).error().text(),
            kCompactionUnsupported);
  shared.flags->native_compaction_supported.store(true);
  EXPECT_EQ(await(connection->start_native_compaction("op", "/compact")).error().text(),
            kAlreadyStreaming);
  cells->turn_active.store(false);
  // A prompt would clear this flag, as OnePromptTakesTheTurn shows.
  shared.flags->cancel_requested.store(true);
  ASSERT_TRUE(await(connection->start_native_compaction("op", "/compact")).ok());
  EXPECT_TRUE(shared.flags->cancel_requested.load());  // compaction keeps the stop flag
}

}  // namespace worker_commands_test
}  // namespace corvane::acp::worker
