/*
 * Serves the host actions as MCP tools over HTTP. offer stores a handler under a fresh secret and
 * returns the server entry for the agent together with a hold. serve finds the handler by the
 * bearer secret, answers the protocol methods itself and turns tools/call into a HostActionRequest
 * for the handler, whose answer may arrive after serve has returned. Offers live in entries_ under
 * mu_ until the last copy of their hold is dropped; from then on their secret gets a 401.
 */
#include "chat/host_actions/host_tools_server.h"

#include <array>
#include <utility>

#include "chat/host_actions/host_action_protocol.h"
#include "core/hash.h"
#include "core/json_strict.h"
#include "core/logging.h"

namespace corvane::chat::host_actions {
namespace {

using nlohmann::ordered_json;
using acp::jsonrpc::RpcResult;

// The versions this server speaks, newest first; a client asking for another gets the newest.
constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;

const auto& log() {
  static const auto l = log_target("corvane::acp::host_tools");
  return l;
}

// JSON-RPC errors go out with status 200 as well, because the HTTP exchange itself succeeded.
// Other statuses are kept for refusals at the HTTP level and for messages that get no JSON-RPC
// answer.
shell::ServiceResponse json_response(const ordered_json& body) {
  return {200, "application/json", body.dump(), {}};
}

shell::ServiceResponse plain(unsigned status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text), {}};
}

// The id is echoed with the type it came with, so a client that sent the string "7" does not get
// the number 7 back.
ordered_json rpc_result(const nlohmann::json& id, ordered_json result) {
  ordered_json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

ordered_json rpc_error(const nlohmann::json& id, int code, std::string message) {
  ordered_json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = {{"code", code}, {"message", std::move(message)}};
  return out;
}

ordered_json string_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// Refusing additional properties mirrors the argument records, whose readers refuse unknown keys.
// The schema is written by hand, so a change to those records has to be repeated here.
ordered_json tool(std::string_view name, std::string_view description, ordered_json properties,
                  std::initializer_list<std::string_view> required) {
  ordered_json schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = ordered_json::array();
  for (auto r : required) schema["required"].push_back(r);
  schema["additionalProperties"] = false;
  // The agent defers the schemas of MCP tools behind its tool search unless a tool asks to be
  // loaded: three small tools of the window the user works in are worth having at hand.
  return {{"name", name},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"_meta", {{"anthropic/alwaysLoad", true}}}};
}

ordered_json tool_list() {
  ordered_json view = string_property("\"source\" (the default) or \"preview\"");
  // These have to stay the names that JsonEnumNames gives for HostFileView, or the schema would
  // offer values the reader refuses.
  view["enum"] = {"source", "preview"};
  ordered_json tools = ordered_json::array();
  tools.push_back(tool("open_file",
                       "Show a file of the current project in the Corvane window beside the chat.",
                       {{"path", string_property("The file's path relative to the project root")},
                        {"view", std::move(view)}},
                       {"path"}));
  tools.push_back(tool("open_turn_review",
                       "Open the review of the current turn's changes in the Corvane window, "
                       "optionally at one file.",
                       {{"path", string_property("A changed file's path relative to the project root")}},
                       {}));
  tools.push_back(tool("register_artifact",
                       "Register a Markdown file of the current project as a result of this turn: it "
                       "is listed in the results panel of the Corvane window, where the user opens it.",
                       {{"path", string_property("The .md or .markdown file's path relative to the "
                                                 "project root")},
                        {"title", string_property("The title shown in the results panel, 1 to 200 "
                                                  "characters")}},
                       {"path", "title"}));
  return {{"tools", std::move(tools)}};
}

// The names repeat those in tool_list; a tool listed there but missing here would be answered as
// unknown.
std::optional<HostActionName> action_of_tool(std::string_view name) {
  if (name == "open_file") return HostActionName::OpenFile;
  if (name == "open_turn_review") return HostActionName::OpenTurnReview;
  if (name == "register_artifact") return HostActionName::RegisterArtifact;
  return std::nullopt;
}

// The host action's answer as the tool's result: the model reads the HostActionResult itself.
ordered_json tool_result(const RpcResult<ordered_json>& answer) {
  ordered_json content;
  content["type"] = "text";
  // Starts as a failure and is cleared only for displayed, empty and registered. A missing or
  // unfamiliar status therefore counts as failed, and so does "busy", although the text still
  // carries the whole result for the model.
  bool failed = true;
  if (!answer) {
    content["text"] = answer.error().text();
  } else {
    content["text"] = answer->dump();
    auto status = answer->find("status");
    failed = !(status != answer->end() && status->is_string() &&
               (*status == "displayed" || *status == "empty" || *status == "registered"));
  }
  ordered_json out;
  out["content"] = ordered_json::array({std::move(content)});
  out["isError"] = failed;
  return out;
}

ordered_json initialize_result(const nlohmann::json& params) {
  // Params that are not an object, or a version that is not a string, leave the newest version
  // chosen. A match is taken from the table and not from the request, so the view does not depend
  // on the lifetime of params.
  std::string_view chosen = kProtocolVersions.front();
  if (params.is_object())
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
      for (auto known : kProtocolVersions)
        if (v->get_ref<const std::string&>() == known) chosen = known;
  ordered_json out;
  out["protocolVersion"] = chosen;
  out["capabilities"] = {{"tools", {{"listChanged", false}}}};
  out["serverInfo"] = {{"name", kHostToolsServerName}, {"version", CORVANE_VERSION}};
  out["instructions"] =
      "Tools of the Corvane desktop window the user works in. They act only during the user's "
      "current turn and only on files inside the current project.";
  return out;
}

std::optional<std::string_view> bearer(const shell::ServiceRequest& request) {
  const std::string* auth = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is 7 characters long with its space, so a header of exactly "Bearer " is refused
  // and a returned secret is never empty. The view points into the request's header and must not
  // outlive the request.
  if (!auth || auth->size() <= kScheme.size() || std::string_view(*auth).substr(0, kScheme.size()) != kScheme)
    return std::nullopt;
  return std::string_view(*auth).substr(kScheme.size());
}

// Runs its callback when destroyed. It is shared through a shared_ptr and not copied, since each
// copy would run the callback once more.
struct Withdrawal {
  std::function<void()> run;
  ~Withdrawal() {
    if (run) run();
  }
};

}  // namespace

// The server has to be owned by a shared_ptr, because offer calls weak_from_this; otherwise that
// pointer would be empty and dropping a hold would withdraw nothing.
std::shared_ptr<HostToolsServer> HostToolsServer::create(Executor executor, std::string url) {
  return std::shared_ptr<HostToolsServer>(new HostToolsServer(std::move(executor), std::move(url)));
}

HostToolsOffer HostToolsServer::offer(acp::protocol::HostActionHandler handler) {
  // The 32 random bytes become 64 hex characters. They are made before the lock is taken, so the
  // mutex covers only the id and the map.
  std::string secret = to_hex(random_bytes(32));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // The handler is held by shared_ptr so that handler_for can return it past the end of the
    // lock, and a withdrawal in the meantime does not destroy it while serve is using it.
    entries_[id] = Entry{secret, std::make_shared<const acp::protocol::HostActionHandler>(std::move(handler))};
  }
  HostToolsOffer out;
  out.server["type"] = "http";
  out.server["name"] = kHostToolsServerName;
  out.server["url"] = url_;
  out.server["headers"] = ordered_json::array({{{"name", "Authorization"}, {"value", "Bearer " + secret}}});
  auto withdrawal = std::make_shared<Withdrawal>();
  // Weak, so that a hold does not keep the server alive. Once the server is gone there is no entry
  // left to erase and the callback does nothing.
  std::weak_ptr<HostToolsServer> self = weak_from_this();
  withdrawal->run = [self, id] {
    if (auto s = self.lock()) s->withdraw(id);
  };
  out.hold = std::move(withdrawal);
  return out;
}

// Stops later lookups of the secret; an id that is no longer in the map is ignored.
void HostToolsServer::withdraw(std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::size_t HostToolsServer::offers() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::shared_ptr<const acp::protocol::HostActionHandler> HostToolsServer::handler_for(
    std::string_view secret) const {
  std::lock_guard lock(mu_);
  std::shared_ptr<const acp::protocol::HostActionHandler> found;
  // Every entry is compared, in time that depends on the lengths only.
  for (const auto& [id, entry] : entries_)
    if (constant_time_equals(secret, entry.secret)) found = entry.handler;
  return found;
}

// Each path replies once, either directly or through the responder made for a tool call. The
// secret is checked before the method and the body, so those are looked at only for a live offer.
void HostToolsServer::serve(shell::ServiceRequest request, Answer reply) {
  auto secret = bearer(request);
  auto handler = secret ? handler_for(*secret) : nullptr;
  if (!handler) {
    reply(plain(401, "unauthorized"));
    return;
  }
  if (request.method != "POST") {
    // No stream of server messages and no session to end: this server only answers.
    shell::ServiceResponse r = plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    reply(std::move(r));
    return;
  }
  auto parsed = parse_json_strict(request.body);
  if (!parsed || !parsed->is_object()) {
    // The id is null because none could be taken from the message. Text that does not parse gives
    // the parse error; valid JSON that is not an object, such as a batch array, gives Invalid
    // Request.
    reply(json_response(rpc_error(nullptr, parsed ? kInvalidRequest : kParseError,
                                       parsed ? "Invalid Request" : "Parse error")));
    return;
  }
  const nlohmann::json& message = *parsed;
  auto method = message.find("method");
  auto id = message.find("id");
  // Without an id the message is a notification, and without a method it is no request. Neither
  // expects a JSON-RPC answer, so it is accepted with an empty 202 and nothing is run.
  if (method == message.end() || id == message.end() || id->is_null()) {
    reply({202, "application/json", "", {}});
    return;
  }
  if (!method->is_string()) {
    reply(json_response(rpc_error(*id, kInvalidRequest, "Invalid Request")));
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  // Missing params become an empty object, but a value of another type is kept as it was sent, so
  // the code below tests is_object before relying on it.
  const nlohmann::json params = message.value("params", nlohmann::json::object());
  if (name == "initialize") {
    reply(json_response(rpc_result(*id, initialize_result(params))));
    return;
  }
  if (name == "ping") {
    reply(json_response(rpc_result(*id, ordered_json::object())));
    return;
  }
  if (name == "tools/list") {
    reply(json_response(rpc_result(*id, tool_list())));
    return;
  }
  if (name != "tools/call") {
    reply(json_response(rpc_error(*id, kMethodNotFound, "Method not found: " + name)));
    return;
  }
  auto tool_name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || tool_name == params.end() || !tool_name->is_string()) {
    reply(json_response(rpc_error(*id, kInvalidParams, "tools/call needs the tool's name")));
    return;
  }
  auto action = action_of_tool(tool_name->get_ref<const std::string&>());
  if (!action) {
    reply(json_response(
        rpc_error(*id, kInvalidParams, "Unknown tool: " + tool_name->get_ref<const std::string&>())));
    return;
  }
  // value() throws on anything but an object, which the check of the tool's name has already ruled
  // out. An explicit null counts as no arguments, so open_turn_review can be called that way.
  nlohmann::json arguments = params.value("arguments", nlohmann::json::object());
  if (arguments.is_null()) arguments = nlohmann::json::object();

  HostActionRequest host;
  host.version = kHostActionProtocolVersion;
  host.action = *action;
  // Passed on without a check here. A refusal from the host action comes back as a
  // HostActionResult and so becomes a tool result with isError set, not a JSON-RPC error.
  host.arguments = std::move(arguments);
  // Copied because id points into parsed, which is destroyed when serve returns, possibly before
  // the answer comes.
  nlohmann::json rpc_id = *id;
  // Gives the handler a responder like that of an agent connection, but one whose answer ends in
  // this HTTP reply. reply is moved into it, so serve must not call reply after this point.
  auto responder = acp::jsonrpc::Responder::local(
      std::string(acp::protocol::method::kHostAction),
      [reply = std::move(reply), rpc_id](RpcResult<ordered_json> answer) {
        reply(json_response(rpc_result(rpc_id, tool_result(answer))));
      });
  log()->debug("Host tool called tool={}", tool_name->get_ref<const std::string&>());
  // serve returns without waiting for the action; the HTTP request is answered when the
  // responder's callback runs.
  spawn_detached(executor_, (*handler)(std::move(host), std::move(responder)));
}

}  // namespace corvane::chat::host_actions
