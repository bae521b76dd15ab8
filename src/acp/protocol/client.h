// The ACP client of one agent connection: the typed requests of the session worker over the
// JSON-RPC connection (jsonrpc/connection.h), the session's ordered inbox, and the typed
// handlers of the agent's requests.
//
// Requests: each method reads its answer into its record (messages.h); an answer that does not
// read fails with -32603 and the reader's text. Errors the agent answered come back unchanged.
// Time limits come from the Timeouts object by name:
//   "acp.initialize"          60 s   (callers may pass their own limit)
//   "acp.session_setup"       60 s   each later start-up request: authenticate, session/new,
//                                    session/load (callers may pass their own limit; the worker
//                                    also bounds its start-up model switch by it)
//   "acp.session_close"       1.5 s
//   "acp.extension_request"   8 s    corvane/inspect_context, corvane/check_context_capacity
// and the others wait unless the caller passes a limit. An agent that hangs in any start-up
// step therefore ends the start-up at that limit instead of leaving it open. initialize() also refuses an agent
// that answers another protocol version than 1 ("ACP protocol version N is not supported")
// and logs which Corvane capabilities the agent does not announce, so the features that need
// them stay off.
//
// Incoming requests: "session/request_permission" and "_corvane/host_action" are read into
// their records and handed to their handlers, each as a task of its own; params that do not
// read are answered -32602 with the reader's text. Further methods can be given by name;
// every other method is answered -32601.
//
// Notifications: every notification goes into the inbox in arrival order; "session/update"
// params are decoded there by the reader, so the consumer takes finished records. A line that
// is not a JSON-RPC message takes its place in that order as one error item.
//
// Executor: the connection's tasks (reader, writer, request handlers) run on strands of the
// executor given to start(). Start the client from the task that takes its inbox and pass
// that task's own executor (co_await this_coro::executor): the reader and the consumer then
// share one strand, so an update is read, decoded, queued, taken and freed on one thread
// instead of being handed between io threads (a wake-up and cross-thread frees per burst).
//
// Thread safety: as jsonrpc::Connection.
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

#include "acp/startup/timeout_table.h"
#include "acp/jsonrpc/connection.h"
#include "acp/protocol/inbox.h"
#include "acp/protocol/messages.h"
#include "core/task.h"
#include "core/timeouts.h"

namespace corvane::agent_transport {
class AgentProcess;
}

namespace corvane::acp::protocol {

// The waits of the table (timeout_table.h), under the names this folder has always used.
using acp::kInitializeTimeoutName;
using acp::kInitializeTimeout;
using acp::kSessionSetupTimeoutName;
using acp::kSessionSetupTimeout;
using acp::kSessionCloseTimeoutName;
using acp::kSessionCloseTimeout;
using acp::kExtensionTimeoutName;
using acp::kExtensionTimeout;
using acp::kCloseDrainTimeoutName;
using acp::kCloseDrainTimeout;


using jsonrpc::PendingResponse;
using jsonrpc::Responder;
using jsonrpc::RpcError;
using jsonrpc::RpcResult;

using PermissionHandler = std::function<Task<void>(RequestPermissionRequest, Responder)>;
using HostActionHandler = std::function<Task<void>(HostActionRequest, Responder)>;

struct ClientHandlers {
  PermissionHandler permission;
  HostActionHandler host_action;
  std::map<std::string, jsonrpc::RequestHandler, std::less<>> other;
};

struct ClientOptions {
  std::shared_ptr<const Timeouts> timeouts;  // the defaults above when absent
  std::size_t max_inbox_bytes = kDefaultInboxBytes;
  // Messages queued for the agent and not yet written; a send past it fails.
  std::size_t max_outgoing_bytes = jsonrpc::ConnectionLimits{}.max_queued_bytes;
  // Notified after every inbox push and when a request sent with `wake` has its answer.
  std::shared_ptr<Notify> wake;
};

class AcpClient {
 public:
  static std::shared_ptr<AcpClient> start(Executor ex,
                                          std::shared_ptr<agent_transport::AgentProcess> process,
                                          ClientHandlers handlers, ClientOptions options = {});
  ~AcpClient();
  AcpClient(const AcpClient&) = delete;
  AcpClient& operator=(const AcpClient&) = delete;

  SessionInbox& inbox() { return *inbox_; }
  jsonrpc::Connection& connection() { return *connection_; }

  Task<RpcResult<InitializeResponse>> initialize(bool gateway_credentials,
                                                 std::optional<Duration> limit = std::nullopt);
  Task<RpcResult<void>> authenticate(std::string method_id,
                                     std::optional<GatewayCredentials> credentials,
                                     std::optional<Duration> limit = std::nullopt);
  // `directories`: the run's view folders, sent as additionalDirectories.
  Task<RpcResult<SessionSetup>> new_session(std::string cwd,
                                            nlohmann::ordered_json mcp_servers,
                                            std::vector<std::string> directories,
                                            std::optional<nlohmann::ordered_json> meta,
                                            std::optional<Duration> limit = std::nullopt);
  Task<RpcResult<SessionSetup>> load_session(std::string session_id, std::string cwd,
                                             nlohmann::ordered_json mcp_servers,
                                             std::vector<std::string> directories,
                                             std::optional<nlohmann::ordered_json> meta,
                                             std::optional<Duration> limit = std::nullopt);
  // session/set_mode; the answer carries nothing the client reads.
  Task<RpcResult<void>> set_mode(std::string session_id, std::string mode_id,
                                 std::optional<Duration> limit = std::nullopt);

  Task<RpcResult<SetConfigOptionResponse>> set_config_option(
      std::string session_id, std::string config_id, std::string value,
      std::optional<Duration> limit = std::nullopt);

  // session/prompt without waiting: several may be in flight; read each answer with
  // read_prompt_response. With `wake` the options' wake-up is notified when it is answered.
  PendingResponse send_prompt(std::string_view session_id, const nlohmann::ordered_json& prompt,
                              const std::optional<nlohmann::ordered_json>& meta, bool wake = true);
  static RpcResult<PromptResponse> read_prompt_response(RpcResult<nlohmann::json> answer);
  Task<RpcResult<PromptResponse>> prompt(std::string session_id,
                                         nlohmann::ordered_json prompt,
                                         std::optional<nlohmann::ordered_json> meta);

  // _session/steering (session_steering_params) without waiting, answered within
  // "acp.extension_request"; the wake-up is notified when it is answered.
  PendingResponse send_session_steering(std::string_view session_id, const nlohmann::ordered_json& prompt);

  // The session/cancel notification; an error when the connection is closed.
  Status cancel(std::string_view session_id);
  Task<RpcResult<void>> close_session(std::string session_id);
  // Success when the agent confirms the history fits `capacity` tokens.
  Task<RpcResult<void>> check_context_capacity(std::string session_id, std::uint64_t capacity);
  // The agent's context facts as it answered them (read by the caller).
  Task<RpcResult<nlohmann::json>> inspect_context(std::string session_id);

  void close();
  Task<Status> finished();

 private:
  AcpClient() = default;
  Duration limit(const char* name, Duration dflt) const;
  Duration setup_limit(std::optional<Duration> given) const;

  ClientOptions options_;
  std::shared_ptr<SessionInbox> inbox_;
  std::shared_ptr<jsonrpc::Connection> connection_;
};

}  // namespace corvane::acp::protocol
