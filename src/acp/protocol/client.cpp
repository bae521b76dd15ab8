/*
 * Speaks the agent protocol's client side over one JSON-RPC connection to an agent process.
 * Outgoing calls build their params, wait under a time limit where one applies, and turn the JSON
 * answer into a typed record or an RpcError. Incoming traffic takes two paths: requests go to a
 * handler table fixed at start, notifications and stream errors into the session inbox. Both paths
 * share a memory of tool calls, which notifications fill and permission requests draw on. Prompts
 * and steering can instead be sent without waiting, their answer announced through the wake signal
 * that the inbox also uses.
 */
#include "acp/protocol/client.h"
#include "acp/protocol/tool_call_memory.h"

#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "agent_transport/agent_process.h"
#include "core/logging.h"

namespace corvane::acp::protocol {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log_target("corvane::acp::protocol");
  return log;
}

// An answer that arrived but does not read as its record.
RpcError unreadable(std::string_view method, const Error& e) {
  return RpcError::internal("Unreadable answer to " + std::string(method) + ": " + e.message);
}

// Keeps two failures apart: an error the call itself returned passes through unchanged, while an
// answer that arrived but that `reader` rejects becomes an internal error naming the method.
template <class T, class F>
RpcResult<T> read_answer(std::string_view method, RpcResult<json> answer, F reader) {
  if (!answer) return std::move(answer).error();
  auto r = reader(*answer);
  if (!r) return unreadable(method, r.error());
  return std::move(*r);
}

// For calls whose answer carries nothing the client uses: the content is dropped unread, so a
// success of any shape counts.
RpcResult<void> discard(RpcResult<json> answer) {
  if (!answer) return std::move(answer).error();
  return {};
}

// Reads a request's params as T before its handler runs; -32602 with the reader's text when
// they do not read.
template <class T>
jsonrpc::RequestHandler typed(std::function<Task<void>(T, Responder)> handler) {
  // The returned lambda is a coroutine that reads `handler` from its own closure, so the table
  // entry must stay alive while a request is being handled.
  return [handler = std::move(handler)](jsonrpc::IncomingRequest request,
                                        Responder responder) -> Task<void> {
    auto params = read_json<T>(request.params);
    if (!params) {
      RpcError e;
      e.code = jsonrpc::kInvalidParams;
      e.message = jsonrpc::kInvalidParamsMessage;
      e.data = params.error().message;
      (void)responder.respond_error(e);
      co_return;
    }
    // The responder moves to the handler together with the params, so from here on answering the
    // request is the handler's duty.
    co_await handler(std::move(*params), std::move(responder));
  };
}

}  // namespace

std::shared_ptr<AcpClient> AcpClient::start(Executor ex,
                                            std::shared_ptr<agent_transport::AgentProcess> process,
                                            ClientHandlers handlers, ClientOptions options) {
  // Made without a connection, which is set at the very end; the destructor therefore has to allow
  // for a null one.
  std::shared_ptr<AcpClient> self(new AcpClient());
  // Must come before the inbox and the limits below, which read the stored options.
  self->options_ = std::move(options);
  self->inbox_ = std::make_shared<SessionInbox>(self->options_.max_inbox_bytes, self->options_.wake);

  // Each report is completed from the call's earlier ones before anyone reads it; the reader
  // takes the lines in order, so a request finds the reports sent before it.
  auto memory = std::make_shared<ToolCallMemory>();
  // The caller's other handlers form the base, and the typed ones are laid over it: a permission
  // or host action handler replaces an entry of the same method, while without one such an entry
  // stays.
  std::map<std::string, jsonrpc::RequestHandler, std::less<>> table = std::move(handlers.other);
  if (handlers.permission)
    table[std::string(method::kRequestPermission)] = typed<RequestPermissionRequest>(
        [memory, handler = std::move(handlers.permission)](RequestPermissionRequest request,
                                                           Responder responder) {
          // Completed before the handler sees it, so the handler can show details that the agent
          // sent only in earlier reports of the same tool call.
          memory->complete(request);
          return handler(std::move(request), std::move(responder));
        });
  if (handlers.host_action)
    table[std::string(method::kHostAction)] = typed<HostActionRequest>(std::move(handlers.host_action));

  jsonrpc::IncomingSink sink;
  // The sinks capture the inbox and the memory, not `self`: a captured `self` would make the
  // client and its connection keep each other alive, and the destructor that closes the connection
  // would not run.
  auto inbox = self->inbox_;
  sink.notification = [inbox, memory](jsonrpc::IncomingNotification n) -> Status {
    // Size and shown fields are taken before inbox_item_of moves the notification away; read
    // afterwards they could be empty.
    const std::size_t bytes = n.line_bytes;
    // The shown fields as they came: the decoded update does not keep its raw form.
    json shown;
    if (n.method == method::kSessionUpdate && n.params.is_object())
      if (auto u = n.params.find("update"); u != n.params.end()) shown = ToolCallMemory::shown_fields(*u);
    InboxItem item = inbox_item_of(std::move(n));
    // Observed before the push, so the memory knows the report even if the inbox refuses it, and a
    // later permission request can still be completed from it.
    if (item.update) memory->observe(item.update->update, shown);
    return inbox->push(std::move(item), bytes, false);
  };
  sink.malformed_line = [inbox](const RpcError& e) {
    // Charged what the item holds, so that a flood of short stray lines meets the cap too.
    const std::size_t bytes = e.text().size();
    // A refused error is merely logged, since this sink has no status to return; a refused
    // notification, by contrast, is reported back to the connection through the Status of its
    // sink.
    if (auto s = inbox->push(InboxItem::stream_error(e), bytes, false); !s)
      logger()->debug("ACP stream error not queued: {}", s.error().message);
  };
  sink.closed = [inbox](const RpcError&) { inbox->close(); };
  // Wakes the inbox's reader once per burst rather than leaving that to the single pushes.
  sink.burst_end = [inbox] { inbox->wake(); };
  jsonrpc::ConnectionLimits limits;
  limits.max_queued_bytes = self->options_.max_outgoing_bytes;
  limits.close_drain = self->limit(kCloseDrainTimeoutName, kCloseDrainTimeout);
  // Started last, because lines may arrive as soon as it runs and need the inbox, the memory and
  // the table to be complete. The sink and the table are moved in, so no handler can be added
  // through them afterwards.
  self->connection_ = jsonrpc::Connection::start(ex, std::move(process), std::move(sink),
                                                 std::move(table), limits);
  return self;
}

AcpClient::~AcpClient() {
  if (connection_) connection_->close();
}

// The timeout table, where one is given, decides by name with `dflt` as its fallback; without a
// table `dflt` applies directly.
Duration AcpClient::limit(const char* name, Duration dflt) const {
  return options_.timeouts ? options_.timeouts->get(name, dflt) : dflt;
}

// A limit given by the caller wins over the table, and the table over the built-in setup timeout.
Duration AcpClient::setup_limit(std::optional<Duration> given) const {
  return given.value_or(limit(kSessionSetupTimeoutName, kSessionSetupTimeout));
}

Task<RpcResult<InitializeResponse>> AcpClient::initialize(bool gateway_credentials,
                                                           std::optional<Duration> limit_) {
  const Duration d = limit_.value_or(limit(kInitializeTimeoutName, kInitializeTimeout));
  auto answer = co_await connection_->request(std::string(method::kInitialize), initialize_params(gateway_credentials), d);
  auto r = read_answer<InitializeResponse>(method::kInitialize, std::move(answer),
                                           [](const json& v) { return InitializeResponse::read_json(v); });
  if (!r) co_return r;
  // An answer that reads well can still fail here: a protocol version that does not pass the check
  // turns the whole call into an error, so the caller gets no capabilities to work with.
  if (auto v = check_protocol_version(*r); !v) co_return RpcError::internal(v.error().message);
  const auto& caps = r->agent_capabilities;
  // Missing capabilities are no failure: they are logged and the response is returned as it came,
  // so callers must look at the capabilities before using a feature that depends on them.
  if (auto missing = caps.corvane.missing(); !missing.empty())
    logger()->info("Agent does not announce the Corvane capabilities {}; the features that need them stay off",
                   fmt::join(missing, ", "));
  co_return r;
}

Task<RpcResult<void>> AcpClient::authenticate(std::string method_id,
                                              std::optional<GatewayCredentials> credentials,
                                              std::optional<Duration> limit_) {
  // The params carry the key: they are handed to the writer and never logged.
  auto answer = co_await connection_->request(std::string(method::kAuthenticate),
                                              authenticate_params(method_id, credentials), setup_limit(limit_));
  co_return discard(std::move(answer));
}

Task<RpcResult<SessionSetup>> AcpClient::new_session(std::string cwd,
                                                     ordered_json mcp_servers,
                                                     std::vector<std::string> directories,
                                                     std::optional<ordered_json> meta,
                                                     std::optional<Duration> limit_) {
  auto answer = co_await connection_->request(std::string(method::kSessionNew),
                                              new_session_params(cwd, mcp_servers, directories, meta), setup_limit(limit_));
  co_return read_answer<SessionSetup>(method::kSessionNew, std::move(answer),
                                      [](const json& v) { return SessionSetup::read_new(v); });
}

Task<RpcResult<SessionSetup>> AcpClient::load_session(std::string session_id,
                                                      std::string cwd,
                                                      ordered_json mcp_servers,
                                                      std::vector<std::string> directories,
                                                      std::optional<ordered_json> meta,
                                                      std::optional<Duration> limit_) {
  auto answer = co_await connection_->request(std::string(method::kSessionLoad),
                                              load_session_params(session_id, cwd, mcp_servers, directories, meta),
                                              setup_limit(limit_));
  auto r = read_answer<SessionSetup>(method::kSessionLoad, std::move(answer),
                                     [](const json& v) { return SessionSetup::read_load(v); });
  // The id is the one that was asked for, whatever read_load made of the answer, so callers can
  // treat a loaded session like a new one.
  if (r) r->session_id = std::string(session_id);
  co_return r;
}

Task<RpcResult<void>> AcpClient::set_mode(std::string session_id, std::string mode_id,
                                          std::optional<Duration> limit_) {
  auto answer = co_await connection_->request(std::string(method::kSessionSetMode),
                                              set_mode_params(session_id, mode_id), setup_limit(limit_));
  co_return discard(std::move(answer));
}

Task<RpcResult<SetConfigOptionResponse>> AcpClient::set_config_option(std::string session_id,
                                                                       std::string config_id,
                                                                       std::string value,
                                                                       std::optional<Duration> limit_) {
  // An absent limit is passed on as absent here; the setup default that set_mode falls back to is
  // not filled in.
  auto answer = co_await connection_->request(
      std::string(method::kSessionSetConfigOption), set_config_option_params(session_id, config_id, value), limit_);
  co_return read_answer<SetConfigOptionResponse>(
      method::kSessionSetConfigOption, std::move(answer),
      [](const json& v) { return SetConfigOptionResponse::read_json(v); });
}

// Returns at once with the pending answer and sets no timeout, as a turn may run for long. With
// `wake` and a wake signal present, the arrival of the answer notifies the loop that also reads
// the inbox, so it can wait for both in one place. The callback holds its own copy of the signal.
PendingResponse AcpClient::send_prompt(std::string_view session_id, const ordered_json& prompt,
                                       const std::optional<ordered_json>& meta, bool wake) {
  jsonrpc::RequestOptions o;
  if (wake && options_.wake) o.on_ready = [w = options_.wake] { w->notify_one(); };
  return connection_->send_request(method::kSessionPrompt, prompt_params(session_id, prompt, meta),
                                   std::move(o));
}

PendingResponse AcpClient::send_session_steering(std::string_view session_id, const ordered_json& prompt) {
  jsonrpc::RequestOptions o;
  // Steering is bounded by the extension timeout, unlike a prompt, and the wake signal is used
  // whenever there is one.
  o.timeout = limit(kExtensionTimeoutName, kExtensionTimeout);
  if (options_.wake) o.on_ready = [w = options_.wake] { w->notify_one(); };
  return connection_->send_request(method::kSessionSteering, session_steering_params(session_id, prompt),
                                   std::move(o));
}

// Separate from sending, so that a caller of send_prompt can read the answer it picked up later in
// the same way prompt does.
RpcResult<PromptResponse> AcpClient::read_prompt_response(RpcResult<json> answer) {
  return read_answer<PromptResponse>(method::kSessionPrompt, std::move(answer),
                                     [](const json& v) { return PromptResponse::read_json(v); });
}

Task<RpcResult<PromptResponse>> AcpClient::prompt(std::string session_id,
                                                  ordered_json prompt,
                                                  std::optional<ordered_json> meta) {
  // No wake is asked for, because this coroutine waits for the answer itself.
  auto pending = send_prompt(session_id, prompt, meta, false);
  co_return read_prompt_response(co_await pending.wait());
}

// A notification has no answer in JSON-RPC, so success says that the message was handed to the
// connection, not that the agent has stopped; the turn's end still shows in the answer to the
// prompt.
Status AcpClient::cancel(std::string_view session_id) {
  return connection_->notify(method::kSessionCancel, session_id_params(session_id));
}

Task<RpcResult<void>> AcpClient::close_session(std::string session_id) {
  auto answer = co_await connection_->request(std::string(method::kSessionClose), session_id_params(session_id),
                                              limit(kSessionCloseTimeoutName, kSessionCloseTimeout));
  co_return discard(std::move(answer));
}

Task<RpcResult<void>> AcpClient::check_context_capacity(std::string session_id,
                                                        std::uint64_t capacity) {
  auto answer = co_await connection_->request(std::string(method::kCheckContextCapacity),
                                              check_context_capacity_params(session_id, capacity),
                                              limit(kExtensionTimeoutName, kExtensionTimeout));
  co_return discard(std::move(answer));
}

// The JSON goes back unread, so checking its shape is left to the caller.
Task<RpcResult<json>> AcpClient::inspect_context(std::string session_id) {
  co_return co_await connection_->request(std::string(method::kInspectContext), session_id_params(session_id),
                                          limit(kExtensionTimeoutName, kExtensionTimeout));
}

void AcpClient::close() { connection_->close(); }

Task<Status> AcpClient::finished() { return connection_->finished(); }

}  // namespace corvane::acp::protocol
