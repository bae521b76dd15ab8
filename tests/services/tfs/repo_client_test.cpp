// The git repository pieces of the TFS client: the commits request, the failure texts, the
// Pellora collection setting and where the token may go, against the loopback TFS stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/credential_codec.h"
#include "services/db/database.h"
#include "services/db/db_test_util.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/repo_client.h"
#include "support/node_peer.h"

namespace corvane::services::test {
namespace tfs_repo_client {

using nlohmann::json;
namespace t = services::tfs;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class RepoClient : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::ofstream(config_path()) << "{}";
    peer = std::make_unique<corvane::test::NodePeer>(
        "mock-tfs.mjs", std::vector<std::string>{config_path().string(), (dir.path() / "log.jsonl").string()});
    ASSERT_TRUE(peer->running());
  }
  std::filesystem::path config_path() const { return dir.path() / "tfs.json"; }
  void configure(const json& config) { std::ofstream(config_path()) << config.dump(); }
  std::vector<json> requests() {
    std::vector<json> out;
    std::ifstream in(dir.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  void save_tfs(const std::string& server, const std::string& pat) {
    t::TfsConfigRow row;
    row.server_url = server;
    row.encrypted_pat = pat.empty() ? "" : db->credentials().encode(pat);
    Status s = await(db->run([row](db::Connection& c) { return t::write_tfs_config_row(c, row); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // The repository's newest commit when its branch-less answer is `commits`.
  Result<std::string> latest(const json& commits, std::optional<std::string> branch = std::nullopt) {
    configure({{"git", {{"Skill", {{"repo", {{"commits", {{"", commits}}}}}}}}}});
    return await(t::fetch_latest_tfs_commit(http, peer->base() + "/tfs/P//", "Skill", "repo", "pat", branch));
  }

  corvane::test::TempDir dir;
  std::unique_ptr<corvane::test::NodePeer> peer;
  Timeouts timeouts;
  HttpClient client{rt.executor()};
  t::TfsHttp http{client, timeouts};
};

TEST(RepoClientPieces, CommitsUrlBranchesAndExcerpts) {
  EXPECT_EQ(t::tfs_commits_url("http://h/tfs/C///", "MCP", "r", std::nullopt),
            "http://h/tfs/C/MCP/_apis/git/repositories/r/commits?searchCriteria.$top=1&api-version=4.1");
  struct Case {
    std::optional<std::string> branch;
    const char* sent;
  };
  for (const Case& c : {Case{"  refs/heads/ dev ", "dev"}, Case{"   ", "master"}, Case{"refs/heads/", "master"},
                        Case{"release/2", "release%2F2"}, Case{"a&b=c", "a%26b%3Dc"}}) {
    EXPECT_EQ(t::tfs_commits_url("http://h/c", "p", "r", c.branch),
              std::string("http://h/c/p/_apis/git/repositories/r/commits?searchCriteria.itemVersion.version=") + c.sent +
                  "&searchCriteria.itemVersion.versionType=branch&searchCriteria.$top=1&api-version=4.1")
        << *c.branch;
  }
  // The collection setting: what is stored, and what is refused.
  struct Url {
    const char* text;
    std::optional<std::string> stored;
  };
  for (const Url& u : {Url{" https://tfs.example/tfs/Pellora// ", "https://tfs.example/tfs/Pellora"},
                       Url{"http://127.0.0.1:8080/tfs/Pellora", "http://127.0.0.1:8080/tfs/Pellora"},
                       Url{"https://user@tfs.example/tfs", std::nullopt}, Url{"https://tfs.example/tfs?x=1", std::nullopt},
                       Url{"https://tfs.example/tfs#f", std::nullopt}, Url{"ftp://tfs.example/tfs", std::nullopt},
                       Url{"tfs.example/tfs", std::nullopt}, Url{"", std::nullopt}}) {
    EXPECT_EQ(t::normalize_pellora_collection_url(u.text), u.stored) << u.text;
  }
}

TEST_F(RepoClient, LatestCommitAnswersAndFailureTexts) {
  auto first = latest(json::array({"c1", "c2"}));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "c1");
  const json sent = requests().back();
  EXPECT_EQ(sent["path"], "/tfs/P/Skill/_apis/git/repositories/repo/commits?searchCriteria.$top=1&api-version=4.1");
  EXPECT_EQ(sent["headers"]["authorization"], "Basic OnBhdA==");

  struct Case {
    json commits;
    std::string text;
  };
  const std::string chinese = repeat("错", 300);
  for (const Case& c : {
           Case{json::array(), "No commits found in repository"},
           Case{{{"status", 401}, {"body", "no"}}, "Authentication failed: PAT lacks Code (read) permission"},
           Case{{{"status", 500}, {"body", chinese}},
                "Failed to fetch commits: status 500 Internal Server Error: " + repeat("错", 240) + "..."},
           Case{{{"status", 500}, {"body", "   "}}, "Failed to fetch commits: status 500 Internal Server Error"},
           Case{{{"status", 503}, {"body", "proxy refused password=tfs-Hunter2-x for pat"}},
                "Failed to fetch commits: status 503 Service Unavailable: proxy refused password=[REDACTED] for pat"},
           Case{{{"status", 200}, {"body", "{\"count\":0}"}}, "error decoding response body: missing field `value`"},
       }) {
    auto r = latest(c.commits);
    ASSERT_FALSE(r.ok()) << c.commits.dump();
    EXPECT_EQ(r.error().text(), c.text);
  }
  configure({{"git", json::object()}});
  auto missing = await(t::fetch_latest_tfs_commit(http, peer->base() + "/tfs/P", "Skill", "gone", "pat", std::nullopt));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Repository not found: Skill/gone");

  // A branch is asked for by its bare name; the package's own repository never quotes a body.
  configure({{"git", {{"Skill", {{"repo", {{"commits", {{"dev", {"d1"}}}}}}}}}}});
  auto dev = await(t::fetch_latest_tfs_commit(http, peer->base() + "/tfs/P", "Skill", "repo", "pat", " refs/heads/dev"));
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  EXPECT_EQ(*dev, "d1");
  configure({{"git", {{"MCP", {{"quenmark-tfs-2018-mcp", {{"commits", {{"", {{"status", 502}, {"body", "gateway says no"}}}}}}}}}}}});
  auto mcp = await(t::fetch_tfs_mcp_latest_commit(http, peer->base() + "/tfs/P", "pat"));
  ASSERT_FALSE(mcp.ok());
  EXPECT_EQ(mcp.error().text(), "Failed to fetch commits: status 502 Bad Gateway");
}

TEST_F(RepoClient, PelloraAccessNeedsTheSettingTheTokenAndTheSavedServersOrigin) {
  auto unset = await(t::resolve_pellora_access(*db));
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().text(), "Pellora collection URL is not configured");

  ASSERT_TRUE(await(db->set_setting(std::string(t::kPelloraCollectionSetting), peer->base() + "/tfs/Pellora/")).ok());
  auto no_pat = await(t::resolve_pellora_access(*db));
  ASSERT_FALSE(no_pat.ok());
  EXPECT_EQ(no_pat.error().text(), "TFS PAT not configured");

  save_tfs("http://127.0.0.2:1/tfs", "secret-pat");
  auto elsewhere = await(t::resolve_pellora_access(*db));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().text(), "The Pellora collection must be on the saved TFS server");

  save_tfs(peer->base() + "/tfs", "secret-pat");
  auto ok = await(t::resolve_pellora_access(*db));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->collection_url, peer->base() + "/tfs/Pellora");
  EXPECT_EQ(ok->pat, "secret-pat");
}

}  // namespace tfs_repo_client
}  // namespace corvane::services::test
