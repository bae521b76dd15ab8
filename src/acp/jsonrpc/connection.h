// A JSON-RPC 2.0 connection to one agent process over its standard input and output, one
// message per line (the transport's framing, agent_transport/agent_process.h).
//
// Tasks: start() runs a reader (the only reader of the agent's output) and a writer (the only
// writer of its input, fed by a queue, so a caller never waits for the pipe and lines are never
// interleaved). The queue holds at most `max_queued_bytes` not yet written: past that the agent
// has stopped reading, and a send fails at once with kQueueFullText instead of piling up. Nothing here waits for a consumer: the reader hands each
// message on without blocking, so a slow consumer can never hold up the answer another task
// is waiting for.
//
// Requests out: ids are this connection's counter from 1. The pending entry is registered
// before the line is queued; the answer (result or the agent's error) completes it. A request
// may carry its own time limit; past it the request fails with LocalFailure::TimedOut and a
// late answer is dropped. Dropping a PendingResponse forgets the request the same way.
//
// Every pending request fails, and no waiter is left hanging, only when the connection is
// over: the agent's output ends, reading or writing fails (a line past the transport's cap
// among them), the consumer can take no more, or close() is called (Closed / Broken /
// Overloaded; later requests fail at once with the same error). A single request also fails at
// its own time limit. What the agent gets wrong on one line ends nothing:
//   - a line that cannot be read as a JSON-RPC message goes to the sink as one error
//     (Malformed), in line order with the notifications, and is otherwise dropped;
//   - an answer to an id this side never sent is dropped with a debug log.
//
// Requests in: each runs its method's handler as a task of its own, with a Responder that
// answers exactly once; a Responder dropped unanswered answers -32603 "Internal error". A
// method without a handler is answered -32601 "Method not found" by the reader itself.
//
// Lines are never logged: they can carry credentials (authenticate's `_meta`). Log events
// name methods and ids only.
//
// Thread safety: every member may be called from any task or thread. Sink callbacks run on
// the reader's strand, one at a time, in the order of the lines; they must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/jsonrpc/message.h"
#include "acp/jsonrpc/rpc_error.h"
#include "core/channel.h"
#include "core/error.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::agent_transport {
class AgentProcess;
}

namespace corvane::acp::jsonrpc {

inline constexpr std::string_view kClosedText = "ACP connection closed";
inline constexpr std::string_view kOutputEndedText = "ACP connection closed: the agent's output ended";
inline constexpr std::string_view kFailedText = "ACP connection failed: ";
inline constexpr std::string_view kMalformedText = "Malformed message from the agent: ";
inline constexpr std::string_view kQueueFullText =
    "ACP message not sent: the agent is not reading its input";

struct ConnectionLimits {
  // Bytes of messages queued for the agent and not yet written.
  std::size_t max_queued_bytes = 64u << 20;
  // How long the writer goes on writing what is queued once the connection is over, before it
  // gives up on an agent that does not read and closes the agent's input.
  Duration close_drain = std::chrono::seconds(2);
};

namespace detail {
struct ConnectionCore;
}

// The open answer of one request from the agent. Move-only.
class Responder {
 public:
  Responder() = default;
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& o) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Answers with a result / an error. Success when the answer was handed to the writer;
  // an error when the connection is closed (the agent will never see it) or when this
  // responder has already answered.
  Status respond(const nlohmann::ordered_json& result);
  Status respond_error(const RpcError& error);

  bool answered() const { return core_ == nullptr && !local_; }
  const nlohmann::json& id() const { return id_; }
  const std::string& method() const { return method_; }

  // A responder whose one answer goes to `answer` in this process instead of to an agent's
  // input: a request that reached us by another road is answered by the very handler of the
  // ACP request. Unanswered, it answers -32603 as a wire responder does.
  using LocalAnswer = std::function<void(RpcResult<nlohmann::ordered_json>)>;
  static Responder local(std::string method, LocalAnswer answer);

 private:
  friend struct detail::ConnectionCore;
  Responder(std::shared_ptr<detail::ConnectionCore> core, nlohmann::json id, std::string method)
      : core_(std::move(core)), id_(std::move(id)), method_(std::move(method)) {}
  Status send(std::string line);
  Status answer_locally(RpcResult<nlohmann::ordered_json> answer);

  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<LocalAnswer> local_;
  nlohmann::json id_;
  std::string method_;
};

using RequestHandler = std::function<Task<void>(IncomingRequest request, Responder responder)>;

struct IncomingSink {
  // One notification. An error stops the connection as Overloaded with that text (the
  // consumer can take no more); pending requests fail with it.
  std::function<Status(IncomingNotification)> notification;
  // A line that is not a JSON-RPC message (LocalFailure::Malformed); the connection goes on.
  std::function<void(const RpcError&)> malformed_line;
  // The connection is over; called once, with the error pending requests were failed with.
  std::function<void(const RpcError&)> closed;
  // Every line that had arrived has been handed on and the reader is about to wait for more:
  // the moment to wake the consumer, once per burst of lines rather than once per line.
  std::function<void()> burst_end;
};

struct RequestOptions {
  // No limit when absent.
  std::optional<Duration> timeout;
  // Called once the answer (or the failure) is ready to take, from whichever task completed
  // it; must not block. Lets a task that polls several sources sleep on one wake-up.
  std::function<void()> on_ready;
};

// The answer to one request, still to come. Move-only; dropping it forgets the request.
class PendingResponse {
 public:
  PendingResponse() = default;
  PendingResponse(PendingResponse&&) noexcept = default;
  PendingResponse& operator=(PendingResponse&& o) noexcept;
  PendingResponse(const PendingResponse&) = delete;
  PendingResponse& operator=(const PendingResponse&) = delete;
  ~PendingResponse();

  std::uint64_t id() const { return id_; }
  const std::string& method() const { return method_; }
  // The answer when it is there (taken: a second call gives nothing).
  std::optional<RpcResult<nlohmann::json>> try_take();
  // Waits for the answer. Cancel-safe: a cancelled wait leaves the answer for a later call.
  Task<RpcResult<nlohmann::json>> wait();

 private:
  friend class Connection;
  void forget();

  std::weak_ptr<detail::ConnectionCore> core_;
  std::uint64_t id_ = 0;
  std::string method_;
  OneshotReceiver<RpcResult<nlohmann::json>> rx_;
  bool taken_ = false;
};

class Connection {
 public:
  // Starts the reader and the writer on `ex`. `handlers` maps incoming request methods to
  // their handlers; it is fixed from here on.
  static std::shared_ptr<Connection> start(Executor ex,
                                           std::shared_ptr<agent_transport::AgentProcess> process,
                                           IncomingSink sink,
                                           std::map<std::string, RequestHandler, std::less<>> handlers,
                                           ConnectionLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request; the answer arrives in the returned handle.
  PendingResponse send_request(std::string_view method, const nlohmann::ordered_json& params,
                               RequestOptions options = {});
  // send_request and wait.
  Task<RpcResult<nlohmann::json>> request(std::string method, nlohmann::ordered_json params,
                                          std::optional<Duration> timeout = std::nullopt);
  // Queues a notification; an error when the connection is closed or its queue is full.
  Status notify(std::string_view method, const nlohmann::ordered_json& params);

  // Ends the connection: pending requests fail (Closed), later sends fail, the writer writes
  // what is queued (for at most `close_drain`) and then closes the agent's input, the reader
  // stops. Idempotent.
  void close();
  bool is_closed() const;
  // The error requests fail with once the connection is over; nothing while it runs.
  std::optional<RpcError> close_reason() const;

  // Waits until both tasks have ended: success when the agent's output ended or close() was
  // called, the error when reading, writing or the consumer failed.
  Task<Status> finished();

  std::size_t pending_count() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace corvane::acp::jsonrpc
