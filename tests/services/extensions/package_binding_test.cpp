// A package's MCP servers bound to the folder they run from: which arguments are joined to it,
// which are left as they are, and the server dropped when a join leaves the folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json_strict.h"
#include "services/extensions/builtin_sync.h"

namespace corvane::services::extensions {
namespace package_binding_test {

using nlohmann::json;

json parse(const std::string& text) { return parse_json_strict(text).value(); }

// In nlohmann brace lists, a list whose elements are all pairs starting with a string becomes an
// object. The argument goes through json::array so that "args" is a list even with a single entry.
json one_server_with_arg(const std::string& arg) {
  return json{{"mcpServers", {{"s", {{"command", "node"}, {"args", json::array({arg})}}}}}};
}

TEST(BindMcpConfigToPackageDir, JoinsOnlyRelativePathArguments) {
  const std::string pkg = "/opt/pkgs/tool";
  struct Row {
    const char* arg;
    std::string expected;
  };
  // An argument is joined when it holds a separator and is neither absolute, an option nor a URL.
  // The join is resolved as text: "a/../b.js" becomes /opt/pkgs/tool/b.js. Backslashes turn into
  // slashes only in joined arguments, so the \\server row keeps its own. "C:/tools/x.js" counts as
  // absolute on every platform, and the leading dash decides for "--config=conf/x.json" although
  // it contains a slash.
  const Row rows[] = {
      {"dist/index.js", pkg + "/dist/index.js"},
      {"./dist/index.js", pkg + "/dist/index.js"},
      {"lib\\win\\main.js", pkg + "/lib/win/main.js"},
      {"a/../b.js", pkg + "/b.js"},
      {"index.js", "index.js"},  // no separator: a name, not a path
      {"/usr/bin/x", "/usr/bin/x"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"-c", "-c"},
      {"--config=conf/x.json", "--config=conf/x.json"},
      {"https://host/p", "https://host/p"},
      {"file://x/y", "file://x/y"},
      {"C:/tools/x.js", "C:/tools/x.js"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> dropped;
    const json bound = bind_mcp_config_to_package_dir(one_server_with_arg(row.arg), pkg, &dropped);
    // at() throws on a missing key, so a server dropped by mistake fails here.
    const json& server = bound.at("mcpServers").at("s");
    EXPECT_EQ(server.at("args"), json::array({row.expected})) << row.arg;
    // The input has no "cwd"; it is set even when the argument stays untouched.
    EXPECT_EQ(server.at("cwd"), pkg) << row.arg;
    EXPECT_TRUE(dropped.empty()) << row.arg;
  }
}

TEST(BindMcpConfigToPackageDir, AJoinThatLeavesTheFolderDropsOnlyThatServer) {
  // In "deep", a/.. returns to /opt/pkg and the next .. reaches /opt, giving /opt/x.js outside the
  // folder. "up" has a good first argument, yet its second one costs the whole server.
  const json config = parse(R"({"mcpServers":{
      "kept":{"command":"node","args":["dist/a.js",7,"--x"],"cwd":"/elsewhere"},
      "up":{"command":"node","args":["dist/ok.js","../sibling/x.js"]},
      "deep":{"command":"node","args":["a/../../x.js"]},
      "odd":"not an object"},
      "other":1})");
  std::vector<std::string> dropped;
  // The trailing slash must not be doubled in joined arguments, while "cwd" keeps it as given.
  const json bound = bind_mcp_config_to_package_dir(config, "/opt/pkg/", &dropped);
  // Sorted so that the check does not depend on the order in which servers are visited.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"deep", "up"}));
  const json& servers = bound.at("mcpServers");
  EXPECT_FALSE(servers.contains("up"));
  EXPECT_FALSE(servers.contains("deep"));
  EXPECT_EQ(servers.at("kept").at("args"), (json{"/opt/pkg/dist/a.js", 7, "--x"}));
  EXPECT_EQ(servers.at("kept").at("cwd"), "/opt/pkg/");
  EXPECT_EQ(servers.at("odd"), "not an object");
  EXPECT_EQ(bound.at("other"), 1);
  // The input is not changed.
  EXPECT_TRUE(config.at("mcpServers").contains("up"));
}

TEST(BindMcpConfigToPackageDir, AConfigWithoutAServerObjectComesBackAsItIs) {
  // In turn: a top-level array, an object without "mcpServers", "mcpServers" of the wrong type,
  // and a bare string.
  for (const char* text : {R"([1,2])", R"({"servers":{}})", R"({"mcpServers":[]})", R"("x")"}) {
    std::vector<std::string> dropped;
    EXPECT_EQ(bind_mcp_config_to_package_dir(parse(text), "/opt/pkg", &dropped), parse(text)) << text;
    EXPECT_TRUE(dropped.empty()) << text;
  }
}

}  // namespace package_binding_test
}  // namespace corvane::services::extensions
