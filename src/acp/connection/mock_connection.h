// The mock connection: a stand-in for an agent that answers every prompt with a fixed reply
// streamed word by word as acp://event events, so the window, dispatch and queue can be
// exercised without an agent process.
//
// It exists only behind an explicit test switch (set_mock_connections_enabled, which only test
// code calls). In a normal launch the switch is off and a missing agent program is a start-up
// failure with kAgentNotFound: a made-up answer must never look like the agent's reply.
//
// A mock lives in the lifecycle tree like a live connection: create() registers its cleanup
// effect "claude-acp-mock-tasks" on the given (new, Loading) instance scope and completes the
// readiness barrier, so the scope is Active at once. Disposing the scope stops the reply and
// joins every reply task.
//
// Events carry connectionId "mock", the instance number, the prompt's input id and consecutive
// seq values from 0. At the end of every reply (also after a stop) turn_complete {usage null,
// "end_turn"} follows, and the pool's gate and queue notifications are signalled.
//
// Thread safety: every member may be called from any task. The streaming flag is an atomic;
// the task list is behind a short std::mutex; the pool lock is taken only to reach the pool's
// notifications, never across an emission or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/startup/timeout_table.h"
#include "acp/runtime_prep/agent_launcher.h"
#include "acp/ledger/pool.h"
#include "acp/lifecycle_adapter.h"
#include "core/error.h"
#include "core/task.h"
#include "runtime_lifecycle/readiness.h"

namespace corvane {
struct EventSink;
}

namespace corvane::acp {

inline constexpr std::string_view kMockConnectionId = "mock";
inline constexpr std::string_view kAlreadyStreaming = "Already streaming";
inline constexpr std::string_view kMockManagedRefused = "受管会话需要真实 ACP 运行时";
inline constexpr std::string_view kMockSteerUnsupported =
    "STEER_UNSUPPORTED: 当前运行时不支持可靠引导";
inline constexpr std::string_view kMockCompactionUnsupported =
    "COMPACTION_UNSUPPORTED: 当前运行时不支持可靠的手动压缩";
inline constexpr std::string_view kMockPermissionsUnsupported =
    "Mock connection does not support permissions";
inline constexpr std::string_view kMockTaskJoinFailedCode = "ACP_MOCK_TASK_JOIN_FAILED";
inline constexpr std::string_view kMockTaskJoinFailedSummary =
    "mock ACP task failed during cleanup";

// The test switch; off unless a test turns it on.
bool mock_connections_enabled();
void set_mock_connections_enabled(bool enabled);

// "收到消息: " + text + "\n\n这是一个模拟回复。..." cut into words, each ending after a space or a
// line feed (the last one takes the rest).
std::vector<std::string> mock_reply_words(std::string_view prompt_text);

class MockAcpConnection final : public RuntimeControl,
                                public std::enable_shared_from_this<MockAcpConnection> {
 public:
  // Refused with kAgentNotFound while the switch is off (nothing registered), and with the
  // scope's summary when the scope no longer accepts resources or the barrier refuses.
  static Result<std::shared_ptr<MockAcpConnection>> create(
      std::shared_ptr<AcpPool> pool, std::shared_ptr<EventSink> sink,
      runtime_lifecycle::LifecycleHandle lifecycle, std::uint64_t instance_id);

  // The pool entry of this mock (kind mock, sharing the streaming flag).
  AcpRuntimeHandlePtr handle(std::uint64_t generation) const;

  // Starts a reply; kAlreadyStreaming while one streams.
  Status start_stream(std::optional<std::string> input_id, std::string text);
  Status send_chat_prompt(std::optional<std::string> input_id, std::string text) {
    return start_stream(std::move(input_id), std::move(text));
  }
  // Started when called, as a live runtime takes its turn when called.
  Task<Status> send_gateway_prompt(std::string text) override {
    return [](Status started) -> Task<Status> { co_return started; }(start_stream(std::nullopt, std::move(text)));
  }
  Status send_managed_prompt() const { return Error::plain(std::string(kMockManagedRefused)); }
  std::optional<std::string> check_steering() const override { return std::string(kMockSteerUnsupported); }
  Status native_compaction() const { return Error::from_text(kMockCompactionUnsupported); }
  Status answer_permission() const {
    return Error::plain(std::string(kMockPermissionsUnsupported));
  }
  // Ends a running reply before its next word; succeeds also when nothing streams.
  void stop() { streaming_->store(false); }
  bool streaming() const { return streaming_->load(); }

  // RuntimeControl: any model switch succeeds and changes nothing; no agent session.
  Task<Status> set_model(std::string model_id) override;
  services::endpoints::ContextChannel* context_channel() override { return nullptr; }
  Task<std::string> read_agent_session_id() override;
  bool accepts_commands() const override;
  // A run-bound stop needs a real agent (kMockManagedRefused); a session stop ends the reply.
  Status try_send_stop() override { return Error::plain(std::string(kMockManagedRefused)); }
  Task<Status> send_stop() override;

  const runtime_lifecycle::LifecycleHandle& lifecycle() const { return lifecycle_; }
  std::uint64_t instance_id() const { return instance_id_; }

  struct Shared;
  MockAcpConnection(std::shared_ptr<Shared> shared, runtime_lifecycle::LifecycleHandle lifecycle,
                    std::uint64_t instance_id);

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> streaming_;
  runtime_lifecycle::LifecycleHandle lifecycle_;
  std::uint64_t instance_id_;
};

}  // namespace corvane::acp
