/*
 * Plays an agent without starting a process: a prompt is answered by a canned reply, streamed word
 * by word as ordinary connection events. create registers a cleanup with the lifecycle scope and
 * signals readiness, start_stream claims the streaming flag and spawns the reply task, and that
 * task releases the flag and wakes the pool's waiters at the end. The connection, the cleanup and
 * the running task share one state object, so that state outlives the connection itself when
 * needed.
 */
#include "acp/connection/mock_connection.h"

#include "acp/ledger/pool_record.h"
#include "acp/events/acp_event.h"
#include "acp/events/emission.h"
#include "core/event_sink.h"
#include "core/timer.h"
#include "runtime_lifecycle/effect.h"
#include "runtime_lifecycle/scope.h"

namespace corvane::acp {

namespace {
// One flag for the process, off at start. create reads it, so switching it off refuses new mock
// connections but does not end existing ones.
std::atomic<bool> g_mock_enabled{false};
constexpr std::string_view kReplyHead = "收到消息: ";
constexpr std::string_view kReplyTail =
    "\n\n这是一个模拟回复。当你配置好 ACP agent 后，这里会显示真实的 Claude 回复。";
}  // namespace

bool mock_connections_enabled() {
  return g_mock_enabled.load();
}
void set_mock_connections_enabled(bool enabled) {
  g_mock_enabled.store(enabled);
}

// Cuts after each space or line break and keeps that character, so joining the pieces gives back
// the exact reply. For the prompt "hi" the second and third pieces are "hi\n" and "\n". Cutting at
// these ASCII bytes cannot split a UTF-8 character, whose further bytes are all 0x80 or above.
std::vector<std::string> mock_reply_words(std::string_view prompt_text) {
  std::string reply;
  reply.append(kReplyHead).append(prompt_text).append(kReplyTail);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == ' ' || reply[i] == '\n') {
      words.push_back(reply.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The rest after the last separator; skipped when the text ends in one, so no empty piece is
  // produced.
  if (start < reply.size()) words.push_back(reply.substr(start));
  return words;
}

// tasks_mu guards tasks alone; the counter and the flag are atomic. The flag has its own
// shared_ptr so that a runtime handle can hold it without the rest of this state.
struct MockAcpConnection::Shared {
  std::shared_ptr<AcpPool> pool;
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<std::atomic<bool>> streaming = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> event_seq{0};
  std::mutex tasks_mu;
  std::vector<JoinHandle<void>> tasks;
  Duration word_pause{};
};

namespace {

void emit(MockAcpConnection::Shared& s, std::uint64_t instance,
          const std::optional<std::string>& input, events::AcpEvent event) {
  events::EventEnvelope envelope;
  // Numbers start at 0 and run on across turns of the connection; one is used up even when there
  // is no sink.
  envelope.seq = s.event_seq.fetch_add(1);
  envelope.connection_id = std::string(kMockConnectionId);
  envelope.instance_id = instance;
  envelope.input_id = input;
  envelope.event = std::move(event);
  if (s.sink) (void)s.sink->emit_text(events::kAcpEventName, envelope.to_json());
}

Task<void> stream_reply(std::shared_ptr<MockAcpConnection::Shared> s, std::uint64_t instance,
                        std::optional<std::string> input, std::string text) {
  for (auto& word : mock_reply_words(text)) {
    // Looked at before each word, so clearing the flag ends the reply after at most the current
    // pause. The turn end below still runs.
    if (!s->streaming->load()) break;
    emit(*s, instance, input, events::AcpEvent{events::AcpEvent::ContentDelta{std::move(word)}});
    co_await sleep(s->word_pause);
  }
  // The turn end frees the session for admissions, the reload worker and the queue.
  PoolNotificationsPtr notify;
  {
    // The pool lock is held just long enough to fetch the notifications pointer; the signals are
    // sent after its release.
    auto lock = co_await s->pool->lock();
    notify = PoolRecord::of(*s->pool).notifications();
  }
  // Cleared before the signals, so whoever they wake finds the session idle and can start the next
  // stream.
  s->streaming->store(false);
  notify->gate.signal();
  notify->signal_queue();
  emit(*s, instance, input,
       events::AcpEvent::turn_complete(std::nullopt, events::AcpStopReason::EndTurn));
}

}  // namespace

MockAcpConnection::MockAcpConnection(std::shared_ptr<Shared> shared,
                                     runtime_lifecycle::LifecycleHandle lifecycle,
                                     std::uint64_t instance_id)
    : shared_(std::move(shared)),
      streaming_(shared_->streaming),
      lifecycle_(std::move(lifecycle)),
      instance_id_(instance_id) {}

Result<std::shared_ptr<MockAcpConnection>> MockAcpConnection::create(
    std::shared_ptr<AcpPool> pool, std::shared_ptr<EventSink> sink,
    runtime_lifecycle::LifecycleHandle lifecycle, std::uint64_t instance_id) {
  if (!mock_connections_enabled()) return Error::from_text(kAgentNotFound);
  auto shared = std::make_shared<Shared>();
  // Read before the pool pointer is moved into the shared state on the next line.
  shared->word_pause = pool->timeouts().get(kMockWordName, kMockWordDefault);
  shared->pool = std::move(pool);
  shared->sink = std::move(sink);

  // The cleanup holds the flag and the task list, not the connection.
  auto cleanup = [shared]() -> Task<Status> {
    // Lowered before joining, so a running reply stops at its next check and the join does not
    // wait for the remaining words.
    shared->streaming->store(false);
    std::vector<JoinHandle<void>> tasks;
    {
      std::lock_guard lk(shared->tasks_mu);
      // The list is taken out under the mutex and joined after its release, because a std::mutex
      // must not be held across co_await.
      tasks.swap(shared->tasks);
    }
    bool failed = false;
    // Goes on after a failed join, so each task taken from the list is waited for; the failures
    // are reported once, after the loop.
    for (auto& t : tasks) {
      auto r = co_await t.join();
      if (!r) failed = true;
    }
    if (failed)
      co_return runtime_lifecycle::lifecycle_error(kMockTaskJoinFailedCode,
                                                   std::string(kMockTaskJoinFailedSummary));
    co_return Status{};
  };
  // A scope disposed meanwhile refuses both steps; the launch reports that summary instead of
  // ending the process.
  if (Status r = lifecycle.scope->add_effect(std::string(kMockEffectName),
                                             runtime_lifecycle::make_effect(cleanup));
      !r)
    return Error::plain(r.error().message);
  // The four readiness nodes are signalled at once, as no process has to come up first. This
  // follows the cleanup registration, so a refusal here leaves the cleanup with the scope.
  for (std::uint8_t node = 0; node < 4; ++node)
    if (Status r = runtime_lifecycle::signal_runtime_readiness(lifecycle, node); !r)
      return Error::plain(r.error().message);
  return std::make_shared<MockAcpConnection>(std::move(shared), std::move(lifecycle), instance_id);
}

Task<Status> MockAcpConnection::send_stop() {
  stop();
  co_return Status();
}

AcpRuntimeHandlePtr MockAcpConnection::handle(std::uint64_t generation) const {
  auto h = std::make_shared<AcpRuntimeHandle>();
  h->kind = AcpRuntimeHandle::Kind::mock;
  h->instance_id = instance_id_;
  h->generation = generation;
  h->turn_active = streaming_;
  // shared_from_this requires that a shared_ptr owns the connection, as create arranges; the cast
  // is needed because this method is const.
  h->control = std::const_pointer_cast<MockAcpConnection>(shared_from_this());
  return h;
}

Status MockAcpConnection::start_stream(std::optional<std::string> input_id, std::string text) {
  bool expected = false;
  // Claims the flag in one atomic step before spawning, so of two simultaneous calls one streams
  // and the other gets kAlreadyStreaming.
  if (!streaming_->compare_exchange_strong(expected, true))
    return Error::plain(std::string(kAlreadyStreaming));
  auto task = spawn(shared_->pool->executor(),
                    stream_reply(shared_, instance_id_, std::move(input_id), std::move(text)));
  std::lock_guard lk(shared_->tasks_mu);
  // The handle is kept for the cleanup to join; handles of finished replies also stay in the list
  // until then.
  shared_->tasks.push_back(std::move(task));
  return {};
}

// Any model name is accepted and ignored, since the reply text does not depend on it.
Task<Status> MockAcpConnection::set_model(std::string) {
  co_return Status{};
}

Task<std::string> MockAcpConnection::read_agent_session_id() {
  co_return std::string();
}

// A connection without a scope counts as closed.
bool MockAcpConnection::accepts_commands() const {
  return lifecycle_.scope && lifecycle_.scope->is_open();
}

}  // namespace corvane::acp
