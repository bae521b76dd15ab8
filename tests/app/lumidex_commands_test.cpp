// The Lumidex commands through the real program's /ipc, against the loopback mock of the
// platform (tests/peers/mock-lumidex.mjs): sign-on address, projects and conversations through
// a fresh exchange, how each exchange reply reaches the window, the capability server's status
// and project id, and the start-up move of older settings with its log line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/runtime.h"
#include "platform/folders.h"
#include "services/auth/auth_state.h"
#include "services/db/database.h"
#include "support/headless_corvane.h"
#include "support/node_peer.h"
#include "support/test_util.h"
#include "support/window_client.h"

namespace corvane::app {
namespace lumidex_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::test::HeadlessCorvane;

// The pieces share one temporary root: the mock's script, its record of requests, the environments
// file and the program's data. SetUp starts only the mock. A test then fills the database, calls
// script() if it needs special answers, and calls start() last, so that the program finds its rows
// at start-up. After that call() speaks to the program and recorded() shows what the mock
// received.
class LumidexCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing binary shows up as this
    // message and not as a failed start.
    ASSERT_TRUE(fs::exists(corvane::test::corvane_binary())) << "build the corvane target first";
    env = corvane::test::headless_home_env(root.path());
    config_file = root.path() / "mock.json";
    record_file = root.path() / "requests.jsonl";
    // The script file has to exist before the mock is started with its path.
    script({});
    mock = std::make_unique<corvane::test::NodePeer>(
        "mock-lumidex.mjs", std::vector<std::string>{"--config", config_file.string(), "--record", record_file.string()});
    ASSERT_TRUE(mock->running());
    // This comes after the mock has started, because each address in the file is built from
    // mock->base().
    write_environments();
    env.emplace_back("CORVANE_LUMIDEX_CONFIG_FILE", environments_file.string());
  }

  // This has to name the folder the program itself opens under the root. Otherwise
  // prepare_database() would fill a database that the program never reads.
  fs::path data_dir() const { return root.path() / "data" / platform::kAppDataFolderName; }

  // Every environment on the mock; production's web address is the registration page.
  void write_environments(const std::string& token = "ldec_desktop-token") {
    environments_file = root.path() / "lumidex.environments.json";
    // The environments differ only in the tag inside webBaseUrl, so a text with "/prod/web" in it
    // shows that production was the one used. The doubled slash after "sso" and the blank and
    // slash in the module are there for the address test, which expects them tidied and encoded.
    auto environment = [&](const std::string& tag) {
      const std::string b = mock->base();
      return json{{"webBaseUrl", b + "/" + tag + "/web"},
                  {"apiBaseUrl", b + "/api"},
                  {"sso",
                   {{"loginBaseUrl", b + "/sso//"},
                    {"exchangeUrl", b + "/exchange"},
                    {"jwtSecret", "shared-secret"},
                    {"systemId", "corvane-desktop"},
                    {"tokenTtlSecs", 600},
                    {"module", "a b/c"},
                    {"mode", "desktop"}}},
                  {"mcp", {{"capabilityUrl", b + "/mcp"}, {"externalClientToken", token}}}};
    };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before the program starts.
    std::ofstream(environments_file) << json{{"dev", environment("dev")}, {"test", environment("test")},
                                             {"production", environment("prod")}}
                                            .dump();
  }

  // Replaces the whole script and does not merge: a key left out of config is gone, even if an
  // earlier call had set it. The file is closed when the statement ends, so the next command can
  // follow at once.
  void script(const json& config) { std::ofstream(config_file) << config.dump(); }

  // Settings rows and, when given, a signed-in user, in the database the program opens.
  void prepare_database(const std::optional<services::UserInfo>& user, const std::map<std::string, std::string>& rows = {}) {
    // The runtime is declared before the database handle and so outlives it. Both are gone when
    // the helper returns, before start() lets the program open the same folder.
    Runtime rt;
    // The program may not have run yet, so the folder may be missing. On a later call in the same
    // test the folder exists already and this does nothing.
    fs::create_directories(data_dir());
    auto db = rt.block_on(services::Database::open(data_dir()));
    ASSERT_TRUE(db) << db.error().text();
    // Without a user nothing is written. A session stored by an earlier call would stay, as this
    // helper clears nothing.
    if (user) ASSERT_TRUE(rt.block_on((*db)->save_auth_session(services::AuthState::signed_in("session-token", *user))).ok());
    for (const auto& [k, v] : rows) ASSERT_TRUE(rt.block_on((*db)->set_setting(k, v)).ok());
  }

  // The user has no userid and a department in brackets after the name. The sign-on test needs
  // both: the id has to stand in as the username, and the bracketed part has to be missing from
  // employeeName.
  static services::UserInfo zhang_san() {
    services::UserInfo u;
    u.id = "u-1";
    u.name = "张三(研发部)";
    return u;
  }

  // Launches the program and opens a page on it. The extra variables apply to this launch only,
  // since they go into a copy of env.
  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto e = env;
    for (const auto& kv : extra) {
      const std::string key = kv.first;
      // An entry of the same name is removed before the new one is added, so the program gets one
      // value for each overridden variable.
      std::erase_if(e, [&key](const auto& have) { return have.first == key; });
      e.push_back(kv);
    }
    corvane = std::make_unique<HeadlessCorvane>(e);
    ASSERT_FALSE(corvane->url().empty()) << "no CORVANE_URL line";
    // The page key is read out of the launch page, so that page has to be fetched before the IPC
    // connection can be opened with it.
    auto key = corvane::test::page_key_of(corvane::test::http_get(corvane->port(), corvane->launch_target()));
    ASSERT_TRUE(key);
    page = std::make_unique<corvane::test::IpcPage>();
    // A result that tests true means that opening failed, hence ASSERT_FALSE.
    ASSERT_FALSE(page->open(corvane->port(), corvane->token(), key));
  }

  // The id is raised before use, so the first request carries 1. It is not reset when a test
  // restarts the program, so no id repeats within a test.
  json call(const std::string& cmd, const json& args = json::object()) { return page->result_of(++id, cmd, args); }
  static std::string error_of(const json& answer) { return corvane::test::IpcPage::error_of(answer); }

  // Returns the mock's requests in the order of the record file, which lets callers index them by
  // call order. A missing file gives an empty list, and a line that does not parse is skipped
  // without an exception. The prefix "/" matches every path that starts at the root.
  std::vector<json> recorded(const std::string& path_prefix) {
    std::vector<json> out;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);) {
      json r = json::parse(line, nullptr, false);
      if (r.is_object() && r.value("path", "").starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // Members are destroyed in reverse order. Being first, the folder goes last, after the page, the
  // program and the mock that use files in it.
  corvane::test::TempDir root;
  std::vector<std::pair<std::string, std::string>> env;
  fs::path config_file, record_file, environments_file;
  std::unique_ptr<corvane::test::NodePeer> mock;
  std::unique_ptr<HeadlessCorvane> corvane;
  std::unique_ptr<corvane::test::IpcPage> page;
  std::uint64_t id = 0;
};

TEST_F(LumidexCommands, SignedOutTheUserCommandsAnswerNotSignedIn) {
  // An ASSERT inside a helper returns only from that helper. This wrapper ends the test as well,
  // so it does not go on with a half-made database.
  ASSERT_NO_FATAL_FAILURE(prepare_database(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(error_of(call("lumidex_generate_sso_url", {{"project_code", "PAY"}})), "未登录");
  EXPECT_EQ(error_of(call("lumidex_get_projects")), "未登录");
  EXPECT_EQ(error_of(call("lumidex_get_conversations", {{"project_id", "p"}})), "未登录");
  EXPECT_TRUE(recorded("/").empty()) << "nothing reached the platform";
  // The capability server's settings are the desktop's own.
  json status = call("lumidex_mcp_config_get");
  // Both sides are dumped text, so an added member or a changed type fails as well as a wrong
  // value. The answer says only that a token is configured; the token itself is not part of it.
  EXPECT_EQ(status.dump(), json::parse(R"({"endpointUrl":")" + mock->base() +
                                       R"(/mcp","environment":"production","projectId":"","tokenConfigured":true})")
                               .dump());
}

TEST_F(LumidexCommands, SignOnAddressProjectsAndConversations) {
  ASSERT_NO_FATAL_FAILURE(prepare_database(zhang_san()));
  // Conversation answers are keyed by the project id as it stands in the request path, so "a/b" is
  // scripted as "a%2Fb". The first project has a number for its id and no status, and the expected
  // list further down shows both as empty strings.
  script({{"projects", {{"status", 200}, {"body", {{"projects", json::parse(R"([
              {"projectId": 7, "projectName": "支付平台", "projectCode": "PAY"},
              {"projectId": "p-2", "projectName": "数据中台", "projectCode": "DATA", "status": "active"}])")}}}}},
          {"conversations",
           {{"a%2Fb", {{"status", 200}, {"body", {{"data", json::parse(R"([{"conversationId": "", "id": "c-1",
               "title": "排查"}, {"conversationId": 42, "convId": "c-2"}])")}}}}},
            {"bare", {{"status", 200}, {"body", json::parse(R"([{"conversationId": "c-3"}])")}}},
            {"both", {{"status", 200}, {"body", json::parse(R"({"conversations": [{"id": "c-4"}], "data": [{"id": "x"}]})")}}},
            {"none", {{"status", 200}, {"body", json::parse(R"({"items": []})")}}},
            {"gone", {{"status", 404}, {"body", json::parse(R"({"error": "no such project"})")}}}}}});
  ASSERT_NO_FATAL_FAILURE(start());

  // The sign-on address: one "/" before the query, module and mode encoded, a token of three parts.
  const json with_args = call("lumidex_generate_sso_url", {{"project_code", "PAY"}, {"conversation_id", "c-1"}});
  ASSERT_TRUE(with_args.is_string()) << with_args.dump();
  const std::string address = with_args.get<std::string>();
  const std::string prefix = mock->base() + "/sso/?ssoToken=";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  ASSERT_TRUE(address.ends_with("&module=a%20b%2Fc&mode=desktop")) << address;
  // The token runs from the end of the prefix to the first "&", where the module parameter begins.
  const std::string token = address.substr(prefix.size(), address.find('&') - prefix.size());
  const auto first = token.find('.');
  // Takes the part between the first and the last dot. For "aa.bbb.cc" the first dot is at 2 and
  // the last at 6, so 6 - 2 - 1 = 3 characters are read from position 3: "bbb".
  auto claims = base64url_decode_nopad(token.substr(first + 1, token.rfind('.') - first - 1));
  ASSERT_TRUE(claims);
  const json c = json::parse(*claims);
  EXPECT_EQ(c["username"], "u-1") << "no userid: the id signs on";
  // The bracketed department of the stored name is cut off.
  EXPECT_EQ(c["employeeName"], "张三");
  EXPECT_EQ(c["systemId"], "corvane-desktop");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The expiry is in seconds, not milliseconds: now plus the 600 of tokenTtlSecs. The 30 seconds
  // of tolerance cover the time between building the token and reading the clock here.
  EXPECT_NEAR(c["expTimestamp"].get<double>(), static_cast<double>(now + 600), 30.0);
  // The two arguments do not enter the address; only the token changes between calls.
  const json bare = call("lumidex_generate_sso_url", {{"project_code", nullptr}});
  ASSERT_TRUE(bare.is_string());
  EXPECT_TRUE(bare.get<std::string>().starts_with(prefix));
  EXPECT_TRUE(bare.get<std::string>().ends_with("&module=a%20b%2Fc&mode=desktop"));
  EXPECT_TRUE(recorded("/exchange").empty()) << "the address is built without an exchange";

  // (Member order is the records' own, checked where they are written.)
  EXPECT_EQ(call("lumidex_get_projects"),
            json::parse(R"([{"projectId":"","projectName":"支付平台","projectCode":"PAY","status":""},)"
                        R"({"projectId":"p-2","projectName":"数据中台","projectCode":"DATA","status":"active"}])"));
  // In the first record the empty conversationId is passed over for id, and the title becomes the
  // preview. In the second the number 42 is passed over for convId, and the missing title gives an
  // empty preview.
  EXPECT_EQ(call("lumidex_get_conversations", {{"project_id", "a/b"}}),
            json::parse(R"([{"conversationId":"c-1","initialMessagePreview":"排查"},{"conversationId":"c-2","initialMessagePreview":""}])"));
  // A bare array is accepted as the list, without an object around it.
  EXPECT_EQ(call("lumidex_get_conversations", {{"project_id", "bare"}}),
            json::parse(R"([{"conversationId":"c-3","initialMessagePreview":""}])"));
  // When both members are present, "conversations" wins over "data", so "x" does not appear.
  EXPECT_EQ(call("lumidex_get_conversations", {{"project_id", "both"}}),
            json::parse(R"([{"conversationId":"c-4","initialMessagePreview":""}])"));
  // An object with neither list is an error that quotes the answer. It is not taken for an empty
  // list.
  EXPECT_EQ(error_of(call("lumidex_get_conversations", {{"project_id", "none"}})), R"(响应中无会话数据: {"items":[]})");
  EXPECT_EQ(error_of(call("lumidex_get_conversations", {{"project_id", "gone"}})),
            "接口返回错误 404 Not Found: no such project");

  // Each command signed on afresh: an exchange of its own, posted with the three members and no
  // credential, and its credential sent twice to the REST call.
  const auto exchanges = recorded("/exchange");
  // One call for projects and five for conversations make six. The two sign-on addresses added
  // none.
  ASSERT_EQ(exchanges.size(), 6u);
  for (const auto& e : exchanges) {
    const json body = json::parse(e["body"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(body.is_object());
    // The members appear in alphabetical order, and the module is sent as configured, "a b/c", not
    // percent-encoded as it is in the sign-on address.
    EXPECT_EQ(e["body"].get<std::string>().find(R"({"mode":"desktop","module":"a b/c","token":")"), 0u);
    EXPECT_FALSE(e["headers"].contains("authorization"));
  }
  const auto lists = recorded("/api/");
  // The calls that ended in an error count too: "none" and "gone" got their exchange and their
  // REST request before they failed.
  ASSERT_EQ(lists.size(), 6u);
  EXPECT_EQ(lists[0]["headers"]["authorization"], "Bearer cred-1");
  EXPECT_EQ(lists[0]["headers"]["x-auth-token"], "cred-1");
  // The slash in the project id has to arrive as %2F. A plain slash would split the id into two
  // path segments.
  EXPECT_EQ(lists[1]["path"], "/api/agents/projects/a%2Fb/conversations?limit=50");
  // The second call carries the second credential, so the one from the first call was not reused.
  EXPECT_EQ(lists[1]["headers"]["authorization"], "Bearer cred-2");
}

// An answer without the list it should hold is quoted in the error as a short excerpt, without
// the credentials the platform echoed: a body of a megabyte stays out of the window's text.
TEST_F(LumidexCommands, AnAnswerWithoutItsListIsQuotedShortAndRedacted) {
  ASSERT_NO_FATAL_FAILURE(prepare_database(zhang_san()));
  // The list member is missing, and "items" holds 1 << 20 = 1048576 characters. Members are dumped
  // in alphabetical order, so the credential comes first and falls inside the excerpt, while
  // "note" lies beyond the cut.
  const json echoed = {{"access_token", "ldx-echoed-7Hq2"}, {"items", std::string(1 << 20, 'x')}, {"note", "无列表"}};
  script({{"projects", {{"status", 200}, {"body", echoed}}},
          {"conversations",
           {{"p", {{"status", 500}, {"body", {{"message", "password=ldx-Hunter2 rejected " + std::string(4000, 'y')}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string projects = error_of(call("lumidex_get_projects"));
  // The excerpt is 240 characters long: 38 up to the opening quote of "items", then 202 of the
  // x's, with "..." added after them. The count includes the text [REDACTED], so the length is
  // measured after the credential was replaced.
  EXPECT_EQ(projects, R"(响应中无 projects 字段: {"access_token":"[REDACTED]","items":")" + std::string(202, 'x') + "...");
  const std::string conversations = error_of(call("lumidex_get_conversations", {{"project_id", "p"}}));
  // The same limit holds for an error message: "password=[REDACTED] rejected " takes 29
  // characters, which leaves 240 - 29 = 211 of the y's.
  EXPECT_EQ(conversations, "接口返回错误 500 Internal Server Error: password=[REDACTED] rejected " +
                               std::string(240 - 29, 'y') + "...");
}

TEST_F(LumidexCommands, EachExchangeReplyReachesTheWindowAsItsText) {
  ASSERT_NO_FATAL_FAILURE(prepare_database(zhang_san()));
  ASSERT_NO_FATAL_FAILURE(start());
  // The address in this text is production's webBaseUrl with one slash added.
  const std::string registration = "请先到 lumidex 进行注册（" + mock->base() +
                                   "/prod/web/ 企微扫描注册），然后联系团队负责人添加到项目空间即可使用。";
  const std::string missing =
      "SSO 响应缺少会话凭据（HTTP 200），请检查 Lumidex SSO 交换地址与服务响应；仅返回 success 不代表登录完成。";
  // The unregistered-user text is recognised in any letter case and whatever the status, 200 or
  // 500. A token does not help when the status is 300 or 302, or when success is false. An error
  // that ends in ": " is compared only as a beginning, because the parser's own words follow it.
  const struct {
    const char* name;
    json answer;
    std::string error;  // empty: the projects are listed
  } cases[] = {
      {"user not found, capitals, 500", {{"status", 500}, {"body", {{"message", "USER NOT FOUND"}}}}, registration},
      {"user not found in mixed case", {{"status", 200}, {"body", {{"error", "User Not Found in Lumidex System"}}}}, registration},
      {"suspended", {{"status", 403}, {"body", {{"message", "account is suspended"}}}},
       "当前 Lumidex 账号已被停用，请联系管理员恢复后再试。"},
      // 1xx answers are interim in HTTP/1.1 and never final; 199 is in the reader's own table.
      {"a redirect, not followed", {{"status", 302}, {"body", {{"token", "t302"}}}}, "SSO 登录被拒绝（HTTP 302），请检查账号状态和 SSO 服务配置。"},
      {"status 300", {{"status", 300}, {"body", {{"token", "t300"}}}}, "SSO 登录被拒绝（HTTP 300），请检查账号状态和 SSO 服务配置。"},
      {"success false with a token", {{"status", 200}, {"body", {{"success", false}, {"token", "tf"}}}},
       "SSO 登录被拒绝（HTTP 200），请检查账号状态和 SSO 服务配置。"},
      {"success without a credential", {{"status", 200}, {"body", {{"success", true}}}}, missing},
      {"201 with a token", {{"status", 201}, {"body", {{"token", "t201"}}}}, ""},
      {"a blank token passed over", {{"status", 200}, {"body", {{"token", " "}, {"accessToken", "t-access"}}}}, ""},
      {"not JSON", {{"status", 500}, {"bodyText", "<html>down</html>"}}, "SSO 响应解析失败: "},
  };
  for (const auto& c : cases) {
    // The program keeps running from case to case. Each command makes an exchange of its own, so
    // the next call meets the new reply.
    script({{"exchange", c.answer}});
    const json answer = call("lumidex_get_projects");
    // Two cases have an empty error, the 201 and the blank token. They account for the two list
    // requests counted after the loop.
    if (c.error.empty()) {
      EXPECT_TRUE(answer.is_array()) << c.name << ": " << answer.dump();
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error_of(answer).starts_with(c.error)) << c.name << ": " << answer.dump();
    } else {
      EXPECT_EQ(error_of(answer), c.error) << c.name;
    }
  }
  // No refused exchange reached the lists.
  EXPECT_EQ(recorded("/api/").size(), 2u);
}

TEST_F(LumidexCommands, CapabilityProjectIdIsTrimmedAndAsksOneReload) {
  ASSERT_NO_FATAL_FAILURE(prepare_database(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(start());
  // Blanks and a tab around the id are removed before it is stored and sent back.
  const json set = call("lumidex_mcp_project_set", {{"project_id", "  p-9 \t"}});
  ASSERT_TRUE(set.is_object()) << set.dump();
  EXPECT_EQ(set["projectId"], "p-9");
  EXPECT_EQ(set["tokenConfigured"], true);
  // U+3000 is the ideographic space. It counts as blank too, so nothing is left of this id after
  // trimming.
  EXPECT_EQ(error_of(call("lumidex_mcp_project_set", {{"project_id", " \u3000"}})), "X-Project-Id 不能为空");
  EXPECT_EQ(call("lumidex_mcp_config_get")["projectId"], "p-9") << "the refused one stored nothing";
  const json again = call("lumidex_mcp_project_set", {{"project_id", "p-10"}});
  EXPECT_EQ(again["projectId"], "p-10");

  // One reload per accepted change, none for the refused one: the two records are the last.
  const fs::path log = root.path() / "runtime" / "corvane" / "corvane-acp-stderr.log";
  std::vector<json> reloads;
  // The records are awaited, not expected at once, for at most 20 seconds. The steady clock keeps
  // that limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reloads.size() < 2 && std::chrono::steady_clock::now() < until) {
    // Each pass reads the log again from its start. Without clearing, a single reload would be
    // counted twice and end the wait too early.
    reloads.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // A line still being written does not parse and is skipped; the next pass can read it whole.
      json r = json::parse(line, nullptr, false);
      // Reloads with another caller are left out, so only those asked for by these commands are
      // counted.
      if (r.is_object() && r.value("kind", "") == "reload_requested" &&
          r["fields"].value("caller", "").find("lumidex") != std::string::npos)
        reloads.push_back(std::move(r));
    }
    if (reloads.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends when the time runs out, and this check turns that into a failure.
  ASSERT_EQ(reloads.size(), 2u);
  for (const auto& r : reloads) {
    EXPECT_EQ(r["fields"]["source"], "runtime_mutation");
    EXPECT_EQ(r["fields"]["scope"], "all");
  }
}

// The three starts share one root, so their order matters. The first has nothing to move, the
// second moves a project id, and the third fails to move a token while still finding the id that
// the second one moved.
TEST_F(LumidexCommands, TheStartUpMoveOfOlderSettingsLogsItsOutcome) {
  // The outcome lines are searched for in the start-up output, so the log level is set to info.
  // NO_COLOR asks for plain text, as colour codes inside a line would break the search.
  const std::vector<std::pair<std::string, std::string>> logging = {{"CORVANE_LOG", "info"}, {"NO_COLOR", "1"}};
  {
    ASSERT_NO_FATAL_FAILURE(prepare_database(std::nullopt));
    ASSERT_NO_FATAL_FAILURE(start(logging));
    EXPECT_NE(corvane->startup_output().find("No legacy Lumidex MCP settings required migration path=" +
                                             environments_file.string()),
              std::string::npos)
        << corvane->startup_output();
    // The page goes before the program it is connected to. The program has to be gone before the
    // next block writes to its database.
    page.reset();
    corvane.reset();
  }
  {
    // The id has blanks around it and the token row is only a blank. The blank token does not make
    // the move fail, and the id arrives trimmed.
    ASSERT_NO_FATAL_FAILURE(prepare_database(std::nullopt, {{"lumidex_mcp_project_id", "  p-legacy "},
                                                            {"lumidex_mcp_external_client_token", " "}}));
    ASSERT_NO_FATAL_FAILURE(start(logging));
    EXPECT_NE(corvane->startup_output().find("Migrated legacy Lumidex MCP settings to configuration file path="),
              std::string::npos)
        << corvane->startup_output();
    EXPECT_EQ(call("lumidex_mcp_config_get")["projectId"], "p-legacy");
    page.reset();
    corvane.reset();
  }
  {
    // This token lacks the prefix ldec_, so the move is refused with the reason in the log line.
    ASSERT_NO_FATAL_FAILURE(prepare_database(std::nullopt, {{"lumidex_mcp_test_external_client_token", "pat_x"}}));
    ASSERT_NO_FATAL_FAILURE(start(logging));
    const std::string& out = corvane->startup_output();
    EXPECT_NE(out.find("Legacy Lumidex MCP settings migration failed error=Corvane 内置 MCP 仅接受 Lumidex 外部接入方凭证（ldec_）"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("pat_x"), std::string::npos) << "the refused token is not logged";
    // Start-up went on, and the row stays for the next start.
    EXPECT_EQ(call("lumidex_mcp_config_get")["projectId"], "p-legacy");
  }
}

}  // namespace lumidex_commands_test
}  // namespace corvane::app
