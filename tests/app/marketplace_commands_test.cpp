// The marketplace listing commands as the dispatcher runs them, against the loopback TFS
// stand-in (tests/peers/mock-tfs.mjs) and a real database holding installation rows.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_test_util.h"
#include "core/timeouts.h"
#include "services/db/credential_codec.h"
#include "services/marketplace_listing/listing.h"
#include "services/marketplace/installations.h"
#include "services/marketplace/records.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/repo_client.h"
#include "support/node_peer.h"

namespace corvane::app::test {
namespace marketplace_commands {

using nlohmann::json;
namespace fs = std::filesystem;
namespace market = services::marketplace;

// Each fixture test writes the peer's JSON configuration, puts settings, installation rows and
// folders in place, runs a command and compares its answer or error text. The peer is a separate
// process that shares two files with the test: the configuration, which can be replaced while the
// peer runs, and a request log. Tests read that log to prove which requests were made, and compare
// its length before and after a refusal to prove that none was. The last test calls the parsing
// and local-state rules directly, with neither a peer nor a database.
constexpr const char* kPat = "market-pat-41c2";

// Leaves each test with a running peer, a collection URL and an encoded token that both belong to
// that peer, and no installation rows of its own. A test that needs a refusal breaks one of these
// on purpose.
class MarketplaceCommands : public CommandTest {
 protected:
  // The order matters: the configuration file exists before the peer is started with its path, and
  // the collection and server URLs can only be built once the peer runs and its base address is
  // known.
  void SetUp() override {
    CommandTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // code below would go on with a half-built state.
    if (HasFatalFailure()) return;
    state.timeouts = std::make_shared<Timeouts>();
    std::ofstream(tfs_config()) << "{}";
    tfs = std::make_unique<corvane::test::NodePeer>(
        "mock-tfs.mjs", std::vector<std::string>{tfs_config().string(), tfs_log().string()});
    ASSERT_TRUE(tfs->running());
    set_collection(tfs->base() + "/tfs/Pellora/");
    services::tfs::TfsConfigRow row;
    row.server_url = tfs->base() + "/tfs";
    // The token is stored in the form the database's own codec produces, because the commands
    // decode the column before they use it.
    row.encrypted_pat = state.db->credentials().encode(kPat);
    Status saved = rt.block_on(state.db->run([row](services::db::Connection& c) {
      return services::tfs::write_tfs_config_row(c, row);
    }));
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  // The ASSERT returns from this helper only; the calling test carries on after a failure here.
  void set_collection(const std::string& url) {
    ASSERT_TRUE(rt.block_on(state.db->set_setting(std::string(services::tfs::kPelloraCollectionSetting), url)).ok());
  }
  // Ordered: the stand-in lists repositories in the order of its configuration.
  void serve(const nlohmann::ordered_json& cfg) { std::ofstream(tfs_config()) << cfg.dump(); }
  fs::path tfs_config() const { return peers.path() / "tfs.json"; }
  fs::path tfs_log() const { return peers.path() / "tfs.jsonl"; }
  // Gives the logged paths, query string included, in the order of the log's lines. A log that
  // does not exist yet cannot be opened and so gives an empty list.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> out;
    std::ifstream in(tfs_log());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["path"].get<std::string>());
    return out;
  }
  // Folds success and failure into one string, so one comparison covers both. A JSON string keeps
  // its quotes and a null answer reads as null, while a failure always starts with "error: ".
  std::string answer(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    return r ? r->dump() : "error: " + r.error().text();
  }
  json items(std::string_view name, json args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r ? *r : json::array();
  }
  // Takes the record by value, so a test can keep its own copy, change a field and save the same
  // id again.
  void save(market::MarketplaceInstallation rec) {
    Status s = rt.block_on(market::save_marketplace_installation(*state.db, std::move(rec)));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // The folder is really created, since a row whose install path does not exist is listed as not
  // installed.
  fs::path folder(const std::string& name) {
    fs::path p = data.path() / "installed" / name;
    fs::create_directories(p);
    return p;
  }
  // Builds the smallest row that can count as an installed skill. The id must equal the one the
  // listing gives the item, for example pellora:skill:s-writer for kind skill and repository
  // s-writer, or the two are not merged. The repository name is filled with the id, so a listed
  // name such as "writer" can only come from the server. An MCP row also needs server ids before
  // it counts as installed.
  static market::MarketplaceInstallation installation(std::string kind, std::string repo, std::string path,
                                                      std::optional<std::string> commit = "c1") {
    market::MarketplaceInstallation r;
    r.id = "pellora:" + kind + ":" + repo;
    r.kind = kind;
    r.tfs_project = kind == "skill" ? "Skill" : "MCP";
    r.repository_id = repo;
    r.repository_name = repo;
    r.local_commit = std::move(commit);
    r.install_path = std::move(path);
    return r;
  }

  // Declared before the peer, so it is destroyed after it: the directory with the configuration
  // and the log outlives the peer object that was given their paths.
  corvane::test::TempDir peers;
  std::unique_ptr<corvane::test::NodePeer> tfs;
};

// Each repository stands for one rule of the merge: whose description wins, a missing folder, a
// partly registered package, an unreadable id list, and a server that the marketplace did not
// register.
TEST_F(MarketplaceCommands, ListsSkillsThenMcpMergedWithWhatIsInstalled) {
  serve({{"git",
          {{"Skill",
            {{"writer", {{"id", "s-writer"}, {"description", "  仓库描述  "}, {"remoteUrl", "http://r/writer"}}},
             {"reviewer", {{"id", "s-reviewer"}, {"description", "   "}}},
             {"gone", {{"id", "s-gone"}}}}},
           {"MCP",
            {{"tools", {{"id", "m-tools"}, {"defaultBranch", "refs/heads/main"}}},
             {"damaged", {{"id", "m-damaged"}}},
             {"unregistered", {{"id", "m-unreg"}}}}}}}});
  const fs::path writer = folder("writer"), reviewer = folder("reviewer"), tools = folder("tools");
  // This description must lose: the repository has one of its own, which is also padded with
  // blanks to show that it is trimmed.
  std::ofstream(writer / "skill.json") << R"({"description":"装好的描述"})";
  std::ofstream(reviewer / "SKILL.md") << "---\ndescription: 审阅代码\n---\n# R\n";
  save(installation("skill", "s-writer", writer.string()));
  save(installation("skill", "s-reviewer", reviewer.string()));
  // This path is never created. The error text is stored with the row so that the test can tell
  // what survives a missing folder.
  auto gone = installation("skill", "s-gone", (data.path() / "nowhere").string());
  gone.last_error = "Failed to download";
  save(gone);
  auto tool_row = installation("mcp", "m-tools", tools.string());
  // Only "b" gets a marketplace row in mcp_servers below; "a" stays unregistered.
  tool_row.mcp_server_ids = {"a", "b"};
  tool_row.manifest_version = "1.2.0";
  save(tool_row);
  // The three MCP rows share one existing folder and the same commit, so only their server ids can
  // make them differ.
  auto unreg = installation("mcp", "m-unreg", tools.string());
  unreg.mcp_server_ids = {"x"};
  save(unreg);
  save(installation("mcp", "m-damaged", tools.string()));
  // Runs after the saves because the UPDATE needs the row to exist. It writes text that is no JSON
  // straight into the column, and registers "x" under the source local, which must not count for
  // the marketplace.
  sql("UPDATE pellora_marketplace_installations SET mcp_server_ids_json = 'not json' WHERE id = 'pellora:mcp:m-damaged';"
      "INSERT INTO mcp_servers (id, source, spec_json) VALUES ('b', 'marketplace', '{}'), ('x', 'local', '{}');");

  // A null kind asks for both projects, the same as leaving the key out.
  const json list = items("pellora_marketplace_list", {{"kind", nullptr}});
  // One request per project, nothing more, with the collection's trailing "/" dropped.
  EXPECT_EQ(request_paths(), (std::vector<std::string>{"/tfs/Pellora/Skill/_apis/git/repositories?api-version=4.1",
                                                       "/tfs/Pellora/MCP/_apis/git/repositories?api-version=4.1"}));
  std::vector<std::string> ids;
  for (const json& item : list) ids.push_back(item["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"pellora:skill:s-writer", "pellora:skill:s-reviewer", "pellora:skill:s-gone",
                                           "pellora:mcp:m-tools", "pellora:mcp:m-damaged", "pellora:mcp:m-unreg"}));
  // Every member, in order; the repository's own description wins over the installed one.
  json first = list[0];
  // The times are set when the row is saved and cannot be known here, so the type of one is
  // checked and both are removed before the exact comparison.
  ASSERT_TRUE(first["installedAt"].is_string());
  first.erase("installedAt");
  first.erase("updatedAt");
  // Both sides are plain json objects, which sort their keys, so this compares members and values
  // but not their order. The next check covers the order.
  EXPECT_EQ(first.dump(), json::parse(R"({"id":"pellora:skill:s-writer","kind":"skill","provider":"pellora",
      "sourceName":"Pellora","repositoryId":"s-writer","repositoryName":"writer","defaultBranch":"refs/heads/master",
      "remoteUrl":"http://r/writer","installed":true,"updateChecked":false,"updateAvailable":false,"localCommit":"c1",
      "remoteCommit":null,"manifestVersion":null,"description":"仓库描述","installPath":")" + writer.string() +
                                      R"(","lastError":null})").dump());
  EXPECT_EQ(json::parse(R"(["id","kind","provider","sourceName","repositoryId","repositoryName","defaultBranch",
      "remoteUrl","installed","updateChecked","updateAvailable","localCommit","remoteCommit","manifestVersion",
      "description","installPath","lastError","installedAt","updatedAt"])"),
            [&] {
              // The order of members is lost once the answer is held as plain json, so the
              // handler's text is taken directly and parsed into an ordered object. On a failure
              // the "[{}]" fallback yields no keys, and the comparison fails without a parse
              // exception.
              json keys = json::array();
              const commands::CommandEntry* entry =
                  commands::find_command(commands::command_table(), "pellora_marketplace_list");
              auto text = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, json{{"kind", "skill"}}));
              EXPECT_TRUE(text.ok());
              auto ordered = nlohmann::ordered_json::parse(text ? text->text : "[{}]");
              for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
              return keys;
            }());
  // A blank repository description gives way to the installed SKILL.md's.
  EXPECT_EQ(list[1]["description"], "审阅代码");
  // A row whose folder is gone is not installed, but its last error still shows.
  EXPECT_FALSE(list[2]["installed"]);
  // The row still holds a path and the commit c1; both are hidden because they describe a folder
  // that is not there.
  EXPECT_TRUE(list[2]["installPath"].is_null());
  EXPECT_TRUE(list[2]["localCommit"].is_null());
  EXPECT_EQ(list[2]["lastError"], "Failed to download");
  // One of two servers still registered by the marketplace is enough; a damaged list and a
  // server of another source are not.
  EXPECT_TRUE(list[3]["installed"]);
  EXPECT_EQ(list[3]["manifestVersion"], "1.2.0");
  EXPECT_EQ(list[3]["defaultBranch"], "refs/heads/main");
  // The folder and the commit are present here, so the unreadable id list alone makes the item not
  // installed, and it does not fail the listing.
  EXPECT_FALSE(list[4]["installed"]);
  EXPECT_FALSE(list[5]["installed"]);
}

TEST_F(MarketplaceCommands, ListingFailuresAnswerTheirTextAndSendNothingWhenNotConfigured) {
  serve({{"git", {{"Skill", {{"writer", json::object()}}}}}, {"repositoriesStatus", {{"MCP", 404}}}});
  // A 404 on the second project fails the whole listing though the skills were fetched.
  EXPECT_EQ(answer("pellora_marketplace_list"), "error: TFS project not found: MCP");
  // The kind is compared with its letter case: "skill" is accepted, while "Skill", the name of the
  // TFS project, is refused.
  EXPECT_EQ(answer("pellora_marketplace_list", {{"kind", "Skill"}}),
            "error: Unsupported Pellora marketplace kind: Skill");
  // Unlike the listing, the update check has no default for the kind.
  EXPECT_EQ(answer("pellora_marketplace_check_updates"),
            "error: invalid args `kind` for command `pellora_marketplace_check_updates`: command "
            "pellora_marketplace_check_updates missing required key kind");
  struct Case {
    int status;
    std::string text;
  };
  // Only 401 has a text of its own that points at the token's permission; 403 and 502 share the
  // general form with status code and reason.
  for (const Case& c : {Case{401, "Authentication failed: PAT lacks Code (read) permission"},
                        Case{403, "Failed to fetch repositories: status 403 Forbidden"},
                        Case{502, "Failed to fetch repositories: status 502 Bad Gateway"}}) {
    serve({{"repositoriesStatus", {{"Skill", c.status}}}});
    EXPECT_EQ(answer("pellora_marketplace_list", {{"kind", "skill"}}), "error: " + c.text) << c.status;
  }
  // An answer without "value" is an empty marketplace, not an error.
  serve({{"routes", json::array({{{"match", "/Skill/_apis/git/repositories"}, {"body", {{"count", 0}}}}})}});
  EXPECT_EQ(answer("pellora_marketplace_list", {{"kind", "skill"}}), "[]");

  // Taken after the last call that should reach the peer. Every refusal from here on must leave
  // this count unchanged.
  const std::size_t sent = request_paths().size();
  sql("DELETE FROM settings WHERE key = 'tfs.pelloraCollectionUrl';");
  for (const char* command : {"pellora_marketplace_list", "pellora_marketplace_check_updates"})
    EXPECT_EQ(answer(command, {{"kind", "mcp"}}), "error: Pellora collection URL is not configured") << command;
  EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", "s1"}}),
            "error: Pellora collection URL is not configured");
  // The saved token never goes to a collection on another server.
  corvane::test::TempDir other_dir;
  std::ofstream(other_dir.path() / "c.json") << "{}";
  // The second peer really runs and could answer, so the absence of its log file shows that the
  // command refused before sending, not that the request failed.
  corvane::test::NodePeer other("mock-tfs.mjs", {(other_dir.path() / "c.json").string(),
                                                 (other_dir.path() / "log.jsonl").string()});
  ASSERT_TRUE(other.running());
  set_collection(other.base() + "/tfs/Pellora");
  EXPECT_EQ(answer("pellora_marketplace_list"), "error: The Pellora collection must be on the saved TFS server");
  EXPECT_FALSE(fs::exists(other_dir.path() / "log.jsonl"));
  EXPECT_EQ(request_paths().size(), sent);
  // A token of blanks only is no token.
  set_collection(tfs->base() + "/tfs/Pellora");
  // The collection was put back on the saved server first, so the token is the only thing left
  // that can cause the refusal.
  services::tfs::TfsConfigRow row;
  row.server_url = tfs->base() + "/tfs";
  // The blanks are encoded like a real token, so the stored column is not empty and the emptiness
  // shows only after decoding.
  row.encrypted_pat = state.db->credentials().encode("   ");
  ASSERT_TRUE(rt.block_on(state.db->run([row](services::db::Connection& c) {
    return services::tfs::write_tfs_config_row(c, row);
  })).ok());
  EXPECT_EQ(answer("pellora_marketplace_list"), "error: TFS PAT not configured");
  EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", "s1"}}), "error: TFS PAT not configured");
  EXPECT_EQ(request_paths().size(), sent);
}

// Commits are compared exactly against the installed c1, and each repository covers one outcome:
// found on a later branch, equal, different in letter case only, failing, and not installed.
TEST_F(MarketplaceCommands, UpdateCheckTriesBranchCandidatesAndShowsAFailedCheckOnTheItem) {
  serve({{"git",
          {{"Skill",
            {{"develop-only", {{"id", "s-dev"}, {"defaultBranch", "refs/heads/develop"}, {"commits", {{"master", {"C2"}}}}}},
             {"same", {{"id", "s-same"}, {"commits", {{"master", {"c1"}}}}}},
             {"case", {{"id", "s-case"}, {"commits", {{"master", {"C1"}}}}}},
             {"broken", {{"id", "s-broken"}, {"commits", {{"", {{"status", 500}, {"body", "down"}}}}}}},
             {"absent", {{"id", "s-absent"}, {"commits", {{"master", {"z"}}}}}}}}}}});
  // s-absent is left out on purpose: it has a commit on the server but no row, so it must be
  // listed without being checked.
  for (const char* repo : {"s-dev", "s-same", "s-case", "s-broken"}) {
    auto row = installation("skill", repo, folder(repo).string());
    // Shows what happens to a stored error: a check that succeeds leaves it on the item, while a
    // check that fails shows its own error in its place.
    row.last_error = "earlier failure";
    save(row);
  }
  const json list = items("pellora_marketplace_check_updates", {{"kind", "skill"}});
  ASSERT_EQ(list.size(), 5u);
  struct Want {
    std::string remote;  // "" for null
    bool available;
    std::string last_error;
  };
  // In listing order. C1 against the installed c1 counts as an update because the comparison
  // respects letter case; the failed check reports no remote commit and no update.
  const std::vector<Want> want = {{"C2", true, "earlier failure"},
                                  {"c1", false, "earlier failure"},
                                  {"C1", true, "earlier failure"},
                                  {"", false, "Failed to fetch commits: status 500 Internal Server Error: down"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(list[i]["repositoryId"].get<std::string>());
    EXPECT_TRUE(list[i]["updateChecked"]);
    // Both arms are wrapped in json because the conditional operator needs one common type for
    // null and text.
    EXPECT_EQ(list[i]["remoteCommit"], want[i].remote.empty() ? json(nullptr) : json(want[i].remote));
    EXPECT_EQ(list[i]["updateAvailable"], want[i].available);
    EXPECT_EQ(list[i]["lastError"], want[i].last_error);
  }
  // An item that is not installed gets no commit request.
  EXPECT_FALSE(list[4]["updateChecked"]);
  EXPECT_TRUE(list[4]["remoteCommit"].is_null());
  // Cutting each path at "/commits?" drops the query, so requests for different branches of one
  // repository count together.
  std::vector<std::string> commit_requests;
  for (const std::string& p : request_paths())
    if (p.find("/commits?") != std::string::npos) commit_requests.push_back(p.substr(0, p.find("/commits?")));
  // The default branch develop has no commits on the peer, so the first request finds nothing and
  // the second, for master, gives C2: two requests, and no third for main.
  EXPECT_EQ(std::count(commit_requests.begin(), commit_requests.end(), "/tfs/Pellora/Skill/_apis/git/repositories/s-dev"), 2);
  // The failing repository is given up only after three requests, so one that yields no commit
  // does not end the check.
  EXPECT_EQ(std::count(commit_requests.begin(), commit_requests.end(), "/tfs/Pellora/Skill/_apis/git/repositories/s-broken"), 3);
  EXPECT_EQ(std::count(commit_requests.begin(), commit_requests.end(), "/tfs/Pellora/Skill/_apis/git/repositories/s-absent"), 0);
}

// A description is optional, so a file that is missing, unreadable or denied gives null. Missing
// settings and a malformed repository id are still errors.
TEST_F(MarketplaceCommands, SkillDescriptionComesFromSkillJsonElseSkillMdAndFailuresAreNull) {
  serve({{"git",
          {{"Skill",
            {{"json-one", {{"items", {{"/skill.json", {{"json", {{"path", "/skill.json"}, {"content", R"({"description":"  来自 JSON "})"}}}}}}}}},
             {"md-one",
              {{"defaultBranch", "refs/heads/dev"},
               {"items", {{"/skill.json", {{"json", {{"path", "/skill.json"}, {"content", R"({"name":"x"})"}}}}},
                          {"/SKILL.md", {{"text", "---\ndescription: 来自 SKILL.md\n---\n"}}}}}}},
             {"no-content", {{"items", {{"/skill.json", {{"json", {{"path", "/skill.json"}}}}}}}}},
             {"denied", {{"items", {{"/skill.json", {{"status", 401}}}, {"/SKILL.md", {{"status", 401}}}}}}}}}}}});
  // The text comes from the content member of the item answer and is trimmed.
  EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", "json-one"}}), "\"来自 JSON\"");
  // Here skill.json is readable but has no description, which leads on to SKILL.md. That file is
  // served as plain text and not as a JSON item, so both forms of answer are covered.
  EXPECT_EQ(answer("pellora_marketplace_skill_description",
                   {{"repository_id", "md-one"}, {"default_branch", "refs/heads/dev"}}),
            "\"来自 SKILL.md\"");
  EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", "no-content"}}), "null");
  // A 401 for both files ends as null, whereas the same status fails a listing.
  EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", "denied"}}), "null");
  const std::vector<std::string> paths = request_paths();
  // The caller's refs/heads/dev must reach the server as the bare branch name dev, with the file
  // path and the bracketed parameter names percent-encoded.
  EXPECT_NE(std::find(paths.begin(), paths.end(),
                      "/tfs/Pellora/Skill/_apis/git/repositories/md-one/items?path=%2FSKILL.md&includeContent=true&"
                      "versionDescriptor%5Bversion%5D=dev&versionDescriptor%5BversionType%5D=branch&%24format=json&"
                      "api-version=4.1"),
            paths.end());
  const std::size_t sent = paths.size();
  // The id becomes a segment of the request path, so one that is too long, empty, or contains a
  // dot or a slash is refused before anything is sent.
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string("a/b"), std::string()})
    EXPECT_EQ(answer("pellora_marketplace_skill_description", {{"repository_id", id}}),
              "error: Invalid Pellora repository id")
        << id;
  EXPECT_EQ(request_paths().size(), sent);
}

TEST_F(MarketplaceCommands, SavingKeepsTheFirstInstallTimeAndClearsAnEarlierError) {
  auto row = installation("mcp", "m1", folder("m1").string());
  row.mcp_server_ids = {"a"};
  row.last_error = "boom";
  save(row);
  // Moves both times far into the past. The stored times have a resolution of one second, so two
  // quick saves could otherwise carry the same value and the later check would prove nothing.
  sql("UPDATE pellora_marketplace_installations SET installed_at = '2020-01-01 00:00:00', "
      "updated_at = '2020-01-01 00:00:00';");
  // An empty optional must overwrite the stored "boom"; it does not mean that the old value is
  // kept.
  row.last_error.reset();
  row.local_commit = "c2";
  save(row);
  auto loaded = rt.block_on(market::load_marketplace_installations(*state.db));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  // The loaded records are keyed by the full id; at() throws if the row is missing.
  const auto& rec = loaded->at("pellora:mcp:m1");
  EXPECT_EQ(rec.installed_at, "2020-01-01 00:00:00");
  EXPECT_NE(rec.updated_at, "2020-01-01 00:00:00");
  EXPECT_FALSE(rec.last_error.has_value());
  EXPECT_EQ(rec.local_commit, "c2");
  EXPECT_EQ(rec.mcp_server_ids, std::vector<std::string>{"a"});
  EXPECT_FALSE(rec.description.has_value());
  // A NULL list reads as empty.
  sql("UPDATE pellora_marketplace_installations SET mcp_server_ids_json = NULL;");
  loaded = rt.block_on(market::load_marketplace_installations(*state.db));
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->at("pellora:mcp:m1").mcp_server_ids.empty());
}

// The rules that need no server.
TEST(MarketplaceRecords, BranchCandidatesRepositoryParsingAndLocalState) {
  // Only the branch varies; the other fields of the repository are fillers.
  auto candidates = [](std::optional<std::string> branch) {
    return market::repository_branch_candidates({"r", "r", std::move(branch), {}, {}});
  };
  // The refs/heads/ prefix is dropped, then master and main follow as fallbacks without repeating
  // a name that is already there.
  EXPECT_EQ(candidates("refs/heads/main"), (std::vector<std::string>{"main", "master"}));
  EXPECT_EQ(candidates("develop"), (std::vector<std::string>{"develop", "master", "main"}));
  EXPECT_EQ(candidates(std::nullopt), (std::vector<std::string>{"master", "main"}));

  // Of five entries two remain. The second has no name, the third is no object and the fourth has
  // a number as its id, so each is dropped without failing the rest. A blank description or a
  // default branch that is no string only empties that field.
  const auto repos = market::parse_marketplace_repositories(json::parse(
      R"([{"id":"1","name":"a","description":"  "},{"id":"2"},7,{"id":3,"name":"c"},{"id":"4","name":"d","defaultBranch":5}])"));
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0].id, "1");
  EXPECT_FALSE(repos[0].description.has_value());
  EXPECT_EQ(repos[1].id, "4");
  EXPECT_FALSE(repos[1].default_branch.has_value());

  EXPECT_EQ(market::extract_item_file_content("  plain text \n"), "plain text");
  // A JSON item without content means that there is no file text, while an empty content is a
  // real, empty text; the two must stay distinct.
  EXPECT_EQ(market::extract_item_file_content(R"({"path":"/skill.json"})"), std::nullopt);
  EXPECT_EQ(market::extract_item_file_content(R"({"content":""})"), "");
  EXPECT_EQ(market::extract_item_file_content("   "), std::nullopt);

  services::test::TempDir dir;
  market::MarketplaceInstallation row;
  row.kind = "skill";
  row.install_path = dir.path().string();
  // The folder exists, so the blank commit alone makes the skill not installed.
  row.local_commit = "   ";
  EXPECT_FALSE(market::derive_item_local_state(&row, {}).installed);
  row.local_commit = "c1";
  EXPECT_TRUE(market::derive_item_local_state(&row, {}).installed);
  // The same row becomes an MCP package, for which the second argument, the ids of registered
  // servers, now decides as well. Neither "a" nor "b" is in {"c"}, while {"b"} matches one of the
  // two, which is enough.
  row.kind = "mcp";
  row.description = "kept";
  row.mcp_server_ids = {"a", "b"};
  EXPECT_FALSE(market::derive_item_local_state(&row, {"c"}).installed);
  const auto mcp = market::derive_item_local_state(&row, {"b"});
  EXPECT_TRUE(mcp.installed);
  EXPECT_EQ(mcp.description, "kept");
}

}  // namespace marketplace_commands
}  // namespace corvane::app::test
