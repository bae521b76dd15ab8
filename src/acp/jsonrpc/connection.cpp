#include "acp/jsonrpc/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "agent_transport/agent_process.h"
#include "core/json_write.h"
#include "core/logging.h"
#include "core/sync.h"
#include "core/timer.h"

namespace corvane::acp::jsonrpc {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kLogTarget = "corvane::acp::jsonrpc";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target(kLogTarget);
  return log;
}

std::string id_text(const json& id) {
  return id.is_string() ? json_quote(id.get_ref<const std::string&>()) : dump_compact(id);
}

}  // namespace

namespace detail {

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  struct Pending {
    std::string method;
    OneshotSender<RpcResult<json>> tx;
    std::function<void()> on_ready;
    JoinHandle<void> timer;
  };

  Executor ex;
  std::shared_ptr<agent_transport::AgentProcess> process;
  IncomingSink sink;
  std::map<std::string, RequestHandler, std::less<>> handlers;

  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::uint64_t last_id = 0;
  std::optional<RpcError> closed;                 // why the connection is over
  std::optional<UnboundedSender<std::string>> out;  // gone once closed: the writer drains
  ConnectionLimits limits;
  std::size_t queued_bytes = 0;  // queued and not yet written
  JoinHandle<void> writer;  // set under `mu`
  bool sink_told_closed = false;
  Status failure;  // the first error of a task, reported by finished()

  JoinHandle<void> reader;
  Executor reader_strand;      // set by the reader before its first line
  bool burst_posted = false;   // touched on the reader's strand only
  std::atomic<int> tasks_running{2};
  SharedPromise<void> finished_promise;
  SharedFuture<void> finished_future = finished_promise.future();

  // ---- outgoing ------------------------------------------------------------------------------

  // A refusal of a full queue is the send's own failure; the connection goes on.
  Status enqueue(std::string line) {
    std::lock_guard lk(mu);
    if (!out) return fail_plain(closed ? closed->data_text().value_or(std::string(kClosedText))
                                       : std::string(kClosedText));
    if (line.size() > limits.max_queued_bytes - std::min(queued_bytes, limits.max_queued_bytes))
      return fail_plain(fmt::format("{} ({} bytes wait to be written; a message of {} bytes "
                                    "would pass the limit of {} bytes)",
                                    kQueueFullText, queued_bytes, line.size(),
                                    limits.max_queued_bytes));
    const std::size_t bytes = line.size();
    if (!out->send(std::move(line))) return fail_plain(std::string(kClosedText));
    queued_bytes += bytes;
    return ok_status();
  }

  void written(std::size_t bytes) {
    std::lock_guard lk(mu);
    queued_bytes -= std::min(bytes, queued_bytes);
  }

  // ---- pending requests ----------------------------------------------------------------------

  static void complete(Pending p, RpcResult<json> r) {
    p.timer.abort();
    (void)p.tx.send(std::move(r));
    if (p.on_ready) p.on_ready();
  }

  std::optional<Pending> take_pending(std::uint64_t id) {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending.erase(it);
    return p;
  }

  void fail_all(const RpcError& why) {
    std::unordered_map<std::uint64_t, Pending> all;
    {
      std::lock_guard lk(mu);
      all.swap(pending);
    }
    for (auto& [id, p] : all) {
      logger()->debug("ACP request failed: method={} id={} error={}", p.method, id, why.text());
      complete(std::move(p), why);
    }
  }

  // Ends the connection once: later sends fail with `why`, pending requests fail with it, the
  // writer drains and closes the agent's input, the sink hears of it.
  void close_with(RpcError why, Status task_failure) {
    bool tell = false;
    bool first = false;
    JoinHandle<void> writer_now;
    {
      std::lock_guard lk(mu);
      if (!closed) {
        closed = why;
        first = true;
        writer_now = writer;
      }
      out.reset();
      if (!task_failure && failure) failure = std::move(task_failure);
      if (!sink_told_closed) sink_told_closed = tell = true;
    }
    fail_all(why);
    if (tell && sink.closed) sink.closed(why);
    if (first) spawn_detached(ex, stop_writer_after(std::move(writer_now), limits.close_drain));
  }

  // An agent that stopped reading would hold the writer in its write for ever, and with it the
  // agent's input open and finished() unresolved.
  static Task<void> stop_writer_after(JoinHandle<void> writer, Duration drain) {
    auto joined = co_await timeout(drain, writer.join());
    if (!joined) {
      logger()->debug("ACP writer stopped: the agent did not take its input within {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(drain).count());
      writer.abort();
    }
  }

  void task_ended() {
    if (tasks_running.fetch_sub(1) == 1) {
      Status s;
      {
        std::lock_guard lk(mu);
        s = failure;
      }
      finished_promise.set(std::move(s));
    }
  }

  // ---- reading -----------------------------------------------------------------------------

  void on_response(IncomingResponse r) {
    const auto id = our_request_id(r.id);
    std::optional<Pending> p;
    bool ours = false;
    if (id) {
      p = take_pending(*id);
      std::lock_guard lk(mu);
      ours = *id != 0 && *id <= last_id;
    }
    if (!p) {
      if (ours) {
        // A request that timed out or whose caller gave up: nobody waits for this answer.
        logger()->debug("ACP late answer dropped: id={}", *id);
        return;
      }
      // Nobody waits for it either, and every request that is waited for keeps its own answer.
      logger()->debug("ACP answer to an id never sent dropped: id={}", id_text(r.id));
      return;
    }
    logger()->debug("ACP answer: method={} id={}", p->method, *id);
    if (auto* result = std::get_if<json>(&r.outcome)) {
      complete(std::move(*p), RpcResult<json>(std::move(*result)));
    } else {
      complete(std::move(*p), RpcResult<json>(std::get<RpcError>(std::move(r.outcome))));
    }
  }

  void on_request(IncomingRequest r) {
    auto it = handlers.find(r.method);
    if (it == handlers.end()) {
      logger()->debug("ACP request without handler: method={} id={}", r.method, id_text(r.id));
      RpcError e;
      e.code = kMethodNotFound;
      e.message = kMethodNotFoundMessage;
      (void)enqueue(encode_error(r.id, e));
      return;
    }
    logger()->debug("ACP request in: method={} id={}", r.method, id_text(r.id));
    Responder responder(shared_from_this(), r.id, r.method);
    spawn_detached(ex, run_handler(it->second, std::move(r), std::move(responder)));
  }

  static Task<void> run_handler(RequestHandler handler, IncomingRequest request,
                                Responder responder) {
    co_await handler(std::move(request), std::move(responder));
  }

  // Tells the sink once the reader has caught up. Posted to the reader's own strand, it runs
  // only when the reader suspends to wait for input: a burst of lines read in one go gets one
  // wake-up of the consumer instead of one per line.
  void note_burst() {
    if (burst_posted || !sink.burst_end) return;
    burst_posted = true;
    boost::asio::post(reader_strand, [self = shared_from_this()] {
      self->burst_posted = false;
      self->sink.burst_end();
    });
  }

  // One line from the agent; false when the connection must stop reading.
  bool on_line(std::string_view line) {
    note_burst();
    auto m = decode_line(line);
    if (!m) {
      // A stray line (a warning printed to stdout, a cut write) is one fault of the stream, not
      // a verdict on the requests: their answers still come on lines of their own.
      logger()->warn("ACP malformed line from the agent: {}", m.error().message);
      if (sink.malformed_line)
        sink.malformed_line(RpcError::internal(std::string(kMalformedText) + m.error().message,
                                               LocalFailure::Malformed));
      return true;
    }
    if (auto* n = std::get_if<IncomingNotification>(&*m)) {
      if (!sink.notification) return true;
      if (auto s = sink.notification(std::move(*n)); !s) {
        close_with(RpcError::internal(s.error().message, LocalFailure::Overloaded), s);
        return false;
      }
      return true;
    }
    if (auto* r = std::get_if<IncomingResponse>(&*m)) {
      on_response(std::move(*r));
      return true;
    }
    on_request(std::get<IncomingRequest>(std::move(*m)));
    return true;
  }

  static Task<void> read_loop(std::shared_ptr<ConnectionCore> self) {
    struct Done {
      ConnectionCore* c;
      ~Done() { c->task_ended(); }
    } done{self.get()};
    self->reader_strand = co_await boost::asio::this_coro::executor;
    for (;;) {
      // Whole lines already read are taken in place, without a copy or a suspension each; the
      // read below waits only when the buffer holds no whole line.
      while (auto buffered = self->process->next_buffered_line())
        if (!self->on_line(*buffered)) co_return;
      auto line = co_await self->process->read_line();
      if (!line) {
        auto e = RpcError::internal(std::string(kFailedText) + line.error().message,
                                    LocalFailure::Broken);
        logger()->warn("ACP connection read failed: {}", line.error().message);
        self->close_with(e, Status(Error::plain(*e.data_text())));
        co_return;
      }
      if (!*line) {
        logger()->debug("ACP agent output ended");
        self->close_with(RpcError::internal(std::string(kOutputEndedText), LocalFailure::Closed),
                         ok_status());
        co_return;
      }
      if (!self->on_line(**line)) co_return;
    }
  }

  static Task<void> write_loop(std::shared_ptr<ConnectionCore> self, Receiver<std::string> rx) {
    // Also when the writer is stopped in the middle of a write: the agent sees end of input.
    struct Done {
      ConnectionCore* c;
      ~Done() {
        c->process->close_stdin();
        c->task_ended();
      }
    } done{self.get()};
    // What is queued when the writer comes round goes out together (up to a bound, so the
    // queue's accounting still moves during a flood): one write wakes the agent once, not once
    // per message.
    constexpr std::size_t kMostLinesPerWrite = 256;
    std::vector<std::string> batch;
    std::vector<std::string_view> views;
    while (auto line = co_await rx.recv()) {
      batch.clear();
      batch.push_back(std::move(*line));
      while (batch.size() < kMostLinesPerWrite) {
        auto more = rx.try_recv();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      views.assign(batch.begin(), batch.end());
      auto w = co_await self->process->write_lines(views);
      std::size_t bytes = 0;
      for (const auto& l : batch) bytes += l.size();
      self->written(bytes);
      if (!w) {
        logger()->warn("ACP connection write failed: {}", w.error().message);
        auto e = RpcError::internal(std::string(kFailedText) + w.error().message,
                                    LocalFailure::Broken);
        self->close_with(e, Status(Error::plain(*e.data_text())));
        break;
      }
    }
  }
};

}  // namespace detail

// ---- Responder -------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (!answered()) (void)respond_error(RpcError::internal("The request was dropped without an answer"));
    core_ = std::move(o.core_);
    local_ = std::move(o.local_);
    id_ = std::move(o.id_);
    method_ = std::move(o.method_);
  }
  return *this;
}

Responder::~Responder() {
  if (!answered()) {
    logger()->debug("ACP request dropped without an answer: method={} id={}", method_, id_text(id_));
    (void)respond_error(RpcError::internal("The request handler ended without an answer"));
  }
}

Status Responder::send(std::string line) {
  if (!core_) return fail_plain("The request has already been answered");
  auto core = std::move(core_);
  core_.reset();
  return core->enqueue(std::move(line));
}

Responder Responder::local(std::string method, LocalAnswer answer) {
  Responder r;
  r.local_ = std::make_shared<LocalAnswer>(std::move(answer));
  r.method_ = std::move(method);
  return r;
}

Status Responder::answer_locally(RpcResult<ordered_json> answer) {
  auto local = std::move(local_);
  local_.reset();
  if (*local) (*local)(std::move(answer));
  return {};
}

Status Responder::respond(const ordered_json& result) {
  if (local_) return answer_locally(result);
  if (!core_) return fail_plain("The request has already been answered");
  return send(encode_result(id_, result));
}

Status Responder::respond_error(const RpcError& error) {
  if (local_) return answer_locally(error);
  if (!core_) return fail_plain("The request has already been answered");
  return send(encode_error(id_, error));
}

// ---- PendingResponse -------------------------------------------------------------------------

PendingResponse& PendingResponse::operator=(PendingResponse&& o) noexcept {
  if (this != &o) {
    forget();
    core_ = std::move(o.core_);
    id_ = o.id_;
    method_ = std::move(o.method_);
    rx_ = std::move(o.rx_);
    taken_ = o.taken_;
  }
  return *this;
}

PendingResponse::~PendingResponse() { forget(); }

void PendingResponse::forget() {
  auto core = core_.lock();
  core_.reset();
  if (!core || id_ == 0) return;
  if (auto p = core->take_pending(id_)) p->timer.abort();
}

std::optional<RpcResult<json>> PendingResponse::try_take() {
  if (taken_) return std::nullopt;
  auto v = rx_.try_recv();
  if (!v) return std::nullopt;
  taken_ = true;
  return std::move(*v);
}

Task<RpcResult<json>> PendingResponse::wait() {
  if (taken_) co_return RpcError::internal("The answer has already been taken");
  auto r = co_await rx_.recv();
  taken_ = true;
  if (!r) co_return RpcError::internal(std::string(kClosedText), LocalFailure::Closed);
  co_return std::move(*r);
}

// ---- Connection ------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::start(
    Executor ex, std::shared_ptr<agent_transport::AgentProcess> process, IncomingSink sink,
    std::map<std::string, RequestHandler, std::less<>> handlers, ConnectionLimits limits) {
  auto core = std::make_shared<detail::ConnectionCore>();
  core->limits = limits;
  core->ex = ex;
  core->process = std::move(process);
  core->sink = std::move(sink);
  core->handlers = std::move(handlers);
  auto [tx, rx] = make_unbounded_channel<std::string>();
  core->out.emplace(std::move(tx));
  {
    // Under the lock: a writer that fails at once reads its own handle to stop itself.
    std::lock_guard lk(core->mu);
    core->writer = spawn(ex, detail::ConnectionCore::write_loop(core, std::move(rx)));
  }
  core->reader = spawn(ex, detail::ConnectionCore::read_loop(core));
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() { close(); }

namespace {

Task<void> expire(std::weak_ptr<detail::ConnectionCore> weak, std::uint64_t id, Duration limit) {
  // Aborted when the answer comes first: then it just ends.
  if (!co_await sleep_unless_cancelled(limit)) co_return;
  auto core = weak.lock();
  if (!core) co_return;
  auto p = core->take_pending(id);
  if (!p) co_return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  logger()->debug("ACP request timed out: method={} id={} after_ms={}", p->method, id, ms);
  auto e = RpcError::internal(
      "ACP request " + p->method + " timed out after " + std::to_string(ms) + " ms",
      LocalFailure::TimedOut);
  p->timer = {};  // this task: nothing to abort
  detail::ConnectionCore::complete(std::move(*p), std::move(e));
}

}  // namespace

PendingResponse Connection::send_request(std::string_view method, const ordered_json& params,
                                         RequestOptions options) {
  auto [tx, rx] = make_oneshot<RpcResult<json>>();
  PendingResponse handle;
  handle.core_ = core_;
  handle.method_ = std::string(method);
  handle.rx_ = std::move(rx);

  std::uint64_t id = 0;
  std::optional<RpcError> refused;
  {
    std::lock_guard lk(core_->mu);
    if (core_->closed || !core_->out) {
      refused = core_->closed.value_or(RpcError::internal(std::string(kClosedText), LocalFailure::Closed));
    } else {
      id = ++core_->last_id;
      core_->pending.emplace(id, detail::ConnectionCore::Pending{std::string(method), std::move(tx),
                                                                 options.on_ready, {}});
    }
  }
  handle.id_ = id;
  if (refused) {
    (void)tx.send(std::move(*refused));
    if (options.on_ready) options.on_ready();
    return handle;
  }
  logger()->debug("ACP request out: method={} id={}", method, id);
  if (options.timeout) {
    auto timer = spawn(core_->ex, expire(core_, id, *options.timeout));
    std::lock_guard lk(core_->mu);
    if (auto it = core_->pending.find(id); it != core_->pending.end()) {
      it->second.timer = std::move(timer);
    } else {
      timer.abort();
    }
  }
  if (auto s = core_->enqueue(encode_request(id, method, params)); !s) {
    if (auto p = core_->take_pending(id)) {
      std::optional<RpcError> why;
      {
        std::lock_guard lk(core_->mu);
        why = core_->closed;
      }
      // Not closed: the queue was full, and this request alone fails.
      detail::ConnectionCore::complete(
          std::move(*p), why.value_or(RpcError::internal(s.error().message, LocalFailure::Overloaded)));
    }
  }
  return handle;
}

Task<RpcResult<json>> Connection::request(std::string method, ordered_json params,
                                          std::optional<Duration> timeout) {
  RequestOptions o;
  o.timeout = timeout;
  PendingResponse p = send_request(method, params, std::move(o));
  co_return co_await p.wait();
}

Status Connection::notify(std::string_view method, const ordered_json& params) {
  logger()->debug("ACP notification out: method={}", method);
  return core_->enqueue(encode_notification(method, params));
}

void Connection::close() {
  if (!core_) return;
  core_->close_with(RpcError::internal(std::string(kClosedText), LocalFailure::Closed), ok_status());
  core_->reader.abort();
}

bool Connection::is_closed() const {
  std::lock_guard lk(core_->mu);
  return core_->closed.has_value();
}

std::optional<RpcError> Connection::close_reason() const {
  std::lock_guard lk(core_->mu);
  return core_->closed;
}

Task<Status> Connection::finished() {
  auto f = core_->finished_future;
  co_return co_await f.wait();
}

std::size_t Connection::pending_count() const {
  std::lock_guard lk(core_->mu);
  return core_->pending.size();
}

}  // namespace corvane::acp::jsonrpc
