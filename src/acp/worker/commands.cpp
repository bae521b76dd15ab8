/*
 * Lets callers drive one connection's session worker by queueing commands and, where a command has
 * an answer, waiting on a oneshot reply that travels inside it. AcpConnection's operations are
 * plain functions: they do their checks, take the turn or set flags at the call itself, then pass
 * their arguments to a free coroutine that does the waiting. That coroutine owns its own
 * CommandSender copy, so it does not reach back into the connection object. A prompt or native
 * compaction must win turn_active before its command is queued, and a TurnRelease travels with the
 * command to undo that if queueing fails.
 */
#include "acp/worker/commands.h"

#include <utility>

namespace corvane::acp::worker {

using nlohmann::json;
using services::endpoints::ChannelReply;
using services::run_store::RunEventContext;

Error prompt_not_dispatched() { return Error(kPromptNotDispatchedCode, kPromptNotDispatchedText); }

bool is_prompt_not_dispatched(const Error& e) { return e.is(kPromptNotDispatchedCode); }

// ---- the channel ------------------------------------------------------------------------------

struct CommandSender::Inner {
  // Optional so that the destructor can drop the sender before it notifies. A plain member would
  // be destroyed only after the destructor body, and the woken worker could still find the channel
  // open.
  std::optional<Sender<AcpCommand>> tx;
  std::shared_ptr<Notify> wake;
  ~Inner() {
    // The channel counts as closed for the worker only once this last sender is gone, so the
    // worker is woken after it.
    tx.reset();
    if (wake) wake->notify_one();
  }
};

Task<SendResult<AcpCommand>> CommandSender::send(AcpCommand command) const {
  if (!inner_) co_return SendResult<AcpCommand>{SendOutcome::Closed, std::move(command)};
  // The local share keeps the channel and its wake-up alive while the send is suspended waiting
  // for room, even if the CommandSender it was called on goes away meanwhile. It also counts as a
  // sender, so the channel cannot close for lack of senders before this send ends.
  std::shared_ptr<Inner> inner = inner_;
  auto sent = co_await inner->tx->send(std::move(command));
  if (sent.ok() && inner->wake) inner->wake->notify_one();
  co_return sent;
}

SendResult<AcpCommand> CommandSender::try_send(AcpCommand command) const {
  if (!inner_) return SendResult<AcpCommand>{SendOutcome::Closed, std::move(command)};
  auto sent = inner_->tx->try_send(std::move(command));
  if (sent.ok() && inner_->wake) inner_->wake->notify_one();
  return sent;
}

// A default-constructed sender has no channel and counts as closed, which matches the Closed
// result that send and try_send give for it.
bool CommandSender::is_closed() const { return !inner_ || inner_->tx->is_closed(); }

// All copies of the returned sender share one Inner, so its destructor, with the closing wake-up,
// runs once, after the last copy. A null wake is allowed: commands are then queued without a
// notification.
CommandChannel make_command_channel(std::shared_ptr<Notify> wake, std::size_t capacity) {
  auto ch = make_channel<AcpCommand>(capacity);
  CommandChannel out;
  out.tx.inner_ = std::make_shared<CommandSender::Inner>();
  out.tx.inner_->tx.emplace(std::move(ch.tx));
  out.tx.inner_->wake = std::move(wake);
  out.rx = std::move(ch.rx);
  return out;
}

// ---- cells -----------------------------------------------------------------------------------

std::string ConnectionCells::acp_session_id() const {
  std::lock_guard lock(mu_);
  return acp_session_id_;
}

void ConnectionCells::set_acp_session_id(std::string id) {
  std::lock_guard lock(mu_);
  acp_session_id_ = std::move(id);
}

// Returns a copy made under mu_, so the trace and the state belong to the same turn even if
// another task replaces the active turn right afterwards.
std::optional<ConnectionCells::ActiveTurn> ConnectionCells::active_turn() const {
  std::lock_guard lock(mu_);
  return active_turn_;
}

void ConnectionCells::set_active_turn(std::optional<ActiveTurn> turn) {
  std::lock_guard lock(mu_);
  active_turn_ = std::move(turn);
}

// ---- the connection ---------------------------------------------------------------------------

namespace {

// Wraps a result known at the call as a task, so an operation that refuses early can stay a plain
// function. Were the operations coroutines, their checks would belong to the task's run and not to
// the call.
Task<Status> done(Status s) { co_return s; }

// Gives a taken turn back unless the command reached the worker. Held by the sending task's
// frame from the call on, so a task that is dropped unsent releases the turn too.
class TurnRelease {
 public:
  explicit TurnRelease(std::shared_ptr<ConnectionCells> cells) : cells_(std::move(cells)) {}
  // Moving empties the source, whose destructor then does nothing. This matters because the guard
  // is moved into the coroutine frame: a source that still held the cells would free the turn
  // while the command is on its way.
  TurnRelease(TurnRelease&& o) noexcept : cells_(std::move(o.cells_)) {}
  TurnRelease(const TurnRelease&) = delete;
  ~TurnRelease() {
    if (cells_) cells_->turn_active.store(false);
  }
  void disarm() { cells_.reset(); }

 private:
  std::shared_ptr<ConnectionCells> cells_;
};

Task<Status> send_turn(CommandSender tx, AcpCommand command, TurnRelease release) {
  auto sent = co_await tx.send(std::move(command));
  if (!sent.ok()) co_return prompt_not_dispatched();
  // Once the command is queued the turn must outlive this task, so the guard lets go of it. On the
  // failure return above, the guard is still armed and clears turn_active.
  release.disarm();
  co_return Status();
}

Task<Status> send_plain(CommandSender tx, AcpCommand command) {
  auto sent = co_await tx.send(std::move(command));
  if (!sent.ok()) co_return prompt_not_dispatched();
  co_return Status();
}

Task<Status> send_stop(CommandSender tx) {
  auto sent = co_await tx.send(StopCommand{});
  if (!sent.ok()) co_return Error::plain(std::string(kStopFailedPrefix) + kChannelClosed);
  co_return Status();
}

Task<Status> send_set_model(CommandSender tx, std::string model_id) {
  auto [reply, answer] = make_oneshot<Status>();
  auto sent = co_await tx.send(SetModelCommand{std::move(model_id), std::move(reply)});
  if (!sent.ok()) co_return Error::plain(std::string(kSetModelSendFailedPrefix) + kChannelClosed);
  // An empty result means the reply sender was destroyed unused, for example because the worker
  // ended with the command still queued. A reply that did arrive is returned unchanged, including
  // an error from the worker.
  auto got = co_await answer.recv();
  if (!got) co_return Error::plain(std::string(kSetModelAckLostPrefix) + kChannelClosed);
  co_return std::move(*got);
}

Task<Status> send_set_mode(CommandSender tx, std::string mode_id) {
  auto [reply, answer] = make_oneshot<Status>();
  auto sent = co_await tx.send(SetModeCommand{std::move(mode_id), std::move(reply)});
  if (!sent.ok()) co_return Error::plain(std::string(kModeSwitchSendFailed));
  auto got = co_await answer.recv();
  if (!got) co_return Error::plain(std::string(kModeSwitchAckLost));
  co_return std::move(*got);
}

// The two failures differ for the caller: a refused send means the answer never reached the
// worker, while a lost reply leaves open whether it took effect.
Task<Status> send_respond(CommandSender tx, RespondPermissionCommand command,
                          OneshotReceiver<Status> answer) {
  auto sent = co_await tx.send(std::move(command));
  if (!sent.ok()) co_return Error::from_text(kPermissionConnectionClosed);
  auto got = co_await answer.recv();
  if (!got) co_return Error::from_text(kPermissionResultUnknown);
  co_return std::move(*got);
}

Task<ChannelReply<json>> send_inspect(CommandSender tx) {
  auto [reply, answer] = make_oneshot<Result<json>>();
  // The kind tells how far the request got: queue_refused when it was never queued, reply_dropped
  // when it was queued but not answered, answered otherwise. An error in the worker's own result
  // still counts as answered.
  ChannelReply<json> out{ChannelReply<json>::Kind::answered, json()};
  auto sent = co_await tx.send(InspectContextCommand{std::move(reply)});
  if (!sent.ok()) {
    out.kind = ChannelReply<json>::Kind::queue_refused;
    out.value = Error::plain(kChannelClosed);
    co_return out;
  }
  auto got = co_await answer.recv();
  if (!got) {
    out.kind = ChannelReply<json>::Kind::reply_dropped;
    out.value = Error::plain(kChannelClosed);
    co_return out;
  }
  out.value = std::move(*got);
  co_return out;
}

Task<ChannelReply<std::monostate>> await_capacity(OneshotReceiver<Status> answer) {
  using Reply = ChannelReply<std::monostate>;
  auto got = co_await answer.recv();
  if (!got) co_return Reply{Reply::Kind::reply_dropped, Error::plain(kChannelClosed)};
  if (!*got) co_return Reply{Reply::Kind::answered, std::move(*got).error()};
  co_return Reply{Reply::Kind::answered, std::monostate{}};
}

}  // namespace

AcpConnection::AcpConnection(CommandSender commands, events::AcpSharedState shared,
                             std::shared_ptr<ConnectionCells> cells)
    : commands_(std::move(commands)), shared_(std::move(shared)), cells_(std::move(cells)) {}

bool AcpConnection::ready() const { return cells_->ready(); }

bool AcpConnection::turn_active() const { return cells_->turn_active.load(); }

bool AcpConnection::probe_steering() const { return cells_->ready() && shared_.any_steering_supported(); }

// Lack of support is reported before the state of the turn. The result is only a snapshot: the
// turn can end between this check and the moment the worker takes the steer command.
std::optional<std::string> AcpConnection::check_steering() const {
  if (!probe_steering()) return std::string(kSteerUnsupported);
  if (!cells_->turn_active.load() || shared_.flags->cancel_requested.load()) {
    return std::string(kSteerRunEnded);
  }
  return std::nullopt;
}

Task<Status> AcpConnection::send_steer(std::string run_id, std::string input_id) {
  if (auto refused = check_steering()) return done(Error::from_text(*refused));
  return send_plain(commands_, SteerCommand{std::move(run_id), std::move(input_id)});
}

bool AcpConnection::take_turn(bool prompt) {
  bool expected = false;
  // One atomic step tests and takes the turn. If two callers race while it is free, one changes
  // false to true and goes on; the other finds true and returns false without touching any other
  // state.
  if (!cells_->turn_active.compare_exchange_strong(expected, true)) return false;
  cells_->prompted.store(true);
  // From here the context may change: an earlier usage figure no longer describes it.
  if (shared_.context_usage) shared_.context_usage->turn_began();
  // Clears a stop left from an earlier turn, and only after the turn is won, so a prompt refused
  // as already streaming cannot erase the stop of the running turn. Compaction passes false and
  // leaves the flag as it is.
  if (prompt) shared_.flags->cancel_requested.store(false);
  return true;
}

Task<Status> AcpConnection::start_native_compaction(std::string operation_id, std::string prompt) {
  // Checked before the turn is taken, so this refusal has nothing to give back.
  if (!cells_->ready() || !shared_.native_compaction_supported()) {
    return done(Error::from_text(kCompactionUnsupported));
  }
  if (!take_turn(false)) return done(Error::plain(kAlreadyStreaming));
  return send_turn(commands_, NativeCompactionCommand{std::move(operation_id), std::move(prompt)},
                   TurnRelease(cells_));
}

Task<Status> AcpConnection::send_prompt(std::string text, std::optional<json> blocks,
                                        std::uint8_t origin,
                                        std::optional<RunEventContext> run_context,
                                        std::optional<std::string> input_id) {
  if (!take_turn(true)) return done(Error::plain(kAlreadyStreaming));
  // Must come before run_context is moved into the command. With "a" in the run context and "b" as
  // the argument, the command carries "a"; with an empty id in the run context it keeps "b".
  if (run_context && !run_context->input_id.empty()) input_id = run_context->input_id;
  PromptCommand command{std::move(text), std::move(input_id), std::move(blocks),
                        std::move(run_context), origin};
  return send_turn(commands_, std::move(command), TurnRelease(cells_));
}

Task<Status> AcpConnection::send_chat_prompt(std::string text, std::optional<json> blocks,
                                             std::optional<std::string> input_id) {
  return send_prompt(std::move(text), std::move(blocks), 1, std::nullopt, std::move(input_id));
}

Task<Status> AcpConnection::send_managed_prompt(std::string text, std::optional<json> blocks,
                                                RunEventContext run_context) {
  // The separate input id is left out because the run context supplies it; if that one is empty,
  // the command carries none.
  return send_prompt(std::move(text), std::move(blocks), 1, std::move(run_context), std::nullopt);
}

Task<Status> AcpConnection::send_gateway_prompt(std::string text, std::optional<json> blocks,
                                                std::uint8_t origin) {
  return send_prompt(std::move(text), std::move(blocks), origin, std::nullopt, std::nullopt);
}

Task<Status> AcpConnection::stop() {
  // Set before Stop is queued, so check_steering refuses new input even while Stop still waits for
  // room in a full channel.
  shared_.flags->cancel_requested.store(true);
  return send_stop(commands_);
}

Status AcpConnection::try_stop() {
  auto sent = commands_.try_send(StopCommand{});
  if (!sent.ok()) return Error::from_text(kStopNotEnqueued);
  shared_.flags->cancel_requested.store(true);
  return Status();
}

void AcpConnection::try_disconnect() { (void)commands_.try_send(DisconnectCommand{}); }

Task<Status> AcpConnection::set_model(std::string model_id) {
  return send_set_model(commands_, std::move(model_id));
}

Task<Status> AcpConnection::set_mode(std::string mode_id) {
  return send_set_mode(commands_, std::move(mode_id));
}

std::string AcpConnection::acp_session_id() const { return cells_->acp_session_id(); }

Task<Status> AcpConnection::respond_permission(std::string request_id, std::string option_id,
                                               std::optional<json> answers) {
  auto [reply, answer] = make_oneshot<Status>();
  RespondPermissionCommand command{std::move(request_id), std::move(option_id), std::move(answers),
                                   std::move(reply)};
  return send_respond(commands_, std::move(command), std::move(answer));
}

Task<ChannelReply<json>> AcpConnection::inspect_context() { return send_inspect(commands_); }

Task<ChannelReply<std::monostate>> AcpConnection::check_context_capacity(std::uint64_t capacity) {
  using Reply = ChannelReply<std::monostate>;
  auto [reply, answer] = make_oneshot<Status>();
  // Queued at the call and without waiting, unlike inspect_context. A full channel and a closed
  // one both come back as queue_refused with the busy text.
  auto sent = commands_.try_send(CheckContextCapacityCommand{capacity, std::move(reply)});
  if (!sent.ok()) {
    // The reply is a parameter and not a capture, so it lives in the coroutine frame after the
    // temporary lambda is gone.
    return [](Reply r) -> Task<Reply> {
      co_return r;
    }(Reply{Reply::Kind::queue_refused, Error::from_text(services::endpoints::kControlBusy)});
  }
  return await_capacity(std::move(answer));
}

}  // namespace corvane::acp::worker
