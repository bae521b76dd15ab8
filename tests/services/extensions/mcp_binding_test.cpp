// The MCP configuration rules and the session binding: which server a configuration names, the one transport
// rule that the test and the session share, the save check, an agent settings file's servers,
// and the entry each stored server becomes (or why it is left out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json_strict.h"
#include "services/extensions/mcp_binding.h"
#include "services/extensions/mcp_spec.h"
#include "services/lumidex/capability_mcp.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace mcp_binding_test {

using corvane::test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// The result is unwrapped unchecked, so the texts given here must be valid strict JSON.
json parse(const std::string& text) { return parse_json_strict(text).value(); }

// Builds an enabled row with no spec error. Id and source matter as much as the spec, since the
// binding decides by source which placeholders and programs it replaces.
McpServerConfig server(std::string id, std::string source, const std::string& spec) {
  McpServerConfig c;
  c.id = std::move(id);
  c.source = std::move(source);
  c.enabled = true;
  c.spec = parse(spec);
  return c;
}

TEST(McpSpec, TheServerObjectASpecNames) {
  struct Row {
    const char* spec;
    const char* expected;
  };
  // The first row lists "b" first yet gives "A": keys are taken in sorted order. In the second,
  // the first key "a" is no object, so the whole spec comes back unchanged instead of falling
  // through to "b". A map without the mcpServers wrapper also works, and there "x" is passed over
  // because its url is blank.
  const Row rows[] = {
      {R"({"mcpServers":{"b":{"command":"B"},"a":{"command":"A"}}})", R"({"command":"A"})"},
      {R"({"mcpServers":{"a":1,"b":{"command":"x"}}})", R"({"mcpServers":{"a":1,"b":{"command":"x"}}})"},
      {R"({"x":{"url":" "},"y":{"url":"https://y"}})", R"({"url":"https://y"})"},
      {R"({"command":"bare"})", R"({"command":"bare"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(resolve_mcp_servers_map(parse(r.spec)), parse(r.expected)) << r.spec;
}

TEST(McpSpec, OneTransportRuleForTestAndSession) {
  struct Row {
    const char* server;
    std::optional<McpTransport> transport;
  };
  // A type given as a string decides, and its own field must be present: "stdio" needs a command,
  // "http" a url, and "HTTP" is unknown because case counts. A type that is no string, such as 5,
  // is ignored. Without a type, command wins over url, and a command of blanks counts as absent,
  // so the url beside it is used.
  const Row rows[] = {
      {R"({"command":"x"})", McpTransport::stdio},
      {R"({"url":"https://h/mcp"})", McpTransport::http},  // no type: a url reaches it over HTTP
      {R"({"command":"x","url":"https://h"})", McpTransport::stdio},
      {R"({"type":"sse","command":"x","url":"https://h"})", McpTransport::sse},
      {R"({"type":"http","url":"https://h"})", McpTransport::http},
      {R"({"type":"HTTP","url":"https://h"})", std::nullopt},
      {R"({"type":"stdio","url":"https://h"})", std::nullopt},
      {R"({"type":"http","command":"x"})", std::nullopt},
      {R"({"type":5,"command":"x"})", McpTransport::stdio},
      {R"({"command":"  ","url":"https://h"})", McpTransport::http},
      {R"({"command":"  "})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(mcp_server_transport(parse(r.server)), r.transport) << r.server;
}

TEST(McpSpec, SaveChecksInTheirOrder) {
  struct Row {
    const char* id;
    const char* spec;
    const char* error;  // "" passes
  };
  // The first row breaks two rules at once, a blank id and a spec that is an array, and reports
  // the id, which fixes the order of the checks. An empty server map and an unknown type both end
  // in the same message as a blank command.
  const Row rows[] = {
      {"  ", R"([])", "MCP server id is required"},
      {"a", R"([])", "MCP server spec must be a JSON object"},
      {"a", R"({"command":"   "})", "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)"},
      {"a", R"({"mcpServers":{}})", "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)"},
      {"a", R"({"type":"HTTP","url":"x"})", "MCP server spec must have either 'command' (stdio) or 'url' (http/sse)"},
      {"a", R"({"url":" x "})", ""},
      {"a", R"({"mcpServers":{"a":{"command":"node"}}})", ""},
  };
  for (const Row& r : rows) {
    Status s = McpServerSpec::validate(server(r.id, "local", r.spec));
    EXPECT_EQ(s.ok() ? "" : s.error().message, r.error) << r.spec;
  }
}

TEST(McpSpec, SettingsFileServersCarryNoValuesOfTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  std::ofstream(file) << R"({"mcpServers":{
      "b":{"command":" run ","args":["-x",3,"y"],"env":{"TOKEN":"secret"},"cwd":" /w "},
      "a":{"command":"plain","args":[],"env":{}},
      "c":{"command":"  "}}})";
  // Servers come back sorted by id, with "c" left out for its blank command. For "b" the command
  // and cwd are trimmed, the number 3 is dropped from the args, and the env name TOKEN stays with
  // an empty value. Empty args and env are omitted, as "a" shows.
  auto regs = parse_claude_mcp_servers(file);
  ASSERT_TRUE(regs.ok()) << regs.error().message;
  ASSERT_EQ(regs->size(), 2u);
  EXPECT_EQ((*regs)[0].id, "a");
  EXPECT_EQ((*regs)[0].spec_json, R"({"mcpServers":{"a":{"command":"plain"}}})");
  EXPECT_EQ((*regs)[1].spec_json,
            R"({"mcpServers":{"b":{"command":"run","args":["-x","y"],"env":{"TOKEN":""},"cwd":"/w"}}})");
  EXPECT_EQ((*regs)[1].source, "claudeSettings");

  // The temporary stream closes at the end of the statement, so the new content is on disk before
  // the next parse. Settings without servers give an empty list, not an error.
  std::ofstream(file, std::ios::trunc) << R"({"permissions":{}})";
  EXPECT_TRUE(parse_claude_mcp_servers(file)->empty());
  std::ofstream(file, std::ios::trunc) << "{";
  // A find that starts at position 0 and must return 0 is a prefix test; the parser's own detail
  // may follow the path.
  EXPECT_EQ(parse_claude_mcp_servers(file).error().message.rfind("Failed to parse Claude settings " + file.string(), 0), 0u);
  EXPECT_EQ(parse_claude_mcp_servers(dir.path() / "none.json").error().message.rfind("Failed to read Claude settings ", 0), 0u);
}

// The tests change the context between calls, and each bind sees its state at that moment. A new
// fixture is built for each test, so neither TFS values nor a node program carry over.
class McpBinding : public ::testing::Test {
 protected:
  std::optional<json> bind(const McpServerConfig& c) { return builtin_mcp_runtime_command(context, c); }
  McpBindingContext context;
  TempDir dir;
};

TEST_F(McpBinding, EntriesTakeTheSessionShapes) {
  // The env object becomes a list of name and value pairs sorted by name, so "A" precedes "B"
  // although written after it. The number in the args and the one in the env are dropped, and cwd
  // has no place in the entry.
  auto stdio = bind(server("s", "local", R"({"mcpServers":{"s":{"command":"/bin/sh","args":["a",1,"b"],
      "env":{"B":"2","A":"1","N":5},"cwd":"/tmp"}}})"));
  ASSERT_TRUE(stdio);
  EXPECT_EQ(*stdio, parse(R"({"name":"s","command":"/bin/sh","args":["a","b"],
      "env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})"));

  // Headers take the same list shape as env, a null header is left out, and the url loses its
  // surrounding blanks.
  auto http = bind(server("h", "local", R"({"url":" https://h/mcp ","headers":{"X":"1","Auth":"t","N":null}})"));
  ASSERT_TRUE(http);
  EXPECT_EQ(*http, parse(R"({"type":"http","name":"h","url":"https://h/mcp",
      "headers":[{"name":"Auth","value":"t"},{"name":"X","value":"1"}]})"));

  auto sse = bind(server("e", "local", R"({"type":"sse","command":"ignored","url":"http://127.0.0.1:1/sse"})"));
  ASSERT_TRUE(sse);
  EXPECT_EQ((*sse)["type"], "sse");
  EXPECT_FALSE(sse->contains("command"));

  // A bare name is looked up on PATH; one found nowhere is handed over as written.
  auto searched = bind(server("p", "local", R"({"command":"sh"})"));
  ASSERT_TRUE(searched);
  EXPECT_TRUE(fs::path((*searched)["command"].get<std::string>()).is_absolute());
  auto missing = bind(server("m", "local", R"({"command":"no-such-program-here"})"));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["command"], "no-such-program-here");

  // The upper-case type matches no transport, so there is no shape to build and the result is
  // empty.
  EXPECT_FALSE(bind(server("u", "local", R"({"type":"HTTP","url":"https://h"})")));
  McpServerConfig damaged = server("d", "local", "{}");
  // The spec error alone has to stop the binding, whatever the spec holds.
  damaged.spec_error = CommandError{"MCP_SPEC_DAMAGED", "x"};
  EXPECT_FALSE(bind(damaged)) << "a damaged row is never handed to the agent";
}

TEST_F(McpBinding, TfsValuesReachOnlyTheTfsPackagesServers) {
  // The key's own value contains the collection placeholder, which shows the order of replacement:
  // "${TFS_KEY}" first becomes "tok-${TFS_DEFAULT_COLLECTION}", then the collection is filled in,
  // giving "tok-Coll". In the second entry both occurrences are replaced.
  context.tfs = TfsBindingValues{"tok-${TFS_DEFAULT_COLLECTION}", "Coll"};
  const char* spec = R"({"command":"x","env":{"A":"${TFS_KEY}","C":"${TFS_DEFAULT_COLLECTION}/${TFS_DEFAULT_COLLECTION}","B":5}})";
  auto tfs = bind(server("t", "tfsBuiltin", spec));
  ASSERT_TRUE(tfs);
  EXPECT_EQ((*tfs)["env"], parse(R"([{"name":"A","value":"tok-Coll"},{"name":"C","value":"Coll/Coll"}])"));
  for (const char* source : {"local", "marketplace", "builtIn"}) {
    auto other = bind(server("t", source, spec));
    ASSERT_TRUE(other) << source;
    EXPECT_EQ((*other)["env"][0]["value"], "${TFS_KEY}") << source;
  }
  // Missing TFS values do not drop the server; it is bound with the placeholder as written.
  context.tfs.reset();
  EXPECT_EQ((*bind(server("t", "tfsBuiltin", spec)))["env"][0]["value"], "${TFS_KEY}");
}

// Where the binding leaves "${TFS_KEY}" as written, by source and place: the note the MCP list shows.
TEST(McpTfsKey, LeftUnfilledWhereTheBindingDoesNotFillIt) {
  struct Row {
    const char* source;
    const char* spec;
    bool unfilled;
  };
  // For tfsBuiltin, env values of a command server are filled, even inside longer text, but args
  // and url servers are not. For marketplace three things must hold: the server is named as the
  // row's id "m", the env name is TFS_PAT, and the value is exactly the placeholder. So
  // "x-${TFS_KEY}" and a server named "other" count as unfilled. An env name TFS_KEY without the
  // placeholder does not count.
  const Row rows[] = {
      {"local", R"({"command":"x","env":{"T":"${TFS_KEY}"}})", true},
      {"local", R"({"mcpServers":{"m":{"command":"x","args":["--pat=${TFS_KEY}"]}}})", true},
      {"local", R"({"url":"https://h","headers":{"Authorization":"Bearer ${TFS_KEY}"}})", true},
      {"local", R"({"command":"x","env":{"T":"${TFS_DEFAULT_COLLECTION}","TFS_KEY":"v"}})", false},
      {"builtIn", R"({"command":"x","env":{"T":"${TFS_KEY}"}})", true},
      {"tfsBuiltin", R"({"command":"x","env":{"T":"a-${TFS_KEY}"}})", false},
      {"tfsBuiltin", R"({"command":"x","args":["${TFS_KEY}"]})", true},
      {"tfsBuiltin", R"({"url":"https://h","env":{"T":"${TFS_KEY}"}})", true},
      {"marketplace", R"({"mcpServers":{"m":{"command":"x","env":{"TFS_PAT":"${TFS_KEY}"}}}})", false},
      {"marketplace", R"({"mcpServers":{"m":{"command":"x","env":{"OTHER":"${TFS_KEY}"}}}})", true},
      {"marketplace", R"({"mcpServers":{"m":{"command":"x","env":{"TFS_PAT":"x-${TFS_KEY}"}}}})", true},
      {"marketplace", R"({"mcpServers":{"other":{"command":"x","env":{"TFS_PAT":"${TFS_KEY}"}}}})", true},
  };
  for (const Row& r : rows) EXPECT_EQ(mcp_tfs_key_left_unfilled(server("m", r.source, r.spec)), r.unfilled) << r.source << " " << r.spec;
  McpServerConfig damaged = server("d", "local", "{}");
  // The placeholder stands in the error text on purpose: a damaged row answers false and its
  // message is not searched.
  damaged.spec_error = CommandError{"MCP_SPEC_DAMAGED", "${TFS_KEY}"};
  EXPECT_FALSE(mcp_tfs_key_left_unfilled(damaged));
}

TEST_F(McpBinding, InstalledPackagesGetTheirReferencesTheRuntimesNodeAndNeedTheirFolder) {
  context.tfs = TfsBindingValues{"tok", "Coll"};
  // A plain file without execute permission is enough to stand for the runtime's node here.
  const fs::path node = dir.path() / "node";
  std::ofstream(node) << "#!/bin/sh\n";
  context.node_program = node;
  const fs::path package = dir.path() / "pkg";
  fs::create_directories(package);
  // The cwd is spliced in from the temporary folder, because an installed package is bound only
  // while that folder exists.
  const std::string spec = R"({"mcpServers":{"m":{"command":"node","args":["s.mjs"],"cwd":")" + package.string() +
                           R"(","env":{"TFS_PAT":"${TFS_KEY}","TFS_DEFAULT_COLLECTION":"${TFS_DEFAULT_COLLECTION}",)"
                           R"("OTHER":"${TFS_KEY}","TFS_PAT_COPY":"x-${TFS_KEY}"}}}})";
  // A marketplace package: only the two entries its installer wrote get the values.
  auto market = bind(server("m", "marketplace", spec.c_str()));
  ASSERT_TRUE(market);
  EXPECT_EQ((*market)["command"], node.string());
  EXPECT_EQ((*market)["env"], parse(R"([{"name":"OTHER","value":"${TFS_KEY}"},{"name":"TFS_DEFAULT_COLLECTION","value":"Coll"},
      {"name":"TFS_PAT","value":"tok"},{"name":"TFS_PAT_COPY","value":"x-${TFS_KEY}"}])"));
  // A tfsBuiltin row has no list of permitted names, unlike the marketplace row above. Index 2 is
  // TFS_PAT, as the env is sorted: OTHER, TFS_DEFAULT_COLLECTION, TFS_PAT, TFS_PAT_COPY.
  auto tfs = bind(server("m", "tfsBuiltin", spec.c_str()));
  ASSERT_TRUE(tfs);
  EXPECT_EQ((*tfs)["command"], node.string());
  EXPECT_EQ((*tfs)["env"][2], parse(R"({"name":"TFS_PAT","value":"tok"})"));

  // The package folder gone (deleted from its panel): left out, the same spec of a user's own
  // server is not.
  fs::remove_all(package);
  EXPECT_FALSE(bind(server("m", "marketplace", spec.c_str())));
  EXPECT_FALSE(bind(server("m", "tfsBuiltin", spec.c_str())));
  EXPECT_TRUE(bind(server("m", "local", spec.c_str())));
}

TEST_F(McpBinding, BuiltInNodeServersRunOnTheRuntimesNode) {
  // The last path component is compared without regard to case and with an optional ".exe", and
  // the whole name must match, so "nodejs" fails.
  EXPECT_TRUE(is_node_command("NODE.EXE"));
  EXPECT_TRUE(is_node_command("/opt/x/Node.exe"));
  EXPECT_TRUE(is_node_command("node"));
  EXPECT_FALSE(is_node_command("nodejs"));

  const fs::path node = dir.path() / "node";
  std::ofstream(node) << "#!/bin/sh\n";
  const char* spec = R"({"mcpServers":{"b":{"command":"node","args":["server.js"]}}})";
  context.node_program = node;
  auto bound = bind(server("b", "builtIn", spec));
  ASSERT_TRUE(bound);
  EXPECT_EQ((*bound)["command"], node.string());
  EXPECT_EQ((*bound)["args"], parse(R"(["server.js"])"));

  // The source decides: the same spec under "local" keeps its own "node", and the user's PATH
  // applies to it.
  auto local = bind_builtin_mcp_node_command("b", "local", parse(spec), node);
  EXPECT_EQ((*local)["mcpServers"]["b"]["command"], "node") << "a user's own server is not rebound";

  // Without a usable node the built-in server is left out; it does not fall back to a "node" found
  // on PATH. The direct call below shows the error behind that empty result.
  context.node_program = dir.path();  // a folder is no program
  EXPECT_FALSE(bind(server("b", "builtIn", spec)));
  EXPECT_EQ(bind_builtin_mcp_node_command("b", "builtIn", parse(spec), dir.path() / "gone").error().message,
            "Corvane Sidecar Node is not ready for built-in MCP b");
}

TEST_F(McpBinding, TheCapabilityTokenTravelsOnlyToHttpsOrLoopback) {
  const char* tmpl = R"({"mcpServers":{"lumidex-capability":{"command":"x","headers":{"Old":"1"}}}})";
  const McpServerConfig capability = server("lumidex-capability", "builtIn", tmpl);
  std::string url = "https://cap.example.test/mcp";
  std::optional<lumidex::CapabilityMcpSettings> settings;
  // The hook captures settings and url by reference, so the assignments further down change what
  // the next bind sees without setting the hook again.
  context.owned_spec = [&](const McpServerConfig& c, const json& spec) {
    return lumidex::capability_server_spec(c.id, spec, settings, [&]() -> Result<std::string> { return url; });
  };
  EXPECT_FALSE(bind(capability)) << "no credentials: left out even when enabled";

  settings = lumidex::CapabilityMcpSettings{"ldec_abc", "p1"};
  auto entry = bind(capability);
  ASSERT_TRUE(entry);
  // The template's command and its "Old" header are gone: the entry is built anew from the url and
  // the credentials, not merged into the template.
  EXPECT_EQ(*entry, parse(R"({"type":"http","name":"lumidex-capability","url":"https://cap.example.test/mcp",
      "headers":[{"name":"Authorization","value":"Bearer ldec_abc"},{"name":"X-Project-Id","value":"p1"}]})"));
  // Plain http is accepted for a loopback address; two lines below, the same scheme with a remote
  // host leaves the server out.
  url = "http://127.0.0.1:4000/mcp";
  EXPECT_TRUE(bind(capability));
  url = "http://cap.example.test/mcp";
  EXPECT_FALSE(bind(capability));

  struct Row {
    lumidex::CapabilityMcpSettings settings;
    const char* tmpl;
    const char* url;
    const char* error;
  };
  // Each row breaks a single rule and keeps the rest valid, so the message names the rule under
  // test. The prefix "ldec_" with nothing after it is refused like a wrong prefix, and a project
  // id of blanks counts as empty.
  const Row rows[] = {
      {{"ldec_", "p"}, tmpl, "https://h", "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）"},
      {{"xdec_abc", "p"}, tmpl, "https://h", "Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）"},
      {{"ldec_a", " "}, tmpl, "https://h", "X-Project-Id 不能为空"},
      {{"ldec_a", "p"}, R"({"mcpServers":{}})", "https://h", "lumidex-capability mcp.json 缺少对应 server spec"},
      {{"ldec_a", "p"}, tmpl, "http://h", "能力网关地址必须使用 https"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(lumidex::build_capability_mcp_spec(parse(r.tmpl), r.settings, r.url).error().message, r.error)
        << r.error;
}

}  // namespace mcp_binding_test
}  // namespace corvane::services::extensions
