// The command interface of one live agent connection: the nine commands its session worker
// takes from a first-in-first-out channel of 32 places, and the operations the rest of the
// system calls to send them (AcpConnection).
//
// Who owns what
// - CommandSender is what the pool holds for a connection (copyable; every copy is one more
//   sender). When the last copy goes away the channel closes and the worker ends with its
//   close path. Every send wakes the worker's one wake-up (the client's inbox wake-up).
// - The worker alone owns the CommandReceiver; when it ends, the channel closes, later sends
//   fail at once with the texts below and queued commands are dropped with their reply
//   channels (a caller waiting for a reply sees it closed).
// - ConnectionCells are the connection's shared cells beside AcpSharedState: turn_active,
//   prompted, the agent session id and the ready flag. The worker and the pool's handle share
//   them.
//
// Turns: a prompt or native compaction takes turn_active by compare-and-swap at call time;
// every other attempt fails with "Already streaming". When the command cannot be queued (the
// worker has ended) or the caller drops the returned task before it was queued, the turn is
// given back. Steering never takes the turn.
//
// Answers ride the channel too: the user's answer to a permission or question could settle
// the registry (chat/permissions/pending_permissions.h) directly, which settles each request
// exactly once under its own lock, but it would then overtake a Stop queued before it. The
// worker serves a Stop by answering every pending request "cancelled" and only then sending
// session/cancel (in a compaction turn by session/cancel alone). The installed agent hands an
// answer that comes before its cancel straight to the tool's permission check (canUseTool),
// so an "allow" that overtook the stop would start the tool the user had just stopped; one
// that keeps its place finds the request cancelled (NOT_PENDING), or reaches the agent after
// its cancel, when the agent has withdrawn the request ($/cancel_request) and drops it.
//
// Errors: PromptNotDispatched is recognised by its code (kPromptNotDispatchedCode), never by
// its text; every other failure is the plain text of the table in the implementation.
//
// Names used elsewhere for the same things: PromptAdmissionClosed (= PromptNotDispatched),
// send_set_model / send_stop (= set_model / stop).
//
// Thread safety: every operation may be called from any task at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "acp/events/shared_state.h"
#include "acp/events/trace_projection.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/task.h"
#include "services/endpoints/context_capacity.h"
#include "services/run_records/run_records.h"

namespace corvane::acp::worker {

// The turn origin of a prompt that came from a paired remote device.
inline constexpr std::uint8_t kGatewayOrigin = 2;
inline constexpr std::size_t kCommandCapacity = 32;

inline constexpr const char* kPromptNotDispatchedCode = "PROMPT_NOT_DISPATCHED";
inline constexpr const char* kPromptNotDispatchedText =
    "Failed to send prompt: channel closed before admission";
inline constexpr const char* kAlreadyStreaming = "Already streaming";
inline constexpr const char* kCompactionUnsupported =
    "COMPACTION_UNSUPPORTED: 当前运行时不支持可靠的手动压缩";
inline constexpr const char* kSteerUnsupported = "STEER_UNSUPPORTED: 当前运行时不支持可靠引导";
inline constexpr const char* kSteerRunEnded =
    "STEER_RUN_ENDED: 当前回合已结束或正在停止，请保留输入";
inline constexpr const char* kStopFailedPrefix = "Failed to stop: ";
inline constexpr const char* kSetModelSendFailedPrefix = "Failed to send set_model: ";
inline constexpr const char* kSetModelAckLostPrefix = "Model switch acknowledgement lost: ";
// set_mode: the worker has ended / ended before it answered.
inline constexpr const char* kModeSwitchSendFailed = "MODE_SWITCH_FAILED: 智能体连接已关闭";
inline constexpr const char* kModeSwitchAckLost = "MODE_SWITCH_FAILED: 智能体连接在答复前关闭";
inline constexpr const char* kStopNotEnqueued = "RUN_STOP_NOT_ENQUEUED: 停止尚未入队，请重试核对";
// respond_permission: the worker has ended / ended before it answered.
inline constexpr const char* kPermissionConnectionClosed = "PERMISSION_CONNECTION_CLOSED: 原运行时已经退出";
inline constexpr const char* kPermissionResultUnknown = "PERMISSION_RESULT_UNKNOWN: 答复结果需要核对";

// The error a turn command gets when the worker no longer takes commands. Its code tells the
// caller to discard the connection and create a new one.
Error prompt_not_dispatched();
bool is_prompt_not_dispatched(const Error& e);

// ---- the commands (index order is the kind's index) ------------------------------------------

struct SteerCommand {
  std::string run_id;
  std::string input_id;
};
struct NativeCompactionCommand {
  std::string operation_id;
  std::string prompt;
};
struct PromptCommand {
  std::string text;
  std::optional<std::string> input_id;
  std::optional<nlohmann::json> blocks;
  std::optional<services::run_store::RunEventContext> run_context;
  std::uint8_t origin = 1;  // 1: the window's chat dispatch, kGatewayOrigin: the gateway
};
struct RespondPermissionCommand {
  std::string request_id;
  std::string option_id;
  std::optional<nlohmann::json> answers;
  OneshotSender<Status> reply;
};
struct StopCommand {};
struct DisconnectCommand {};
struct SetModelCommand {
  std::string model_id;
  OneshotSender<Status> reply;
};
// The agent's own permission mode ("default" asks again before each edit); the agent's error,
// or kModeSwitchTimedOut, as it answered.
struct SetModeCommand {
  std::string mode_id;
  OneshotSender<Status> reply;
};
// An agent that answers either request "Method not found" (the installed one) is answered from
// its standard usage report instead (endpoints::ContextUsage): the connection's fresh figure,
// else the session's stored turn usage, else endpoints::kUsageUnknown; a capacity that the
// history does not fit is endpoints::history_too_large.
struct InspectContextCommand {
  OneshotSender<Result<nlohmann::json>> reply;  // the agent's facts as it answered them
};
struct CheckContextCapacityCommand {
  std::uint64_t capacity = 0;
  OneshotSender<Status> reply;
};

using AcpCommand =
    std::variant<SteerCommand, NativeCompactionCommand, PromptCommand, RespondPermissionCommand,
                 StopCommand, DisconnectCommand, SetModelCommand, InspectContextCommand,
                 CheckContextCapacityCommand, SetModeCommand>;

// ---- the channel ------------------------------------------------------------------------------

struct CommandChannel;
class CommandSender;
CommandChannel make_command_channel(std::shared_ptr<Notify> wake, std::size_t capacity);

class CommandSender {
 public:
  CommandSender() = default;
  // Waits for room; Closed (with the command handed back) when the worker has ended.
  Task<SendResult<AcpCommand>> send(AcpCommand command) const;
  // Only when there is room now: Ok, Full or Closed.
  SendResult<AcpCommand> try_send(AcpCommand command) const;
  bool is_closed() const;
  explicit operator bool() const { return inner_ != nullptr; }

 private:
  friend CommandChannel make_command_channel(std::shared_ptr<Notify> wake, std::size_t capacity);
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

struct CommandChannel {
  CommandSender tx;
  Receiver<AcpCommand> rx;
};
// `wake` is notified after every command and when the last sender is gone.
inline CommandChannel make_command_channel(std::shared_ptr<Notify> wake) {
  return make_command_channel(std::move(wake), kCommandCapacity);
}

// ---- the connection's shared cells ------------------------------------------------------------

struct ConnectionCells {
  std::atomic<bool> turn_active{false};
  // The turn is a model cycle the agent runs on its own between prompts; it gives the turn back
  // and wakes the queue when it ends, so inputs may queue behind it.
  std::atomic<bool> agent_cycle{false};
  std::atomic<bool> prompted{false};
  // The agent said its native program died (support.h, native_program_died): the agent no
  // longer holds the session, so the worker ends as soon as no turn runs.
  std::atomic<bool> native_program_gone{false};
  // The host-action gate word: bits 2 and up the turn sequence, the two low bits the origin of
  // the turn open for host actions (0: none).
  std::atomic<std::uint64_t> host_action_turn{0};

  std::string acp_session_id() const;
  void set_acp_session_id(std::string id);

  // The running prompt turn as the connection's other tasks see it (a copy; none between
  // turns): its trace identity and the shared state its events go out under.
  struct ActiveTurn {
    events::TurnTraceState trace;
    events::AcpSharedState state;
  };
  std::optional<ActiveTurn> active_turn() const;
  void set_active_turn(std::optional<ActiveTurn> turn);

  // Ready once the worker's start-up has finished; never goes back.
  bool ready() const { return ready_flag.load(std::memory_order_acquire); }
  void set_ready() { ready_flag.store(true, std::memory_order_release); }

 private:
  mutable std::mutex mu_;
  std::string acp_session_id_;
  std::optional<ActiveTurn> active_turn_;
  std::atomic<bool> ready_flag{false};
};

// ---- the live connection's operations ---------------------------------------------------------

class AcpConnection final : public services::endpoints::ContextChannel {
 public:
  AcpConnection(CommandSender commands, events::AcpSharedState shared,
                std::shared_ptr<ConnectionCells> cells);

  // Nothing when steering may go into the running turn, else STEER_UNSUPPORTED /
  // STEER_RUN_ENDED.
  std::optional<std::string> check_steering() const;
  // The first half of check_steering: a ready runtime that takes steering in either form,
  // whether or not a turn runs.
  bool probe_steering() const;
  Task<Status> send_steer(std::string run_id, std::string input_id);
  Task<Status> start_native_compaction(std::string operation_id, std::string prompt);
  // The run context's inputId, when it has one, wins over `input_id`.
  Task<Status> send_prompt(std::string text, std::optional<nlohmann::json> blocks,
                           std::uint8_t origin,
                           std::optional<services::run_store::RunEventContext> run_context,
                           std::optional<std::string> input_id);
  Task<Status> send_chat_prompt(std::string text, std::optional<nlohmann::json> blocks,
                                std::optional<std::string> input_id);
  Task<Status> send_managed_prompt(std::string text, std::optional<nlohmann::json> blocks,
                                   services::run_store::RunEventContext run_context);
  Task<Status> send_gateway_prompt(std::string text, std::optional<nlohmann::json> blocks,
                                   std::uint8_t origin);
  // Sets cancel_requested at call time, then queues Stop (waiting for room).
  Task<Status> stop();
  // Queues Stop without waiting; cancel_requested is set only once it is queued.
  Status try_stop();
  // Queues Disconnect without waiting; a full or closed channel is ignored.
  void try_disconnect();
  // Queues SetModel and waits for the worker's answer.
  Task<Status> set_model(std::string model_id);
  // Queues SetMode and waits for the worker's answer.
  Task<Status> set_mode(std::string mode_id);
  std::string acp_session_id() const;
  // Queues the user's answer behind whatever the worker has not served yet (a Stop above all,
  // see the top) and waits for the registry's result through the worker.
  Task<Status> respond_permission(std::string request_id, std::string option_id,
                                  std::optional<nlohmann::json> answers);

  // ContextChannel
  bool ready() const override;
  Task<services::endpoints::ChannelReply<nlohmann::json>> inspect_context() override;
  Task<services::endpoints::ChannelReply<std::monostate>> check_context_capacity(
      std::uint64_t capacity) override;

  bool turn_active() const;
  const events::AcpSharedState& shared() const { return shared_; }
  const std::shared_ptr<ConnectionCells>& cells() const { return cells_; }

 private:
  bool take_turn(bool prompt);
  Task<Status> send_turn_command(AcpCommand command);

  CommandSender commands_;
  events::AcpSharedState shared_;
  std::shared_ptr<ConnectionCells> cells_;
};

}  // namespace corvane::acp::worker
