// The host actions as tools of an MCP server, for agents that never send `_corvane/host_action`
// (the installed agent among them): every agent start is offered the server "corvane" over
// MCP's streamable HTTP on the window server's loopback port, with a secret of its own.
//
// - offer() makes a start's secret and its entry for the `mcpServers` of session/new and
//   session/load ({type "http", name, url, headers [Authorization: Bearer SECRET]}), bound to
//   that connection's host-action handler. The secret is valid while the returned hold lives
//   (the connection's life) and names the connection: a call is the connection's request.
// - serve() answers one HTTP request: without the header, with a wrong or expired secret, it
//   is refused (401) before its body is looked at; the tools' `_meta` asks the agent to load
//   them with its own tools rather than behind its tool search. A JSON-RPC request is answered in the response
//   (application/json); notifications and responses get 202. initialize, ping, tools/list and
//   tools/call are served, other methods are -32601.
// - tools/call of open_file, open_turn_review or register_artifact becomes the HostActionRequest
//   {version 1, the action, the tool's arguments} and goes to the connection's handler of
//   `_corvane/host_action`, so the turn gate, the instance, the request's checks, the project
//   and the lock order are exactly that request's. Its HostActionResult is the tool's text
//   result (isError unless the status is displayed, empty or registered).
//
// The secret is never logged; the entry reaches the agent only in session/new and
// session/load, whose lines are never logged either.
//
// Thread safety: every member may be called from any thread; serve() never blocks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "acp/protocol/client.h"
#include "core/task.h"
#include "platform/shell/window_server.h"
#include "services/endpoints/host_tools_names.h"

namespace corvane::chat::host_actions {

using services::endpoints::kHostToolsAllowRule;
using services::endpoints::kHostToolsServerName;
inline constexpr std::string_view kHostToolsPath = "/mcp/host-actions";

struct HostToolsOffer {
  nlohmann::ordered_json server;  // the mcpServers entry
  std::shared_ptr<void> hold;     // the secret is valid while this lives
};

class HostToolsServer : public std::enable_shared_from_this<HostToolsServer> {
 public:
  // `url`: where the agent reaches serve() (the window server's origin + kHostToolsPath).
  static std::shared_ptr<HostToolsServer> create(Executor executor, std::string url);

  HostToolsOffer offer(acp::protocol::HostActionHandler handler);
  // `answer` is called once, from any thread (the window server's reply, handed in by set-up).
  using Answer = std::function<void(shell::ServiceResponse)>;
  void serve(shell::ServiceRequest request, Answer answer);

  std::size_t offers() const;

 private:
  HostToolsServer(Executor executor, std::string url) : executor_(std::move(executor)), url_(std::move(url)) {}
  struct Entry {
    std::string secret;
    std::shared_ptr<const acp::protocol::HostActionHandler> handler;
  };
  std::shared_ptr<const acp::protocol::HostActionHandler> handler_for(std::string_view secret) const;
  void withdraw(std::uint64_t id);

  Executor executor_;
  std::string url_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corvane::chat::host_actions
