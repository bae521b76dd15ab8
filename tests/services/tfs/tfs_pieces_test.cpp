// The TFS pieces below the commands: the saved row, the request pieces, discovery's page
// reading, the work item record, the batch split, the WIQL texts and the shortcuts, against a
// real database file and loopback servers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "core/timeouts.h"
#include "services/db/credential_codec.h"
#include "services/db/db_test_util.h"
#include "services/diagnostics/http_diagnostics.h"
#include "services/tfs_client/config_row.h"
#include "services/tfs_client/config_store.h"
#include "services/tfs_client/discovery.h"
#include "services/tfs_client/rest.h"
#include "services/git/git_parsers.h"
#include "services/tfs_work_items/shortcuts.h"
#include "services/tfs_work_items/wiql.h"
#include "services/tfs_work_items/work_items.h"
#include "support/mock_http_server.h"

namespace corvane::services::test {
namespace tfs_pieces {

using nlohmann::json;
using corvane::test::MockServer;
namespace t = services::tfs;

class TfsPieces : public DbTest {
 protected:
  Result<t::TfsConfigRead> read_row() {
    return await(db->run([](db::Connection& c) { return t::read_tfs_config_row(c); }));
  }
  void write_row(const t::TfsConfigRow& row) {
    Status s = await(db->run([row](db::Connection& c) { return t::write_tfs_config_row(c, row); }));
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  Timeouts timeouts;
  HttpClient client{rt.executor()};
  t::TfsHttp http{client, timeouts};
};

TEST_F(TfsPieces, RowReadsDefaultsADamagedListAndRefusesBadColumns) {
  auto none = read_row();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->row, t::TfsConfigRow{});
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM tfs_config"), 0);

  write_row(none->row);
  EXPECT_EQ(sql_text("SELECT collections FROM tfs_config WHERE id = 1"), "[]");
  EXPECT_EQ(sql_text("SELECT status FROM tfs_config"), "unverified");
  EXPECT_EQ(sql_text("SELECT latency FROM tfs_config"), "<null>");

  struct Case {
    const char* update;
    bool ok;
    bool damaged;
  };
  const Case cases[] = {
      {"collections = 'not json'", true, true},
      {"collections = '[{\"name\":\"A\"}]'", true, true},  // accessible is required
      {"collections = '[[\"A\",true],{\"name\":\"B\",\"accessible\":false}]'", true, false},
      {"latency = -5", false, false},
      {"latency = 2.5", false, false},
      {"latency = 12", true, false},
      {"status = x'41'", false, false},  // a blob in a text column
      {"default_project = NULL, selected_collection = NULL", true, false},
  };
  for (const auto& c : cases) {
    sql("UPDATE tfs_config SET server_url = 'http://s', status = 'unverified', collections = '[]', latency = NULL");
    sql(std::string("UPDATE tfs_config SET ") + c.update);
    auto r = read_row();
    ASSERT_EQ(r.ok(), c.ok) << c.update;
    if (r.ok()) EXPECT_EQ(r->collections_damaged, c.damaged) << c.update;
    if (r.ok() && c.damaged) EXPECT_TRUE(r->row.collections.empty()) << c.update;
  }

  // The next write of a damaged row stores an empty list; a second write keeps one row.
  sql("UPDATE tfs_config SET collections = 'broken', latency = NULL");
  auto damaged = read_row();
  ASSERT_TRUE(damaged.ok());
  write_row(damaged->row);
  EXPECT_EQ(sql_text("SELECT collections FROM tfs_config"), "[]");
  t::TfsConfigRow full;
  full.server_url = "http://s/tfs";
  full.encrypted_pat = "cvenc:v2:x";
  full.status = "connected";
  full.latency = 7;
  full.collections = {{"A", true}, {"B", false}};
  full.default_project = "Web";
  full.selected_collection = "A";
  write_row(full);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM tfs_config"), 1);
  EXPECT_EQ(sql_text("SELECT collections FROM tfs_config"),
            R"([{"name":"A","accessible":true},{"name":"B","accessible":false}])");
  EXPECT_EQ(read_row()->row, full);
}

TEST_F(TfsPieces, ViewsMaskTheTokenAndAnUnreadableOneSurvivesASave) {
  const std::string eight = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  t::TfsConfigRow row;
  const std::pair<std::string, std::string> masks[] = {
      {"", eight}, {"short-9ch", eight}, {"fifteen-chars-x", eight}, {"sixteen-chars-xy", "sixt" + eight + "s-xy"}};
  for (const auto& [plain, shown] : masks) {
    row.encrypted_pat = db->credentials().encode(plain);
    EXPECT_EQ(t::view_of(row, db->credentials()).pat_token, shown) << plain;
  }
  row.encrypted_pat = "";
  EXPECT_EQ(t::view_of(row, db->credentials()).pat_token, "");
  // A stored text that does not decode (another installation's key, a damaged value) is never
  // sent back; its bullets keep it through the next save.
  row.encrypted_pat = "cvenc:v2:not-ours";
  write_row(row);
  auto view = await(t::load_tfs_config(*db));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->pat_token, eight);
  auto saved = await(t::save_tfs_config(*db, *view));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->connection_changed);
  EXPECT_EQ(sql_text("SELECT encrypted_pat FROM tfs_config"), "cvenc:v2:not-ours");
  // The same token typed again is no change; another one is.
  t::TfsConfigRow a, b;
  a.encrypted_pat = db->credentials().encode("same");
  b.encrypted_pat = db->credentials().encode("same");
  EXPECT_FALSE(t::tfs_connection_changed(a, b, db->credentials()));
  b.encrypted_pat = db->credentials().encode("other");
  EXPECT_TRUE(t::tfs_connection_changed(a, b, db->credentials()));
  b = a;
  b.status = "connected";
  b.latency = 5;
  b.collections = {{"C", true}};
  EXPECT_FALSE(t::tfs_connection_changed(a, b, db->credentials()));
  b.default_project = "";
  EXPECT_TRUE(t::tfs_connection_changed(a, b, db->credentials())) << "absent and empty differ";
}

TEST(TfsLegacyImport, ApplyOptionsAndWhenTheyReplace) {
  EXPECT_EQ(read_json<t::LegacySyncApplyOptions>(json::object()).error().text(), "missing field `replaceTfs`");
  auto with_other = read_json<t::LegacySyncApplyOptions>(json{{"replaceTfs", true}, {"other", 1}});
  ASSERT_TRUE(with_other.ok());
  EXPECT_TRUE(with_other->replace_tfs);
  EXPECT_FALSE(read_json<t::LegacySyncApplyOptions>(json{{"replaceTfs", "yes"}}).ok());
  t::TfsConfigRow present;
  present.server_url = "  ";
  EXPECT_TRUE(t::legacy_tfs_import_applies({false}, present));
  present.encrypted_pat = "cvenc:v2:x";
  EXPECT_FALSE(t::legacy_tfs_import_applies({false}, present));
  EXPECT_TRUE(t::legacy_tfs_import_applies({true}, present));
}

TEST_F(TfsPieces, WriteStatementIsTheStoredText) {
  EXPECT_EQ(std::string(t::kWriteTfsConfigSql),
            "INSERT INTO tfs_config (id, server_url, encrypted_pat, status, latency, collections, "
            "default_project, selected_collection, updated_at)\n"
            "             VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))\n"
            "             ON CONFLICT(id) DO UPDATE SET server_url=?1, encrypted_pat=?2, status=?3, "
            "latency=?4, collections=?5, default_project=?6, selected_collection=?7, "
            "updated_at=datetime('now')");
}

TEST_F(TfsPieces, BaseUrlProbesTheServerThenItsParent) {
  // connectionData answers 2xx only below the prefixes in `ok`.
  std::vector<std::string> ok;
  std::mutex mu;
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& conn) {
    std::lock_guard lock(mu);
    std::string prefix = req.target.substr(0, req.target.find("/_apis/connectionData"));
    bool found = std::find(ok.begin(), ok.end(), prefix) != ok.end();
    conn.send(MockServer::response(found ? 200 : 404, "{}"));
  });
  struct Case {
    std::vector<std::string> ok;
    std::string server;
    std::string base;
    std::size_t requests;
  };
  const std::string root = server.base();
  const Case cases[] = {
      {{"/tfs/Coll"}, root + "/tfs/Coll", root + "/tfs/Coll", 1},
      {{"/tfs"}, root + "/tfs/Coll", root + "/tfs", 2},
      {{}, root + "/tfs/Coll", root + "/tfs/Coll", 2},
      // A bare host: the parent is "http:/", which reaches no server.
      {{}, root, root, 1},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      ok = c.ok;
    }
    EXPECT_EQ(await(t::resolve_tfs_base_url(http, c.server, "Basic x")), c.base) << c.server;
    auto requests = server.requests();
    EXPECT_EQ(requests.size() - seen, c.requests) << c.server;
    for (std::size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("authorization"), "Basic x");
      EXPECT_TRUE(requests[i].target.ends_with("/_apis/connectionData?api-version=1.0"));
    }
    seen = requests.size();
  }
  EXPECT_EQ(t::normalize_server_url("http://h/tfs//"), "http://h/tfs");
  EXPECT_EQ(t::normalize_server_url("http://h/tfs /"), "http://h/tfs ");
}

TEST_F(TfsPieces, ConnectionTestHasOneDeadlineAndWantsConnectionData) {
  timeouts.set(std::string(t::kTfsRequestTimeoutName), std::chrono::milliseconds(800));
  std::string answer;  // empty: accept and never answer
  std::mutex mu;
  MockServer server([&](const MockServer::Request&, MockServer::Conn& conn) {
    std::string reply;
    {
      std::lock_guard lock(mu);
      reply = answer;
    }
    if (reply.empty()) {
      conn.wait_closed(std::chrono::seconds(10));
      return;
    }
    conn.send(reply);
  });
  const struct {
    const char* name;
    std::string answer;
    bool success;
  } cases[] = {
      {"never answers", "", false},
      {"a sign-in page with 200",
       MockServer::response(200, "<html><body><form action=\"/login\">登录</form></body></html>",
                            {{"Content-Type", "text/html"}}),
       false},
      {"JSON that is not connection data", MockServer::response(200, R"({"value":[]})"), false},
      {"connection data", MockServer::response(200, R"({"authenticatedUser":{"id":"u"},"instanceId":"i"})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      answer = c.answer;
    }
    const auto began = std::chrono::steady_clock::now();
    auto tested = await(t::test_tfs_connection(*db, http, server.url("/tfs/Coll"), "typed-pat"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(tested.ok()) << tested.error().text();
    EXPECT_EQ(tested->success, c.success);
    // Three requests of 800 ms in a row would take 2.4 s; the test as a whole has one limit.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
  }
}

TEST_F(TfsPieces, PatFormsAndTheOriginRule) {
  const std::string saved = "http://tfs.example:8080/tfs";
  auto resolve = [&](std::string url, std::string pat) {
    auto r = await(t::resolve_tfs_pat(*db, std::move(url), std::move(pat)));
    return r ? "ok:" + *r : "error:" + r.error().text();
  };
  // Nothing saved: a typed token is used as typed, the stored one is missing.
  EXPECT_EQ(resolve(saved, " typed "), "ok: typed ");
  EXPECT_EQ(resolve(saved, ""), "error:No PAT token configured");
  EXPECT_EQ(resolve(saved, "abcd\u2022\u2022\u2022\u2022"), "error:No PAT token configured");

  t::TfsConfigRow row;
  row.server_url = saved;
  row.encrypted_pat = db->credentials().encode("secret-pat-123456");
  write_row(row);
  struct Case {
    std::string url;
    std::string pat;
    std::string answer;
  };
  const std::string other = std::string("error:") + std::string(t::kStoredPatOtherOriginText);
  const Case cases[] = {
      {saved, "", "ok:secret-pat-123456"},
      {saved + "/Coll/", "secr\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20223456", "ok:secret-pat-123456"},
      {"HTTP://TFS.EXAMPLE:8080/other", "", "ok:secret-pat-123456"},
      {"http://tfs.example/tfs", "", other},           // another port
      {"https://tfs.example:8080/tfs", "", other},     // another scheme
      {"http://evil.example:8080/tfs", "", other},     // another host
      {"http://tfs.example:8080@evil.example/", "", other},
      {"not a url", "", other},
      {"http://evil.example/", "typed", "ok:typed"},   // a typed token goes where it is typed for
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.url, c.pat), c.answer) << c.url;

  // A token saved as the empty text is the empty token, not a missing one.
  row.encrypted_pat = db->credentials().encode("");
  write_row(row);
  EXPECT_EQ(resolve(saved, ""), "ok:");
  EXPECT_EQ(t::tfs_basic_auth_header(""), "Basic " + base64_encode(":"));
  EXPECT_EQ(t::tfs_basic_auth_header("p"), "Basic " + base64_encode(":p"));
  // A text without a stored-credential prefix decodes to nothing.
  row.encrypted_pat = "plain-token";
  write_row(row);
  EXPECT_EQ(resolve(saved, ""), "error:No PAT token configured");
}

TEST(TfsRequestPieces, BranchNamesSegmentsAndOrigins) {
  const std::pair<std::optional<std::string>, std::string> branches[] = {
      {std::nullopt, "master"}, {"  ", "master"}, {"refs/heads/", "master"},
      {"  refs/heads/ feature/x  ", "feature/x"}, {"refs/heads", "refs/heads"}, {"dev", "dev"}};
  for (const auto& [in, out] : branches) EXPECT_EQ(services::git::normalize_branch_name(in), out) << in.value_or("<none>");

  EXPECT_EQ(t::encode_path_segment("My Coll"), "My%20Coll");
  EXPECT_EQ(t::encode_path_segment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  EXPECT_EQ(t::encode_path_segment("Team/Web", true), "Team/Web");
  EXPECT_EQ(t::encode_path_segment("集合"), "%E9%9B%86%E5%90%88");
  EXPECT_TRUE(t::is_unencrypted_remote("http://tfs.corp:8080/tfs"));
  EXPECT_FALSE(t::is_unencrypted_remote("http://127.0.0.1:8080/tfs"));
  EXPECT_FALSE(t::is_unencrypted_remote("https://tfs.corp/tfs"));
}

TEST(TfsRequestPieces, HttpErrorDiagnosticsKeepsOnlyPrintableCorrelationHeaders) {
  HttpResponse answer;
  answer.status = 401;
  answer.headers = {{"x-vss-e2eid", "e2e-1"}, {"x-tfs-session", "sess\xe4"}, {"x-ms-request-id", "r\t1"}};
  auto d = http_error_diagnostics(answer, "http://u:pw@h/x?token=abc&ok=1", 12);
  EXPECT_EQ(d["httpStatus"], 401);
  EXPECT_EQ(d["elapsedMs"], 12);
  EXPECT_EQ(d["vssE2eId"], "e2e-1");
  EXPECT_FALSE(d.contains("tfsSessionId"));
  EXPECT_EQ(d["requestId"], "r\t1");
  EXPECT_EQ(d["url"].get<std::string>().find("pw"), std::string::npos);
  EXPECT_EQ(d["url"].get<std::string>().find("abc"), std::string::npos);
  HttpResponse bare;
  bare.status = 500;
  EXPECT_EQ(http_error_diagnostics(bare, "http://h/", 0).size(), 3u);
}

TEST(TfsDiscovery, AdministrationPageCollections) {
  struct Case {
    std::string page;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"(<script>var d = {"collections":{"b":{},"a":{}}};</script>)", {"a", "b"}},
      {R"(x "collections":{"a":1,"a":2} y)", {"a"}},
      {R"("collections":{"A":{"d":"has } and { and \" inside"},"B":"}"})", {"A", "B"}},
      {"\"collections\":{\"集合一\":{\"说明\":\"中文 }\"},\"Coll\":{}}</x>", {"Coll", "集合一"}},
      {R"(no collections here)", {}},
      {R"("collections":{"a":{})", {}},  // the page ends first
      {R"("collections":{not json})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t::extract_admin_collections(c.page), c.names) << c.page;
}

TEST(TfsWorkItems, RecordsFromAnswers) {
  auto item = [](json top) { return top; };
  auto rec = t::work_item_from_json(
      item({{"id", 42},
            {"url", "http://rest/42"},
            {"fields",
             {{"System.AssignedTo", {{"displayName", " "}, {"uniqueName", "u1"}}}, {"System.State", " Active "}}}}),
      " Coll ");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->title, "Work item 42");
  EXPECT_EQ(rec->work_item_type, "Work Item");
  EXPECT_EQ(rec->state, "Active");
  EXPECT_EQ(rec->assigned_to, std::nullopt);
  EXPECT_EQ(rec->collection, "Coll");
  EXPECT_EQ(rec->url, "http://rest/42");

  auto linked = t::work_item_from_json(
      {{"id", 12.0},
       {"_links", {{"html", {{"href", " http://web/7 "}}}}},
       {"fields", {{"System.Id", 7}, {"System.AssignedTo", {{"uniqueName", "u1"}}}, {"System.Title", 5}}}},
      "");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->id, 7);
  EXPECT_EQ(linked->url, "http://web/7");
  EXPECT_EQ(linked->assigned_to, "u1");
  EXPECT_EQ(linked->title, "5");
  EXPECT_EQ(linked->collection, std::nullopt);

  EXPECT_EQ(t::work_item_from_json({{"id", 1}}, "c").error().text(), "Work item fields are missing");
  EXPECT_EQ(t::work_item_from_json({{"id", "1"}, {"fields", json::object()}}, "c").error().text(),
            "Work item ID is missing");

  std::string text;
  append_json_value(text, *rec);
  EXPECT_EQ(text,
            R"({"id":42,"title":"Work item 42","workItemType":"Work Item","state":"Active","assignedTo":null,)"
            R"("project":null,"collection":"Coll","url":"http://rest/42","descriptionSummary":null,"updatedAt":null})");
}

TEST(TfsWorkItems, DescriptionSummary) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<p>Hello&nbsp;<b>world</b></p>", "Hello&nbsp; world"},
      {"a < b", "a"},
      {"x > y", "x y"},
      {"  \t\n ", std::nullopt},
      {"one\u00a0\u2003two", "one two"},
      {std::string(300, 'z'), std::string(240, 'z')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(t::summarize_description(in), out) << in;
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "字";
  auto cut = t::summarize_description(chinese);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 240u * 3);
}

TEST(TfsWorkItems, BatchIdsAreCheckedDeduplicatedCappedAndSplit) {
  EXPECT_EQ(*t::normalize_batch_ids({5, 3, 5}), (std::vector<std::int64_t>{5, 3}));
  EXPECT_EQ(t::normalize_batch_ids({4, 0}).error().text(), "Work item ID must be positive");
  std::vector<std::int64_t> many;
  for (int i = 1; i <= 250; ++i) many.push_back(i);
  EXPECT_EQ(t::normalize_batch_ids(many)->size(), 200u);

  std::vector<std::int64_t> nine;
  for (int i = 0; i < 200; ++i) nine.push_back(100000000 + i);
  auto chunks = t::chunk_batch_ids(nine);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 180u);
  EXPECT_EQ(chunks[1].size(), 20u);
  auto small = t::chunk_batch_ids(*t::normalize_batch_ids(many));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].size(), 200u);
}

TEST(TfsWorkItems, UrlsInsideACollection) {
  struct Case {
    std::string server, collection;
    std::optional<std::string> project;
    std::string path, url;
  };
  const Case cases[] = {
      {"http://h/tfs/", "DefaultCollection", std::nullopt, "_apis/x", "http://h/tfs/DefaultCollection/_apis/x"},
      {"http://h/tfs/defaultcollection", "DefaultCollection", std::nullopt, "/_apis/x", "http://h/tfs/defaultcollection/_apis/x"},
      {"http://h/tfs", "/Coll/", "  ", "_apis/x", "http://h/tfs/Coll/_apis/x"},
      {"http://h/tfs", "  My Coll  ", "/Team Web/", "_apis/x", "http://h/tfs/My%20Coll/Team%20Web/_apis/x"},
      {"http://h/tfs", "集合", "a/b", "_apis/x", "http://h/tfs/%E9%9B%86%E5%90%88/a/b/_apis/x"},
  };
  for (const auto& c : cases) {
    auto url = t::work_item_url(c.server, c.collection, c.project, c.path);
    ASSERT_TRUE(url.ok()) << c.collection;
    EXPECT_EQ(*url, c.url);
  }
  for (std::string bad : {"/", "   ", "a..b", ".."})
    EXPECT_EQ(t::work_item_url("http://h", bad, std::nullopt, "x").error().text(), "Invalid TFS path segment") << bad;
  for (std::string bad : {"//", "x..y"})
    EXPECT_EQ(t::work_item_url("http://h", "C", bad, "x").error().text(), "Invalid TFS path segment") << bad;
}

TEST(TfsWiql, BuiltInTextsAndIds) {
  const std::string tail = " AND [System.State] <> 'Closed' AND [System.State] <> 'Resolved' ORDER BY [System.ChangedDate] DESC";
  EXPECT_EQ(t::my_tasks_wiql(std::nullopt),
            "SELECT [System.Id] FROM WorkItems WHERE [System.AssignedTo] = @Me" + tail);
  EXPECT_EQ(t::my_tasks_wiql(" Web "),
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = 'Web' AND [System.AssignedTo] = @Me" + tail);
  EXPECT_EQ(t::open_bugs_wiql("Team's Web"),
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = 'Team''s Web' AND [System.WorkItemType] = 'Bug'" + tail);
  EXPECT_EQ(t::open_bugs_wiql("  "), "SELECT [System.Id] FROM WorkItems WHERE [System.WorkItemType] = 'Bug'" + tail);
  EXPECT_EQ(t::open_bugs_wiql("/Web/"),
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = '/Web/' AND [System.WorkItemType] = 'Bug'" + tail);

  json answer = {{"workItems", json::array({{{"id", 12}}, {{"id", "13"}}, {{"id", 14.5}}, json::object(), 3,
                                            {{"id", -2}}, {{"id", 12}}})}};
  EXPECT_EQ(t::work_item_ids_from_wiql(answer), (std::vector<std::int64_t>{12, -2, 12}));
  EXPECT_TRUE(t::work_item_ids_from_wiql(json::object()).empty());
  EXPECT_TRUE(t::work_item_ids_from_wiql(json::array()).empty());
}

TEST_F(TfsPieces, ShortcutsOrderScopeAndNormalising) {
  auto save = [&](std::string id, std::string name, std::optional<std::string> coll, std::int64_t order) {
    t::TfsQueryShortcut s{std::move(id), std::move(name), std::move(coll), std::nullopt, "SELECT 1", order};
    auto n = t::normalize_query_shortcut(s);
    ASSERT_TRUE(n.ok());
    Status done = await(db->run([v = *n](db::Connection& c) { return t::save_query_shortcut(c, v); }));
    ASSERT_TRUE(done.ok()) << done.error().text();
  };
  auto names = [&](std::optional<std::string> coll) {
    auto listed = await(db->run([coll](db::Connection& c) { return t::list_query_shortcuts(c, coll, std::nullopt); }));
    EXPECT_TRUE(listed.ok());
    std::string out;
    for (const auto& s : *listed) out += s.name;
    return out;
  };
  save("b", "B", std::nullopt, 2);
  save("c", "C", "Team", 1);
  save("a", "A", "team", 1);
  EXPECT_EQ(names(std::nullopt), "ACB");
  EXPECT_EQ(names("Team"), "CB");
  EXPECT_EQ(names("team"), "AB");
  save(" c ", " C2 ", "  ", -3);  // the same id replaces; a blank scope is everywhere
  EXPECT_EQ(names("team"), "C2AB");
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM tfs_query_preferences"), 3);
  EXPECT_EQ(sql_text("SELECT collection FROM tfs_query_preferences WHERE id = 'c'"), "<null>");

  t::TfsQueryShortcut blank{" ", "n", std::nullopt, std::nullopt, " w ", 0};
  auto generated = t::normalize_query_shortcut(blank);
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated->id.size(), 36u);
  EXPECT_EQ(generated->wiql, "w");
  EXPECT_EQ(t::normalize_query_shortcut({"x", " ", std::nullopt, std::nullopt, " ", 0}).error().text(),
            "Shortcut name is required");
  EXPECT_EQ(t::normalize_query_shortcut({"x", "n", std::nullopt, std::nullopt, " ", 0}).error().text(),
            "WIQL query is required");
  EXPECT_FALSE(read_json<t::TfsQueryShortcut>(json::parse(R"({"id":"","name":"n","wiql":"w","sortOrder":1.5})")).ok());
}

TEST_F(TfsPieces, BatchChunksFailAloneOrAllTogether) {
  std::atomic<bool> second_ok{true};
  MockServer server([&](const MockServer::Request& req, MockServer::Conn& conn) {
    if (req.target.find("ids=100000000,") != std::string::npos) {
      conn.send(MockServer::response(500, "{}"));
    } else if (second_ok) {
      conn.send(MockServer::response(200, R"({"value":[{"id":100000199,"fields":{"System.Title":"last"}}]})"));
    } else {
      conn.send(MockServer::response(200, R"({"value":[null]})"));
    }
  });
  t::TfsQueryTarget target{server.base() + "/tfs", "pat", "Coll", std::nullopt};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(100000000 + i);
  auto some = await(t::get_work_items_batch(http, target, ids));
  ASSERT_TRUE(some.ok()) << some.error().text();
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].title, "last");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].target.starts_with("/tfs/Coll/_apis/wit/workitems?ids=100000000,"));
  EXPECT_NE(requests[0].target.find("&fields=System.Id,System.Title,"), std::string::npos);
  EXPECT_TRUE(requests[0].target.ends_with("&errorPolicy=Omit&api-version=4.1"));
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode(":pat"));

  second_ok = false;
  auto none = await(t::get_work_items_batch(http, target, ids));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "所有工作项获取均失败（共 200 个），请检查日志");
  EXPECT_TRUE(await(t::get_work_items_batch(http, target, {}))->empty());
  EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace tfs_pieces
}  // namespace corvane::services::test
