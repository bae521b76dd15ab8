// The TFS commands as the dispatcher runs them, against the loopback TFS stand-in
// (tests/peers/mock-tfs.mjs) and a real database: the settings form's road, the work item
// page's road, where the token may go, time-outs, and the reloads a saved change asks for.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "acp/ledger/pool.h"
#include "app/command_test_util.h"
#include "core/base64.h"
#include "core/timeouts.h"
#include "services/diagnostics/diagnostic_records.h"
#include "services/endpoints/endpoint_state.h"
#include "services/tfs_client/rest.h"
#include "support/headless_corvane.h"
#include "support/node_peer.h"
#include "support/window_client.h"
#include "core/logging.h"
#include "support/pool_test_peer.h"
#include <spdlog/sinks/ringbuffer_sink.h>

namespace corvane::app::test {
namespace tfs_commands {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the TFS commands and compares their answers, the requests they put on the wire and the
// records they leave behind. MockTfs shares two files with a peer process: a test writes the
// server's behaviour into one and reads the received requests back from the other, so behaviour
// can change between two calls. One fixture calls the handlers in this process, a derived one adds
// an agent pool to count reloads, and a separate test sends the same commands to a running
// program. Order matters inside a test, because a saved configuration is what later calls with an
// empty or masked token fall back on.
constexpr const char* kPat = "pat-secret-0123456789";
// The masked form keeps the first four and last four characters with eight bullets between them,
// whatever the token's length: pat-secret-0123456789 becomes pat-, the bullets, 6789.
constexpr const char* kMasked = "pat-\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20226789";

// One stand-in server: its script file and its request log.
class MockTfs {
 public:
  explicit MockTfs(const std::filesystem::path& dir, json config = json::object())
      : config_(dir / "tfs.json"), log_(dir / "tfs-requests.jsonl") {
    // The script file has to exist before the peer starts, since the peer is handed its path on
    // the command line.
    configure(std::move(config));
    peer_ = std::make_unique<corvane::test::NodePeer>("mock-tfs.mjs",
                                                      std::vector<std::string>{config_.string(), log_.string()});
  }
  bool running() const { return peer_->running(); }
  std::string base() const { return peer_->base(); }
  void configure(json config) {
    // The temporary stream closes at the end of the statement, so the new script is completely
    // written before the test sends its next request.
    std::ofstream(config_) << config.dump();
  }
  // Reads the log afresh at each call, one JSON object per line in the order of arrival. A log
  // that does not exist yet gives an empty list, which is how tests show that nothing was sent.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::string raw_log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path config_, log_;
  // Declared after the paths, so it is destroyed before them and can be built from them in the
  // constructor.
  std::unique_ptr<corvane::test::NodePeer> peer_;
};

// Builds a work item as the REST interface would answer it. The description holds markup, so that
// the summary must come out as plain "Fix it", and Custom.Secret is a field the list request does
// not name.
json work_item(int id, const std::string& title, json extra = json::object()) {
  json item = {{"id", id},
               {"url", "http://rest.invalid/_apis/wit/workItems/" + std::to_string(id)},
               {"fields",
                {{"System.Id", id},
                 {"System.Title", title},
                 {"System.WorkItemType", "Task"},
                 {"System.State", "Active"},
                 {"System.AssignedTo", {{"displayName", "张三"}, {"uniqueName", "corp\\zhang"}}},
                 {"System.TeamProject", "Web"},
                 {"System.Description", "<p>Fix <b>it</b></p>"},
                 {"System.ChangedDate", "2026-12-01T10:00:00Z"},
                 {"Custom.Secret", "not asked for"}}}};
  // The merge is shallow: a top-level key in extra replaces the whole value, so passing url swaps
  // the address while passing _links adds a key and leaves fields alone.
  item.update(extra);
  return item;
}

class TfsCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the state is used.
    if (HasFatalFailure()) return;
    // Fresh time-outs for each test keep a shortened one, such as the 200 ms set further down,
    // from reaching the others.
    state.timeouts = std::make_shared<Timeouts>();
  }

  // The answer's text as the window receives it (member order included).
  std::string text(std::string_view name, json args = json::object()) {
    const commands::CommandEntry* entry = commands::find_command(commands::command_table(), name);
    if (!entry || !entry->text_handler) return "no such command";
    auto r = rt.block_on(entry->text_handler(state, commands::CommandContext{"main"}, args));
    return r ? r->text : "error: " + r.error().text();
  }
  // On failure it records the error text and returns a JSON null, so the caller's next comparisons
  // fail normally instead of reading a missing result.
  json ok(std::string_view name, json args = json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : json();
  }
  json save(json config) { return ok("tfs_save", {{"config", std::move(config)}}); }

  // The connection diagnostics of this process, as lines.
  std::vector<json> diagnostics(std::string_view kind) {
    // Records may still be waiting to be written, so they are flushed before the file is read.
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::vector<json> out;
    std::ifstream in(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions turns a malformed line into a discarded value, which the
      // is_object test then skips.
      json record = json::parse(l, nullptr, false);
      if (record.is_object() && record.value("kind", "") == kind) out.push_back(record["fields"]);
    }
    return out;
  }
  std::string diagnostics_text() {
    EXPECT_TRUE(services::flush_diagnostics_timeline());
    std::ifstream in(runtime_dir.path() / "corvane" / std::string(services::kAgentDiagnosticLog));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  corvane::test::TempDir runtime_dir;
  // Must stay below runtime_dir, whose path its initialiser reads. The private directory also
  // keeps the exact record counts free of what other tests or programs wrote.
  corvane::test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  corvane::test::TempDir peer_dir;
};

TEST_F(TfsCommands, SettingsFormRoad) {
  MockTfs tfs(peer_dir.path(), {{"collections", {{"status", 200}, {"names", {"A", "B"}}}}});
  ASSERT_TRUE(tfs.running());
  const std::string server = tfs.base() + "/tfs";
  // Everything the TFS road logs, down to debug, is kept to be searched for the token.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
  auto logger = log_target(services::tfs::kTfsLogTarget);
  const auto level = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::debug);
  // Puts the shared logger back even when an ASSERT leaves the test early. It removes the last
  // sink, so no other sink may be added after this one while the test runs.
  struct Restore {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum level;
    ~Restore() {
      logger->sinks().pop_back();
      logger->set_level(level);
    }
  } restore{logger, level};

  EXPECT_EQ(text("tfs_load"),
            R"({"serverUrl":"","patToken":"","status":"unverified","latency":null,"collections":[],"defaultProject":null,"selectedCollection":null})");
  EXPECT_EQ(text("tfs_test", {{"server_url", server}, {"pat_token", ""}}), "error: No PAT token configured");
  EXPECT_TRUE(tfs.requests().empty()) << "nothing is sent without a token";

  json saved = save({{"serverUrl", server}, {"patToken", kPat}});
  EXPECT_EQ(saved["patToken"], kMasked);
  EXPECT_EQ(ok("tfs_load")["patToken"], kMasked);
  // Latency has to be a whole number of zero or more: -1 and 2.5 are both refused. The 14
  // characters compared are just "error: invalid".
  EXPECT_EQ(text("tfs_save", {{"config", {{"latency", -1}}}}).substr(0, 14), "error: invalid");
  EXPECT_EQ(text("tfs_save", {{"config", {{"latency", 2.5}}}}).substr(0, 14), "error: invalid");

  // The masked token stands for the stored one, and the added trailing slash does not make this a
  // different server, otherwise the stored token would be refused.
  json tested = ok("tfs_test", {{"server_url", server + "/"}, {"pat_token", kMasked}});
  EXPECT_EQ(tested["success"], true);
  EXPECT_TRUE(tested["latency"].is_number_unsigned());
  EXPECT_EQ(tested.size(), 2u);

  // The REST list names both: readable without a check.
  EXPECT_EQ(text("tfs_fetch_collections", {{"server_url", server}, {"pat_token", ""}}),
            R"({"collections":[{"name":"A","accessible":true},{"name":"B","accessible":true}]})");
  std::size_t before = tfs.requests().size();
  // The list answers 404: the administration page's names, each checked.
  tfs.configure({{"admin",
                  {{"status", 200},
                   {"body", "<html><script>var x = {\"collections\":{\"项目 集合\":{\"d\":\"} \\\" {\"},\"Alpha\":{}}};</script>"}}},
                 {"projects", {{"项目 集合", {{"status", 200}, {"projects", json::array()}}}, {"Alpha", {{"status", 401}}}}},
                 {"headers", {{"x-vss-e2eid", "e2e-7"}}}});
  // The page's script has braces and an escaped quote inside a string, so a search for the closing
  // brace that ignored strings would stop too early. The answer is sorted, Alpha first although
  // the page lists it second, and its 401 makes it not accessible.
  EXPECT_EQ(text("tfs_fetch_collections", {{"server_url", server}, {"pat_token", kMasked}}),
            R"({"collections":[{"name":"Alpha","accessible":false},{"name":"项目 集合","accessible":true}]})");
  auto requests = tfs.requests();
  // The collection name travels as percent-encoded UTF-8, with its space as %20 and not as a plus
  // sign.
  EXPECT_EQ(requests.back()["path"], "/tfs/%E9%A1%B9%E7%9B%AE%20%E9%9B%86%E5%90%88/_apis/projects?api-version=4.1");
  EXPECT_GT(requests.size(), before);
  // Nothing at all: the fall-back name, refused, and one record of it.
  tfs.configure({{"projects", {{"DefaultCollection", {{"status", 401}}}}}});
  EXPECT_EQ(text("tfs_fetch_collections", {{"server_url", server}, {"pat_token", kMasked}}),
            R"({"collections":[{"name":"DefaultCollection","accessible":false}]})");
  auto checks = diagnostics("operation_error");
  std::vector<json> verify;
  for (const auto& c : checks)
    if (c.value("phase", "") == "verify_collection") verify.push_back(c);
  // Two refused checks leave two records: Alpha from the administration page and then the
  // fall-back name. The accessible collection leaves none, and the server's x-vss-e2eid header is
  // kept in the record as vssE2eId.
  ASSERT_EQ(verify.size(), 2u);
  EXPECT_EQ(verify[0]["collection"], "Alpha");
  EXPECT_EQ(verify[0]["error"], "HTTP 401");
  EXPECT_EQ(verify[0]["vssE2eId"], "e2e-7");
  EXPECT_EQ(verify[1]["collection"], "DefaultCollection");

  tfs.configure({{"projects",
                  {{"Coll A",
                    {{"status", 200},
                     {"projects", json::array({{{"id", "p1"}, {"name", "Web"}}, {{"id", 7}, {"name", "numeric id"}}})}}},
                   {"Locked", {{"status", 403}}}}}});
  // The project whose id is the number 7 is left out of the list without failing the call.
  EXPECT_EQ(text("tfs_fetch_projects", {{"server_url", server}, {"pat_token", kMasked}, {"collection", "Coll A"}}),
            R"([{"id":"p1","name":"Web"}])");
  EXPECT_EQ(text("tfs_fetch_projects", {{"server_url", server}, {"pat_token", kMasked}, {"collection", "Locked"}}),
            "error: Failed to fetch projects: status 403 Forbidden");
  // A collection name becomes part of the request path, so a name that could climb out of it is
  // rejected.
  EXPECT_EQ(text("tfs_fetch_projects", {{"server_url", server}, {"pat_token", kMasked}, {"collection", "../x"}}),
            "error: Invalid TFS path segment");

  // A refusing server is a result, not an error, and leaves a record.
  tfs.configure({{"connectionDataDefault", 401}});
  json refused = ok("tfs_test", {{"server_url", server}, {"pat_token", kMasked}});
  EXPECT_EQ(refused["success"], false);
  auto tests = diagnostics("operation_error");
  ASSERT_FALSE(tests.empty());
  EXPECT_EQ(tests.back()["phase"], "test_connection");
  EXPECT_EQ(tests.back()["error"], "HTTP 401");

  // Every request carried the token in its header and nowhere else.
  const std::string auth = "Basic " + base64_encode(std::string(":") + kPat);
  for (const auto& r : tfs.requests()) {
    EXPECT_EQ(r["headers"].value("authorization", ""), auth) << r["path"];
    EXPECT_EQ(r["path"].get<std::string>().find(kPat), std::string::npos);
    EXPECT_EQ(r["body"].get<std::string>().find(kPat), std::string::npos);
  }
  EXPECT_EQ(diagnostics_text().find(kPat), std::string::npos);
  std::string logged;
  for (const auto& line : sink->last_formatted()) logged += line;
  // Finding this line proves that the sink really captured the log, without which the missing
  // token below would mean nothing.
  EXPECT_NE(logged.find("TFS test failed status=401"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kPat), std::string::npos);
}

// The same road through the real program: /ipc of its window server, its own database, the
// stand-in on loopback. The token reaches the stand-in in the header only, and neither the
// answers nor the program's diagnostics carry it.
TEST(TfsProgram, ConnectionAndWorkItemsOverIpc) {
  corvane::test::TempDir root;
  MockTfs tfs(root.path(), {{"collections", {{"status", 200}, {"names", {"Main"}}}},
                            {"projects", {{"Main", {{"status", 200}, {"projects", {{{"id", "p"}, {"name", "Web"}}}}}}}},
                            {"wiql", {{"ids", {7}}}},
                            {"workItems", {{"7", work_item(7, "Seven")}}}});
  ASSERT_TRUE(tfs.running());
  auto env = corvane::test::headless_home_env(root.path());
  // Both spellings are set so that a proxy configured on the machine does not catch the requests
  // to loopback.
  env.emplace_back("NO_PROXY", "127.0.0.1");
  env.emplace_back("no_proxy", "127.0.0.1");
  corvane::test::HeadlessCorvane corvane(env);
  ASSERT_FALSE(corvane.url().empty()) << "no CORVANE_URL line";
  auto key = corvane::test::page_key_of(corvane::test::http_get(corvane.port(), corvane.launch_target()));
  ASSERT_TRUE(key);
  corvane::test::IpcPage page;
  ASSERT_FALSE(page.open(corvane.port(), corvane.token(), key));
  std::uint64_t id = 0;
  std::vector<std::string> answers;
  // Sends one command under a fresh id and keeps the complete answer, errors included, for the
  // token search at the end. A failed call gives a JSON null.
  auto result = [&](const std::string& cmd, const json& args) {
    json answer = page.call(++id, cmd, args);
    answers.push_back(answer.dump());
    EXPECT_EQ(answer.value("ok", false), true) << cmd << ": " << answer.dump();
    return answer.value("result", json());
  };
  const std::string server = tfs.base() + "/tfs";
  EXPECT_EQ(result("tfs_save", {{"config", {{"serverUrl", server}, {"patToken", kPat}}}})["patToken"], kMasked);
  EXPECT_EQ(result("tfs_load", json::object())["patToken"], kMasked);
  EXPECT_EQ(result("tfs_test", {{"server_url", server}, {"pat_token", kMasked}})["success"], true);
  json collections = result("tfs_fetch_collections", {{"server_url", server}, {"pat_token", ""}})["collections"];
  EXPECT_EQ(collections, json::parse(R"([{"name":"Main","accessible":true}])"));
  EXPECT_EQ(result("tfs_fetch_projects", {{"server_url", server}, {"pat_token", kMasked}, {"collection", "Main"}}),
            json::parse(R"([{"id":"p","name":"Web"}])"));
  // Saving with the masked token must keep the stored one. If the mask itself were stored, the
  // header check on the later requests would fail.
  result("tfs_save", {{"config", {{"serverUrl", server}, {"patToken", kMasked}, {"collections", collections},
                                   {"selectedCollection", "Main"}, {"defaultProject", "Web"}}}});
  json tasks = result("tfs_my_tasks", {{"context", {{"collection", "Main"}, {"project", "Web"}}}});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["title"], "Seven");
  EXPECT_EQ(result("tfs_build_work_item_reference", {{"id", 7}})["url"], "http://rest.invalid/_apis/wit/workItems/7");
  const std::string auth = "Basic " + base64_encode(std::string(":") + kPat);
  for (const auto& r : tfs.requests()) EXPECT_EQ(r["headers"].value("authorization", ""), auth) << r["path"];
  EXPECT_EQ(tfs.raw_log().find(kPat), std::string::npos);
  for (const auto& a : answers) EXPECT_EQ(a.find(kPat), std::string::npos) << a;
  // The program is stopped before its log is read, so that records written on the way out are
  // searched too.
  ASSERT_TRUE(corvane.stop());
  std::ifstream in(root.path() / "runtime" / "corvane" / std::string(services::kAgentDiagnosticLog));
  const std::string diagnostics((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(diagnostics.find(kPat), std::string::npos);
}

TEST_F(TfsCommands, StoredTokenStaysWithItsServer) {
  MockTfs saved_server(peer_dir.path());
  corvane::test::TempDir other_dir;
  MockTfs other(other_dir.path(), {{"collections", {{"status", 200}, {"names", {"A"}}}}});
  ASSERT_TRUE(saved_server.running() && other.running());
  save({{"serverUrl", saved_server.base() + "/tfs"}, {"patToken", kPat}});
  const std::string refused = "error: 已保存的 PAT 只发送到已保存的服务器，请为新地址重新输入 PAT";
  // Masked and empty both mean "use the stored token". With another address each of the three
  // commands must refuse, and the empty request log shows that they do so before sending.
  for (const std::string& pat : {std::string(kMasked), std::string()}) {
    EXPECT_EQ(text("tfs_test", {{"server_url", other.base() + "/tfs"}, {"pat_token", pat}}), refused);
    EXPECT_EQ(text("tfs_fetch_collections", {{"server_url", other.base()}, {"pat_token", pat}}), refused);
    EXPECT_EQ(text("tfs_fetch_projects", {{"server_url", other.base()}, {"pat_token", pat}, {"collection", "A"}}),
              refused);
  }
  EXPECT_TRUE(other.requests().empty());
  // A token typed for the new address goes there.
  EXPECT_EQ(ok("tfs_fetch_collections", {{"server_url", other.base()}, {"pat_token", "new-token"}})["collections"].size(), 1u);
  EXPECT_EQ(other.requests().back()["headers"]["authorization"], "Basic " + base64_encode(":new-token"));
}

TEST_F(TfsCommands, WorkItemPageRoad) {
  corvane::test::TempDir bin;
  const auto opened = bin.path() / "opened.txt";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  MockTfs tfs(peer_dir.path());
  ASSERT_TRUE(tfs.running());
  const std::string web = tfs.base() + "/web/1";
  // Three kinds of address: item 1 has an html link besides its url, item 2 has the url alone, and
  // item 3 has a javascript address that must not reach the opener. The script is written after
  // the start because the link contains the server's own base address.
  tfs.configure({{"wiql", {{"ids", {2, 1}}}},
                 {"workItems",
                  {{"1", work_item(1, "First", {{"_links", {{"html", {{"href", web}}}}}})},
                   {"2", work_item(2, "Second")},
                   {"3", work_item(3, "Script", {{"url", "javascript:alert(1)"}})}}}});
  // The test's directory comes first in PATH, so its xdg-open is found before the system's and
  // notes the address instead of opening a browser.
  corvane::test::ScopedEnv path{"PATH", bin.path().string() + ":" + std::getenv("PATH")};

  // The settings are checked in a fixed order: server, token, collection. Each save below supplies
  // one more, so the message moves on by one step; a token of blanks counts as missing.
  EXPECT_EQ(text("tfs_my_tasks", {{"context", json::object()}}), "error: TFS server URL is not configured");
  save({{"serverUrl", tfs.base() + "/tfs"}, {"patToken", "  "}});
  EXPECT_EQ(text("tfs_my_tasks", {{"context", json::object()}}), "error: TFS PAT is not configured");
  save({{"serverUrl", tfs.base() + "/tfs"}, {"patToken", kPat}});
  EXPECT_EQ(text("tfs_my_tasks", {{"context", json::object()}}), "error: TFS collection is not configured");
  // No collection is selected here, so the first accessible one is taken: Closed is passed over
  // and the request goes to Coll.
  save({{"serverUrl", tfs.base() + "/tfs"},
        {"patToken", kMasked},
        {"collections", {{{"name", "Closed"}, {"accessible", false}}, {{"name", "Coll"}, {"accessible", true}}}}});
  EXPECT_EQ(text("tfs_my_tasks", {{"context", json::object()}}),
            std::string("error: ") + "TFS project is required for work item queries. Please configure a default project in TFS settings.");
  // The last logged request is the query, so the missing project is reported after the query went
  // out, not before it.
  auto wiql = tfs.requests().back();
  EXPECT_EQ(wiql["method"], "POST");
  EXPECT_EQ(wiql["path"], "/tfs/Coll/_apis/wit/wiql?$top=200&api-version=4.1");
  EXPECT_EQ(json::parse(wiql["body"].get<std::string>())["query"],
            "SELECT [System.Id] FROM WorkItems WHERE [System.AssignedTo] = @Me AND [System.State] <> 'Closed' AND "
            "[System.State] <> 'Resolved' ORDER BY [System.ChangedDate] DESC");

  save({{"serverUrl", tfs.base() + "/tfs"},
        {"patToken", kMasked},
        {"collections", {{{"name", "Coll"}, {"accessible", true}}}},
        {"selectedCollection", "Coll"},
        {"defaultProject", "Web"}});
  // The collection name is trimmed and a null project falls back to the saved default, Web. The
  // items keep the order of the query result, 2 before 1.
  json tasks = ok("tfs_my_tasks", {{"context", {{"collection", "  Coll  "}, {"project", nullptr}}}});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(text("tfs_my_tasks", {{"context", {{"collection", "  Coll  "}, {"project", nullptr}}}}).substr(0, 239),
            R"([{"id":2,"title":"Second","workItemType":"Task","state":"Active","assignedTo":"张三","project":"Web","collection":"Coll","url":"http://rest.invalid/_apis/wit/workItems/2","descriptionSummary":"Fix it","updatedAt":"2026-12-01T10:00:00Z"},)");
  auto list = tfs.requests().back();
  EXPECT_EQ(list["path"],
            "/tfs/Coll/Web/_apis/wit/workitems?ids=2,1&fields=System.Id,System.Title,System.WorkItemType,System.State,"
            "System.AssignedTo,System.TeamProject,System.Description,System.ChangedDate&errorPolicy=Omit&api-version=4.1");

  EXPECT_EQ(ok("tfs_open_bugs", {{"context", {{"project", "Team's Web"}}}}).size(), 2u);
  auto bugs = tfs.requests();
  // The query is the last request but one, because fetching the items follows it. The first 40
  // characters, up to and including "WHERE ", are skipped; the 42 after them show the apostrophe
  // doubled, which keeps it from ending the WIQL string.
  EXPECT_EQ(json::parse(bugs[bugs.size() - 2]["body"].get<std::string>())["query"].get<std::string>().substr(40, 42),
            "[System.TeamProject] = 'Team''s Web' AND [");
  EXPECT_EQ(bugs[bugs.size() - 2]["path"], "/tfs/Coll/Team's%20Web/_apis/wit/wiql?$top=200&api-version=4.1");

  EXPECT_EQ(text("tfs_run_wiql", {{"request", {{"wiql", "   "}}}}), "error: WIQL query is required");
  // The two dots are refused even in the middle of a name, before the query is sent anywhere.
  EXPECT_EQ(text("tfs_run_wiql", {{"request", {{"wiql", "SELECT 1"}, {"project", "a..b"}}}}),
            "error: Invalid TFS path segment");
  EXPECT_EQ(ok("tfs_run_wiql", {{"request", {{"wiql", "  SELECT [System.Id] FROM WorkItems  "}}}}).size(), 2u);
  auto free = tfs.requests();
  EXPECT_EQ(json::parse(free[free.size() - 2]["body"].get<std::string>())["query"], "SELECT [System.Id] FROM WorkItems");

  // The repeated 1 is answered once and the unknown 99 is left out, so four ids give two items.
  // The html link wins over the item's url.
  json batch = ok("tfs_work_item_batch", {{"ids", {1, 99, 1, 2}}});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["id"], 1);
  EXPECT_EQ(batch[0]["url"], web);
  EXPECT_EQ(text("tfs_work_item_batch", {{"ids", json::array()}}), "[]");
  // One id that is not positive fails the whole batch, although 3 exists.
  EXPECT_EQ(text("tfs_work_item_batch", {{"ids", {3, 0}}}), "error: Work item ID must be positive");
  EXPECT_NE(text("tfs_work_item_batch", {{"ids", {1}}, {"context", {"C", "P", "X"}}}).find("invalid length"), std::string::npos)
      << text("tfs_work_item_batch", {{"ids", {1}}, {"context", {"C", "P", "X"}}});
  EXPECT_EQ(text("tfs_work_item_get", {{"id", 0}}), "error: Work item ID must be positive");
  EXPECT_NE(text("tfs_work_item_get", {{"id", 1.5}}).find("invalid args `id`"), std::string::npos);
  // A project of blanks counts as not given, so the path below shows the default project.
  EXPECT_EQ(ok("tfs_work_item_get", {{"id", 2}, {"context", {{"project", " "}}}})["title"], "Second");
  EXPECT_EQ(tfs.requests().back()["path"], "/tfs/Coll/Web/_apis/wit/workitems/2?api-version=4.1");
  EXPECT_EQ(text("tfs_work_item_get", {{"id", 42}}).substr(0, 33), "error: TFS request failed: 404 No");

  EXPECT_EQ(text("tfs_build_work_item_reference", {{"id", 1}}),
            R"({"type":"tfsWorkItem","id":1,"title":"First","workItemType":"Task","state":"Active","url":")" + web + R"("})");
  EXPECT_EQ(text("tfs_open_work_item_external", {{"id", 1}}), "null");
  EXPECT_EQ(text("tfs_open_work_item_external", {{"id", 2}}), "null");
  EXPECT_EQ(text("tfs_open_work_item_external", {{"id", 3}}), "error: TFS work item URL is not available");
  // The opener runs detached: its record arrives when it has run.
  auto recorded = [&] {
    std::ifstream in(opened);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Two line ends mean that both scripts have finished their lines. The order of the two is not
  // fixed, hence the separate searches below.
  EXPECT_TRUE(corvane::test::eventually([&] {
    const std::string now = recorded();
    return std::count(now.begin(), now.end(), '\n') >= 2;
  }));
  std::string got = recorded();
  EXPECT_NE(got.find(web + "\n"), std::string::npos);
  EXPECT_NE(got.find("http://rest.invalid/_apis/wit/workItems/2\n"), std::string::npos);

  // Shortcuts of the page: saved under a name, listed in their scope and order.
  auto shortcut = [&](std::string id, std::string name, json coll, int order) {
    return ok("tfs_query_shortcut_save",
              {{"shortcut", {{"id", id}, {"name", name}, {"collection", coll}, {"project", "Web"}, {"wiql", " SELECT 1 "}, {"sortOrder", order}}}});
  };
  // Id and query are trimmed before they are stored, and a collection that was not given is
  // answered as null.
  EXPECT_EQ(text("tfs_query_shortcut_save",
                 {{"shortcut", {{"id", " b "}, {"name", "B"}, {"project", "Web"}, {"wiql", " SELECT 1 "}, {"sortOrder", 2}}}}),
            R"({"id":"b","name":"B","collection":null,"project":"Web","wiql":"SELECT 1","sortOrder":2})");
  shortcut("c", "C", "Coll", 1);
  shortcut("a", "A", "coll", 1);
  auto names = [&](json context) {
    std::string out;
    for (const auto& s : ok("tfs_query_shortcut_list", context)) out += s["name"].get<std::string>();
    return out;
  };
  // A and C share sort order 1 and come before B with 2. C was saved before A, so the tie is not
  // settled by the order of saving.
  EXPECT_EQ(names(json::object()), "ACB");
  // B has no collection and therefore shows up under Coll as well, while A was saved under "coll"
  // and is left out: the comparison respects case.
  EXPECT_EQ(names({{"context", {{"collection", "Coll"}, {"project", "Web"}}}}), "CB");
  EXPECT_EQ(names({{"context", {{"collection", " "}, {"project", nullptr}}}}), "ACB");
  EXPECT_EQ(text("tfs_query_shortcut_save", {{"shortcut", {{"id", "x"}, {"name", " "}, {"wiql", ""}, {"sortOrder", 1}}}}),
            "error: Shortcut name is required");

  const std::string auth = "Basic " + base64_encode(std::string(":") + kPat);
  for (const auto& r : tfs.requests()) EXPECT_EQ(r["headers"].value("authorization", ""), auth) << r["path"];
  EXPECT_EQ(tfs.raw_log().find(kPat), std::string::npos);
  EXPECT_EQ(diagnostics_text().find(kPat), std::string::npos);
}

TEST_F(TfsCommands, ServerThatNeverAnswersEndsEachCommand) {
  MockTfs tfs(peer_dir.path(), {{"routes", {{{"match", "/"}, {"hang", true}}}}});
  ASSERT_TRUE(tfs.running());
  // The limit is shortened to 200 ms so that several hanging requests in a row still end quickly.
  state.timeouts->set(std::string(services::tfs::kTfsRequestTimeoutName), 200ms);
  // A complete configuration gets the commands past the settings checks, so that they really reach
  // the hanging server.
  save({{"serverUrl", tfs.base()}, {"patToken", kPat}, {"collections", {{{"name", "C"}, {"accessible", true}}}},
        {"defaultProject", "P"}});
  const auto start = std::chrono::steady_clock::now();
  // A time-out in the connection test is a result with success false, while the other commands
  // below answer with an error.
  json tested = ok("tfs_test", {{"server_url", tfs.base()}, {"pat_token", ""}});
  EXPECT_EQ(tested["success"], false);
  EXPECT_NE(text("tfs_fetch_collections", {{"server_url", tfs.base()}, {"pat_token", ""}}).find("timed out"), std::string::npos);
  EXPECT_NE(text("tfs_my_tasks", {{"context", json::object()}}).find("timed out"), std::string::npos);
  // The batch reports that all of its items failed, with their number, here 1.
  EXPECT_NE(text("tfs_work_item_batch", {{"ids", {1}}}).find("所有工作项获取均失败（共 1 个）"), std::string::npos);
  // A generous bound for the four commands together, as a command may send more than one request;
  // it catches one that ignores the 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  bool sent = false;
  for (const auto& d : diagnostics("operation_error")) sent = sent || d.value("phase", "") == "work_item_send";
  EXPECT_TRUE(sent);
}

class TfsSaveReloads : public TfsCommands {
 protected:
  void SetUp() override {
    TfsCommands::SetUp();
    if (HasFatalFailure()) return;
    state.acp_pool = acp::AcpPool::create(rt.executor());
    // Both members point at the same pool, so a reload asked for through either is seen by
    // generation().
    state.execution_pool = state.acp_pool;
    // The lock is held until SetUp returns, so the pool is locked while its startup reservations
    // are reconciled with nothing to restore.
    auto lock = rt.block_on(state.acp_pool->lock());
    ASSERT_TRUE(state.acp_pool->reconcile_startup_reservations({}, {}).ok());
  }
  std::size_t reloads() {
    std::size_t n = 0;
    for (const auto& d : diagnostics("reload_requested"))
      if (d.value("source", "") == "tfs_save") ++n;
    return n;
  }
  std::uint64_t generation() {
    auto lock = rt.block_on(state.acp_pool->lock());
    // The session id is arbitrary and belongs to no session the test started, so the number
    // reflects reloads asked of the pool as a whole.
    return AcpPoolTestPeer::manager(state.acp_pool).reload_generation_for("any-session");
  }
  // The count is cumulative since the start of the test. Waiting for at least n and then comparing
  // exactly after a pause catches both a missing reload and one too many; the pool's generation
  // must agree with the records.
  void expect_reloads(std::size_t n, const char* why) {
    EXPECT_TRUE(corvane::test::eventually([&] { return reloads() >= n; })) << why;
    // Nothing more arrives behind it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reloads(), n) << why;
    EXPECT_EQ(generation(), n) << why;
  }
};

TEST_F(TfsSaveReloads, OnlyAChangedConnectionReloads) {
  json base = {{"serverUrl", "http://tfs.invalid/tfs"}, {"patToken", kPat}};
  save(base);
  expect_reloads(1, "first save");
  save(base);  // the same token typed in clear
  json masked = base;
  masked["patToken"] = kMasked;
  masked["status"] = "connected";
  masked["latency"] = 12;
  masked["collections"] = {{{"name", "C"}, {"accessible", true}}};
  // Status, latency and the list of collections differ from the stored values, and the token is
  // masked, yet none of this counts as a changed connection.
  save(masked);
  expect_reloads(1, "no change agents see");
  masked["selectedCollection"] = "C";
  save(masked);
  expect_reloads(2, "a collection chosen");
  masked["defaultProject"] = "Web";
  save(masked);
  masked["defaultProject"] = nullptr;
  save(masked);
  // Setting the project and clearing it are two changes, which takes the count from 2 to 4.
  expect_reloads(4, "a project set and cleared");
  masked["patToken"] = "another-token-abcdef";
  save(masked);
  expect_reloads(5, "a new token");
  EXPECT_EQ(diagnostics_text().find("another-token-abcdef"), std::string::npos);
}

TEST_F(TfsSaveReloads, ConcurrentSavesAreOrderedAndEachChangeReloads) {
  json a = {{"serverUrl", "http://tfs.invalid/a"}, {"patToken", "token-aaaaaaaaaaaaaa"}};
  json b = {{"serverUrl", "http://tfs.invalid/b"}, {"patToken", "token-bbbbbbbbbbbbbb"}};
  for (int round = 0; round < 5; ++round) {
    // Each save blocks on a thread of its own, so the two really compete. Both are waited for
    // before the load, which otherwise could read a state between them.
    auto first = std::async(std::launch::async, [&] { return call("tfs_save", {{"config", a}}); });
    auto second = std::async(std::launch::async, [&] { return call("tfs_save", {{"config", b}}); });
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(second.get().ok());
    auto stored = ok("tfs_load");
    // Whichever came last stands, whole.
    EXPECT_TRUE((stored["serverUrl"] == "http://tfs.invalid/a" && stored["patToken"] == "toke\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022aaaa") ||
                (stored["serverUrl"] == "http://tfs.invalid/b" && stored["patToken"] == "toke\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022bbbb"));
  }
  // Every save of the ten changed the connection from what the one before it wrote, except
  // when the same config was written twice in a row; each change was followed by a reload.
  EXPECT_TRUE(corvane::test::eventually([&] { return reloads() >= 6; }));
  EXPECT_LE(reloads(), 10u);
}

}  // namespace tfs_commands
}  // namespace corvane::app::test
