// How a downloaded MCP package's configuration is chosen and bound, the folder names the
// marketplace installs under, the swap's siblings and lock keys, and which failed download of
// a repository tries the next branch.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/http_client.h"
#include "core/json_strict.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/marketplace/records.h"
#include "services/marketplace_install/install.h"
#include "services/marketplace_install/mcp_config.h"
#include "services/packages/package_swap.h"
#include "services/packages/repository_archive.h"
#include "services/tfs_client/repo_client.h"
#include "support/mock_http_server.h"
#include "support/test_util.h"

namespace corvane::services::marketplace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// std::ofstream does not create missing folders, so the parent tree is made first. The stream is a
// temporary that closes at the end of the statement, so the text is on disk before the next line
// runs. Writing the same path again replaces the old content.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// These two configurations differ only in whether their one server has a command, so a case can
// vary that property alone while the file names stay the same.
constexpr std::string_view kCommandServers = R"({"mcpServers":{"a":{"command":"node","args":["x.js"]}}})";
constexpr std::string_view kUrlServers = R"({"mcpServers":{"a":{"url":"http://127.0.0.1:1/mcp"}}})";

// Selection runs in stages: the two marker names come first, then the remaining root JSON files
// compete, those whose servers can be started by a command ahead of url-only ones, and the name
// rank settles the rest.
TEST(MarketplacePackageConfig, TheConfigurationFileIsChosenByMarkerCommandAndNameRank) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string_view>> files;
    std::string expected;  // a file name, or "error: " + the start of the text
  };
  // Each rank case sets two neighbouring ranks against each other, so together they pin the whole
  // order: 0 mcp.config.example.json, 1 mcp.config.json, 2 mcp.example.json, 20
  // mcp.http.config.example.json, 21 mcp.http.config.json, 50 for other names. The command test
  // outweighs rank: a url-only file of rank 0 loses to a command file of rank 1. Two files of rank
  // 50 tie, and the error lists them sorted although b.json was written first. In half.json one
  // server without a command disqualifies the whole file.
  const std::vector<Case> cases = {
      {"mcp.json wins over everything", {{"mcp.json", kUrlServers}, {"mcp.config.json", kCommandServers}}, "mcp.json"},
      {"the template next", {{"mcp-config.template.json", "{}"}, {"servers.json", kCommandServers}},
       "mcp-config.template.json"},
      {"one root file", {{"servers.json", kCommandServers}}, "servers.json"},
      {"rank 0 over rank 1", {{"mcp.config.json", kCommandServers}, {"mcp.config.example.json", kCommandServers}},
       "mcp.config.example.json"},
      {"rank 1 over 2", {{"mcp.example.json", kCommandServers}, {"MCP.CONFIG.JSON", kCommandServers}},
       "MCP.CONFIG.JSON"},
      {"rank 2 over 20", {{"mcp.http.config.example.json", kCommandServers}, {"mcp.example.json", kCommandServers}},
       "mcp.example.json"},
      {"rank 20 over 21", {{"mcp.http.config.json", kCommandServers}, {"mcp.http.config.example.json", kCommandServers}},
       "mcp.http.config.example.json"},
      {"rank 21 over 50", {{"other.json", kCommandServers}, {"mcp.http.config.json", kCommandServers}},
       "mcp.http.config.json"},
      {"a command beats a better rank of url-only servers",
       {{"mcp.config.example.json", kUrlServers}, {"mcp.config.json", kCommandServers}}, "mcp.config.json"},
      {"a tie is refused", {{"b.json", kCommandServers}, {"a.json", kCommandServers}},
       "error: Multiple MCP configuration candidates found: a.json, b.json. Please provide"},
      {"excluded names and unusable servers are no candidates",
       {{"Package.JSON", kCommandServers},
        {"tsconfig.json", kCommandServers},
        {"half.json", R"({"mcpServers":{"a":{"command":"node"},"b":{"args":[]}}})"},
        {"blank.json", R"({"mcpServers":{"a":{"command":"  "}}})"},
        {"empty.json", R"({"mcpServers":{}})"},
        {"broken.json", "{"}},
       "error: MCP repository missing mcp.json or mcp-config.template.json and no unique root JSON file"},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps the files of one case from becoming candidates in the next.
    corvane::test::TempDir dir;
    for (const auto& [name, text] : c.files) write(dir.path() / name, text);
    auto found = locate_mcp_config_file(dir.path());
    const std::string got = found ? found->filename().string() : "error: " + found.error().text();
    // Only the first expected.size() characters are compared, so an error case may stop before the
    // end of the message. substr from 0 clamps when got is shorter, which gives a failed
    // comparison instead of an exception; the full text is printed on failure.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
}

// The search looks at the staging folder first and then at the folder inside it, because a
// repository archive may wrap its content in one folder.
TEST(MarketplacePackageConfig, ThePackageRootIsFoundByMarkerOrByItsOneConfiguration) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string_view>> files;
    std::string expected;  // the root relative to the staging folder, or "error: " + text
  };
  // A marker at the top settles the matter even when a subfolder has one too. Without a top
  // marker, one folder with a single usable file is the root, and two such folders are refused. A
  // tie inside one folder must surface as its own error and not be flattened into the "nothing
  // found" text, since the user has to act differently on each.
  const std::vector<Case> cases = {
      {"marker at the top over a nested one", {{"mcp.json", "{}"}, {"sub/mcp.json", "{}"}}, "."},
      {"marker in the one wrapper folder", {{"repo/mcp.json", "{}"}}, "repo"},
      {"a root file in the wrapper", {{"repo/servers.json", kCommandServers}, {"repo/README.md", "x"}}, "repo"},
      {"two roots", {{"a/servers.json", kCommandServers}, {"b/servers.json", kCommandServers}},
       "error: MCP repository contains multiple package roots"},
      {"a tie inside a folder is told as such",
       {{"repo/x.json", kCommandServers}, {"repo/y.json", kCommandServers}},
       "error: Multiple MCP configuration candidates found: x.json, y.json"},
      {"nothing", {{"repo/README.md", "x"}},
       "error: MCP repository must contain mcp.json or mcp-config.template.json, or exactly one root JSON file"},
  };
  for (const Case& c : cases) {
    corvane::test::TempDir dir;
    for (const auto& [name, text] : c.files) write(dir.path() / name, text);
    auto root = find_mcp_package_root(dir.path());
    // fs::relative of a folder to itself gives ".", which is how the first case names the staging
    // folder as the root.
    const std::string got =
        root ? fs::relative(*root, dir.path()).string() : "error: " + root.error().text();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.what << ": " << got;
  }
  // The marker search also serves other package kinds: the kind and the marker names passed in are
  // what the error text is built from. The README sits one folder down, so neither the top nor the
  // subfolder has a marker.
  corvane::test::TempDir skill;
  write(skill.path() / "s" / "README.md", "x");
  auto none = find_package_root_by_markers(skill.path(), "Skill", {"skill.json", "SKILL.md"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Skill repository must contain skill.json or SKILL.md");
}

TEST(MarketplacePackageConfig, WindowsPathsAndPlaceholdersPointIntoThePackageAndTheTokenBecomesAReference) {
  corvane::test::TempDir pkg;
  // These files must exist before the configuration is read: the expected values keep just the
  // tail of a foreign path that is present in the package. C:\Users\dev\srv\index.js becomes
  // srv/index.js under the root, and C:\data\srv becomes the srv folder that this write creates.
  write(pkg.path() / "srv" / "index.js", "");
  write(pkg.path() / "server.mjs", "");
  // In the raw literal each doubled backslash is a JSON escape, so the parsed argument holds
  // single ones: C:\Users\dev\srv\index.js, and \\host\share\server.mjs for the network path.
  write(pkg.path() / "mcp.config.json", R"({"mcpServers":{
      "weather-tools":{"command":"node",
        "args":["C:\\Users\\dev\\srv\\index.js","\\\\host\\share\\server.mjs","/usr/lib/srv.js","<path>/server.mjs",
                "lib/run.js"],
        "env":{"TFS_PAT":"<TFS token>","TFS_DEFAULT_COLLECTION":"<collection>","KEEP":"<half","LITERAL":"abc",
               "DATA":"C:\\data\\srv"}}}})");
  auto rows = read_marketplace_mcp_servers(pkg.path());
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "weather-tools");
  EXPECT_EQ((*rows)[0].source, "marketplace");
  // The stored spec is text that wraps the server under mcpServers and its own id again, so it has
  // to be parsed and walked down two levels.
  const json server = json::parse((*rows)[0].spec_json)["mcpServers"]["weather-tools"];
  const std::string root = pkg.path().string();
  // An absolute POSIX path is left as it is, while a Windows path, a "<path>" placeholder and a
  // relative path all end up under the package root. lib/run.js is joined to the root even though
  // no such file exists here.
  EXPECT_EQ(server["args"], json({root + "/srv/index.js", root + "/server.mjs", "/usr/lib/srv.js", root + "/server.mjs",
                                  root + "/lib/run.js"}));
  // The token placeholder turns into a reference under another variable name, TFS_KEY, so no token
  // is stored in the spec; the collection keeps its own name. "<half" has no closing bracket and
  // therefore is not a placeholder.
  EXPECT_EQ(server["env"], json({{"TFS_PAT", "${TFS_KEY}"},
                                 {"TFS_DEFAULT_COLLECTION", "${TFS_DEFAULT_COLLECTION}"},
                                 {"KEEP", "<half"},
                                 {"LITERAL", "abc"},
                                 {"DATA", root + "/srv"}}));
  EXPECT_EQ(server["cwd"], root);

  // A POSIX path yields no value, which tells the caller to keep the argument unchanged.
  EXPECT_FALSE(rebase_absolute_path("/opt/x/index.js", pkg.path()));
  EXPECT_EQ(rebase_absolute_path("\\\\?\\C:\\deep\\srv\\index.js", pkg.path()), pkg.path() / "srv" / "index.js");
  // A ".." component does not climb out of the package: the result is still the srv folder below
  // the root.
  EXPECT_EQ(rebase_absolute_path("C:\\..\\srv", pkg.path()), pkg.path() / "srv");
  // Adding mcp.json changes the outcome although mcp.config.json is still valid. The marker wins
  // the selection, and its lack of mcpServers is reported with no fallback to the other file.
  write(pkg.path() / "mcp.json", R"({"servers":{}})");
  auto missing = read_marketplace_mcp_servers(pkg.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "mcp spec missing mcpServers");
}

TEST(MarketplacePackageConfig, FolderNamesSiblingsAndLockKeys) {
  // The lambda takes the name first, but the record is built with the id first; mixing them up
  // would test the fallback instead of the name.
  const auto dir_name = [](std::string name, std::string id) {
    auto r = mcp_install_dir_name(MarketplaceRepository{std::move(id), std::move(name), {}, {}, {}});
    return r ? *r : "error: " + r.error().text();
  };
  // The space and both brackets each become "-", giving "My-Server--v2-", and the dash at the end
  // is then trimmed. Inner dashes are not merged.
  EXPECT_EQ(dir_name("My Server (v2)", "i"), "My-Server--v2");
  EXPECT_EQ(dir_name("Ünicode MCP", "i"), "nicode-MCP");
  // A name with nothing left after trimming, or one made of dots, falls back to the id. The id
  // goes through the same rules, so "." and "///" end in an error instead of a folder outside the
  // intended place.
  EXPECT_EQ(dir_name("---", "id-7"), "id-7");
  EXPECT_EQ(dir_name("..", "id-7"), "id-7");
  EXPECT_EQ(dir_name("..", "."), "error: Invalid Pellora repository id");
  EXPECT_EQ(dir_name("", "///"), "error: Invalid Pellora repository id");

  EXPECT_EQ(packages::work_copy_sibling("/m/weather"), fs::path("/m/weather.tmp"));
  // The suffix replaces an existing extension instead of being appended: tools.beta gives
  // tools.backup, not tools.beta.backup.
  EXPECT_EQ(packages::backup_sibling("/m/tools.beta"), fs::path("/m/tools.backup"));
  // Both folders map to the same siblings, tools.tmp and tools.backup, so they must share one
  // lock; otherwise two installs at once could overwrite each other's work copy or backup.
  EXPECT_EQ(packages::folder_lock_key("/m/tools.alpha"), packages::folder_lock_key("/m/tools.beta"));
  EXPECT_NE(packages::folder_lock_key("/m/tools"), packages::folder_lock_key("/m/weather"));
  // A package named x.tmp or x.backup would occupy the sibling of a package named x, and names
  // made only of dots do not name a folder of their own.
  for (const char* refused : {"x.tmp", "x.backup", ".", "..", "..."})
    EXPECT_FALSE(packages::check_install_folder_name(refused).ok()) << refused;
  EXPECT_TRUE(packages::check_install_folder_name("tools.beta").ok());

  // The repository id and branch travel percent-encoded; the collection's trailing "/" goes.
  EXPECT_EQ(packages::repository_zip_url("http://h/tfs/Pellora//", "MCP", "my repo?", "feature/x&y"),
            "http://h/tfs/Pellora/MCP/_apis/git/repositories/my%20repo%3F/items?scopePath=/"
            "&versionDescriptor%5Bversion%5D=feature%2Fx%26y&versionDescriptor%5BversionType%5D=branch"
            "&$format=zip&api-version=4.1");
  // The refs/heads/ prefix is dropped because the query already says the version is a branch. An
  // unescaped "#" would start a fragment and cut off the rest of the query.
  EXPECT_EQ(tfs::tfs_commits_url("http://h/c/", "MCP", "r", std::string("refs/heads/a&b#c")),
            "http://h/c/MCP/_apis/git/repositories/r/commits?searchCriteria.itemVersion.version=a%26b%23c"
            "&searchCriteria.itemVersion.versionType=branch&searchCriteria.$top=1&api-version=4.1");

  // The result keeps the order and the duplicates of the first list and drops what the second also
  // has, here "c". "d" is only in the second list and has no effect.
  EXPECT_EQ(stale_mcp_server_ids({"a", "b", "a", "c"}, {"c", "d"}), (std::vector<std::string>{"a", "b", "a"}));
}

// A branch that is missing is no reason to give up on the repository; an archive over the cap
// is: every branch of it is as large, so it is not downloaded again.
TEST(MarketplacePackageDownload, OnlyARefusedBranchTriesTheNext) {
  using corvane::test::MockServer;
  // The handler reads the answer while the test replaces it, so both sides take this mutex. Mutex
  // and answer are declared before the server and so outlive it, since the handler holds
  // references to them.
  std::mutex mu;
  std::string answer;
  MockServer server([&](const MockServer::Request&, MockServer::Conn& conn) {
    std::lock_guard lock(mu);
    conn.send(answer);
  });
  // Two branches are offered, so a request count of 2 means that the second was tried. The
  // oversized answer sends only a header: the announced length alone must stop the download.
  const struct {
    const char* name;
    std::string answer;
    std::size_t requests;
    std::string error;
  } cases[] = {
      {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\nConnection: close\r\n\r\n", 1,
       std::string(packages::kArchiveTooLarge)},
      {"branch missing", MockServer::response(404, "{}"), 2, "Failed to download repo zip: status 404 Not Found"},
  };
  Runtime rt;
  HttpClient client(rt.executor());
  Timeouts timeouts;
  corvane::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is held in its own block so that it is released before the download starts. Held
      // longer, the handler would wait for it while block_on waits for the handler.
      std::lock_guard lock(mu);
      answer = c.answer;
    }
    // The server's request log grows across cases, so each case counts from where the last one
    // ended.
    const std::size_t before = server.requests().size();
    auto fetched = rt.block_on(packages::fetch_repository_staging(
        rt, tfs::TfsHttp{client, timeouts}, server.url("/tfs/Pellora"), "MCP", "weather", {"main", "master"}, "pat",
        dir.path() / "staging"));
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().text(), c.error);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    // A failed download must leave no staging folder behind; the next case uses the same path.
    EXPECT_FALSE(fs::exists(dir.path() / "staging"));
  }
  rt.shutdown();
}

TEST(MarketplacePackageConfig, TheSwapKeepsTheBackupUntilDoneAndRestoresIt) {
  corvane::test::TempDir dir;
  // The parent folder "mcp" does not exist yet, so the first install also has to create it.
  const fs::path target = dir.path() / "mcp" / "weather";
  write(dir.path() / "v1" / "a.txt", "1");
  write(dir.path() / "v2" / "a.txt", "2");
  // First install: no backup, a restore removes the folder.
  ASSERT_TRUE(packages::replace_package_dir(dir.path() / "v1", target).ok());
  EXPECT_FALSE(fs::exists(packages::backup_sibling(target)));
  // This folder exists only in the installed tree, in neither source, so finding it after the
  // update proves that it was carried over.
  write(target / "node_modules" / "dep" / "index.js", "dep");
  // An update: the old tree is the backup, node_modules carried over; a restore puts it back.
  write(packages::work_copy_sibling(target) / "stale.txt", "left by a crash");
  ASSERT_TRUE(packages::replace_package_dir(dir.path() / "v2", target).ok());
  EXPECT_EQ(corvane::test::read_file(target / "a.txt"), "2");
  EXPECT_TRUE(fs::exists(target / "node_modules" / "dep" / "index.js"));
  // The work copy is cleared before it is filled; otherwise the leftover file would have been
  // swapped in with the new version.
  EXPECT_FALSE(fs::exists(target / "stale.txt"));
  // The restore uses up the backup: version 1 is in place again and no backup remains.
  ASSERT_TRUE(packages::restore_package_backup(target).ok());
  EXPECT_EQ(corvane::test::read_file(target / "a.txt"), "1");
  EXPECT_FALSE(fs::exists(packages::backup_sibling(target)));
  // The same source is installed a second time, which works because the swap copies the source and
  // does not move it away.
  ASSERT_TRUE(packages::replace_package_dir(dir.path() / "v2", target).ok());
  // Removing the backup is the final step of a successful update; after it there is no old version
  // to return to.
  packages::remove_package_backup(target);
  EXPECT_FALSE(fs::exists(packages::backup_sibling(target)));
  EXPECT_FALSE(fs::exists(packages::work_copy_sibling(target)));
  const fs::path first = dir.path() / "mcp" / "fresh";
  ASSERT_TRUE(packages::replace_package_dir(dir.path() / "v1", first).ok());
  // With no backup, a restore means undoing a first install, so the target folder itself is
  // removed.
  ASSERT_TRUE(packages::restore_package_backup(first).ok());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(packages::replace_package_dir(dir.path() / "v1", dir.path() / "mcp" / "x.backup").ok());
}

}  // namespace
}  // namespace corvane::services::marketplace
