// The host actions as MCP tools, served by a real window server on 127.0.0.1 and called over
// HTTP: who may call (the start's secret, the Host and Origin checks), and that a tool call
// is the connection's `_corvane/host_action` request: the same refusals in the same words, the
// turn gate, and a registration stored in the real artifact table.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>

#include "chat/host_actions/host_tools_server.h"
#include "chat/permissions/request_flow_fixture.h"

namespace corvane::acp::testing {
namespace host_tools_server_test {

namespace ha = chat::host_actions;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// One HTTP request to the tools endpoint, described by what may be wrong with it. An empty
// optional for authorization or origin means the header is not sent at all, which differs from
// sending it empty.
struct Call {
  http::verb verb = http::verb::post;
  // The whole header value, scheme included, as the server's offer gives it.
  std::optional<std::string> authorization;
  std::string body;
  std::optional<std::string> host;  // default: 127.0.0.1:PORT
  std::optional<std::string> origin;
};

// Opens a new connection for each call and blocks until the full response is read. The calls take
// no error code, so a failed connect, write or read throws and fails the test instead of returning
// status 0.
HttpReply send(std::uint16_t port, const Call& call) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{call.verb, std::string(ha::kHostToolsPath), 11};
  // The server checks this header, so the default has to name the real port. Cases that test the
  // check put their own value here.
  req.set(http::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port)));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  if (call.authorization) req.set(http::field::authorization, *call.authorization);
  if (call.origin) req.set(http::field::origin, *call.origin);
  req.body() = call.body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// Always writes an id, which makes the message a request that expects an answer. Notifications
// have none and are built by hand where they are needed.
std::string rpc(const std::string& method, const json& params, int id = 1) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

class HostToolsServerTest : public RequestFlowTest {
 protected:
  void SetUp() override {
    RequestFlowTest::SetUp();
    // Must come before the canonical() call below, which throws for a path that does not exist.
    fs::create_directories(project_ / "docs");
    std::ofstream(project_ / "docs" / "plan.md") << "# Plan\n\nShip it.\n";
    // This file really exists, so the refusal of its absolute path comes from the path check and
    // not from a missing file.
    std::ofstream(dir_.path() / "outside.md") << "# Outside\n";
    // The session row gets the project path with links resolved, because the artifact code works
    // against the real database and not a stub.
    auto s = rt_.block_on(db_->run([this](services::db::Connection& c) {
      return c.execute("UPDATE sessions SET project_path = ?1 WHERE id = 's1'",
                       {fs::canonical(project_).string()});
    }));
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(server_.start().ok());
    // The endpoint's address contains the port, which is known only after start(), so the server
    // has to be running before the tools are created.
    tools_ = ha::HostToolsServer::create(rt_.executor(), server_.origin() + std::string(ha::kHostToolsPath));
    // The service keeps its own shared reference to the tools, and the reply object is copied into
    // the callback so that an answer can be sent after this function has returned.
    server_.set_service(std::string(ha::kHostToolsPath),
                        [tools = tools_](shell::ServiceRequest q, shell::ServiceReply r) {
                          tools->serve(std::move(q), [r](shell::ServiceResponse a) { r.send(std::move(a)); });
                        });
    perm::RequestServices rs = request_services();
    rs.artifacts = ha::project_artifacts({db_, &rt_, &sink_});
    // Has to be set before connection_requests() runs, since that call makes the offer checked
    // below.
    rs.host_tools = tools_;
    requests_ = perm::connection_requests(
        rs, worker::ConnectionRequestSetup{"s1", project_.string(), w_.shared, w_.cells});
    ASSERT_TRUE(requests_.host_tools.has_value());
    // The secret is read from the entry meant for the agent, so the tests call with exactly what
    // an agent would be given.
    const json& entry = requests_.host_tools->server;
    authorization_ = entry["headers"][0]["value"].get<std::string>();
  }
  // The requests go first, while the server, database and runtime they were built on still exist;
  // the base fixture takes down its own parts last.
  void TearDown() override {
    requests_ = {};
    server_.stop();
    RequestFlowTest::TearDown();
  }

  // Turn 5 with mode 1, stored as 21. Without this call the gate is closed and actions are refused
  // as unavailable.
  void open_gate() { w_.cells->host_action_turn = (std::uint64_t{5} << 2) | 1; }

  // The HostActionResult of a tool call over HTTP, and whether the tool said it failed.
  std::pair<json, bool> call_tool(const std::string& tool, const json& arguments) {
    // A refused action is still HTTP 200 with a JSON-RPC result; the refusal shows only in isError
    // and in the text. That text is itself JSON, hence the second parse. If the answer is a
    // JSON-RPC error there is no result, and at() throws.
    HttpReply reply = send(server_.port(), {http::verb::post, authorization_,
                                            rpc("tools/call", {{"name", tool}, {"arguments", arguments}})});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    json answer = json::parse(reply.body);
    const json& result = answer.at("result");
    return {json::parse(result.at("content").at(0).at("text").get<std::string>()), result.at("isError").get<bool>()};
  }
  // The answer of the same action as the extension request.
  json extension_request(ha::HostActionName action, const json& arguments) {
    // Calls the handler directly with a local responder, so no connection is involved. The answer
    // is written into this variable while block_on runs; it stays null if the handler ends without
    // answering.
    json out;
    protocol::HostActionRequest request{1, action, arguments};
    rt_.block_on(requests_.handlers.host_action(
        std::move(request),
        jsonrpc::Responder::local("_corvane/host_action", [&out](jsonrpc::RpcResult<nlohmann::ordered_json> r) {
          // A JSON-RPC error is kept under a key of its own, so it cannot be taken for an action
          // result when the two routes are compared.
          out = r ? json::parse(r->dump()) : json{{"rpcError", r.error().text()}};
        })));
    return out;
  }
  // Gives "status: message", with nothing after the colon and space when the message is null. The
  // message key itself must be present, because operator[] on a const object does not add one.
  static std::string outcome(const json& r) {
    return r.value("status", "") + ": " + (r["message"].is_string() ? r["message"].get<std::string>() : "");
  }
  // Returns -1 when the query fails, a value no expected count can equal.
  std::int64_t stored_artifacts() {
    auto n = rt_.block_on(db_->run([](services::db::Connection& c) {
      return c.query_i64("SELECT COUNT(*) FROM artifacts", {});
    }));
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  shell::WindowServer server_;
  std::shared_ptr<ha::HostToolsServer> tools_;
  worker::ConnectionRequests requests_;
  std::string authorization_;
};

TEST_F(HostToolsServerTest, OnlyTheStartsOwnSecretMayCall) {
  // With the turn open, a refusal below can come only from the checks on the caller and not from
  // the turn gate.
  open_gate();
  // The one call that is let through only lists tools. It stores nothing, so any artifact row at
  // the end must come from a call that should have been refused.
  const std::string list = rpc("tools/list", json::object());
  const std::string register_call =
      rpc("tools/call", {{"name", "register_artifact"}, {"arguments", {{"path", "docs/plan.md"}, {"title", "Plan"}}}});
  // A secret of the right form made by a second server object. It shows that the value has to
  // belong to this server, not merely look like one.
  const std::string other = ha::HostToolsServer::create(rt_.executor(), "http://x")->offer({}).server["headers"][0]["value"].get<std::string>();
  struct Case {
    const char* name;
    Call call;
    unsigned status;
  };
  // The refusals differ by cause: a missing or unknown secret gives 401, while a foreign Host or
  // any of the tested Origins gives 403 even with the right secret. substr(7) cuts off "Bearer "
  // and leaves the bare secret. GET is refused with 405.
  const std::vector<Case> cases = {
      {"no secret", {http::verb::post, std::nullopt, register_call}, 401},
      {"a wrong secret", {http::verb::post, "Bearer " + std::string(64, 'a'), register_call}, 401},
      {"the secret of another server's start", {http::verb::post, other, register_call}, 401},
      {"the secret without its scheme", {http::verb::post, authorization_.substr(7), register_call}, 401},
      {"the launch page's origin", {http::verb::post, authorization_, register_call, std::nullopt, "http://127.0.0.1"}, 403},
      {"another host name", {http::verb::post, authorization_, register_call, "localhost:1"}, 403},
      {"a stream of server messages", {http::verb::get, authorization_, ""}, 405},
      {"the right secret", {http::verb::post, authorization_, list}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(server_.port(), c.call).status, c.status);
  }
  EXPECT_EQ(stored_artifacts(), 0) << "a refused call reached the handler";

  // The secret ends with the connection.
  requests_.host_tools.reset();
  // Destroying the offer is what withdraws the secret; no separate call is needed. The header that
  // got 200 in the table now gets 401.
  EXPECT_EQ(tools_->offers(), 0u);
  EXPECT_EQ(send(server_.port(), {http::verb::post, authorization_, list}).status, 401u);
}

TEST_F(HostToolsServerTest, TheClientSeesAnMcpServerWithTheThreeTools) {
  const json entry = requests_.host_tools->server;
  EXPECT_EQ(entry["type"], "http");
  EXPECT_EQ(entry["name"], "corvane");
  // The path is spelled out here instead of using the constant, so a change of the public address
  // makes this test fail.
  EXPECT_EQ(entry["url"], server_.origin() + "/mcp/host-actions");
  EXPECT_EQ(requests_.host_tools->allow_rule, "mcp__corvane");

  json init = json::parse(send(server_.port(), {http::verb::post, authorization_,
                                                rpc("initialize", {{"protocolVersion", "2025-03-26"},
                                                                   {"capabilities", json::object()},
                                                                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}})})
                              .body);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  // A notification carries no id, so rpc() cannot build it. The server accepts it with 202 and
  // there is no JSON-RPC answer to parse.
  HttpReply notified = send(server_.port(), {http::verb::post, authorization_,
                                             json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump()});
  EXPECT_EQ(notified.status, 202u);
  json listed = json::parse(send(server_.port(), {http::verb::post, authorization_, rpc("tools/list", json::object())}).body);
  std::vector<std::string> names;
  for (const json& t : listed["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  // A vector comparison, so the order of the tools is fixed as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"open_file", "open_turn_review", "register_artifact"}));
  json unknown = json::parse(send(server_.port(), {http::verb::post, authorization_,
                                                   rpc("tools/call", {{"name", "rm"}, {"arguments", json::object()}})})
                                 .body);
  // An unknown tool is a JSON-RPC error, invalid params, and not a tool result with isError set.
  // An unknown method gets -32601, method not found, below.
  EXPECT_EQ(unknown["error"]["code"], -32602);
  json missing = json::parse(send(server_.port(), {http::verb::post, authorization_, rpc("resources/list", json::object())}).body);
  EXPECT_EQ(missing["error"]["code"], -32601);
}

TEST_F(HostToolsServerTest, AToolCallIsTheExtensionRequestWithItsChecksAndTexts) {
  struct Case {
    const char* name;
    bool gate_open;
    ha::HostActionName action;
    const char* tool;
    json arguments;
    // Empty means that the text is not fixed for this case; the tool's answer must still equal
    // that of the extension request.
    std::string expected;
  };
  using N = ha::HostActionName;
  const std::vector<Case> cases = {
      {"outside the turn", false, N::RegisterArtifact, "register_artifact",
       {{"path", "docs/plan.md"}, {"title", "Plan"}},
       "unavailable: Corvane host actions are available only for the active local desktop turn"},
      {"a path that leaves the project", true, N::RegisterArtifact, "register_artifact",
       {{"path", "../outside.md"}, {"title", "Outside"}}, "error: Project path resolves outside project root"},
      {"an absolute path", true, N::RegisterArtifact, "register_artifact",
       {{"path", (dir_.path() / "outside.md").string()}, {"title", "Outside"}}, "error: Project path must be relative"},
      {"not Markdown", true, N::RegisterArtifact, "register_artifact", {{"path", "docs/plan.txt"}, {"title", "Plan"}},
       "error: Only Markdown Artifact files are supported"},
      {"a missing file", true, N::RegisterArtifact, "register_artifact", {{"path", "docs/gone.md"}, {"title", "Gone"}},
       "error: Cannot register the Artifact: Artifact file is unavailable"},
      {"an unknown argument", true, N::RegisterArtifact, "register_artifact",
       {{"path", "docs/plan.md"}, {"title", "Plan"}, {"force", true}}, ""},
      {"a folder to open", true, N::OpenFile, "open_file", {{"path", "docs"}}, "error: The requested path is a directory"},
      {"a registration", true, N::RegisterArtifact, "register_artifact", {{"path", "docs/plan.md"}, {"title", " Plan "}},
       "registered: Artifact registered"},
  };
  // Each case runs the same arguments by both routes, first as a tool over HTTP and then as the
  // extension request. The action and tool columns must therefore name the same action.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the gate that an earlier case may have left open, so each row decides for itself.
    w_.cells->host_action_turn = 0;
    if (c.gate_open) open_gate();
    auto [tool, failed] = call_tool(c.tool, c.arguments);
    json extension = extension_request(c.action, c.arguments);
    if (!c.expected.empty()) EXPECT_EQ(outcome(tool), c.expected);
    // Registration is the only success in this table. A row in which a window shows something
    // would end in another good status and would need a different check here.
    EXPECT_EQ(failed, tool["status"] != "registered");
    // The same answer but for the fresh id a registration gets each time.
    tool.erase("requestId");
    extension.erase("requestId");
    EXPECT_EQ(tool, extension);
  }
  // Only the last case gets as far as storing. Both its routes register the same file, which
  // updates one row but announces the change twice, so the event count below is 2 and the refused
  // cases add none.
  EXPECT_EQ(stored_artifacts(), 1) << "one row, registered twice";
  std::size_t announced = 0;
  for (const auto& [event, text] : sink_.texts())
    if (event == services::artifacts::kArtifactsChangedEvent) ++announced;
  EXPECT_EQ(announced, 2u);
}

TEST_F(HostToolsServerTest, TheSessionCarriesTheToolsOnlyForAnAgentThatTakesHttpServers) {
  struct Case {
    const char* name;
    bool http;
    bool restored;
  };
  // The first entry has the same name as the application's own tools server and must be replaced;
  // "docs" must survive.
  const json given_servers = json::array({{{"name", "corvane"}, {"command", "/bin/true"}, {"args", json::array()}, {"env", json::array()}},
                                           {{"name", "docs"}, {"command", "/bin/true"}, {"args", json::array()}, {"env", json::array()}}});
  const json given_meta = {{"claudeCode", {{"options", {{"allowedTools", {"Read"}}}}}}};
  for (const Case& c : {Case{"a new session", true, false}, Case{"a restored session", true, true},
                        Case{"an agent without HTTP servers", false, false}}) {
    SCOPED_TRACE(c.name);
    // An agent without HTTP support gets no mcpCapabilities at all, so absence has to be read as
    // no. loadSession is needed for the restored case.
    json caps = {{"loadSession", true}};
    if (c.http) caps["mcpCapabilities"] = {{"http", true}, {"sse", false}};
    // A copy, used both to start the worker and to check what the agent received.
    const worker::HostToolsEntry tools = *requests_.host_tools;
    start_worker({{"initialize", {{"result", {{"protocolVersion", 1}, {"agentCapabilities", caps}}}}}},
                 [&](worker::WorkerParams& p) {
                   p.startup.host_tools = tools;
                   // The startup parameters take ordered JSON, so the values go through text to
                   // change type.
                   p.startup.mcp_servers = nlohmann::ordered_json::parse(given_servers.dump());
                   p.startup.session_meta = nlohmann::ordered_json::parse(given_meta.dump());
                   // A stored session id makes the worker send session/load instead of
                   // session/new. The merge of servers and rules has to happen in both.
                   if (c.restored) p.startup.history = std::optional<std::string>("stored-1");
                 });
    ASSERT_TRUE(wait_ready());
    auto calls = recorded_calls(c.restored ? "session/load" : "session/new");
    ASSERT_EQ(calls.size(), 1u);
    const json& params = calls[0]["params"];
    if (c.http) {
      // Two given servers, minus the one named "corvane", plus the tools entry, which goes last
      // after "docs".
      ASSERT_EQ(params["mcpServers"].size(), 2u) << "the given server of the same name gives way";
      EXPECT_EQ(params["mcpServers"][0]["name"], "docs");
      EXPECT_EQ(params["mcpServers"][1], json::parse(tools.server.dump()));
      // The allow rule is added after the rules already given; "Read" is kept.
      EXPECT_EQ(params["_meta"]["claudeCode"]["options"]["allowedTools"], (json{"Read", "mcp__corvane"}));
    } else {
      // Without HTTP support both values arrive untouched. The given "corvane" server stays too,
      // since nothing takes its place.
      EXPECT_EQ(params["mcpServers"], given_servers);
      EXPECT_EQ(params["_meta"], given_meta);
    }
    // Each round starts its own worker and agent process, so the ones of this round are taken down
    // before the next begins.
    w_.connection.reset();
    (void)join_worker();
    client_->close();
    (void)rt_.block_on(process_->close());
    // The first and third rounds both look for session/new and expect exactly one call, so no
    // record may carry over between rounds.
    std::filesystem::remove(record_);
    w_.cells = std::make_shared<worker::ConnectionCells>();
  }
}

}  // namespace host_tools_server_test
}  // namespace corvane::acp::testing
